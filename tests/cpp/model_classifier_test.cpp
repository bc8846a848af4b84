// The classifier's scoring helpers, its example files and their names.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/params.h"
#include "host/host_io.h"
#include "host/scratch_dir.h"
#include "model/corvane.h"
#include "model_builders.h"

using model_test::make_corpus;
using model_test::make_document;

namespace {

// A path that cannot be opened comes back as empty text, so a missing output shows up as a failed
// comparison in the caller, not as an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is written out
// before a reader opens the path. Opening truncates, which lets one path serve a whole table of
// cases.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// K = 2, L = 3: class j scores eta_j . theta - 0.5.
Corvane scoring_model(const std::vector<double>& eta, double delta_ell = 1.0) {
  // eta holds the two weights of class 0, then those of class 1, then those of class 2. With {1,
  // 1, 0, 1, 2, 0} and theta = (1, 1) the scores are 2 - 0.5, 1 - 0.5 and 2 - 0.5.
  const double row[] = {0.5, 0.5};
  const double* rows[] = {row};
  return Corvane(2, 3, 1, 0, delta_ell, 0.1, 0.01, 0.1, 1.0, 0.0, 0.5, 0.001, 0.0, rows, nullptr,
                 eta.data(), "");
}

class CodeFiles : public testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<ScratchDirectory>(testing::TempDir() + "codes"); }
  std::string file(const std::string& name) const { return dir_->path() + "/" + name; }
  std::unique_ptr<ScratchDirectory> dir_;
};

}  // namespace

TEST(ClassifierScores, ScoresArgmaxAndLowestClassOnTies) {
  // Classes 0 and 2 tie at theta = (1, 1); class 1 is lower.
  Corvane model = scoring_model({1.0, 1.0, 0.0, 1.0, 2.0, 0.0});
  const double theta[] = {1.0, 1.0};
  double scores[3];
  model.predict_scores(scores, theta);
  EXPECT_EQ(std::vector<double>(scores, scores + 3), (std::vector<double>{1.5, 0.5, 1.5}));
  EXPECT_EQ(model.predict(theta), 0);
  const double second[] = {0.0, 1.0};  // scores 0.5, 0.5, -0.5
  EXPECT_EQ(model.predict(second), 0);
  const double third[] = {1.0, 0.0};  // scores 0.5, -0.5, 1.5
  EXPECT_EQ(model.predict(third), 2);

  // With no classes there is no label to choose, so both ways of predicting must give -1, here
  // with null eta and dictionary pointers.
  Corvane none(2, 0, 1, 0, 1.0, 0.1, 0.01, 0.1, 1.0, 0.0, 0.0, 0.001, 0.0, nullptr, nullptr,
               nullptr, "");
  EXPECT_EQ(none.predict(theta), -1);
  Document doc = make_document({{0, 1}}, 0);
  none.loss_aug_predict(&doc, theta);
  EXPECT_EQ(doc.lossaug_label, -1);
}

TEST(ClassifierScores, LossAugmentedLabelAddsTheLossToEveryOtherClass) {
  Corvane model = scoring_model({1.0, 1.0, 0.0, 1.0, 2.0, 0.0}, 1.0);
  const double theta[] = {1.0, 1.0};  // scores 1.5, 0.5, 1.5
  struct Case {
    int label;
    int expected;
  };
  // Label 0: 1.5, 1.5, 2.5 -> 2. Label 2: 2.5, 1.5, 1.5 -> 0.
  // Label 1: 2.5, 0.5, 2.5 -> 0 (the tie goes to the lower class).
  for (const Case& c : {Case{0, 2}, Case{2, 0}, Case{1, 0}}) {
    // The call reads the true label from the document and leaves its answer in lossaug_label, so
    // each case starts from a new document.
    Document doc = make_document({{0, 1}}, c.label);
    model.loss_aug_predict(&doc, theta);
    EXPECT_EQ(doc.lossaug_label, c.expected) << c.label;
  }
  // The loss depends on whether the labels are equal, not on their range: 3 is outside this
  // model's classes 0 to 2 and still costs delta_ell.
  EXPECT_EQ(model.loss(2, 2), 0.0);
  EXPECT_EQ(model.loss(2, 3), 1.0);
}

TEST(ClassifierFiles, NamesTakeSinglePrecisionProducts) {
  struct Case {
    float rho, lambda;
    const char* train;
  };
  Corvane model;
  model.num_topics = 7;
  // The names carry rho times 100 and lambda times 10, cut to whole numbers, so 0.57 gives gamma5.
  // As a float, 0.29 is slightly below 0.29: a double product would be 28.9999992 and be cut to
  // 28, while the float product rounds to 29. In the same way 0.01 must give 1 and not 0.
  for (const Case& c : {Case{0.29f, 0.57f, "d/ftrain_k7_rho29_gamma5.txt"},
                        Case{0.1f, 0.5f, "d/ftrain_k7_rho10_gamma5.txt"},
                        Case{0.01f, 0.1f, "d/ftrain_k7_rho1_gamma1.txt"}}) {
    Params params;
    params.rho = c.rho;
    params.lambda = c.lambda;
    EXPECT_EQ(model.get_train_filename("d", &params), c.train);
    std::string test = c.train;
    test.replace(2, 6, "ftest");
    EXPECT_EQ(model.get_test_filename("d", &params), test);
  }
}

TEST_F(CodeFiles, WritesEveryDocumentAndReadsItBack) {
  Corvane model;
  model.num_topics = 3;
  std::vector<Document> docs;
  std::vector<std::vector<double>> codes;
  for (int d = 0; d < 11271; ++d) {
    docs.push_back(make_document({}, d % 3));
    // The last entry differs for every document, so a lost or shifted line changes what is read
    // back. These values are exact in binary and in ten decimals, which is why the check after
    // reading can demand equality.
    codes.push_back({0.5, 0.0, 1.25 + d});
  }
  Corpus corpus = make_corpus(docs, 1);
  std::vector<const double*> theta;
  for (const auto& code : codes) theta.push_back(code.data());
  const std::string path = file("codes.txt");
  model.outputLowDimData(path, &corpus, theta.data());
  const std::string text = read_file(path);
  // A line holds the topic count, the label, then topic:value pairs with ten decimals.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "3 0 0:0.5000000000 1:0.0000000000 2:1.2500000000\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11271);

  int count = 0;
  model.readLowDimData(path, count);
  ASSERT_EQ(count, 11271);
  EXPECT_EQ(model.lowdim_labels[11270], 11270 % 3);
  EXPECT_EQ(model.lowdim_data[11270], (std::vector<double>{0.5, 0.0, 11271.25}));
}

TEST_F(CodeFiles, MalformedCodeFilesAreErrorsNamingFileAndLine) {
  Corvane model;
  model.num_topics = 2;
  struct Case {
    const char* text;
    int lines;          // lines read, when the file is good
    const char* error;  // message suffix after "document-code file <path>, ", when not
  };
  // The number of codes in a message is the number of entries found, not the leading field: "2 1
  // 0:0.5" announces 2 and is reported as 1. A good first line does not save a file whose second
  // line is bad.
  const Case cases[] = {
      {"2 1 0:0.5 1:0.25\n2 0 0:1 1:2\n", 2, nullptr},
      {"2 1 0:0.5 1:0.25\n\n  \n", 1, nullptr},  // blank tail: no extra entry
      {"2 1 0:0.5 1:0.25", 1, nullptr},          // no final newline
      {"", 0, nullptr},
      {"2 1 0:0.5 1:0.25\n3 0 0:1 1:2 2:3\n", 0, "line 2: 3 codes where the model has 2 topics."},
      {"2 1 0:0.5\n", 0, "line 1: 1 codes where the model has 2 topics."},
      {"2 1 0:0.5 1:0.25 1:3\n", 0, "line 1: 3 codes where the model has 2 topics."},
      {"2 1 0:0.5 1:x\n", 0, "line 1: malformed entry \"1:x\"."},
      {"2 1 0:0.5 x\n", 0, "line 1: malformed entry \"x\"."},
      {"two 1 0:0.5 1:1\n", 0, "line 1: malformed entry \"two\"."},
      {"2 1.5 0:0.5 1:1\n", 0, "line 1: malformed entry \"1.5\"."},
  };
  const std::string path = file("codes.txt");
  for (const Case& c : cases) {
    write_file(path, c.text);
    // Starting from -1 shows that the reader sets the count itself, even to 0 for an empty file.
    int count = -1;
    if (c.error == nullptr) {
      model.readLowDimData(path, count);
      EXPECT_EQ(count, c.lines) << c.text;
      // One model reads all the cases, so the size also shows that rows from an earlier file are
      // dropped: the second case must leave one row, not three.
      EXPECT_EQ(model.lowdim_data.size(), static_cast<size_t>(c.lines));
    } else {
      try {
        model.readLowDimData(path, count);
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const host::FatalError& e) {
        EXPECT_EQ(e.what(), "document-code file " + path + ", " + c.error);
      }
    }
  }
  int ignored = 0;
  EXPECT_THROW(model.readLowDimData(file("missing.txt"), ignored), host::FatalError);
}

TEST(ClassifierFiles, UnwritableExampleFileIsAnError) {
  Corvane model;
  model.num_topics = 1;
  Corpus corpus = make_corpus({}, 1);
  try {
    // The corpus has no documents, so the null code table has no row to read and the failure comes
    // from opening the file.
    model.outputLowDimData("/nonexistent-dir/codes.txt", &corpus, nullptr);
    ADD_FAILURE();
  } catch (const host::FatalError& e) {
    EXPECT_STREQ(e.what(), "file /nonexistent-dir/codes.txt could not be opened");
  }
}
