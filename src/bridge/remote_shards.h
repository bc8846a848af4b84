// Training shards held by R code: `calls` is an R list of functions,
//   code(beta, eta, eta_offset, mu, C, lossaug, keep)  each shard's coding results
//       (and codes when keep is TRUE); mu and lossaug NULL: the shards keep theirs,
//   evaluate(beta)                               the shards' F and gradient rows,
//   word_topics()                                each shard's word topics and zeros,
//   save_codes(dir, iteration), load_codes(dir, iteration)   a checkpoint's shard files,
//   classifier_start()                           each shard's examples: c(n, k, F),
//   classifier_search(w, query, live)            the shards' shares of a joint constraint,
//   classifier_finish(records, alphas, k, n)     the shards' duals, kept there,
//   augment(eta, eta_offset)                     the shards' loss-augmented labels,
//   coupling()                                   each shard's duals and loss-augmented labels,
// beta a K x V matrix (column w the dictionary row of term w), mu and lossaug for
// every document; each returns a list with one element per shard, in order
// (evaluate and classifier_search one element, the shard tree's sum).
#ifndef CORVANE_BRIDGE_REMOTE_SHARDS_H
#define CORVANE_BRIDGE_REMOTE_SHARDS_H

#include <Rinternals.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/document_shards.h"
#include "svm_struct/classifier.h"

class RemoteShards : public DocumentShards {
 public:
  // shard_docs[i]: the documents of shard i. calls must stay protected by the caller.
  RemoteShards(SEXP calls, std::vector<int> shard_docs, int K);
  double* const* theta() override { return theta_.data(); }
  void keep_codes() override { keep_codes_ = true; }
  void start(const Corvane&, const Params&) override {}  // the shards start as they open
  void code(const Corvane& model, const Params& params, const Corpus& labels,
            CodingResult* results) override;
  void train_classifier(Corvane& model, const Params& params, const Corpus& labels) override;
  void loss_augment(const Corvane& model, Corpus& labels) override;
  void gather_coupling(Corvane& model, Corpus& labels) override;
  double evaluate(const Corvane& model, double* g) override;
  void word_assignments(Corvane& model, TrainingOutput& output, std::int64_t* entries,
                        std::int64_t* zeros) override;
  void save_codes(const std::string& dir, int iteration) override;
  void load_codes(const std::string& dir, int iteration) override;

 private:
  friend class RemoteParts;
  // calls_[name](make_args(data)...) under unwind protection; the value unprotected.
  SEXP call(const char* name, SEXP (*make_args)(void*), void* data);
  const std::vector<int>& shard_docs() const { return shard_docs_; }

  SEXP calls_;
  std::vector<int> shard_docs_;
  int K_;
  // The codes of a pass that keep_codes() asked for, the only one that brings them.
  bool keep_codes_ = false;
  std::vector<double> theta_values_;
  std::vector<double*> theta_;
  // The driver's duals and loss-augmented labels go out with the first coding
  // pass and after a checkpoint is loaded; the shards keep them from then on.
  bool send_coupling_ = true;
};

// The classifier's examples where the calls classifier_start, classifier_search
// and classifier_finish of `shards` reach them.
std::unique_ptr<JointExamples> remote_examples(RemoteShards& shards);

// A part's share of a joint constraint for the search that R hands over: w the
// learner's weights from entry 0; query b, k, F, n, delta_ell, loss_type,
// loss_function, record; live the records of the working set. list(lhs, rhs).
SEXP part_search(ExamplePart& part, SEXP w, SEXP query, SEXP live);

// The part behind an external pointer of corvaneClassifierPart; fatal otherwise.
ExamplePart& part_arg(SEXP pointer);

#endif
