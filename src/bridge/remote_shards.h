// Training shards held by R code: `calls` is an R list of three functions,
//   code(beta, eta, eta_offset, mu, C, lossaug)  each shard's codes and results,
//   evaluate(beta)                               each shard's F and gradient rows,
//   word_topics()                                each shard's word topics and zeros,
//   save_codes(dir, iteration), load_codes(dir, iteration)   a checkpoint's shard files,
// beta a K x V matrix (column w the dictionary row of term w), mu and lossaug for
// every document; each returns a list with one element per shard, in order.
#ifndef CORVANE_BRIDGE_REMOTE_SHARDS_H
#define CORVANE_BRIDGE_REMOTE_SHARDS_H

#include <Rinternals.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/document_shards.h"

class RemoteShards : public DocumentShards {
 public:
  // shard_docs[i]: the documents of shard i. calls must stay protected by the caller.
  RemoteShards(SEXP calls, std::vector<int> shard_docs, int K);
  double* const* theta() override { return theta_.data(); }
  void start(const Corvane&, const Params&) override {}  // the shards start as they open
  void code(const Corvane& model, const Params& params, const Corpus& labels,
            CodingResult* results) override;
  double evaluate(const Corvane& model, double* g) override;
  void word_assignments(Corvane& model, TrainingOutput& output, std::int64_t* entries,
                        std::int64_t* zeros) override;
  void save_codes(const std::string& dir, int iteration) override;
  void load_codes(const std::string& dir, int iteration) override;

 private:
  // calls_[name](make_args(data)...) under unwind protection; the value unprotected.
  SEXP call(const char* name, SEXP (*make_args)(void*), void* data);

  SEXP calls_;
  std::vector<int> shard_docs_;
  int K_;
  std::vector<double> theta_values_;
  std::vector<double*> theta_;
};

#endif
