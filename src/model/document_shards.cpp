/*
 * Keeps the codes of a corpus cut into shards and runs the training phases over them: start codes,
 * coding, dictionary gradient, classifier, word assignments and checkpoints. The shards are
 * visited one after another, with the threads working inside a shard. A shard's documents are
 * numbered from 0, and its first document's position leads back to the whole corpus for labels,
 * results and duals. Gradients and classifier sums are combined along the binary tree of
 * shard_tree, one scratch buffer per level. Coding and loading rewrite the codes in place, so both
 * clear the mark that lets the dictionary gradient reuse its filled slots.
 */
#include "model/document_shards.h"

#include "model/shard_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "host/file.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model/shard_tree.h"
#include "model/training_output.h"
#include "numeric/threads.h"
#include "numeric/vector_ops.h"
#include "svm_struct/classifier.h"

namespace {

// Documents a thread takes at a time when setting start codes.
constexpr int kDocumentsPerChunk = 8;
// Documents handed out between two interrupt checks of the word assignments.
constexpr int kInterruptStride = 256;
// Gradient entries a thread adds at a time when shards are combined.
constexpr size_t kEntriesPerAdd = size_t{1} << 15;

}  // namespace

// The corpus is borrowed here: it must outlive the shard, which keeps the pointer for its later
// passes.
Shard::Shard(Corpus* corpus, int K, int first_doc)
    : corpus_(corpus), first_doc_(first_doc), topics_(K), codes_(*corpus, K) {
  results_.resize(static_cast<size_t>(corpus->num_docs));
}

// The shard owns this corpus. Members are initialised in declaration order, so owned_ has to be
// declared before corpus_, and corpus_ before codes_, or the later ones would read a pointer not
// yet set.
Shard::Shard(std::unique_ptr<Corpus> corpus, int K, int first_doc)
    : owned_(std::move(corpus)),
      corpus_(owned_.get()),
      first_doc_(first_doc),
      topics_(K),
      codes_(*corpus_, K) {
  results_.resize(static_cast<size_t>(corpus_->num_docs));
}

void Shard::start(const Corvane& model, const Params& params) {
  Corpus& corpus = *corpus_;
  // A document's codes go to its own s[d] and theta[d], so the threads share no output row.
  parallel::run(corpus.num_docs, threads_for_work(corpus.total_length() * params.ntopics),
                kDocumentsPerChunk, [&](const parallel::Worker&, int d) {
                  model.init_phi(&corpus.docs[d], codes_.s[d], codes_.theta[d], &params);
                });
}

// `results` points at the entry of this shard's first document, not at the start of the whole
// corpus's results; mu_first is that document's position in the whole corpus.
void Shard::code(const Corvane& model, const Params& params, int mu_first, CodingResult* results) {
  // New codes: the gradient's slots must be filled from them again.
  dictionary_.slots_for = nullptr;
  model.code_documents(corpus_, &params, codes_.theta.data(), codes_.s.data(), mu_first, coding_,
                       results_);
  for (int d = 0; d < corpus_->num_docs; ++d) {
    results[d] = results_[d];
    // Passes are weighted by document length, so that long documents count for the work they cost:
    // 3 passes over 40 terms give 120.
    results[d].word_passes = results_[d].passes * corpus_->docs[d].length;
  }
}

// The gradient skips refilling its slots when slots_for and slots_corpus match its arguments.
// Pointers cannot show that codes were rewritten in place, hence the clearing in code and
// load_codes. The marks are set after fdf_beta returns, so an interrupted first evaluation leaves
// slots_for null and the next one fills the slots afresh.
double Shard::evaluate(const Corvane& model, double* g) {
  const double F = model.fdf_beta(corpus_, codes_.s.data(), g, dictionary_);
  // The codes stay as they are until the next coding pass.
  dictionary_.slots_for = codes_.s.data();
  dictionary_.slots_corpus = corpus_;
  return F;
}

namespace {

// Listed as single characters, the array has no terminating null, so sizeof is exactly the 8 bytes
// written and compared.
constexpr char kCodesMagic[8] = {'c', 'v', 'c', 'o', 'd', 'e', 's', '1'};

}  // namespace

// Layout: the 8 magic bytes, two 64-bit integers (topics, total length), then one row of topics_
// doubles per term entry in document order. Numbers are raw memory, so a reader needs the same
// byte order. With 10 topics and 1000 entries the file takes 8 + 16 + 80000 = 80024 bytes.
void Shard::save_codes(const std::string& path) const {
  File file = open_file(path, "wb");
  std::int64_t header[2] = {static_cast<std::int64_t>(topics_), corpus_->total_length()};
  std::fwrite(kCodesMagic, 1, sizeof kCodesMagic, file.get());
  std::fwrite(header, sizeof header[0], 2, file.get());
  for (int d = 0; d < corpus_->num_docs; ++d)
    for (int j = 0; j < corpus_->docs[d].length; ++j)
      std::fwrite(codes_.s[d][j], sizeof(double), static_cast<size_t>(topics_), file.get());
  file.close();
}

void Shard::load_codes(const std::string& path) {
  File file = open_file(path, "rb");
  char magic[sizeof kCodesMagic];
  std::int64_t header[2];
  // The chain stops at the first failure, so the header is compared only once it has been read in
  // full.
  const bool fits = std::fread(magic, 1, sizeof magic, file.get()) == sizeof magic &&
                    std::equal(magic, magic + sizeof magic, kCodesMagic) &&
                    std::fread(header, sizeof header[0], 2, file.get()) == 2 &&
                    header[0] == topics_ && header[1] == corpus_->total_length();
  if (!fits) host::fatal("file %s does not hold the word codes of this shard.", path.c_str());
  for (int d = 0; d < corpus_->num_docs; ++d)
    for (int j = 0; j < corpus_->docs[d].length; ++j)
      if (std::fread(codes_.s[d][j], sizeof(double), static_cast<size_t>(topics_), file.get()) !=
          static_cast<size_t>(topics_))
        host::fatal("file %s does not hold the word codes of this shard.", path.c_str());
  // A damaged file would train on to a NaN objective without a word.
  for (int d = 0; d < corpus_->num_docs; ++d)
    for (int j = 0; j < corpus_->docs[d].length; ++j)
      for (int k = 0; k < topics_; ++k)
        if (!std::isfinite(codes_.s[d][j][k]) || codes_.s[d][j][k] < 0)
          host::fatal("file %s holds word codes that are not finite non-negative numbers.",
                      path.c_str());
  // New codes: the gradient's slots must be filled from them again.
  dictionary_.slots_for = nullptr;
}

// theta_ lists the shards' rows in shard order. It is indexed by whole-corpus document number
// later, which holds only if the shards come in corpus order without gaps. The entries point into
// the shards' own storage, so those rows must stay where they are.
LocalShards::LocalShards(std::vector<std::unique_ptr<Shard>> shards) : shards_(std::move(shards)) {
  for (const std::unique_ptr<Shard>& shard : shards_)
    for (double* row : shard->codes().theta) theta_.push_back(row);
}

void LocalShards::start(const Corvane& model, const Params& params) {
  for (std::unique_ptr<Shard>& shard : shards_) shard->start(model, params);
}

void LocalShards::code(const Corvane& model, const Params& params, const Corpus& labels,
                       CodingResult* results) {
  for (std::unique_ptr<Shard>& shard : shards_) {
    Corpus& corpus = shard->corpus();
    const int first = shard->first_doc();
    // A shard that works on `labels` itself already has the labels. Otherwise they are copied by
    // position: with first = 100, document 3 of the shard takes the label of document 103.
    if (&corpus != &labels) {
      for (int d = 0; d < corpus.num_docs; ++d)
        corpus.docs[d].lossaug_label = labels.docs[first + d].lossaug_label;
    }
    shard->code(model, params, first, results + first);
  }
}

double LocalShards::evaluate(const Corvane& model, double* g) {
  const size_t n = static_cast<size_t>(model.num_topics) * model.num_terms;
  // One buffer per tree level is enough, however many shards share that level. Buffers only grow,
  // so later evaluations reuse them.
  partials_.resize(static_cast<size_t>(shard_tree::depth(static_cast<int>(shards_.size()))));
  for (std::vector<double>& partial : partials_)
    if (partial.size() < n) partial.resize(n);
  return evaluate_range(model, 0, static_cast<int>(shards_.size()), 0, g);
}

// The left half writes straight into `out`, the right half into this level's buffer, which is then
// added. Both halves recurse with level + 1, so neither touches a buffer still in use above it.
// With four shards split evenly, shard 1 uses partials_[1], shard 2 partials_[0], and shard 3
// partials_[1] again, free by then. The range must hold at least one shard.
double LocalShards::evaluate_range(const Corvane& model, int lo, int hi, int level, double* out) {
  if (hi - lo == 1) return shards_[static_cast<size_t>(lo)]->evaluate(model, out);
  const int mid = shard_tree::split(lo, hi);
  double F = evaluate_range(model, lo, mid, level + 1, out);
  double* right = partials_[static_cast<size_t>(level)].data();
  F = F + evaluate_range(model, mid, hi, level + 1, right);
  const size_t n = static_cast<size_t>(model.num_topics) * model.num_terms;
  // Blocks are disjoint and an entry gets a single addition, so the thread count cannot change the
  // sums. For n = 100000 there are 4 blocks, the last with 1696 entries.
  parallel::run(static_cast<int>((n + kEntriesPerAdd - 1) / kEntriesPerAdd),
                threads_for_work(static_cast<std::int64_t>(n)), 1,
                [&](const parallel::Worker&, int block) {
                  const size_t first = static_cast<size_t>(block) * kEntriesPerAdd;
                  const size_t last = std::min(n, first + kEntriesPerAdd);
                  for (size_t e = first; e < last; ++e) out[e] = out[e] + right[e];
                });
  return F;
}

// The tree keeps the bare pointer: the caller owns the part and must keep it alive as long as the
// tree is used.
void PartTree::add(ExamplePart* part) {
  parts_.push_back(part);
  count_ += part->count();
}

// The largest class over the parts, or 0 when there are none.
int PartTree::highest_class() {
  int k = 0;
  for (const ExamplePart* part : parts_) k = std::max(k, part->highest_class());
  return k;
}

int PartTree::feature_count() {
  int F = 0;
  for (const ExamplePart* part : parts_) F = std::max(F, part->feature_count());
  return F;
}

double PartTree::search(search_team& team, structmodel* sm, struct_learn_parm* sparm,
                        int32_t record, const std::vector<int32_t>& live, double* lhs_n) {
  // Scratch vectors have size_psi + 1 entries because the weights are numbered from 1; lhs_n needs
  // the same room.
  shares_.resize(static_cast<size_t>(shard_tree::depth(static_cast<int>(parts_.size()))));
  for (std::vector<double>& share : shares_) share.resize(static_cast<size_t>(sm->size_psi) + 1);
  const Search search{team, sm, sparm, record, live};
  return search_range(search, 0, static_cast<int>(parts_.size()), 0, lhs_n);
}

// Same scheme as LocalShards::evaluate_range: left into `out`, right into the level's share. A
// part is given count_, the number of examples in the whole tree, rather than its own count. Entry
// 0 is left out of the additions.
double PartTree::search_range(const Search& s, int lo, int hi, int level, double* out) {
  if (hi - lo == 1)
    return parts_[static_cast<size_t>(lo)]->search(s.team, s.sm, s.sparm, count_, s.record, s.live,
                                                   out);
  const int mid = shard_tree::split(lo, hi);
  double rhs = search_range(s, lo, mid, level + 1, out);
  double* right = shares_[static_cast<size_t>(level)].data();
  rhs = rhs + search_range(s, mid, hi, level + 1, right);
  for (int32_t e = 1; e <= s.sm->size_psi; ++e) out[e] = out[e] + right[e];
  return rhs;
}

namespace {

// Documents a thread rounds at a time for the classifier.
constexpr int kRoundedPerChunk = 64;

// The shards' codes as the classifier's examples, one part per shard; the
// duals go to the model's rows of each shard's documents.
class LocalParts : public PartTree {
 public:
  // Parts, owned_ and firsts_ are filled in the same order, so index p means the same shard in all
  // three. Labels come from the whole corpus at first + d, while the codes are read by the shard's
  // own d.
  LocalParts(const std::vector<std::unique_ptr<Shard>>& shards, Corvane& model,
             const Corpus& labels)
      : model_(model) {
    const int K = model.num_topics;
    for (const std::unique_ptr<Shard>& shard : shards) {
      const int n = shard->corpus().num_docs, first = shard->first_doc();
      double* const* theta = shard->codes().theta.data();
      // The learner sees each code as the example file would hand it over.
      std::vector<double> values(static_cast<size_t>(n) * std::max(K, 0));
      parallel::run(n, thread_count(), kRoundedPerChunk, [&](const parallel::Worker&, int d) {
        for (int k = 0; k < K; ++k)
          values[static_cast<size_t>(d) * K + k] = code_as_written(theta[d][k]);
      });
      std::vector<int> ids(static_cast<size_t>(n));
      for (int d = 0; d < n; ++d) ids[d] = labels.docs[first + d].label;
      owned_.push_back(std::make_unique<ExamplePart>(n, K, values, ids.data()));
      add(owned_.back().get());
      firsts_.push_back(first);
    }
  }
  // Duals arrive per part as rows of k classes, while mu has rows of L labels per whole-corpus
  // document. With L = 3, a shard starting at document 100, i = 2 and c = 1, the value goes to
  // mu[102 * 3 + 1] = mu[307]. Classes from L on are dropped, labels from k on stay 0, and
  // positions past the end of mu are skipped.
  void finish(const std::vector<int32_t>& records, const std::vector<double>& alphas,
              int k) override {
    std::vector<double>& mu = model_.mu;
    const size_t L = static_cast<size_t>(std::max(model_.num_labels, 0));
    const int n = count();
    std::fill(mu.begin(), mu.begin() + std::min(mu.size(), static_cast<size_t>(n) * L), 0.0);
    for (size_t p = 0; p < owned_.size(); ++p) {
      const std::vector<double> duals = owned_[p]->duals(records, alphas, n, k);
      for (int i = 0; i < owned_[p]->count(); ++i) {
        for (int c = 0; c < k && static_cast<size_t>(c) < L; ++c) {
          const size_t position = static_cast<size_t>(firsts_[p] + i) * L + c;
          if (position < mu.size()) mu[position] = duals[static_cast<size_t>(i) * k + c];
        }
      }
    }
  }

 private:
  Corvane& model_;
  std::vector<std::unique_ptr<ExamplePart>> owned_;
  std::vector<int> firsts_;
};

}  // namespace

void LocalShards::train_classifier(Corvane& model, const Params& params, const Corpus& labels) {
  // The n-slack learner keeps its constraints per example: it takes every code at once.
  if (params.svm_alg_type == 0) {
    model.train_classifier(&labels, theta_.data(), &params);
    return;
  }
  LocalParts parts(shards_, model, labels);
  model.train_classifier(parts, labels, &params);
}

// Works on the whole corpus's documents; code() later carries their lossaug_label into shards that
// have a corpus of their own.
void LocalShards::loss_augment(const Corvane& model, Corpus& labels) {
  for (int d = 0; d < labels.num_docs; ++d) model.loss_aug_predict(&labels.docs[d], theta_[d]);
}

// Two passes per shard: the threads count and pick topics into per-document places, then one
// thread hands the results to `output` in document order. The totals are added to *entries and
// *zeros, so the caller must set their starting values.
void LocalShards::word_assignments(Corvane& model, TrainingOutput& output, std::int64_t* entries,
                                   std::int64_t* zeros) {
  const int K = model.num_topics;
  const bool topics_here = output.takes_assigned_topics();
  std::vector<std::vector<int>> topics;
  std::vector<std::int64_t> doc_zeros;
  for (std::unique_ptr<Shard>& shard : shards_) {
    const Corpus& corpus = shard->corpus();
    const int D = corpus.num_docs;
    double** const* s = shard->codes().s.data();
    // Every entry is read once: on the threads, each document's zeros and, where
    // the output takes them, its words' strongest topics.
    doc_zeros.assign(static_cast<size_t>(D), 0);
    topics.assign(topics_here ? static_cast<size_t>(D) : 0, std::vector<int>());
    parallel::run(D, threads_for_work(corpus.total_length() * K), kDocumentsPerChunk,
                  [&](const parallel::Worker& worker, int d) {
                    // Only worker 0 checks, and only at documents 255, 511 and so on, if it
                    // happens to be the one that takes them.
                    if (worker.index() == 0 && d % kInterruptStride == kInterruptStride - 1)
                      worker.check();
                    const Document& doc = corpus.docs[d];
                    std::int64_t count = 0;
                    // Counts exact zeros: a tiny positive code is not one.
                    for (int j = 0; j < doc.length; ++j)
                      for (int k = 0; k < K; ++k) count += s[d][j][k] == 0;
                    doc_zeros[d] = count;
                    if (!topics_here) return;
                    topics[d].resize(static_cast<size_t>(doc.length));
                    for (int j = 0; j < doc.length; ++j) topics[d][j] = argmax(s[d][j], K);
                  });
    for (int d = 0; d < D; ++d) {
      const Document& doc = corpus.docs[d];
      if (topics_here) {
        // Moving the vector hands its memory over instead of copying it; topics is rebuilt for the
        // next shard.
        output.assigned_topics(std::move(topics[d]));
      } else {
        if (d % kInterruptStride == kInterruptStride - 1) host::check_interrupt();
        output.word_assignment(model, doc, s[d]);
      }
      *zeros += doc_zeros[d];
      *entries += static_cast<std::int64_t>(doc.length) * K;
    }
  }
}

void LocalShards::release_codes() {
  for (std::unique_ptr<Shard>& shard : shards_) shard->codes().release_word_codes();
}

// Shards are numbered from 1 by the callers here: directory "run", shard 2, iteration 40 give
// "run/shard-2-40.codes".
std::string shard_codes_path(const std::string& dir, int shard, int iteration) {
  return dir + "/shard-" + std::to_string(shard) + "-" + std::to_string(iteration) + ".codes";
}

// Codes are written under a temporary name and renamed once complete, so a half-written file does
// not carry the final name. `saved` counts the finished renames: if the third shard throws, it is
// 2, the inner handler removes the third's temporary file and the outer one removes the files of
// shards 1 and 2.
void LocalShards::save_codes(const std::string& dir, int iteration) {
  // A checkpoint that fails leaves none of its files: the previous one stays alone.
  size_t saved = 0;
  try {
    for (; saved < shards_.size(); ++saved) {
      const std::string path = shard_codes_path(dir, static_cast<int>(saved) + 1, iteration);
      const std::string temporary = path + ".tmp";
      try {
        shards_[saved]->save_codes(temporary);
      } catch (...) {
        std::remove(temporary.c_str());
        throw;
      }
      if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        host::fatal("Cannot write file %s.", path.c_str());
      }
    }
  } catch (...) {
    for (size_t i = 0; i < saved; ++i)
      std::remove(shard_codes_path(dir, static_cast<int>(i) + 1, iteration).c_str());
    throw;
  }
}

// Files are matched to shards by number alone, so the corpus must be split as it was when they
// were saved.
void LocalShards::load_codes(const std::string& dir, int iteration) {
  for (size_t i = 0; i < shards_.size(); ++i)
    shards_[i]->load_codes(shard_codes_path(dir, static_cast<int>(i) + 1, iteration));
}
