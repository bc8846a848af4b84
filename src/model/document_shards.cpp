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

namespace {

// Documents a thread takes at a time when setting start codes.
constexpr int kDocumentsPerChunk = 8;
// Documents handed out between two interrupt checks of the word assignments.
constexpr int kInterruptStride = 256;
// Gradient entries a thread adds at a time when shards are combined.
constexpr size_t kEntriesPerAdd = size_t{1} << 15;

}  // namespace

Shard::Shard(Corpus* corpus, int K, int first_doc)
    : corpus_(corpus), first_doc_(first_doc), topics_(K), codes_(*corpus, K) {
  results_.resize(static_cast<size_t>(corpus->num_docs));
}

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
  parallel::run(corpus.num_docs, threads_for_work(corpus.total_length() * params.ntopics),
                kDocumentsPerChunk, [&](const parallel::Worker&, int d) {
                  model.init_phi(&corpus.docs[d], codes_.s[d], codes_.theta[d], &params);
                });
}

void Shard::code(const Corvane& model, const Params& params, int mu_first, CodingResult* results) {
  // New codes: the gradient's slots must be filled from them again.
  dictionary_.slots_for = nullptr;
  model.code_documents(corpus_, &params, codes_.theta.data(), codes_.s.data(), mu_first, coding_,
                       results_);
  for (int d = 0; d < corpus_->num_docs; ++d) {
    results[d] = results_[d];
    results[d].word_passes = results_[d].passes * corpus_->docs[d].length;
  }
}

double Shard::evaluate(const Corvane& model, double* g) {
  const double F = model.fdf_beta(corpus_, codes_.s.data(), g, dictionary_);
  // The codes stay as they are until the next coding pass.
  dictionary_.slots_for = codes_.s.data();
  dictionary_.slots_corpus = corpus_;
  return F;
}

namespace {

constexpr char kCodesMagic[8] = {'c', 'v', 'c', 'o', 'd', 'e', 's', '1'};

}  // namespace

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
    if (&corpus != &labels) {
      for (int d = 0; d < corpus.num_docs; ++d)
        corpus.docs[d].lossaug_label = labels.docs[first + d].lossaug_label;
    }
    shard->code(model, params, first, results + first);
  }
}

double LocalShards::evaluate(const Corvane& model, double* g) {
  const size_t n = static_cast<size_t>(model.num_topics) * model.num_terms;
  partials_.resize(static_cast<size_t>(shard_tree::depth(static_cast<int>(shards_.size()))));
  for (std::vector<double>& partial : partials_)
    if (partial.size() < n) partial.resize(n);
  return evaluate_range(model, 0, static_cast<int>(shards_.size()), 0, g);
}

double LocalShards::evaluate_range(const Corvane& model, int lo, int hi, int level, double* out) {
  if (hi - lo == 1) return shards_[static_cast<size_t>(lo)]->evaluate(model, out);
  const int mid = shard_tree::split(lo, hi);
  double F = evaluate_range(model, lo, mid, level + 1, out);
  double* right = partials_[static_cast<size_t>(level)].data();
  F = F + evaluate_range(model, mid, hi, level + 1, right);
  const size_t n = static_cast<size_t>(model.num_topics) * model.num_terms;
  parallel::run(static_cast<int>((n + kEntriesPerAdd - 1) / kEntriesPerAdd),
                threads_for_work(static_cast<std::int64_t>(n)), 1,
                [&](const parallel::Worker&, int block) {
                  const size_t first = static_cast<size_t>(block) * kEntriesPerAdd;
                  const size_t last = std::min(n, first + kEntriesPerAdd);
                  for (size_t e = first; e < last; ++e) out[e] = out[e] + right[e];
                });
  return F;
}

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
                    if (worker.index() == 0 && d % kInterruptStride == kInterruptStride - 1)
                      worker.check();
                    const Document& doc = corpus.docs[d];
                    std::int64_t count = 0;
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

std::string shard_codes_path(const std::string& dir, int shard, int iteration) {
  return dir + "/shard-" + std::to_string(shard) + "-" + std::to_string(iteration) + ".codes";
}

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

void LocalShards::load_codes(const std::string& dir, int iteration) {
  for (size_t i = 0; i < shards_.size(); ++i)
    shards_[i]->load_codes(shard_codes_path(dir, static_cast<int>(i) + 1, iteration));
}
