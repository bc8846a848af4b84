// The reader of example files, the system's parser of outside text.
//
// Example line: [doc-id] label {qid:n | sid:n | cost:v | feature:value}* [# comment]
// (example-file mode), or label {...}* [# comment] (label-first mode, as model
// files are written). On any input the parser stays inside its buffers; a
// malformed line ends the call through host::fatal with its exact message.
#ifndef CORVANE_SVM_EXAMPLE_FILES_H
#define CORVANE_SVM_EXAMPLE_FILES_H

#include <string>

#include "svm/svm_common.h"

// Largest feature number an example file may use.
constexpr int32_t MAXFEATNUM = 99999999;

// Reads an example file: *examples and *labels get arrays (my_free them, and
// each example with free_example) holding *example_count examples; labels and
// feature numbers are one higher than in the file; *feature_count is the
// largest feature number.
void read_documents(const std::string& file, doc*** examples, double** labels,
                    int32_t* feature_count, int32_t* example_count);

// The feature weight a value read from an example file becomes: the nearest
// float, and an infinity beyond the float range.
float example_weight(double value);

// Parses one line in place ('#' and newlines become NUL; *comment points into
// the line). `entries` must hold max_pairs + 1 words; at most max_pairs
// features are read, sorted by stored number (equal numbers in line order,
// duplicates kept), then the terminator; *entry_count counts the terminator.
// Example-file mode skips the first word, reads the label from the second and
// stores feature n as n + 1; label-first mode reads the label from the first
// word and stores feature numbers as written. Returns 0 when the line holds no
// label (no word, or the label word is not a number), else 1.
int parse_document(char* line, word* entries, double* label, int32_t* query_id,
                   int32_t* slack_index, double* cost_factor, int32_t* entry_count,
                   int32_t max_pairs, char** comment, bool label_first);

// Lines = 1 + newlines; the longest newline-ended line (newline included) and
// its most separators (whitespace or NUL). Fatal "File opening problem".
void nol_ll(const std::string& file, int32_t* lines, int32_t* separators, int32_t* longest);

// Non-zero for NUL and the C locale's white space, whatever locale the process
// runs in: the files are ASCII, and a library call per character cost a fifth
// of reading one.
inline int space_or_null(int character) {
  return character == 0 || character == ' ' || (character >= '\t' && character <= '\r');
}
// Copies the next whitespace-delimited word of `in` to `out` (which must be as
// long as `in`), NUL-terminated; returns the characters consumed.
int read_word(const char* in, char* out);

#endif
