// The settings table's checks: the text each fault raises, by kind of check.
#include <cfloat>
#include <climits>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "corpus/params.h"
#include "corpus/settings.h"

namespace {

struct FaultCase {
  SettingId id;
  double value;
  SettingChecks checks;
  const char* text;  // "" for none
};

const double kNaN = std::nan("");
const std::string kTooLarge =
    " must be at most 3.40282e+38 in size: it is stored in single precision.";

TEST(SettingFault, EachCheckInItsWords) {
  const FaultCase cases[] = {
      // Training: the written range checks refuse NA in their own words.
      {SettingId::ntopics, 0, SettingChecks::training, "ntopics_ must be positive."},
      {SettingId::ntopics, INT_MIN, SettingChecks::training, "ntopics_ must be positive."},
      {SettingId::class_num, -1, SettingChecks::training, "class_num_ must be positive."},
      {SettingId::initial_c, 0, SettingChecks::training, "initial_c_ must be positive."},
      {SettingId::initial_c, kNaN, SettingChecks::training, "initial_c_ must be positive."},
      {SettingId::svm_alg_type, 1, SettingChecks::training, "svm_alg_type_ must be 0, 2 or 3."},
      {SettingId::svm_alg_type, 32, SettingChecks::training, "svm_alg_type_ must be 0, 2 or 3."},
      {SettingId::svm_alg_type, 3, SettingChecks::training, ""},
      // Elsewhere training refuses NA only: a negative lambda is as written.
      {SettingId::lambda, -1, SettingChecks::training, ""},
      {SettingId::lambda, kNaN, SettingChecks::training, "lambda_ must not be NA."},
      {SettingId::supervised, INT_MIN, SettingChecks::training, "supervised_ must not be NA."},
      {SettingId::nfolds, 0, SettingChecks::training, ""},
      {SettingId::convergence, -INFINITY, SettingChecks::training, ""},
      // Prediction's wrapper: NA and overflow, no range (initial_c_ <= 0 is as written).
      {SettingId::ntopics, INT_MIN, SettingChecks::wrapper, "ntopics_ must not be NA."},
      {SettingId::initial_c, -2.5, SettingChecks::wrapper, ""},
      {SettingId::em_convergence, kNaN, SettingChecks::wrapper, "em_convergence_ must not be NA."},
      {SettingId::primal_svm, INT_MIN, SettingChecks::wrapper, "primal_svm_ must not be NA."},
      {SettingId::var_max_iter, -1, SettingChecks::wrapper, ""},
      {SettingId::delta_ell, FLT_MAX, SettingChecks::wrapper, ""},
      // corvaneTest as written checks nothing beyond the types.
      {SettingId::var_max_iter, INT_MIN, SettingChecks::types, ""},
      {SettingId::lambda, 1e39, SettingChecks::types, ""},
  };
  for (const FaultCase& c : cases) {
    EXPECT_EQ(setting_fault(c.id, c.value, c.checks), c.text)
        << setting_spec(c.id).name << " = " << c.value;
  }
  for (SettingChecks checks : {SettingChecks::training, SettingChecks::wrapper}) {
    EXPECT_EQ(setting_fault(SettingId::delta_ell, 1e39, checks), "delta_ell_" + kTooLarge);
    EXPECT_EQ(setting_fault(SettingId::rho, -1e39, checks), "rho_" + kTooLarge);
  }
}

TEST(CheckParams, FirstFaultInCallOrder) {
  Params p;
  p.ntopics = 3;
  p.class_num = 2;
  p.initial_c = 1;
  p.svm_alg_type = 2;
  EXPECT_EQ(check_params(p), "");
  p.em_max_iter = INT_MIN;
  p.lambda = std::nanf("");
  EXPECT_EQ(check_params(p), "lambda_ must not be NA.");
  p.initial_c = 0;
  EXPECT_EQ(check_params(p), "initial_c_ must be positive.");
  // A fresh record holds the written defaults where they exist, zero elsewhere:
  // no size, so no training.
  EXPECT_EQ(check_params(Params()), "ntopics_ must be positive.");
}

TEST(Params, EverySettingByItsRow) {
  Params p;
  for (int i = 0; i < kSettingCount; ++i) p.set(static_cast<SettingId>(i), i + 0.1);
  for (int i = 0; i < kSettingCount; ++i) {
    const SettingId id = static_cast<SettingId>(i);
    const double expected = setting_spec(id).kind == SettingKind::real
                                ? static_cast<double>(static_cast<float>(i + 0.1))
                                : i;
    EXPECT_EQ(p.value(id), expected) << setting_spec(id).name;
  }
  EXPECT_EQ(p.var_convergence, static_cast<float>(10.1));
  EXPECT_EQ(p.svm_alg_type, 13);
}

}  // namespace
