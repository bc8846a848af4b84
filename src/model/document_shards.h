// The training documents as the driver sees them: one or more shards, each with
// its documents and word codes, coded and evaluated against the driver's model,
// and the classifier's examples. What grows with the word-document pairs stays
// with the shards, in this process (LocalShards) or on other machines, and so
// do the document codes, the duals and the loss-augmented labels of shards
// elsewhere; the driver keeps the labels and the coding results.
//
// Shard partials are combined in shard order, never in the order they arrive:
// for a given list of shards the model is the same bits wherever they are coded.
#ifndef CORVANE_MODEL_DOCUMENT_SHARDS_H
#define CORVANE_MODEL_DOCUMENT_SHARDS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "model/training_codes.h"
#include "model/workspaces.h"
#include "svm_struct/classifier.h"

class Corvane;
class TrainingOutput;

class DocumentShards {
 public:
  virtual ~DocumentShards() = default;
  // Every document's code, row d of K values for document d of the whole corpus;
  // shards elsewhere fill it only in a pass that keep_codes() asked for.
  virtual double* const* theta() = 0;
  // The next coding pass brings every code to theta() (shards elsewhere).
  virtual void keep_codes() {}
  // Uniform start codes for every document.
  virtual void start(const Corvane& model, const Params& params) = 0;
  // Codes every document against the model, each starting from its own word codes,
  // with the loss-augmented labels of `labels` (the whole corpus, in order);
  // results[d] takes document d's.
  virtual void code(const Corvane& model, const Params& params, const Corpus& labels,
                    CodingResult* results) = 0;
  // F, the corpus's Poisson term at the model's dictionary, and its gradient into g
  // (layout w*K + k), the shards' parts added in shard order.
  virtual double evaluate(const Corvane& model, double* g) = 0;
  // The classifier step on the current codes where they are: with the 1-slack
  // learners each shard searches its own documents and the shares are added in
  // shard order; the duals (mu) stay with the shards. labels holds every label.
  virtual void train_classifier(Corvane& model, const Params& params, const Corpus& labels) = 0;
  // Every document's loss-augmented label from its code under the new classifier.
  virtual void loss_augment(const Corvane& model, Corpus& labels) = 0;
  // The duals and the loss-augmented labels into model.mu and labels, where the
  // shards keep their own (a checkpoint and the final model hold them).
  virtual void gather_coupling(Corvane&, Corpus&) {}
  // Hands every document's word codes to output, in order, and counts their zeros.
  virtual void word_assignments(Corvane& model, TrainingOutput& output, std::int64_t* entries,
                                std::int64_t* zeros) = 0;
  // Every shard's word codes to "<dir>/shard-<i>-<iteration>.codes" (i from 1), each
  // written under a temporary name and renamed into place (a save that fails
  // removes the files it wrote); and back.
  virtual void save_codes(const std::string& dir, int iteration) = 0;
  virtual void load_codes(const std::string& dir, int iteration) = 0;
};

// The file of shard i (from 1) in a checkpoint of the given iteration.
std::string shard_codes_path(const std::string& dir, int shard, int iteration);

// Part of a training corpus with its codes: the documents first_doc.. of the whole
// corpus. Either views a corpus its caller keeps, or owns one.
class Shard {
 public:
  Shard(Corpus* corpus, int K, int first_doc);
  Shard(std::unique_ptr<Corpus> corpus, int K, int first_doc);
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  Corpus& corpus() { return *corpus_; }
  int first_doc() const { return first_doc_; }
  TrainingCodes& codes() { return codes_; }

  void start(const Corvane& model, const Params& params);
  // mu_first: the row of model.mu that the shard's first document reads.
  void code(const Corvane& model, const Params& params, int mu_first, CodingResult* results);
  double evaluate(const Corvane& model, double* g);
  // The word codes to a binary file (this machine's doubles, with K and the
  // number of rows ahead of them) and back; fatal when the file cannot be written,
  // read, or does not hold finite, non-negative codes of this shard's shape.
  void save_codes(const std::string& path) const;
  void load_codes(const std::string& path);

 private:
  std::unique_ptr<Corpus> owned_;
  Corpus* corpus_;
  int first_doc_;
  int topics_ = 0;
  TrainingCodes codes_;
  std::vector<CodingWorkspace> coding_;
  std::vector<CodingResult> results_;
  DictionaryWorkspace dictionary_;
};

// Examples in parts in this process (the shards' codes), searched on the
// learner's threads one part after another, their shares added in the shard
// tree (model/shard_tree.h) as the dictionary step's parts are, so that the
// sums are those of the same parts on a cluster. The parts are the caller's;
// finish() keeps no duals.
class PartTree : public JointExamples {
 public:
  void add(ExamplePart* part);
  int count() override { return count_; }
  int highest_class() override;
  int feature_count() override;
  bool on_learner_threads() const override { return true; }
  double search(search_team& team, structmodel* sm, struct_learn_parm* sparm, int32_t record,
                const std::vector<int32_t>& live, double* lhs_n) override;
  void finish(const std::vector<int32_t>&, const std::vector<double>&, int) override {}

 private:
  struct Search {
    search_team& team;
    structmodel* sm;
    struct_learn_parm* sparm;
    int32_t record;
    const std::vector<int32_t>& live;
  };
  // The shares of parts [lo, hi) into out; right subtrees at `level` go to shares_[level].
  double search_range(const Search& s, int lo, int hi, int level, double* out);

  std::vector<ExamplePart*> parts_;
  int count_ = 0;
  std::vector<std::vector<double>> shares_;
};

// Shards in this process, coded one after another on this process's threads.
class LocalShards : public DocumentShards {
 public:
  // shards[i] holds the documents after those of shards[0..i); labels is the whole
  // corpus (or the only shard's corpus itself).
  explicit LocalShards(std::vector<std::unique_ptr<Shard>> shards);
  double* const* theta() override { return theta_.data(); }
  void start(const Corvane& model, const Params& params) override;
  void code(const Corvane& model, const Params& params, const Corpus& labels,
            CodingResult* results) override;
  double evaluate(const Corvane& model, double* g) override;
  void train_classifier(Corvane& model, const Params& params, const Corpus& labels) override;
  void loss_augment(const Corvane& model, Corpus& labels) override;
  void word_assignments(Corvane& model, TrainingOutput& output, std::int64_t* entries,
                        std::int64_t* zeros) override;
  void save_codes(const std::string& dir, int iteration) override;
  void load_codes(const std::string& dir, int iteration) override;
  // After training: the word codes' memory goes back on the threads (their values
  // are gone).
  void release_codes();

 private:
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<double*> theta_;
  // Sums [lo, hi) of the shard tree into out; right subtrees at `level` go to
  // partials_[level].
  double evaluate_range(const Corvane& model, int lo, int hi, int level, double* out);
  std::vector<std::vector<double>> partials_;
};

#endif
