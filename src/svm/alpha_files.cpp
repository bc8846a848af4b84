// Alpha files: one value (label times alpha) per line.
#include "host/file.h"
#include "host/host_io.h"
#include "svm/model_files.h"
#include "svm/text_file.h"

void write_alphas(const std::string& file, double* alpha, int32_t* labels, int32_t n) {
  if (verbosity > 0) host::print("Writing alpha file...");
  File output = open_file(file, "w", "alphafile could not be opened");
  // Eighteen significant digits are enough to read the same double back. An alpha of 0.5 with
  // label -1 becomes -0.5.
  for (int32_t i = 0; i < n; i++) std::fprintf(output.get(), "%.18g\n", labels[i] * alpha[i]);
  output.close();
  if (verbosity > 0) host::print("done\n");
}

// The caller owns the returned array, which holds the signed values as stored, not bare alphas.
double* read_alphas(const std::string& file, int32_t n) {
  File input = open_file(file, "r", "alphafile could not be opened");
  if (verbosity > 0) host::print("Reading alphas...");
  auto* alpha =
      static_cast<double*>(my_malloc(sizeof(double) * (n > 0 ? static_cast<size_t>(n) : 0)));
  // Counting stops at the first entry that is not a number; values after the n-th stay unread.
  int32_t count = 0;
  while (count < n && std::fscanf(input.get(), "%lf\n", &alpha[count]) == 1) count++;
  if (count < n) host::fatal("\nNot enough values in alpha file!");
  input.reset();
  if (verbosity > 0) host::print("done\n");
  return alpha;
}
