// The settings file: fourteen lines, fixed order, read back positionally.
#include "corpus/params.h"

#include <cstdio>

#include "host/file.h"
#include "host/host_io.h"

namespace {

// Reads one whitespace-free word, as "%s" would, without a length limit.
std::string read_word(FILE* file) {
  std::string word;
  int c = std::fgetc(file);
  // Blanks only: an empty name must not swallow the next line's key.
  while (c == ' ' || c == '\t') c = std::fgetc(file);
  while (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
    word += static_cast<char>(c);
    c = std::fgetc(file);
  }
  // The rest of the line (what followed a blank in the name) is not a key.
  while (c != EOF && c != '\n') c = std::fgetc(file);
  return word;
}

// Skips whitespace and consumes `key`; false when the text differs.
bool match_key(FILE* file, const char* key) {
  int c = std::fgetc(file);
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = std::fgetc(file);
  for (const char* k = key; *k != '\0'; ++k) {
    if (c != *k) return false;
    c = std::fgetc(file);
  }
  if (c != EOF) std::ungetc(c, file);
  return true;
}

}  // namespace

void Params::save_settings(const std::string& filename) const {
  File output = try_open_file(filename, "w");
  if (!output) return;
  std::FILE* file = output.get();
  std::fprintf(file, "supervised %d\n", supervised);
  std::fprintf(file, "primal svm %d\n", primal_svm);
  std::fprintf(file, "var max iter %d\n", var_max_iter);
  std::fprintf(file, "var convergence %.10f\n", static_cast<double>(var_convergence));
  std::fprintf(file, "em max iter %d\n", em_max_iter);
  std::fprintf(file, "em convergence %.10f\n", static_cast<double>(em_convergence));
  std::fprintf(file, "model C %.5f\n", static_cast<double>(initial_c));
  std::fprintf(file, "delta ell %.5f\n", static_cast<double>(delta_ell));
  std::fprintf(file, "lambda %.5f\n", static_cast<double>(lambda));
  std::fprintf(file, "rho %.5f\n", static_cast<double>(rho));
  std::fprintf(file, "svm_alg_type %d\n", svm_alg_type);
  std::fprintf(file, "train_file: %s\n", train_file.c_str());
  std::fprintf(file, "test_file: %s\n", test_file.c_str());
  std::fprintf(file, "class_num: %d\n", class_num);
  output.close();
}

void Params::read_settings(const std::string& filename) {
  File input = try_open_file(filename, "r");
  if (!input) return;
  std::FILE* file = input.get();
  // Each key is matched literally; a mismatch stops the scan where it is, and
  // the fields not reached keep their values.
  bool ok = std::fscanf(file, " supervised %d", &supervised) == 1 &&
            std::fscanf(file, " primal svm %d", &primal_svm) == 1 &&
            std::fscanf(file, " var max iter %d", &var_max_iter) == 1 &&
            std::fscanf(file, " var convergence %f", &var_convergence) == 1 &&
            std::fscanf(file, " em max iter %d", &em_max_iter) == 1 &&
            std::fscanf(file, " em convergence %f", &em_convergence) == 1 &&
            std::fscanf(file, " model C %f", &initial_c) == 1 &&
            std::fscanf(file, " delta ell %f", &delta_ell) == 1 &&
            std::fscanf(file, " lambda %f", &lambda) == 1 &&
            std::fscanf(file, " rho %f", &rho) == 1 &&
            std::fscanf(file, " svm_alg_type %d", &svm_alg_type) == 1;
  ok = ok && match_key(file, "train_file:");
  if (ok) train_file = read_word(file);
  ok = ok && match_key(file, "test_file:");
  if (ok) test_file = read_word(file);
  if (ok) ok = std::fscanf(file, " class_num: %d", &class_num) == 1;
}

double Params::value(SettingId id) const {
  switch (id) {
#define CORVANE_PARAMS_GET(name, field, ...) \
  case SettingId::name:                      \
    return static_cast<double>(field);
    CORVANE_SETTINGS(CORVANE_PARAMS_GET)
#undef CORVANE_PARAMS_GET
  }
  return 0;
}

void Params::set(SettingId id, double value) {
  switch (id) {
#define CORVANE_PARAMS_SET(name, field, kind, ...) \
  case SettingId::name:                            \
    field = static_cast<params_##kind>(value);     \
    return;
    CORVANE_SETTINGS(CORVANE_PARAMS_SET)
#undef CORVANE_PARAMS_SET
  }
}
