// Seeded random-input run of the example-line parser and the example reader:
// built-up, mutated and garbage files and lines, checked for the reader's
// invariants. Run under AddressSanitizer, any read or write outside a buffer
// fails the run. Usage: read_documents_fuzz ITERATIONS [SEED]; exits non-zero
// on the first broken invariant.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/host_io.h"
#include "svm/example_files.h"
#include "svm/sparse_vector.h"
#include "svm/svm_common.h"

namespace {

// The single source of randomness for the whole run, so a seed repeats the same inputs with the
// same build. Adding or removing a draw changes every input after it.
std::mt19937 generator;
long files_read = 0;  // whole files accepted, to show the run reaches the success path

// Uniform over 0 to n - 1. n must be at least 1, because 0 - 1 wraps round to the largest size_t.
size_t below(size_t n) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(generator);
}

[[noreturn]] void fail(const std::string& what, const std::string& input) {
  std::fprintf(stderr, "read_documents_fuzz: %s\ninput (%zu bytes): ", what.c_str(), input.size());
  // unsigned char keeps bytes from 0x80 up at two hex digits; a signed char could print 0xff as
  // ffffffff. At most 2000 bytes are shown, while the size printed above is the full one.
  for (unsigned char c : input.substr(0, 2000)) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

// Beginnings of the fatal messages that malformed input may cause; any other message fails the
// run. Only the start is compared, since a message may go on with details such as a line number.
const char* const messages[] = {
    "Line must start with label or 0!!!\n",
    "Feature numbers must be larger or equal to 1!!!\n",
    "Slack-id must be greater or equal to 1!!!\n",
    "Cannot parse feature/value pair!!!\n",
    "\nMaximum feature number exceeds limit defined in MAXFEATNUM!\n",
    "\nParsing error in line ",
};

bool known_message(const std::string& message) {
  for (const char* start : messages) {
    if (message.compare(0, std::strlen(start), start) == 0) return true;
  }
  return false;
}

std::string random_number() {
  // clang-format off
  static const char* const special[] = {
      "0", "-0", "1", "-2", "+3", "2147483647", "2147483646", "-2147483649", "99999999",
      "99999998", "99999999999999999999999", "1e40", "nan", "inf", "0x1p3", "1.5e-3", "", "-",
      "1.", ".5", "--1", "1e"};
  // clang-format on
  if (below(3) == 0) return special[below(sizeof(special) / sizeof(*special))];
  // Gives -5 to 34; the cast comes before the subtraction because size_t would wrap below zero.
  return std::to_string(static_cast<long long>(below(40)) - 5);
}

std::string random_word() {
  switch (below(8)) {
    case 0:
      return "qid:" + random_number();
    case 1:
      return "sid:" + random_number();
    case 2:
      return "cost:" + random_number();
    case 3: {
      std::string garbage;
      for (size_t n = below(6); n > 0; n--) garbage += static_cast<char>(below(256));
      return garbage;
    }
    default:
      return random_number() + ":" + random_number();
  }
}

std::string random_space() {
  // The plain space is listed twice to make it likelier than the other separators.
  static const char* const spaces[] = {" ", " ", "\t", "  ", "\r", "\v", "\f"};
  return spaces[below(sizeof(spaces) / sizeof(*spaces))];
}

std::string random_line() {
  std::string line;
  if (below(10) == 0) line += "#";
  // One line in ten has 2000 to 21999 words, often more than the parser is given room for; the
  // rest have 0 to 11.
  const size_t words = below(10) == 0 ? 2000 + below(20000) : below(12);
  for (size_t w = 0; w < words; w++) {
    if (w > 0 || below(5) == 0) line += random_space();
    // The first two words are mostly bare numbers, in the place where a well-formed line has its
    // count and label.
    if (w < 2 && below(4) != 0) {
      line += random_number();
    } else if (below(3) == 0) {
      line += std::to_string(below(100)) + ":1";
    } else {
      line += random_word();
    }
  }
  if (below(6) == 0) line += " #" + random_word();
  return line;
}

// A line of the example-file syntax, unsorted features and all.
std::string valid_line() {
  if (below(8) == 0) return "# comment " + random_word();
  std::string line = std::to_string(below(1000)) + " " + std::to_string(below(5));
  if (below(4) == 0) line += " qid:" + std::to_string(below(9));
  if (below(4) == 0) line += " sid:" + std::to_string(1 + below(9));
  if (below(4) == 0) line += " cost:0." + std::to_string(below(99));
  const size_t features = below(10) == 0 ? 1000 + below(20000) : below(15);
  for (size_t f = 0; f < features; f++) {
    // The first five features range up to 99999999 and later ones only to 499, so long lines hold
    // duplicates in no order. Values such as -250e-2, which is -2.5, run from -10 to 9.99. Feature
    // 0 can also be drawn, so even these lines may be refused.
    line += random_space() + std::to_string(below(f < 5 ? 100000000 : 500)) + ":" +
            std::to_string(static_cast<long long>(below(2000)) - 1000) + "e-2";
  }
  if (below(3) == 0) line += " # text " + random_word();
  return line;
}

std::string random_content() {
  std::string content;
  // 0 is raw bytes, 1 random lines, 2 and 3 lines of the example syntax.
  const size_t kind = below(4);
  if (kind == 0) {  // garbage bytes
    for (size_t n = below(3000); n > 0; n--) content += static_cast<char>(below(256));
  } else {
    for (size_t lines = below(20); lines > 0; lines--) {
      content += (kind == 1 ? random_line() : valid_line()) + "\n";
    }
    if (below(2) == 0) content += kind == 1 ? random_line() : valid_line();  // no final newline
  }
  // Half of the files in the example syntax stay unmutated, to give the reader a fair chance of
  // accepting a file whole.
  if (kind >= 2 && below(2) == 0) return content;
  // A few byte mutations: NULs, newlines, anything.
  for (size_t n = below(4); n > 0 && !content.empty(); n--) {
    static const char bytes[] = {'\0', '\n', '#', ':', ' ', '\xff'};
    content[below(content.size())] =
        below(2) == 0 ? bytes[below(sizeof(bytes))] : static_cast<char>(below(256));
  }
  return content;
}

void check_entries(const word* entries, int32_t entry_count, int32_t max_pairs,
                   const std::string& input) {
  // The count includes the terminator, so a line without pairs gives 1. This check must come
  // first, because the next one indexes with the count.
  if (entry_count < 1 || entry_count > max_pairs + 1) fail("entry count out of range", input);
  if (entries[entry_count - 1].feature_number != 0) fail("missing terminator", input);
  for (int32_t i = 0; i + 1 < entry_count; i++) {
    if (entries[i].feature_number < 1) fail("feature number below 1", input);
    // Equal neighbours pass, since a line may repeat a feature; only a decrease is an error.
    if (i > 0 && entries[i].feature_number < entries[i - 1].feature_number) {
      fail("features not sorted", input);
    }
  }
}

// parse_document on an exactly sized copy of a random line.
void fuzz_parse_document() {
  std::string input = below(3) == 0 ? random_content() : random_line();
  // The parser takes a C string, so the input ends at its first NUL; without one, find returns
  // npos and the whole string stays.
  input = input.substr(0, input.find('\0'));
  // A heap copy with no spare byte lets AddressSanitizer catch a read just past the terminator.
  // The parser gets this copy, and input stays intact for the failure report.
  std::vector<char> line(input.begin(), input.end());
  line.push_back('\0');
  // One run in three has room for only 0 to 3 pairs, to press on the limit; the array has one
  // entry more for the terminator.
  const int32_t max_pairs = static_cast<int32_t>(below(3) == 0 ? below(4) : below(30000));
  std::vector<word> entries(static_cast<size_t>(max_pairs) + 1);
  double label = 0, cost_factor = 0;
  int32_t query_id, slack_index, entry_count = 0;
  char* comment = nullptr;
  const bool label_first = below(2) == 0;
  try {
    if (parse_document(line.data(), entries.data(), &label, &query_id, &slack_index, &cost_factor,
                       &entry_count, max_pairs, &comment, label_first)) {
      check_entries(entries.data(), entry_count, max_pairs, input);
    }
    // Checked even when the parser returns false. The pointer may rest on the final NUL, which
    // line.size() includes.
    if (comment == nullptr || comment < line.data() || comment >= line.data() + line.size()) {
      fail("comment outside the line", input);
    }
  } catch (const host::FatalError& error) {
    if (!known_message(error.what()))
      fail(std::string("unexpected message: ") + error.what(), input);
  }
  // The count covers the whole process, so this also relies on the reader step before it having
  // freed everything.
  if (svm_memory_live_blocks() != 0) fail("parse_document allocated", input);
}

void fuzz_read_documents(const std::string& path) {
  const std::string content = random_content();
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) fail("cannot write " + path, "");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  int32_t lines, separators, longest;
  nol_ll(path, &lines, &separators, &longest);
  // One more than the newlines: an empty file counts as 1 line, and text after the last newline is
  // counted too.
  if (lines != 1 + std::count(content.begin(), content.end(), '\n')) fail("nol_ll lines", content);

  doc** documents = nullptr;
  double* labels = nullptr;
  int32_t feature_count = 0, count = 0;
  try {
    read_documents(path, &documents, &labels, &feature_count, &count);
  } catch (const host::FatalError& error) {
    if (!known_message(error.what())) {
      fail(std::string("unexpected message: ") + error.what(), content);
    }
    // The throw skips the normal frees and the pointers here may never have been set, so the
    // allocator drops every block it still tracks.
    svm_memory_release_all();
    if (svm_memory_live_blocks() != 0) fail("blocks left after release_all", content);
    return;
  }
  if (count < 0 || count > lines) fail("more examples than lines", content);
  if (feature_count < 0 || feature_count > MAXFEATNUM) fail("feature count out of range", content);
  for (int32_t i = 0; i < count; i++) {
    const doc* example = documents[i];
    if (example->doc_index != i || example->features == nullptr) fail("bad example", content);
    const word* entries = example->features->entries;
    int32_t n = 0;
    // Walks to the entry numbered 0; with the terminator missing, the walk would leave the buffer
    // and AddressSanitizer would stop the run.
    while (entries[n].feature_number != 0) {
      if (entries[n].feature_number < 1 || entries[n].feature_number > feature_count) {
        fail("feature number out of range", content);
      }
      if (n > 0 && entries[n].feature_number < entries[n - 1].feature_number) {
        fail("features not sorted", content);
      }
      n++;
    }
    // Each example goes before the array holding its pointer, or the pointer would be lost.
    free_example(documents[i], 1);
  }
  my_free(documents);
  my_free(labels);
  if (svm_memory_live_blocks() != 0) fail("read_documents leaked", content);
  files_read++;
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 200;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 20240611u;
  generator.seed(seed);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkstemp replaces the X characters in place and creates the
  // file, which each iteration then reopens by name and overwrites.
  std::string path = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/svm_fuzz_XXXXXX";
  const int descriptor = mkstemp(path.data());
  if (descriptor < 0) fail("cannot create a scratch file", "");
  close(descriptor);
  for (long i = 0; i < iterations; i++) {
    fuzz_parse_document();
    fuzz_read_documents(path);
  }
  std::remove(path.c_str());
  std::printf("read_documents_fuzz: %ld iterations passed (seed %u, %ld files read whole)\n",
              iterations, seed, files_read);
  return 0;
}
