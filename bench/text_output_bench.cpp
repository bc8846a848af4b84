// The model's text files at the size of a 20 Newsgroups training (V = 53,975
// terms, D = 11,269 documents, 1,467,345 distinct word-document pairs), for
// K = 20 and 100: each file written with the per-number fprintf calls the
// writers used to make and with TextWriter, side by side, and the bytes
// compared; and the classifier's example file read back by the learner's reader.
//
// Build: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON
//        && cmake --build build-bench --target text_output_bench
//        && build-bench/text_output_bench [directory]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "model/corvane.h"
#include "host/file.h"
#include "numeric/vector_ops.h"
#include "svm_struct/multiclass_model.h"

namespace {

constexpr int kTerms = 53975;
constexpr int kDocs = 11269;
constexpr int kPairs = 1467345;

// The writers open and close their file inside the body, so the time includes flushing the last
// buffer.
double seconds(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string contents(const std::string& path) {
  File file = open_file(path, "r");
  std::string text;
  char chunk[1 << 16];
  // Reads chunks of up to 64 KiB and appends only the bytes received, so a short last chunk adds
  // nothing stale. An empty file gives an empty string.
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;)
    text.append(chunk, got);
  return text;
}

// What training leaves: most dictionary entries at the 1e-30 floor, sparse
// document and word codes.
struct Data {
  Corvane model;
  Corpus corpus;
  std::vector<std::vector<double>> theta;
  // Pointers into theta, in the form the model's writers take. They stay valid only while theta is
  // not resized, and a copy of Data would still point into the original.
  std::vector<double*> theta_rows;
  std::vector<std::vector<double>> word_codes;  // a pool the words' codes point into
  // One pointer per document and word position into word_codes, under the same condition.
  // Different documents share codes.
  std::vector<std::vector<double*>> s_rows;
};

// Expects a fresh Data, since words and row pointers are appended. The fixed seed makes the values
// repeatable for a given K.
void fill(Data* data, int K) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  data->model.new_model(kDocs, kTerms, K, 20, 1.0);
  // No entry is zero, so the logarithm the dictionary writer takes is finite: about -69.08 at the
  // floor. The other entries spread from 1e-2 down to 1e-7.
  for (auto& row : data->model.beta)
    for (double& b : row) b = uniform(rng) < 0.7 ? 1e-30 : std::pow(10.0, -2 - 5 * uniform(rng));
  data->corpus.num_terms = kTerms;
  data->corpus.num_docs = kDocs;
  data->corpus.docs.resize(kDocs);
  data->theta.assign(kDocs, std::vector<double>(K));
  // A code of its own for each pair would take about 1.2 GB at K = 100, where 4096 shared ones
  // take about 3.3 MB.
  data->word_codes.assign(4096, std::vector<double>(K));
  for (auto& word : data->word_codes)
    for (double& v : word) v = uniform(rng) < 0.8 ? 0.0 : uniform(rng);
  data->s_rows.resize(kDocs);
  for (int d = 0; d < kDocs; ++d) {
    Document& doc = data->corpus.docs[d];
    doc.label = d % 20;
    // Spreads the remainder over the first documents so that the lengths add up to kPairs:
    // 1,467,345 = 11,269 * 130 + 2,375, so documents 0 to 2,374 get 131 words and the others 130.
    doc.length = kPairs / kDocs + (d < kPairs % kDocs ? 1 : 0);
    // 397 and 53,975 have no common factor, so the words within one document are distinct, as the
    // count of distinct pairs requires.
    for (int j = 0; j < doc.length; ++j) doc.words.push_back((d * 131 + j * 397) % kTerms);
    doc.counts.assign(doc.length, 1);
    for (double& t : data->theta[d]) t = uniform(rng) < 0.6 ? 0.0 : 3 * uniform(rng);
    // The pool was sized above and does not grow again, so these addresses hold.
    for (int j = 0; j < doc.length; ++j)
      data->s_rows[d].push_back(data->word_codes[(d * 7 + j * 13) % 4096].data());
    data->theta_rows.push_back(data->theta[d].data());
  }
}

// The writers as they were: one fprintf per number.
void beta_by_fprintf(const Corvane& m, const std::string& path) {
  File file = open_file(path, "w");
  std::fprintf(file.get(), "%5.10f\n", m.rate_epsilon);
  // The file has one line per topic while beta is stored by term, so the inner loop steps through
  // the rows of beta. Here each number has a leading space, the first included.
  for (int k = 0; k < m.num_topics; ++k) {
    for (int v = 0; v < m.num_terms; ++v)
      std::fprintf(file.get(), " %5.10f", std::log(m.beta[v][k]));
    std::fprintf(file.get(), "\n");
  }
  file.close();
}

void theta_by_fprintf(const Data& data, int K, const std::string& path) {
  File file = open_file(path, "w");
  for (int i = 0; i < kDocs; ++i) {
    // Only the numbers after the first get a leading space, unlike in the dictionary file. The
    // byte comparison would show such a difference.
    for (int j = 0; j < K; ++j)
      std::fprintf(file.get(), j == 0 ? "%5.10f" : " %5.10f", data.theta[i][j]);
    std::fprintf(file.get(), "\n");
  }
  file.close();
}

void examples_by_fprintf(const Data& data, int K, const std::string& path) {
  File file = open_file(path, "w");
  for (int d = 0; d < kDocs; ++d) {
    std::fprintf(file.get(), "%d %d", K, data.corpus.docs[d].label);
    // Zeros are written too and the features count from 0, so each line has K pairs: with K = 20
    // and label 3 it begins "20 3 0:".
    for (int k = 0; k < K; ++k) std::fprintf(file.get(), " %d:%.10f", k, data.theta[d][k]);
    std::fprintf(file.get(), "\n");
  }
  file.close();
}

void assignments_by_fprintf(Data& data, int K, const std::string& path) {
  File file = open_file(path, "w");
  for (int d = 0; d < kDocs; ++d) {
    const Document& doc = data.corpus.docs[d];
    std::fprintf(file.get(), "%03d", doc.length);
    // The widths are minimums: word 7 prints as 0007, while a five-digit word number prints in
    // full.
    for (int j = 0; j < doc.length; ++j)
      std::fprintf(file.get(), " %04d:%02d", doc.words[j], argmax(data.s_rows[d][j], K));
    std::fprintf(file.get(), "\n");
    // One flush per document, 11,269 in all, is part of the cost being timed.
    std::fflush(file.get());
  }
  file.close();
}

// Wraps the per-document writer with opening and closing, so that it is timed over a whole file
// like the others.
void assignments_now(Data& data, const std::string& path) {
  File file = open_file(path, "w");
  for (int d = 0; d < kDocs; ++d)
    data.model.write_word_assignment(file.get(), &data.corpus.docs[d], data.s_rows[d].data());
  file.close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::printf("%-22s %4s %10s %10s %10s %8s %s\n", "file", "K", "MB", "fprintf_s", "now_s",
              "speedup", "bytes");
  for (const int K : {20, 100}) {
    // Built anew for each K because fill appends. The functions in rows refer to it, so they must
    // not outlive this pass of the loop.
    Data data;
    fill(&data, K);
    Corvane& m = data.model;
    struct Row {
      const char* name;
      std::function<void(const std::string&)> before, now;
      std::string file;
    };
    // Each entry pairs the two ways of writing one file. save_model takes a path without its
    // ending, so the five characters of ".beta" are cut off: /tmp/now_x.beta becomes /tmp/now_x.
    // Its time also covers the companion files removed at the end.
    const std::vector<Row> rows = {
        {"dictionary (.beta)", [&](const std::string& p) { beta_by_fprintf(m, p); },
         [&](const std::string& p) { m.save_model(p.substr(0, p.size() - 5), -1); }, "x.beta"},
        {"codes (train.theta)", [&](const std::string& p) { theta_by_fprintf(data, K, p); },
         [&](const std::string& p) { m.save_theta(p, data.theta_rows.data(), kDocs, K); },
         "x.theta"},
        {"example file (ftrain)", [&](const std::string& p) { examples_by_fprintf(data, K, p); },
         [&](const std::string& p) { m.outputLowDimData(p, &data.corpus, data.theta_rows.data()); },
         "x.txt"},
        {"word assignments", [&](const std::string& p) { assignments_by_fprintf(data, K, p); },
         [&](const std::string& p) { assignments_now(data, p); }, "x.dat"},
    };
    for (const Row& row : rows) {
      const std::string before_path = dir + "/before_" + row.file;
      const std::string now_path = dir + "/now_" + row.file;
      const double before = seconds([&] { row.before(before_path); });
      const double now = seconds([&] { row.now(now_path); });
      // Both files are read back outside the timed spans and compared whole, so one differing
      // digit is reported.
      const std::string a = contents(before_path), b = contents(now_path);
      std::printf("%-22s %4d %10.1f %10.3f %10.3f %7.1fx %s\n", row.name, K, a.size() / 1e6, before,
                  now, before / now, a == b ? "identical" : "DIFFERENT");
      std::remove(before_path.c_str());
      // The example file is kept, as the learner's reader is timed on it below.
      if (row.file != "x.txt") std::remove(now_path.c_str());
    }
    const std::string examples = dir + "/now_x.txt";
    struct_learn_parm sparm{};
    // Declared outside the timed body, so the examples outlive it and freeing them is not timed.
    sample read;
    const double read_seconds = seconds([&] { read = read_struct_examples(examples, &sparm); });
    std::printf("%-22s %4d %10.1f %10s %10.3f %8s %d examples\n", "example file, read", K,
                contents(examples).size() / 1e6, "", read_seconds, "", read.n);
    free_struct_sample(read);
    std::remove(examples.c_str());
    // The beta file's companions.
    std::remove((dir + "/now_x.eta").c_str());
    std::remove((dir + "/now_x.other").c_str());
  }
}
