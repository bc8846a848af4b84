// Example files: the line parser, the file scan and the example reader.
//
// The parser works in place on one NUL-terminated line and never looks past
// its terminator; each word is NUL-terminated only while it is being read and
// restored before any message quotes the line. Integers are read by hand (scanf
// conversions overflow undefinedly) and saturate: a number that does not fit the
// 32-bit fields is reported as out of range, never wrapped.
#include "svm/example_files.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/file.h"
#include "host/host_io.h"
#include "svm/sparse_vector.h"
#include "svm/text_file.h"

namespace {

bool is_space(char c) {
  return c != 0 && space_or_null(c) != 0;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char* skip_spaces(char* p) {
  while (*p != 0 && is_space(*p)) p++;
  return p;
}

char* word_end(char* p) {
  while (!space_or_null(*p)) p++;
  return p;
}

// Integers saturate well inside int64_t so that a +1 shift cannot overflow.
constexpr int64_t integer_limit = int64_t{1} << 62;

// Reads an optionally signed decimal integer at s; *end is where it stops.
bool read_integer(const char* s, int64_t* value, const char** end) {
  const char* p = s;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!is_digit(*p)) return false;
  int64_t magnitude = 0;
  for (; is_digit(*p); p++) {
    magnitude = magnitude > (integer_limit - 9) / 10 ? integer_limit : magnitude * 10 + (*p - '0');
  }
  *value = negative ? -magnitude : magnitude;
  *end = p;
  return true;
}

bool whole_integer(const char* s, int64_t* value) {
  const char* end;
  return read_integer(s, value, &end) && *end == 0;
}

bool whole_number(const char* s, double* value) {
  if (*s == 0 || is_space(*s)) return false;
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  // A plain decimal gets strtod's correctly rounded value without its
  // multi-precision set-up; hex, inf, nan, a '+' and out-of-range values are
  // left to strtod.
  const char* digits = *s == '-' ? s + 1 : s;
  if (is_digit(*digits) || *digits == '.') {
    const char* end = s + std::strlen(s);
    const std::from_chars_result read = std::from_chars(s, end, *value);
    if (read.ec == std::errc() && read.ptr == end) return true;
  }
#endif
  char* end;
  *value = std::strtod(s, &end);
  return end != s && *end == 0;
}

bool fits_int32(int64_t value) {
  return value >= INT32_MIN && value <= INT32_MAX;
}

enum class word_kind { query, slack, cost, feature, unparsable };

struct parsed_word {
  word_kind kind = word_kind::unparsable;
  int64_t integer = 0;
  double number = 0;
};

parsed_word classify_word(const char* text) {
  parsed_word result;
  if (text[0] == 'q' && std::strncmp(text, "qid:", 4) == 0 &&
      whole_integer(text + 4, &result.integer) && fits_int32(result.integer)) {
    result.kind = word_kind::query;
  } else if (text[0] == 's' && std::strncmp(text, "sid:", 4) == 0 &&
             whole_integer(text + 4, &result.integer) && result.integer <= INT32_MAX) {
    result.kind = word_kind::slack;
  } else if (text[0] == 'c' && std::strncmp(text, "cost:", 5) == 0 &&
             whole_number(text + 5, &result.number)) {
    result.kind = word_kind::cost;
  } else {
    const char* colon;
    if (read_integer(text, &result.integer, &colon) && *colon == ':' &&
        whole_number(colon + 1, &result.number)) {
      result.kind = word_kind::feature;
    }
  }
  return result;
}

}  // namespace

float example_weight(double value) {
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

int read_word(const char* in, char* out) {
  int consumed = 0;
  while (*in != 0 && is_space(*in)) {
    in++;
    consumed++;
  }
  while (!space_or_null(*in)) {
    *out++ = *in++;
    consumed++;
  }
  *out = 0;
  return consumed;
}

namespace {

// Cuts the text at the first '#' (the comment follows it) and at every newline;
// returns the comment.
char* cut_comment(char* line) {
  const size_t length = std::strlen(line);
  char* const stop = line + length;
  char* hash = static_cast<char*>(std::memchr(line, '#', length));
  if (hash != nullptr) *hash = 0;
  for (char* p = line; (p = static_cast<char*>(std::memchr(p, '\n', stop - p))) != nullptr;) {
    *p++ = 0;
  }
  return hash != nullptr ? hash + 1 : stop;
}

// The label (the second word of an example line, the first of a model line):
// its end, or null when the line has none.
char* read_label(char* line, bool label_first, double* label) {
  char* p = skip_spaces(line);
  if (*p == 0) return nullptr;
  char* end = word_end(p);
  if (std::memchr(p, ':', static_cast<size_t>(end - p)) != nullptr) {
    host::fatal("Line must start with label or 0!!!\nLINE: %s\n", line);
  }
  if (!label_first) p = skip_spaces(end);
  if (*p == 0) return nullptr;
  end = word_end(p);
  const char saved = *end;
  *end = 0;
  char* number_end;
  const double value = std::strtod(p, &number_end);
  const bool numeric = number_end != p;
  *end = saved;
  if (!numeric) return nullptr;
  *label = value;
  return end;
}

// What the words after the label give.
struct parsed_line {
  word* entries;
  int32_t* query_id;
  int32_t* slack_index;
  double* cost_factor;
  int32_t pairs;
  bool sorted;
};

// One word [p, end) of the line; fatal naming the line when it is not one.
void take_word(const char* line, char* p, char* end, int64_t shift, parsed_line& out) {
  const char saved = *end;
  *end = 0;
  const parsed_word parsed = classify_word(p);
  *end = saved;
  switch (parsed.kind) {
    case word_kind::query:
      *out.query_id = static_cast<int32_t>(parsed.integer);
      break;
    case word_kind::slack:
      if (parsed.integer < 1) {
        host::fatal("Slack-id must be greater or equal to 1!!!\nLINE: %s\n", line);
      }
      *out.slack_index = static_cast<int32_t>(parsed.integer);
      break;
    case word_kind::cost:
      *out.cost_factor = parsed.number;
      break;
    case word_kind::feature: {
      const int64_t stored = parsed.integer + shift;
      if (stored < 1) {
        host::fatal("Feature numbers must be larger or equal to 1!!!\nLINE: %s\n", line);
      }
      if (stored > INT32_MAX) {
        host::fatal("\nMaximum feature number exceeds limit defined in MAXFEATNUM!\nLINE: %s\n",
                    line);
      }
      word* entries = out.entries;
      const int32_t pairs = out.pairs;
      entries[pairs].feature_number = static_cast<int32_t>(stored);
      entries[pairs].weight = example_weight(parsed.number);
      if (pairs > 0 && entries[pairs].feature_number < entries[pairs - 1].feature_number) {
        out.sorted = false;
      }
      out.pairs++;
      break;
    }
    case word_kind::unparsable: {
      const std::string text(p, end);
      host::fatal("Cannot parse feature/value pair!!!\n'%s' in LINE: %s\n", text.c_str(), line);
    }
  }
}

}  // namespace

int parse_document(char* line, word* entries, double* label, int32_t* query_id,
                   int32_t* slack_index, double* cost_factor, int32_t* entry_count,
                   int32_t max_pairs, char** comment, bool label_first) {
  *query_id = 0;
  *slack_index = 0;
  *cost_factor = 1.0;
  *comment = cut_comment(line);
  char* p = read_label(line, label_first, label);
  if (p == nullptr) return 0;

  parsed_line out{entries, query_id, slack_index, cost_factor, 0, true};
  const int64_t shift = label_first ? 0 : 1;
  while (out.pairs < max_pairs) {
    p = skip_spaces(p);
    if (*p == 0) break;
    char* end = word_end(p);
    take_word(line, p, end, shift, out);
    p = end;
  }

  // A stable sort gives what moving each pair forward past every larger one
  // would, without its quadratic cost on long unsorted lines.
  if (!out.sorted) {
    std::stable_sort(entries, entries + out.pairs, [](const word& a, const word& b) {
      return a.feature_number < b.feature_number;
    });
  }
  entries[out.pairs].feature_number = 0;
  entries[out.pairs].weight = 0;
  *entry_count = out.pairs + 1;
  return 1;
}

namespace {

int32_t clamp_count(int64_t value) {
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

}  // namespace

void nol_ll(const std::string& file, int32_t* lines, int32_t* separators, int32_t* longest) {
  const text_scan scan = scan_text_file(file, "File opening problem");
  *lines = clamp_count(scan.newlines + 1);
  *separators = clamp_count(scan.most_separators_terminated);
  *longest = clamp_count(scan.longest_terminated);
}

void read_documents(const std::string& file, doc*** examples, double** labels,
                    int32_t* feature_count, int32_t* example_count) {
  if (verbosity > 0) host::print("Scanning examples...");
  // Sized over every line, the last one too when it has no newline, so that
  // every line is read and parsed whole.
  const text_scan scan = scan_text_file(file, "File opening problem");
  size_t capacity = static_cast<size_t>(scan.newlines) + 1 + 2;
  const size_t most_separators = static_cast<size_t>(scan.most_separators) + 2;
  const int32_t max_pairs = clamp_count(scan.most_separators + 2);
  if (verbosity > 0) host::print("done\n");

  doc** documents = static_cast<doc**>(my_malloc(sizeof(doc*) * capacity));
  double* targets = static_cast<double*>(my_malloc(sizeof(double) * capacity));
  line_buffer line;
  reserve_line_buffer(&line, static_cast<size_t>(scan.longest) + 2);
  word* entries = static_cast<word*>(my_malloc(sizeof(word) * (most_separators + 10)));

  File input = open_file(file, "rb", "document file could not be opened");
  if (verbosity > 0) host::print("Reading examples into memory...");

  int32_t features = 0;
  int32_t count = 0;
  block_line_reader lines(input.get());
  while (lines.next(&line)) {
    if (line.text[0] == '#') continue;
    // Only a file that grew since the scan can get here.
    if (static_cast<size_t>(count) == capacity) {
      capacity *= 2;
      documents = static_cast<doc**>(my_realloc(documents, sizeof(doc*) * capacity));
      targets = static_cast<double*>(my_realloc(targets, sizeof(double) * capacity));
    }
    double label = 0;
    int32_t query_id, slack_index, entry_count;
    double cost_factor;
    char* comment;
    if (!parse_document(line.text, entries, &label, &query_id, &slack_index, &cost_factor,
                        &entry_count, max_pairs, &comment, false)) {
      host::fatal("\nParsing error in line %d!\n%s", count, line.text);
    }
    targets[count] = label + 1.0;
    if (entry_count > 1 && entries[entry_count - 2].feature_number > features) {
      features = entries[entry_count - 2].feature_number;
    }
    if (features > MAXFEATNUM) {
      host::fatal("\nMaximum feature number exceeds limit defined in MAXFEATNUM!\nLINE: %s\n",
                  line.text);
    }
    documents[count] = create_example(count, query_id, slack_index, cost_factor,
                                      create_svector(entries, comment, 1.0));
    count++;
    if (verbosity > 0 && count % 100 == 0) host::print("%d..", count);
  }
  input.reset();
  my_free(entries);
  release_line_buffer(&line);
  if (verbosity > 0) host::print("OK. (%d examples read)\n", count);

  *examples = documents;
  *labels = targets;
  *feature_count = features;
  *example_count = count;
}
