// The text files of a saved model ("<prefix>.beta", ".eta", ".other"), the
// document-code file and the word-assignment line.
//
// The dictionary is stored as log probabilities, one line per topic; the
// classifier one line per topic with a value per class. Bodies are read back in
// single precision, rate_epsilon and eta_offset in double.
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "host/file.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model/text_output.h"
#include "numeric/vector_ops.h"

namespace {

// Must not return: callers go on to use the values they tried to read.
[[noreturn]] void malformed(const std::string& path) {
  host::fatal("Model file %s is malformed.", path.c_str());
}

}  // namespace

// The three files belong together: the sizes needed to read .beta and .eta stand only in .other.
// The dual variables mu are not saved.
void Corvane::save_model(const std::string& prefix, double training_time) {
  const int K = num_topics, L = num_labels, V = num_terms;
  {
    File file = open_file(prefix + ".beta", "w");
    TextWriter out(file.get());
    out.fixed(rate_epsilon, 10, 5);  // "%5.10f"
    out.put('\n');
    for (int k = 0; k < K; ++k) {
      // The file is transposed against memory: beta has a row per term, the file a line per topic.
      for (int v = 0; v < V; ++v) {
        out.put(' ');
        // With 2000 equally likely terms, each entry 0.0005 is written as -7.6009024595, and
        // load_model takes exp to get it back.
        out.fixed(std::log(beta[v][k]), 10, 5);
      }
      out.put('\n');
    }
    // The writer's buffer has to reach the stream before close, which can only check what the
    // stream was given.
    out.flush();
    file.close();
  }
  {
    File file = open_file(prefix + ".eta", "w");
    std::fprintf(file.get(), "%5.10f\n", eta_offset);
    for (int k = 0; k < K; ++k) {
      // eta is stored class by class, so each line picks one value from every class block: with K
      // = 3, topic 1 of class 2 is eta[7]. Spaces go between values only.
      for (int j = 0; j < L; ++j)
        std::fprintf(file.get(), j + 1 < L ? "%5.10f " : "%5.10f",
                     eta[static_cast<size_t>(j) * K + k]);
      std::fprintf(file.get(), "\n");
    }
    file.close();
  }
  // load_model matches these names literally and in this order, so a change here needs the same
  // change there. It stops after rho and does not read the training time.
  File file = open_file(prefix + ".other", "w");
  std::fprintf(file.get(), "num_topics %d\n", num_topics);
  std::fprintf(file.get(), "num_labels %d\n", num_labels);
  std::fprintf(file.get(), "num_terms %d\n", num_terms);
  std::fprintf(file.get(), "num_docs %d\n", num_docs);
  std::fprintf(file.get(), "C %5.10f\n", C);
  std::fprintf(file.get(), "lambda %5.10f\n", lambda);
  std::fprintf(file.get(), "gamma %5.10f\n", gamma);
  std::fprintf(file.get(), "rho %5.10f\n", rho);
  std::fprintf(file.get(), "training-time (cpu-sec) %5.10f\n", training_time);
  file.close();
}

void Corvane::load_model(const std::string& prefix) {
  int K = 0, L = 0, V = 0, D = 0;
  // Read in single precision, so a C of 0.1 comes back as about 0.10000000149.
  float C_read = 0, lambda_read = 0, gamma_read = 0, rho_read = 0;
  {
    const std::string path = prefix + ".other";
    File file = open_file(path, "r");
    // The chain stops at the first line that does not match. Negative sizes are refused here,
    // before they can size an array.
    if (std::fscanf(file.get(), "num_topics %d\n", &K) != 1 ||
        std::fscanf(file.get(), "num_labels %d\n", &L) != 1 ||
        std::fscanf(file.get(), "num_terms %d\n", &V) != 1 ||
        std::fscanf(file.get(), "num_docs %d\n", &D) != 1 ||
        std::fscanf(file.get(), "C %f\n", &C_read) != 1 ||
        std::fscanf(file.get(), "lambda %f\n", &lambda_read) != 1 ||
        std::fscanf(file.get(), "gamma %f\n", &gamma_read) != 1 ||
        std::fscanf(file.get(), "rho %f\n", &rho_read) != 1 || K < 0 || L < 0 || V < 0 || D < 0)
      malformed(path);
  }
  // Has to precede the reads below, since it sizes beta and eta. It sets C but not lambda, gamma
  // or rho, which follow separately.
  new_model(D, V, K, L, C_read);
  lambda = lambda_read;
  gamma = gamma_read;
  rho = rho_read;
  {
    const std::string path = prefix + ".beta";
    File file = open_file(path, "r");
    if (std::fscanf(file.get(), "%lf\n", &rate_epsilon) != 1) malformed(path);
    for (int k = 0; k < K; ++k)
      for (int v = 0; v < V; ++v) {
        float value = 0;
        if (std::fscanf(file.get(), "%f", &value) != 1) malformed(path);
        // The columns are not normalised again after rounding.
        beta[v][k] = std::exp(static_cast<double>(value));
      }
  }
  const std::string path = prefix + ".eta";
  File file = open_file(path, "r");
  if (std::fscanf(file.get(), "%lf\n", &eta_offset) != 1) malformed(path);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < L; ++j) {
      float value = 0;
      if (std::fscanf(file.get(), "%f", &value) != 1) malformed(path);
      eta[static_cast<size_t>(j) * K + k] = value;
    }
}

// Row i is theta[i] with K values; a count of 0 leaves an empty file.
void Corvane::save_theta(const std::string& filename, const double* const* theta, int count,
                         int K) {
  File file = open_file(filename, "w");
  TextWriter out(file.get());
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < K; ++j) {
      if (j > 0) out.put(' ');
      out.fixed(theta[i][j], 10, 5);  // "%5.10f"
    }
    out.put('\n');
  }
  out.flush();
  file.close();
}

// Two words, 12 with topic 7 and 345 with topic 10, give the line "002 0012:07 0345:10". The
// stream stays open and belongs to the caller.
void Corvane::write_word_assignment(std::FILE* file, const Document* doc, double* const* s) {
  // One line, one write: sized for five-digit ids and two-digit topics.
  TextWriter out(file, 16 + 12 * static_cast<size_t>(doc->length));
  out.integer(doc->length, 3);  // "%03d"
  for (int j = 0; j < doc->length; ++j) {
    out.put(' ');
    out.integer(doc->words[j], 4);  // "%04d:%02d"
    out.put(':');
    out.integer(argmax(s[j], num_topics), 2);
  }
  out.put('\n');
  out.flush();
  // The writer's flush only fills the stdio buffer; this passes the line on to the system.
  std::fflush(file);
}
