// corvaneTrain: checks the seventeen arguments in table order, builds the
// settings and the corpus, trains in a scratch directory, returns the model list.
#include <R.h>

#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "host/call_guard.h"
#include "host/entry_points.h"
#include "host/host_io.h"
#include "host/model_list.h"
#include "host/r_convert.h"
#include "host/scratch_dir.h"
#include "model/corvane.h"
#include "numeric/c_rand.h"

namespace {

// Where the last training call's time went, for the benchmarks.
TrainingProfile last_profile;

struct TrainArgs {
  SEXP documents, labels;
  SettingArgs settings;
  SEXP model_dir;
};

SEXP train_call(const TrainArgs& a, unsigned int seed) {
  if (!Rf_isNewList(a.documents)) host::fatal("documents_ must be a(n) NewList.");
  const int nd = Rf_length(a.documents);
  const std::vector<int> labels = labels_arg(a.labels, nd);

  Params params;
  const TrainingChecks checks{Rf_isNull(a.labels) ? nullptr : &labels};
  read_settings_args(a.settings, params, &checks);
  const std::string parent = model_dir_arg(a.model_dir);

  Corpus corpus;
  read_data_from_R(&corpus, a.documents, nd, labels.data());

  ScratchDirectory scratch(scratch_base_name(parent, params.ntopics, params.initial_c,
                                             params.nfolds, params.supervised));
  Corvane model;
  c_srand(seed);
  model.train("random", scratch.path(), &corpus, &params);
  last_profile = model.profile;
  // The list is built while the directory still exists; ScratchDirectory
  // removes it on the way out, on success and on every error alike.
  return model_to_list(model, scratch.path());
}

}  // namespace

extern "C" SEXP corvaneTrain(SEXP documents_, SEXP labels_, SEXP ntopics_, SEXP class_num_,
                             SEXP initial_c_, SEXP lambda_, SEXP rho_, SEXP nfolds_,
                             SEXP delta_ell_, SEXP supervised_, SEXP primal_svm_,
                             SEXP var_max_iter_, SEXP convergence_, SEXP em_max_iter_,
                             SEXP em_convergence_, SEXP svm_alg_type_, SEXP model_dir_) {
  // The random start of the dictionary follows R's generator, so set.seed()
  // makes training reproducible; the core itself draws from c_rand.
  GetRNGstate();
  const unsigned int seed = static_cast<unsigned int>(unif_rand() * 4294967295.0);
  PutRNGstate();
  const TrainArgs args{
      documents_,
      labels_,
      {ntopics_, class_num_, initial_c_, lambda_, rho_, nfolds_, delta_ell_, supervised_,
       primal_svm_, var_max_iter_, convergence_, em_max_iter_, em_convergence_, svm_alg_type_},
      model_dir_};
  return host::guarded_call([&args, seed]() { return train_call(args, seed); });
}

extern "C" SEXP corvaneLastProfile() {
  const char* names[] = {"iterations",         "coding_seconds",     "dict_seconds",
                         "coding_pair_passes", "classifier_seconds", ""};
  SEXP profile = PROTECT(Rf_mkNamed(REALSXP, names));
  REAL(profile)[0] = last_profile.iterations;
  REAL(profile)[1] = last_profile.coding_seconds;
  REAL(profile)[2] = last_profile.dict_seconds;
  REAL(profile)[3] = static_cast<double>(last_profile.coding_pair_passes);
  REAL(profile)[4] = last_profile.classifier_seconds;
  UNPROTECT(1);
  return profile;
}
