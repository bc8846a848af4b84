// The run settings, defined once. Each row drives the Params field, the entry
// points' argument lists and checks, the bridge's conversion by name and, through
// `make settings` (tools/settings_table.cpp), the R layer's table
// (R/settings_table.R): its checks, the wrappers' defaults and corvane()'s.
// Adding a setting is one row here plus its use.
#ifndef CORVANE_CORPUS_SETTINGS_H
#define CORVANE_CORPUS_SETTINGS_H

#include <climits>
#include <cstdint>
#include <string>

// The fourteen settings of both entry points, in their call order:
// X(name, field, kind, record, written, layer, range, training, tunable, why)
//   name      the R argument (the entry points add "_")
//   field     the Params field it fills
//   kind      integer, real or logical: the R type the entry points check
//   record    what a fresh Params holds
//   written   the thin wrappers' default (R code; "" where each wrapper derives it)
//   layer     corvane()'s default (R code; "" where corvane() derives it)
//   range     the values that make sense: at_least(m), above(m), any_number, flag, one_of(...)
//   training  the training entry points refuse values out of range (else NA only)
//   tunable   corvane_cv() may vary it
//   why       why corvane() defaults to `layer` (the Rd page's Defaults has the figures)
// clang-format off
#define CORVANE_SETTINGS(X)                                                                    \
  X(ntopics, ntopics, integer, 0, "20L", "20L", at_least(1), true, true,                       \
    "20 topics beat 12 on the Austen passages")                                               \
  X(class_num, class_num, integer, 0, "", "", at_least(1), true, false,                        \
    "the levels of y")                                                                        \
  X(initial_c, initial_c, real, 0, "1", "1", above(0), true, true,                             \
    "a smaller C (0.1) cost 20 Newsgroups 0.2-0.3")                                           \
  X(lambda, lambda, real, 0, "0.1", "0.1", at_least(0), false, true,                           \
    "the written weight, measured with the other defaults")                                   \
  X(rho, rho, real, 0, "0.01", "0.01", at_least(0), false, true,                               \
    "a larger rho (0.1) cost 20 Newsgroups 0.2-0.3")                                          \
  X(nfolds, nfolds, integer, 0, "1L", "1L", at_least(1), false, false,                         \
    "it only names the scratch directory")                                                    \
  X(delta_ell, delta_ell, real, 360.0f, "360", "\"auto\"", at_least(0), false, true,           \
    "the loss on the scale of the codes, which grow with document length")                    \
  X(supervised, supervised, logical, 0, "FALSE", "!is.null(y)", flag, false, true,             \
    "labels are given to learn the codes with")                                               \
  X(primal_svm, primal_svm, logical, 1, "TRUE", "TRUE", flag, false, true,                     \
    "dual coupling was below primal")                                                         \
  X(var_max_iter, var_max_iter, integer, 0, "20L", "20L", at_least(0), false, true,            \
    "the written passes of coding in training")                                               \
  X(convergence, var_convergence, real, 0, "1e-4", "1e-4", any_number, false, true,            \
    "the written stop test of coding in training")                                            \
  X(em_max_iter, em_max_iter, integer, 0, "50L", "50L", at_least(0), false, true,              \
    "the classifier's fit stops improving after about 15 iterations")                         \
  X(em_convergence, em_convergence, real, 0, "1e-4", "1e-3", any_number, false, true,          \
    "with em_window = 5: within 0.3 points of the accuracy after 150 iterations")             \
  X(svm_alg_type, svm_alg_type, integer, 0, "2L", "2L", one_of(0, 2, 3), true, true,           \
    "the 1-slack learner, as written")

// The R layer's own settings of corvane(), which no entry point takes:
// X(name, kind, layer, range, why), the columns as above, but `layer` any
// expression that gives the R code (kind choice: one of the strings of its
// default), in the order corvane() checks them. Only tools/settings_table.cpp
// expands it.
#define CORVANE_LAYER_SETTINGS(X)                                                              \
  X(classifier, choice, "c(\"prediction\", \"training\")", any_number,                         \
    "trained on the training codes it failed on new texts")                                   \
  X(em_window, integer, "5L", at_least(1),                                                     \
    "a window of 3 stopped the Austen passages early, one of 10 ran past 50 iterations")      \
  X(predict_passes, integer, "50L", at_least(1),                                               \
    "within 0.1 points of 100 passes held out, 15-20 % less time")                            \
  X(predict_convergence, real, "1e-4", any_number,                                             \
    "30-40 % less time than 1e-6, within 0.3 points of its accuracy")                         \
  X(classifier_epsilon, real, r_number(ClassifierSettings{}.epsilon), above(0),                \
    "the classifier step's own")                                                              \
  X(init, choice, "c(\"random\", \"uniform\")", any_number,                                    \
    "drawn with R's generator: set.seed() reproduces a training")
// clang-format on

enum class SettingKind { integer, real, logical, choice };

enum class SettingId {
#define CORVANE_SETTING_ID(name, ...) name,
  CORVANE_SETTINGS(CORVANE_SETTING_ID)
#undef CORVANE_SETTING_ID
};

constexpr int kSettingCount = 0
#define CORVANE_SETTING_ONE(...) +1
    CORVANE_SETTINGS(CORVANE_SETTING_ONE)
#undef CORVANE_SETTING_ONE
    ;

// The values that make sense for a setting.
struct SettingRange {
  enum Bound { at_least, above, any, flag, one_of } bound;
  double minimum;
  uint32_t choices;  // one_of: bit v set for each allowed value v (0 to 31)
};

namespace setting_ranges {
constexpr SettingRange at_least(double m) {
  return {SettingRange::at_least, m, 0};
}
constexpr SettingRange above(double m) {
  return {SettingRange::above, m, 0};
}
constexpr SettingRange any_number{SettingRange::any, 0, 0};
constexpr SettingRange flag{SettingRange::flag, 0, 0};
template <class... Values>
constexpr SettingRange one_of(Values... values) {
  return {SettingRange::one_of, 0, ((1u << values) | ...)};
}
}  // namespace setting_ranges

struct SettingSpec {
  const char* name;
  SettingKind kind;
  SettingRange range;
  bool training;  // refused out of range by the training entry points
};

constexpr SettingSpec kSettings[] = {
#define CORVANE_SETTING_SPEC(name, field, kind, record, written, layer, range, training, ...) \
  {#name, SettingKind::kind, setting_ranges::range, training},
    CORVANE_SETTINGS(CORVANE_SETTING_SPEC)
#undef CORVANE_SETTING_SPEC
};

constexpr const SettingSpec& setting_spec(SettingId id) {
  return kSettings[static_cast<int>(id)];
}

// Which checks a setting's value meets beside its type.
enum class SettingChecks {
  types,     // corvaneTest as written: none
  training,  // the training entry points: no NA, range where `training` is set, and
             // no number single precision cannot hold
  wrapper    // corvane_predict(): no NA, and no number single precision cannot hold
};

// Empty when the value passes the checks, else the message, naming the R
// argument. Integers and logicals come as R holds them (NA is INT_MIN), reals
// before their narrowing to single precision.
std::string setting_fault(SettingId id, double value, SettingChecks checks);

class Params;

// Empty when a training can run with the settings (those of the training
// entry points' checks), else why not: the first fault in call order.
std::string check_params(const Params& params);

#endif
