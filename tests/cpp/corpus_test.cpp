/*
 * Exercises the corpus container and the parameter record through their public calls. Most corpus
 * cases build a numbered corpus, run one operation on it and read back the single word id of each
 * document, so that a plain list of ints shows which documents came through and in what order. The
 * text cases load fixtures from the directory named by CORVANE_FIXTURES. Cases that need a file of
 * their own write it under the temporary directory of GoogleTest, and the settings case compares
 * the saved text byte for byte before reading it back.
 */
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "corpus/params.h"

namespace {

// A corpus of n one-word documents whose single term id is the position, so
// copies can be told apart.
Corpus numbered_corpus(int n) {
  Corpus corpus;
  for (int i = 0; i < n; ++i) {
    Document doc;
    doc.words = {i};
    doc.counts = {1};
    doc.length = 1;
    doc.total = 1;
    // Labels cycle 0, 1, 2 with the position, so the document at position 1 has label 1; the copy
    // test relies on that.
    doc.label = i % 3;
    corpus.add_copy(doc);
  }
  return corpus;
}

// Reads words[0] without a check, so each document must hold at least one word.
std::vector<int> ids(const Corpus& corpus) {
  std::vector<int> out;
  for (const Document& doc : corpus.docs) out.push_back(doc.words[0]);
  return out;
}

// Half-open: range(4, 8) gives 4, 5, 6, 7. The difference becomes a vector size, so `to` must not
// be below `from`.
std::vector<int> range(int from, int to) {
  std::vector<int> out(to - from);
  std::iota(out.begin(), out.end(), from);
  return out;
}

// Copies the whole stream buffer, newlines included, so callers can compare exact bytes; a file
// that does not open gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string temp_path(const char* name) {
  return testing::TempDir() + name;
}

}  // namespace

// One fold selection and the ids it must return, in order. Folds count from 1, and held_out
// chooses get_testdata over get_traindata.
struct FoldCase {
  int nfolds, fold;
  bool held_out;
  std::vector<int> expected;
};

class Folds : public testing::TestWithParam<FoldCase> {};

TEST_P(Folds, SelectsBlocksAndGivesTheRemainderToTheLastFold) {
  const FoldCase& c = GetParam();
  // 23 / 5 is 4, so folds 1 to 4 hold four documents each and fold 5 takes 16 to 22, seven of
  // them. With 30 folds the block size is 0 and the last fold takes all 23.
  const Corpus corpus = numbered_corpus(23);
  auto part =
      c.held_out ? corpus.get_testdata(c.nfolds, c.fold) : corpus.get_traindata(c.nfolds, c.fold);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(ids(*part), c.expected);
  EXPECT_EQ(part->num_docs, static_cast<int>(c.expected.size()));
  // max_element of an empty range returns end(), which must not be dereferenced; -1 makes the
  // expected term count 0.
  const int largest =
      c.expected.empty() ? -1 : *std::max_element(c.expected.begin(), c.expected.end());
  // The part counts its terms from its own documents: training on 0 to 15 gives 16, not the 23 of
  // the source corpus.
  EXPECT_EQ(part->num_terms, largest + 1);
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    On23Documents, Folds,
    testing::Values(FoldCase{5, 5, true, range(16, 23)}, FoldCase{5, 5, false, range(0, 16)},
                    FoldCase{5, 2, true, range(4, 8)},
                    FoldCase{5, 2, false, concat(range(0, 4), range(8, 23))},
                    FoldCase{5, 1, true, range(0, 4)}, FoldCase{1, 1, true, range(0, 23)},
                    FoldCase{1, 1, false, {}}, FoldCase{30, 30, true, range(0, 23)}));

TEST(Folds, CopiesAreIndependentAndReset) {
  Corpus corpus = numbered_corpus(4);
  // Fold 2 of 2 holds out documents 2 and 3, so this marked document is among the training copies
  // and its reset can be seen.
  corpus.docs[1].lossaug_label = 3;
  auto train = corpus.get_traindata(2, 2);
  ASSERT_EQ(train->num_docs, 2);
  EXPECT_EQ(train->docs[1].lossaug_label, -1);
  EXPECT_EQ(train->docs[1].label, 1);
  train->docs[0].words[0] = 99;
  EXPECT_EQ(corpus.docs[0].words[0], 0);
}

TEST(GroupedFolds, NeedExactlyEightHundredDocuments) {
  // Sizes just below and just above 800, and an empty corpus, must give a null pointer instead of
  // a partial split.
  for (int n : {0, 799, 801}) {
    const Corpus corpus = numbered_corpus(n);
    EXPECT_EQ(corpus.get_traindata2(5, 1), nullptr) << n;
    EXPECT_EQ(corpus.get_testdata2(5, 1), nullptr) << n;
  }
}

TEST(GroupedFolds, CutTheSameBlockInsideEveryGroup) {
  const Corpus corpus = numbered_corpus(800);
  auto held_out = corpus.get_testdata2(3, 3);  // a = 33: positions 66..99 of each group
  auto train = corpus.get_traindata2(3, 3);
  std::vector<int> expected_held_out, expected_train;
  // 100 / 3 is 33, so the third block starts at 66 and also takes the odd document 99. In group 2
  // that means ids 266 to 299.
  for (int g = 0; g < 8; ++g) {
    for (int i = 0; i < 100; ++i)
      (i >= 66 ? expected_held_out : expected_train).push_back(100 * g + i);
  }
  EXPECT_EQ(ids(*held_out), expected_held_out);
  EXPECT_EQ(ids(*train), expected_train);
}

TEST(Corpus, MaxLengthCountsDistinctWordsNotTokens) {
  Corpus corpus;
  EXPECT_EQ(corpus.max_corpus_length(), 0);
  Document small, large;
  small.words = {1, 2};
  small.counts = {100, 100};
  small.length = 2;
  // 37 entries against 2, though the small document has 200 tokens; counting tokens would pick the
  // wrong one.
  large.words.assign(37, 4);
  large.counts.assign(37, 1);
  large.length = 37;
  corpus.add_copy(small);
  corpus.add_copy(large);
  EXPECT_EQ(corpus.max_corpus_length(), 37);
}

TEST(Corpus, ShuffleKeepsEveryDocumentOnce) {
  Corpus corpus = numbered_corpus(50);
  corpus.shuffle();
  std::vector<int> order = ids(corpus);
  EXPECT_NE(order, range(0, 50));
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, range(0, 50));
  Corpus empty;
  empty.shuffle();
  EXPECT_EQ(empty.num_docs, 0);
}

TEST(Corpus, ReorderFollowsThePositionFileAndIgnoresANonPermutation) {
  Corpus corpus = numbered_corpus(4);
  const std::string order_file = temp_path("order.txt");
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // reorder reads it. Entry i names the old position that moves to i; the reverse reading would
  // give 1, 3, 0, 2.
  std::ofstream(order_file) << "2 0\n3 1\n";
  corpus.reorder(order_file);
  EXPECT_EQ(ids(corpus), (std::vector<int>{2, 0, 3, 1}));
  // Position 0 appears twice and 3 is missing, so the order from the first call must stand.
  std::ofstream(order_file) << "0 0 1 2\n";
  corpus.reorder(order_file);
  EXPECT_EQ(ids(corpus), (std::vector<int>{2, 0, 3, 1}));
}

TEST(CorpusText, PlainFormat) {
  Corpus corpus;
  corpus.read_data(std::string(CORVANE_FIXTURES) + "/corpus_plain.txt");
  // "3 1 0:2 7:1 12:4", "2 0 3:1 5:5" split over lines, "0 2".
  ASSERT_EQ(corpus.num_docs, 3);
  // One above the highest term id, 12.
  EXPECT_EQ(corpus.num_terms, 13);
  EXPECT_EQ(corpus.docs[0].label, 1);
  EXPECT_EQ(corpus.docs[0].words, (std::vector<int>{0, 7, 12}));
  EXPECT_EQ(corpus.docs[0].counts, (std::vector<int>{2, 1, 4}));
  EXPECT_EQ(corpus.docs[0].total, 7);
  EXPECT_EQ(corpus.docs[1].words, (std::vector<int>{3, 5}));
  EXPECT_EQ(corpus.docs[1].total, 6);
  EXPECT_EQ(corpus.docs[2].length, 0);
  EXPECT_EQ(corpus.docs[2].label, 2);
  for (const Document& doc : corpus.docs) EXPECT_EQ(doc.lossaug_label, -1);
}

TEST(CorpusText, FlickrFormatStoresTheLabelLessOne) {
  Corpus corpus;
  corpus.read_flickr_data(std::string(CORVANE_FIXTURES) + "/corpus_flickr.txt");
  ASSERT_EQ(corpus.num_docs, 3);
  EXPECT_EQ(corpus.num_terms, 11);
  EXPECT_EQ(corpus.docs[0].label, 1);
  EXPECT_EQ(corpus.docs[0].words, (std::vector<int>{1, 3}));
  EXPECT_EQ(corpus.docs[0].total, 3);
  EXPECT_EQ(corpus.docs[1].label, 0);
  EXPECT_EQ(corpus.docs[1].length, 0);
  EXPECT_EQ(corpus.docs[2].label, 2);
  EXPECT_EQ(corpus.docs[2].counts, (std::vector<int>{4}));
}

TEST(CorpusText, MissingFileGivesAnEmptyCorpus) {
  Corpus corpus;
  corpus.read_data(temp_path("no-such-corpus.txt"));
  EXPECT_EQ(corpus.num_docs, 0);
  EXPECT_EQ(corpus.num_terms, 0);
}

TEST(Params, DefaultsOfAFreshRecord) {
  const Params p;
  EXPECT_EQ(p.supervised, 0);
  EXPECT_EQ(p.primal_svm, 1);
  EXPECT_EQ(p.delta_ell, 360.0f);
}

TEST(Params, SettingsFileLinesAndRoundTrip) {
  Params p;
  p.supervised = 1;
  p.primal_svm = 0;
  p.var_max_iter = 20;
  p.var_convergence = 1e-6f;
  p.em_max_iter = 100;
  p.em_convergence = 1e-4f;
  p.initial_c = 16.0f;
  p.delta_ell = 360.0f;
  p.lambda = 0.1f;
  p.rho = 0.01f;
  p.svm_alg_type = 2;
  p.train_file = "train data.txt";
  p.test_file = "test.txt";
  p.class_num = 20;
  const std::string file = temp_path("settings.txt");
  p.save_settings(file);
  // The two convergence values carry ten decimals and the other reals five; only the last three
  // names end in a colon.
  EXPECT_EQ(slurp(file),
            "supervised 1\nprimal svm 0\nvar max iter 20\nvar convergence 0.0000010000\n"
            "em max iter 100\nem convergence 0.0001000000\nmodel C 16.00000\ndelta ell 360.00000\n"
            "lambda 0.10000\nrho 0.01000\nsvm_alg_type 2\ntrain_file: train data.txt\n"
            "test_file: test.txt\nclass_num: 20\n");

  Params q;
  q.read_settings(file);
  EXPECT_EQ(q.supervised, 1);
  EXPECT_EQ(q.primal_svm, 0);
  EXPECT_EQ(q.var_max_iter, 20);
  EXPECT_EQ(q.var_convergence, 1e-6f);
  EXPECT_EQ(q.em_max_iter, 100);
  EXPECT_EQ(q.em_convergence, 1e-4f);
  EXPECT_EQ(q.initial_c, 16.0f);
  EXPECT_EQ(q.lambda, 0.1f);
  EXPECT_EQ(q.rho, 0.01f);
  EXPECT_EQ(q.svm_alg_type, 2);
  EXPECT_EQ(q.train_file, "train");  // read as one word, up to the blank
  EXPECT_EQ(q.test_file, "test.txt");
  // The leftover word of the training file name must not shift the settings that follow it.
  EXPECT_EQ(q.class_num, 20);
}
