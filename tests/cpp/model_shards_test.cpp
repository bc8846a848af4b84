// Training over shards held in this process: the model's bits depend on the list
// of shards, not on the thread count; one shard is the plain training; a shard's
// word codes go to a file and back unchanged, damaged codes are refused, and a
// checkpoint that fails leaves none of its files.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "host/host_io.h"
#include "host/scratch_dir.h"
#include "host_capture.h"
#include "model/corvane.h"
#include "model/document_shards.h"
#include "model/training_output.h"
#include "model_builders.h"
#include "numeric/c_rand.h"
#include "svm/qp_solver.h"
#include "thread_count_scope.h"

using model_test::make_corpus;
using model_test::make_document;

namespace {

// Divisible by the class count, so each class gets a block of 40 terms.
constexpr int kV = 120, kK = 4, kL = 3;

// Labels d % L; class c favours terms of its own third of the vocabulary.
Corpus labelled_corpus(int D, unsigned seed) {
  // Seeding on every call makes equal arguments give equal corpora; without it two runs could not
  // be compared bit for bit.
  c_srand(seed);
  std::vector<Document> docs;
  for (int d = 0; d < D; ++d) {
    std::vector<std::pair<int, int>> words;
    // Ids start at 40 times the class and climb by 1 to 5 up to the end of the vocabulary, so a
    // class 2 document has only terms from 80 on.
    for (int w = (d % kL) * (kV / kL); w < kV; w += 1 + c_rand() % 5)
      words.push_back({w, 1 + c_rand() % 4});
    docs.push_back(make_document(words, d % kL));
  }
  return make_corpus(docs, kV);
}

// Keeps the vocabulary size of the whole corpus even if the part lacks some terms, so all shards
// agree on the dictionary's shape.
Corpus part_of(const Corpus& whole, int first, int count) {
  std::vector<Document> docs(whole.docs.begin() + first, whole.docs.begin() + first + count);
  return make_corpus(docs, whole.num_terms);
}

// Shared by the sharded and the plain runs, so a difference in the result cannot come from the
// settings.
Params supervised_params() {
  Params p;
  p.ntopics = kK;
  p.class_num = kL;
  p.lambda = 0.1f;
  p.rho = 0.01f;
  p.initial_c = 1;
  p.delta_ell = 10;
  p.supervised = 1;
  p.primal_svm = 1;
  p.var_max_iter = 10;
  p.em_max_iter = 1;
  p.em_convergence = -1;
  p.svm_alg_type = 2;
  return p;
}

struct Trained {
  std::vector<double> beta, eta, theta;
  // Exact equality of doubles, with no tolerance: the tests claim the same bits, not close values.
  bool operator==(const Trained& o) const {
    return beta == o.beta && eta == o.eta && theta == o.theta;
  }
};

// Flattens the dictionary term by term; theta is taken from the training memory, not from the
// model.
Trained collect(const Corvane& model, const TrainingMemory& memory) {
  Trained t;
  for (const auto& row : model.beta) t.beta.insert(t.beta.end(), row.begin(), row.end());
  t.eta = model.eta;
  t.theta = memory.codes;
  return t;
}

// Trains on the corpus cut at `cuts` (shard starts after the first).
Trained train_in_shards(const std::vector<int>& cuts, int threads) {
  // Keeps solver settings from an earlier run in the same process out of this one.
  reset_qp_solver_settings();
  Threads scope(threads);
  Corpus whole = labelled_corpus(60, 3);
  // Cuts {17, 40} of 60 documents become 0, 17, 40, 60: shards of 17, 23 and 20. No cuts leave 0,
  // 60, a single shard.
  std::vector<int> starts = {0};
  starts.insert(starts.end(), cuts.begin(), cuts.end());
  starts.push_back(whole.num_docs);
  std::vector<std::unique_ptr<Shard>> shards;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    auto part = std::make_unique<Corpus>(part_of(whole, starts[i], starts[i + 1] - starts[i]));
    // The shard takes ownership of its part and is told the index of its first document in the
    // whole corpus.
    shards.push_back(std::make_unique<Shard>(std::move(part), kK, starts[i]));
  }
  LocalShards local(std::move(shards));
  Params params = supervised_params();
  ScratchDirectory dir(testing::TempDir() + "shards");
  TrainingMemory memory(false);
  Corvane model;
  model.train("random", dir.path(), local, &whole, &params, nullptr, &memory);
  return collect(model, memory);
}

TEST(Shards, TheBitsDependOnTheShardsNotOnTheThreadCount) {
  const Trained three = train_in_shards({17, 40}, 1);
  EXPECT_EQ(train_in_shards({17, 40}, 4), three);
  // Another cut adds the gradient's parts in another order: another model.
  EXPECT_FALSE(train_in_shards({30}, 1) == three);
}

TEST(Shards, OneShardIsThePlainTraining) {
  const Trained one = train_in_shards({}, 3);
  reset_qp_solver_settings();
  Threads scope(3);
  Corpus corpus = labelled_corpus(60, 3);
  Params params = supervised_params();
  ScratchDirectory dir(testing::TempDir() + "plain");
  TrainingMemory memory(false);
  Corvane model;
  // Takes the corpus directly, without a list of shards, with the same seed, settings and thread
  // count as the run above.
  model.train("random", dir.path(), &corpus, &params, nullptr, &memory);
  EXPECT_EQ(collect(model, memory), one);
}

TEST(Shards, WordCodesGoToAFileAndBackAndAnotherShapeIsRefused) {
  Corpus corpus = labelled_corpus(6, 5);
  Params params = supervised_params();
  Corvane model;
  model.gamma = model.lambda = 0.1;
  Shard shard(&corpus, kK, 0);
  shard.start(model, params);
  // Document 2 starts at term 80 and steps by at most 5, so it has at least 8 words, and the word
  // 1 used below exists.
  double** codes = shard.codes().s[2];
  codes[1][3] = 0.625;
  // The process id keeps test processes running side by side from sharing the file.
  const std::string path = testing::TempDir() + "shard" + std::to_string(::getpid()) + ".codes";
  shard.save_codes(path);
  // Wiped in memory, so the value can only return from the file.
  codes[1][3] = 0;
  shard.load_codes(path);
  EXPECT_EQ(shard.codes().s[2][1][3], 0.625);
  // An entry nobody touched still has the uniform start, 1/4.
  EXPECT_EQ(shard.codes().s[0][0][0], 1.0 / kK);

  // Same documents but one more topic, so the saved rows are too short for it.
  Shard wider(&corpus, kK + 1, 0);
  try {
    wider.load_codes(path);
    ADD_FAILURE() << "a file of another shape was read";
  } catch (const host::FatalError& error) {
    EXPECT_EQ(std::string(error.what()),
              "file " + path + " does not hold the word codes of this shard.");
  }
  std::remove(path.c_str());
}

// A damaged file would train on to an objective that is not a number.
TEST(Shards, WordCodesThatAreNotFiniteAndNonNegativeAreRefused) {
  Corpus corpus = labelled_corpus(6, 5);
  Params params = supervised_params();
  Corvane model;
  model.gamma = model.lambda = 0.1;
  const std::string path = testing::TempDir() + "damaged" + std::to_string(::getpid()) + ".codes";
  for (const double value : {std::nan(""), HUGE_VAL, -0.5}) {
    Shard shard(&corpus, kK, 0);
    shard.start(model, params);
    shard.codes().s[4][0][2] = value;
    shard.save_codes(path);
    Shard fresh(&corpus, kK, 0);
    fresh.start(model, params);
    try {
      fresh.load_codes(path);
      ADD_FAILURE() << "a code of " << value << " was read";
    } catch (const host::FatalError& error) {
      EXPECT_EQ(std::string(error.what()),
                "file " + path + " holds word codes that are not finite non-negative numbers.");
    }
  }
  std::remove(path.c_str());
}

// The shard files already written go when a later one cannot be: the
// directory keeps only whole checkpoints.
TEST(Shards, ACheckpointThatFailsLeavesNoShardFile) {
  Corpus whole = labelled_corpus(12, 7);
  Params params = supervised_params();
  Corvane model;
  model.gamma = model.lambda = 0.1;
  std::vector<std::unique_ptr<Shard>> shards;
  for (int first : {0, 4, 8}) {
    auto part = std::make_unique<Corpus>(part_of(whole, first, 4));
    shards.push_back(std::make_unique<Shard>(std::move(part), kK, first));
  }
  LocalShards local(std::move(shards));
  local.start(model, params);
  ScratchDirectory dir(testing::TempDir() + "checkpoint");
  // A directory where the third shard's temporary file would go.
  const std::string blocked = shard_codes_path(dir.path(), 3, 5) + ".tmp";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  EXPECT_THROW(local.save_codes(dir.path(), 5), host::FatalError);
  for (int shard = 1; shard <= 3; ++shard)
    EXPECT_NE(::access(shard_codes_path(dir.path(), shard, 5).c_str(), F_OK), 0) << shard;
  ::rmdir(blocked.c_str());
}

}  // namespace
