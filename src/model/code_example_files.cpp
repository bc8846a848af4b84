// The document codes as example files of the classifier: one line
// "K label 0:theta_0 ... K-1:theta_K-1" per document, every topic written.
// The SVM core's reader skips the first word and adds one to the label and to
// every feature number, so class j, topic k lands at weight j*K + k + 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <charconv>
#include <string>

#include "host/file.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model/text_output.h"

namespace {

// The part after "gamma" carries lambda. K = 20, rho = 0.25 and lambda = 0.5 give
// "ftrain_k20_rho25_gamma5.txt". The casts drop further digits, so lambda 0.5 and 0.55 share one
// name in the same directory.
std::string code_file_name(const char* kind, const std::string& dir, int K, const Params* params) {
  // Single precision on purpose: 0.29f * 100 is exactly 29, in double it truncates to 28.
  const float rho_part = params->rho * 100.0f;
  const float lambda_part = params->lambda * 10.0f;
  return host::format("%s/%s_k%d_rho%d_gamma%d.txt", dir.c_str(), kind, K,
                      static_cast<int>(rho_part), static_cast<int>(lambda_part));
}

std::string read_all(const std::string& filename) {
  File file = open_file(filename, "r");
  std::string text;
  char buffer[1 << 14];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
    text.append(buffer, got);
  return text;
}

// Carriage return counts as blank, so lines ending in CR LF parse like plain ones. Newline is left
// out because readLowDimData has already split on it.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits one line into whitespace-separated tokens.
std::vector<std::string> tokens_of(const std::string& line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// Accepts a token only when strtol consumes all of it and the result fits an int: "12" passes,
// "12x" and "3000000000" fail. On failure *value keeps its old content. errno is cleared first
// because strtol sets it on overflow but never resets it.
bool parse_int(const std::string& text, int* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// Reads "3:0.25" as 0.25. The index must be a valid integer but is then dropped; the caller places
// the value by its position in the line.
bool parse_pair(const std::string& text, double* value) {
  const size_t colon = text.find(':');
  int index = 0;
  if (colon == std::string::npos || !parse_int(text.substr(0, colon), &index)) return false;
  const std::string number = text.substr(colon + 1);
  // On empty text strtod stops at the terminating null, so the end check alone would accept "3:"
  // as 0.
  if (number.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(number.c_str(), &end);
  return *end == '\0';
}

}  // namespace

// Prints the code with ten decimals and parses it back, so train_classifier's in-memory examples
// carry the same rounding as a written file: 0.12345678912 becomes 0.1234567891.
double code_as_written(double value) {
  char text[kLongestFixed + 1];
  const size_t length = format_fixed(text, value, 10);
  text[length] = '\0';
  // The example reader's conversion: from_chars for plain decimals, else strtod.
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  const char* digits = text[0] == '-' ? text + 1 : text;
  // Text such as "inf" or "nan" fails this test and goes to strtod. The sign is skipped for the
  // test only; from_chars takes a leading minus itself.
  if ((*digits >= '0' && *digits <= '9') || *digits == '.') {
    double read = 0;
    const std::from_chars_result parsed = std::from_chars(text, text + length, read);
    if (parsed.ec == std::errc() && parsed.ptr == text + length) return read;
  }
#endif
  return std::strtod(text, nullptr);
}

std::string Corvane::get_train_filename(const std::string& dir, const Params* params) const {
  return code_file_name("ftrain", dir, num_topics, params);
}

std::string Corvane::get_test_filename(const std::string& dir, const Params* params) const {
  return code_file_name("ftest", dir, num_topics, params);
}

void Corvane::outputLowDimData(const std::string& filename, const Corpus* corpus,
                               const double* const* theta) {
  const int K = num_topics;
  File file = open_file(filename, "w");
  TextWriter out(file.get());
  for (int d = 0; d < corpus->num_docs; ++d) {
    out.integer(K);  // "%d %d", then " %d:%.10f" per topic
    out.put(' ');
    out.integer(corpus->docs[d].label);
    // Zero codes are written too, since readLowDimData insists on exactly K pairs. With K = 2,
    // label 1 and codes 0.5 and 0, the line is "2 1 0:0.5000000000 1:0.0000000000".
    for (int k = 0; k < K; ++k) {
      out.put(' ');
      out.integer(k);
      out.put(':');
      out.fixed(theta[d][k], 10);
    }
    out.put('\n');
  }
  // Pending text must reach the FILE before close() checks its error flag and gives it up.
  out.flush();
  file.close();  // the learner reads it back: a short write must not pass
}

void Corvane::readLowDimData(const std::string& filename, int& count) {
  lowdim_data.clear();
  lowdim_labels.clear();
  const std::string text = read_all(filename);
  int line_number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> tokens = tokens_of(text.substr(start, end - start));
    // For a last line without a newline this moves start past the text size, which ends the loop.
    start = end + 1;
    // Counted before blank lines are skipped, so error messages give the real position in the
    // file, from 1.
    ++line_number;
    if (tokens.empty()) continue;

    int m = 0, label = 0;
    for (size_t t = 0; t < tokens.size(); ++t) {
      double value = 0;
      // This pass only validates the pairs; their values are stored after the topic count is known
      // to match.
      const bool ok = t == 0   ? parse_int(tokens[t], &m)
                      : t == 1 ? parse_int(tokens[t], &label)
                               : parse_pair(tokens[t], &value);
      if (!ok) {
        host::fatal("document-code file %s, line %d: malformed entry \"%s\".", filename.c_str(),
                    line_number, tokens[t].c_str());
      }
    }
    // With three topics a line needs a leading 3 and five tokens in all. Passing this check also
    // makes tokens[k + 2] below valid for every k.
    if (m != num_topics || tokens.size() != static_cast<size_t>(m) + 2) {
      host::fatal("document-code file %s, line %d: %d codes where the model has %d topics.",
                  filename.c_str(), line_number, std::max(0, static_cast<int>(tokens.size()) - 2),
                  num_topics);
    }
    std::vector<double> values(static_cast<size_t>(m));
    for (int k = 0; k < m; ++k) parse_pair(tokens[k + 2], &values[k]);
    lowdim_data.push_back(std::move(values));
    // Stored as written, without the learner's shift by one, so learn_svm can compare it directly
    // with predict's zero-based class.
    lowdim_labels.push_back(label);
  }
  count = static_cast<int>(lowdim_data.size());
}
