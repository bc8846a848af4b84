// The evaluation form of prediction: load the final model of a directory, code
// and score a test corpus exactly as prediction does, and write the evaluation
// files (objectives, codes, mean code per class, mean word code per term, the
// test example file and the performance file) into that directory.
//
// Every label must name a class of the model before anything is written: the
// per-class sums are indexed by it.
#include <cstdio>
#include <string>
#include <vector>

#include "host/file.h"
#include "host/host_io.h"
#include "model/corvane.h"

namespace {

constexpr int kInterruptStride = 256;

// Rows of `cols` values, each value as "%.10f " and a newline per row.
void write_rows(const std::string& path, const std::vector<double>& values, int rows, int cols) {
  File file = open_file(path, "w");
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c)
      std::fprintf(file.get(), "%.10f ", values[static_cast<size_t>(r) * cols + c]);
    std::fprintf(file.get(), "\n");
  }
  file.close();
}

}  // namespace

double Corvane::save_prediction(const std::string& filename, const Corpus* corpus) const {
  const int D = corpus->num_docs;
  int correct = 0;
  double likelihood = 0, words = 0, per_word = 0;
  int nonempty = 0;
  for (const Document& doc : corpus->docs) {
    if (doc.pred_label == doc.label) ++correct;
    likelihood += doc.likelihood;
    words += doc.total;
    // A document without words has no per-word value; it would make the mean NaN.
    if (doc.total > 0) {
      per_word += doc.likelihood / doc.total;
      ++nonempty;
    }
  }
  const double accuracy = static_cast<double>(correct) / D;
  File file = open_file(filename, "w");
  std::fprintf(file.get(), "accuracy: %5.10f\n", accuracy);
  std::fprintf(file.get(), "perword likelihood1: %5.10f\n", likelihood / words);
  std::fprintf(file.get(), "perword likelihood2: %5.10f\n", per_word / nonempty);
  for (const Document& doc : corpus->docs)
    std::fprintf(file.get(), "%d\t%d\n", doc.pred_label, doc.label);
  file.close();
  return accuracy;
}

double Corvane::sparse_coding(const std::string& dir, Corpus* corpus, const Params* params) {
  load_model(dir + "/final");
  for (const Document& doc : corpus->docs) {
    if (doc.label < 0 || doc.label >= num_labels)
      host::fatal("labels_ must lie between 0 and class_num_ - 1.");
  }
  map_unseen_terms(corpus);
  init_param(corpus);

  const int K = num_topics, L = num_labels, V = num_terms, D = corpus->num_docs;
  const int longest = corpus->max_corpus_length();
  std::vector<double> row_values(static_cast<size_t>(longest) * K);
  std::vector<double*> rows(static_cast<size_t>(longest));
  for (int j = 0; j < longest; ++j) rows[j] = row_values.data() + static_cast<size_t>(j) * K;
  std::vector<double> theta_values(static_cast<size_t>(D) * K);
  std::vector<double*> theta(static_cast<size_t>(D));
  for (int d = 0; d < D; ++d) theta[d] = theta_values.data() + static_cast<size_t>(d) * K;

  std::vector<double> class_sums(static_cast<size_t>(L) * K, 0.0);
  std::vector<int> class_counts(static_cast<size_t>(L), 0);
  // Each distinct word of a coded document adds its word code to its term's sum.
  std::vector<double> word_sums(static_cast<size_t>(V) * K, 0.0);
  std::vector<int> word_counts(static_cast<size_t>(V), 0);
  {
    File objectives = open_file(dir + "/evl-slda-obj.dat", "w");
    CodingWorkspace work;
    work.rates.reserve(static_cast<size_t>(longest));
    work.group = coding_group;
    for (int d = 0; d < D; ++d) {
      if (d % kInterruptStride == kInterruptStride - 1) host::check_interrupt();
      Document* doc = &corpus->docs[d];
      doc_loss = code_and_score(doc, d, params, theta[d], rows.data(), work);
      std::fprintf(objectives.get(), "%5.5f\n", doc->likelihood);
      ++class_counts[doc->label];
      for (int k = 0; k < K; ++k)
        class_sums[static_cast<size_t>(doc->label) * K + k] += theta[d][k];
      for (int j = 0; j < doc->length; ++j) {
        const int v = doc->words[j];
        ++word_counts[v];
        for (int k = 0; k < K; ++k) word_sums[static_cast<size_t>(v) * K + k] += rows[j][k];
      }
    }
  }
  save_theta(dir + "/evl-theta.dat", theta.data(), D, K);

  // A class without documents divides 0 by 0.
  for (int j = 0; j < L; ++j)
    for (int k = 0; k < K; ++k) class_sums[static_cast<size_t>(j) * K + k] /= class_counts[j];
  write_rows(dir + "/evl-avgTheta.dat", class_sums, L, K);

  for (int v = 0; v < V; ++v) {
    if (word_counts[v] == 0) continue;
    for (int k = 0; k < K; ++k) word_sums[static_cast<size_t>(v) * K + k] /= word_counts[v];
  }
  write_rows(dir + "/evl-avgWrdCode.dat", word_sums, V, K);

  outputLowDimData(get_test_filename(dir, params), corpus, theta.data());
  return save_prediction(dir + "/evl-performance.dat", corpus);
}
