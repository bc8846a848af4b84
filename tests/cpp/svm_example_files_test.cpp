// The example-line parser, the file scan and the example reader.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/host_io.h"
#include "host/file.h"
#include "svm/example_files.h"
#include "svm/text_file.h"
#include "svm_test_support.h"

namespace {

// Each test must free what the parser or reader allocated, or call svm_memory_release_all() after
// an expected fatal error; otherwise the live-block count in TearDown fails.
class ExampleFiles : public SvmTest {};

// One input line, the settings it is parsed with and the expected outputs. When error is set only
// the message is compared; when result is 0 only the return value and the comment are, so the
// remaining fields of such rows have no effect.
struct line_case {
  const char* name;
  const char* line;
  bool label_first;
  int result;  // parse_document's return when no error is expected
  double label;
  // The pairs as stored: in ascending feature order, duplicates kept, without the closing entry
  // whose feature number is 0.
  entry_list entries;
  int32_t query_id, slack_index;
  double cost_factor;
  // The text after the first '#', without the newline that ends the line. A line without '#' gives
  // an empty string, not null.
  const char* comment;
  // The quoted LINE stops before '#' or the newline and then gets one newline of its own, so "0 1
  // 2:1 1: #c" is quoted with its trailing space.
  const char* error;  // the fatal message, or null
  // The limit on pairs per line. Rows that leave it out get 1000; the truncation row sets 2, so
  // its third pair is dropped without an error.
  int32_t max_pairs = 1000;
};

// With label_first false the label is the second word and each feature number is stored one
// higher: "3 1 0:0.5 2:1.5" gives label 1 and features 1 and 3. With it true the label is the
// first word and numbers are kept. This moves both limits: 2147483647 is accepted only with the
// label first, since adding one would leave the 32-bit range, and feature 0 is an error only
// there.
const line_case line_cases[] = {
    {"comment text",
     "3 1 0:0.5 2:1.5 # doc",
     false,
     1,
     1,
     {{1, 0.5f}, {3, 1.5f}},
     0,
     0,
     1,
     " doc",
     nullptr},
    {"unsorted, feature 0 stored as 1",
     "5 0 2:1 0:3",
     false,
     1,
     0,
     {{1, 3.0f}, {3, 1.0f}},
     0,
     0,
     1,
     "",
     nullptr},
    {"duplicates kept in line order",
     "0 1 3:1 1:2 3:0.5 2:4\n",
     false,
     1,
     1,
     {{2, 2.0f}, {3, 4.0f}, {4, 1.0f}, {4, 0.5f}},
     0,
     0,
     1,
     "",
     nullptr},
    {"qid, sid and cost",
     "0 -1.5 sid:1 qid:-7 cost:2.5 1:1",
     false,
     1,
     -1.5,
     {{2, 1.0f}},
     -7,
     1,
     2.5,
     "",
     nullptr},
    {"tabs and carriage return", "0\t2\t2:1\r\n", false, 1, 2, {{3, 1.0f}}, 0, 0, 1, "", nullptr},
    {"second '#' stays in the comment",
     "0 1 1:1 # a # b\n",
     false,
     1,
     1,
     {{2, 1.0f}},
     0,
     0,
     1,
     " a # b",
     nullptr},
    {"weight beyond float range",
     "0 1 1:1e40",
     false,
     1,
     1,
     {{2, HUGE_VALF}},
     0,
     0,
     1,
     "",
     nullptr},
    {"maximum pairs truncate",
     "0 1 1:1 2:1 3:1",
     false,
     1,
     1,
     {{2, 1.0f}, {3, 1.0f}},
     0,
     0,
     1,
     "",
     nullptr,
     2},
    {"largest stored number",
     "0 1 2147483646:1",
     false,
     1,
     1,
     {{2147483647, 1.0f}},
     0,
     0,
     1,
     "",
     nullptr},
    {"label first keeps feature numbers",
     "0.25 1:1 3:2 #sv",
     true,
     1,
     0.25,
     {{1, 1.0f}, {3, 2.0f}},
     0,
     0,
     1,
     "sv",
     nullptr},
    {"label first, largest number",
     "1 2147483647:1",
     true,
     1,
     1,
     {{2147483647, 1.0f}},
     0,
     0,
     1,
     "",
     nullptr},
    {"empty line", "", false, 0, 0, {}, 0, 0, 1, "", nullptr},
    {"blank line", "  \t\n", false, 0, 0, {}, 0, 0, 1, "", nullptr},
    {"comment only", "# nothing", false, 0, 0, {}, 0, 0, 1, " nothing", nullptr},
    {"no label after the first word", "7 # x", false, 0, 0, {}, 0, 0, 1, " x", nullptr},
    {"label word not a number", "7 abc 1:1", false, 0, 0, {}, 0, 0, 1, "", nullptr},
    {"first word a pair",
     "1:0.5 2:1",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Line must start with label or 0!!!\nLINE: 1:0.5 2:1\n"},
    {"first word a pair, label first",
     "1:0.5\n",
     true,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Line must start with label or 0!!!\nLINE: 1:0.5\n"},
    {"feature -2",
     "0 1 -2:1",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Feature numbers must be larger or equal to 1!!!\nLINE: 0 1 -2:1\n"},
    {"feature 0 in a model line",
     "0.5 0:1",
     true,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Feature numbers must be larger or equal to 1!!!\nLINE: 0.5 0:1\n"},
    {"huge negative feature",
     "0 1 -99999999999999999999999:1 # c",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Feature numbers must be larger or equal to 1!!!\nLINE: 0 1 -99999999999999999999999:1 \n"},
    {"feature beyond 32 bits",
     "0 1 2147483647:1",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "\nMaximum feature number exceeds limit defined in MAXFEATNUM!\nLINE: 0 1 2147483647:1\n"},
    {"huge feature",
     "0 1 99999999999999999999999:1",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "\nMaximum feature number exceeds limit defined in MAXFEATNUM!\n"
     "LINE: 0 1 99999999999999999999999:1\n"},
    {"slack index 0",
     "0 1 sid:0 1:1",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Slack-id must be greater or equal to 1!!!\nLINE: 0 1 sid:0 1:1\n"},
    {"query id with letters",
     "0 1 qid:7x 1:1",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Cannot parse feature/value pair!!!\n'qid:7x' in LINE: 0 1 qid:7x 1:1\n"},
    {"query id beyond 32 bits",
     "0 1 qid:4294967296",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Cannot parse feature/value pair!!!\n'qid:4294967296' in LINE: 0 1 qid:4294967296\n"},
    {"pair with a second colon",
     "0 1 1:2:3\n",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Cannot parse feature/value pair!!!\n'1:2:3' in LINE: 0 1 1:2:3\n"},
    {"pair without value",
     "0 1 2:1 1: #c",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Cannot parse feature/value pair!!!\n'1:' in LINE: 0 1 2:1 1: \n"},
    {"word of letters",
     "0 1 a:1",
     false,
     0,
     0,
     {},
     0,
     0,
     1,
     "",
     "Cannot parse feature/value pair!!!\n'a:1' in LINE: 0 1 a:1\n"},
};

TEST_F(ExampleFiles, ParseDocumentLineCases) {
  for (const line_case& c : line_cases) {
    // The parser takes a non-const buffer, so each case works on its own copy and the table stays
    // unchanged.
    std::string text = c.line;
    // One word more than max_pairs leaves room for the closing entry. The filling of -5 makes sure
    // that a closing 0 found later was written by the parser.
    std::vector<word> entries(static_cast<size_t>(c.max_pairs) + 1, word{-5, -5});
    double label = 0;
    // No case expects -9, so an output that the parser leaves unset shows up as a mismatch.
    int32_t query_id = -9, slack_index = -9, entry_count = -9;
    double cost_factor = -9;
    char* comment = nullptr;
    int result = -1;
    const std::string error = fatal_message([&] {
      result = parse_document(text.data(), entries.data(), &label, &query_id, &slack_index,
                              &cost_factor, &entry_count, c.max_pairs, &comment, c.label_first);
    });
    // After a fatal error the outputs may be only partly set, so nothing but the message is
    // compared.
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.name;
      continue;
    }
    ASSERT_EQ(error, "") << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    ASSERT_NE(comment, nullptr) << c.name;
    EXPECT_STREQ(comment, c.comment) << c.name;
    // A line without a document, such as "7 # x", still delivers its comment, but its label, ids
    // and entries are not compared.
    if (c.result == 0) continue;
    EXPECT_EQ(label, c.label) << c.name;
    EXPECT_EQ(query_id, c.query_id) << c.name;
    EXPECT_EQ(slack_index, c.slack_index) << c.name;
    EXPECT_EQ(cost_factor, c.cost_factor) << c.name;
    // The count includes the closing entry, so two pairs give 3. The check is fatal because the
    // reads below index entries by this count.
    ASSERT_EQ(entry_count, static_cast<int32_t>(c.entries.size()) + 1) << c.name;
    entry_list got;
    for (int32_t i = 0; i + 1 < entry_count; i++) {
      got.emplace_back(entries[static_cast<size_t>(i)].feature_number,
                       entries[static_cast<size_t>(i)].weight);
    }
    EXPECT_EQ(got, c.entries) << c.name;
    EXPECT_EQ(entries[static_cast<size_t>(entry_count - 1)].feature_number, 0) << c.name;
  }
}

TEST_F(ExampleFiles, WordHelpers) {
  char out[16];
  // The return value covers the skipped spaces as well as the word: two spaces and "ab" make 4,
  // the offset at which reading can go on.
  EXPECT_EQ(read_word("  ab cd", out), 4);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(read_word("", out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_NE(space_or_null(0), 0);
  EXPECT_NE(space_or_null('\t'), 0);
  EXPECT_EQ(space_or_null('x'), 0);
  EXPECT_EQ(space_or_null(static_cast<char>(0xE9)), 0);  // negative char, no UB
}

TEST_F(ExampleFiles, NolLlCounts) {
  struct scan_case {
    std::string content;
    // separators and longest are maxima over single lines, not totals for the file, and both
    // include the newline.
    int32_t lines, separators, longest;
  };
  // In the second case "cc  dd\tee\n" decides both maxima: 10 characters, and 4 separators made of
  // two spaces, a tab and the newline. Lines are the newlines plus one, so an empty file has 1. A
  // NUL counts as a separator, which gives "a\0b\n" its 2.
  const std::vector<scan_case> cases = {
      {"", 1, 0, 0},
      {"a b\n\ncc  dd\tee\n", 4, 4, 10},
      // an unterminated last line is counted but not measured
      {"a b\nthe last line is not measured at all", 2, 2, 4},
      {std::string("a\0b\n", 4), 2, 2, 4},
  };
  for (const scan_case& c : cases) {
    int32_t lines = -1, separators = -1, longest = -1;
    nol_ll(write_file(c.content), &lines, &separators, &longest);
    EXPECT_EQ(lines, c.lines) << c.content;
    EXPECT_EQ(separators, c.separators) << c.content;
    EXPECT_EQ(longest, c.longest) << c.content;
  }
  int32_t lines, separators, longest;
  EXPECT_EQ(fatal_message([&] { nol_ll("/nonexistent/file", &lines, &separators, &longest); }),
            "File opening problem");
}

// Frees what read_documents hands to its caller: each document together with its feature vector,
// then the two arrays. The documents go first because their pointers are stored in the first
// array.
void release_documents(doc** documents, double* labels, int32_t count) {
  for (int32_t i = 0; i < count; i++) free_example(documents[i], 1);
  my_free(documents);
  my_free(labels);
}

TEST_F(ExampleFiles, ReadDocumentsNumbersClassesAndFeaturesFromOne) {
  const std::string file = write_file(
      "# a header comment\n"
      "3 1 0:0.5 2:1.5 # doc\n"
      "5 0 2:1 0:3\n"
      "0 2 qid:3 sid:2 cost:0.5 10:1");  // last line without newline
  // SetUp resets verbosity to 0 before each test; the progress text compared below is expected at
  // level 1.
  verbosity = 1;
  doc** documents;
  double* labels;
  int32_t features, count;
  read_documents(file, &documents, &labels, &features, &count);
  EXPECT_EQ(host_capture::console(),
            "Scanning examples...done\nReading examples into memory...OK. (3 examples read)\n");
  ASSERT_EQ(count, 3);
  // The largest feature in the file is 10, stored as 11. Class labels are raised by one in the
  // same way, so 1, 0 and 2 come back as 2, 1 and 3.
  EXPECT_EQ(features, 11);
  EXPECT_EQ(std::vector<double>(labels, labels + 3), (std::vector<double>{2, 1, 3}));
  EXPECT_EQ(entries_of(documents[0]->features), (entry_list{{1, 0.5f}, {3, 1.5f}}));
  EXPECT_STREQ(documents[0]->features->user_string, " doc");
  EXPECT_EQ(entries_of(documents[1]->features), (entry_list{{1, 3.0f}, {3, 1.0f}}));
  EXPECT_STREQ(documents[1]->features->user_string, "");
  const doc* last = documents[2];
  EXPECT_EQ(entries_of(last->features), (entry_list{{11, 1.0f}}));
  // Both indices count documents, not lines: the header comment takes no number, so the fourth
  // line of the file has index 2.
  EXPECT_EQ(last->doc_index, 2);
  EXPECT_EQ(last->gram_index, 2);
  EXPECT_EQ(last->query_id, 3);
  EXPECT_EQ(last->slack_index, 2);
  EXPECT_EQ(last->cost_factor, 0.5);
  EXPECT_EQ(last->features->factor, 1.0);
  release_documents(documents, labels, count);
}

TEST_F(ExampleFiles, ReadDocumentsHoldsAnUnterminatedLongLastLineWhole) {
  std::string content = "0 0 0:1\n0 1";
  const int32_t pairs = 100000;
  // The features run down from 100000 to 1 on a last line without a newline, the kind nol_ll does
  // not measure. The reader must hold all of it and also sort it: stored one higher, feature 1
  // ends up in front as 2 and 100000 at the back as 100001.
  for (int32_t i = 0; i < pairs; i++) content += " " + std::to_string(pairs - i) + ":2";
  doc** documents;
  double* labels;
  int32_t features, count;
  read_documents(write_file(content), &documents, &labels, &features, &count);
  ASSERT_EQ(count, 2);
  const entry_list entries = entries_of(documents[1]->features);
  ASSERT_EQ(entries.size(), static_cast<size_t>(pairs));
  EXPECT_EQ(entries.front(), (std::pair<int32_t, float>{2, 2.0f}));
  EXPECT_EQ(entries.back(), (std::pair<int32_t, float>{pairs + 1, 2.0f}));
  EXPECT_EQ(features, pairs + 1);
  release_documents(documents, labels, count);
}

TEST_F(ExampleFiles, ReadDocumentsMessages) {
  struct file_case {
    std::string content;
    std::string message;
  };
  // The number in a parsing error is the count of documents read so far: in the second case "7" is
  // the third line, but the comment line is not counted, so the message says 1. The text of the
  // line follows the message and is empty for a blank line.
  const std::vector<file_case> cases = {
      {"0 1 1:1\n\n0 1 2:2\n", "\nParsing error in line 1!\n"},
      {"0 1 1:1\n#skipped\n7\n", "\nParsing error in line 1!\n7"},
      {"0 1 99999999:1\n",
       "\nMaximum feature number exceeds limit defined in MAXFEATNUM!\n"
       "LINE: 0 1 99999999:1\n"},
      {"0 1 1:1\n0 1 1:1 2:x\n",
       "Cannot parse feature/value pair!!!\n'2:x' in LINE: 0 1 1:1 2:x\n"},
  };
  for (const file_case& c : cases) {
    doc** documents;
    double* labels;
    int32_t features, count;
    const std::string file = write_file(c.content);
    EXPECT_EQ(fatal_message([&] { read_documents(file, &documents, &labels, &features, &count); }),
              c.message);
    // Reading stopped part way, so there are no finished arrays to pass to release_documents;
    // blocks still alive are dropped here, before the next case.
    svm_memory_release_all();
  }
  doc** documents;
  double* labels;
  int32_t features, count;
  EXPECT_EQ(fatal_message([&] {
              read_documents("/nonexistent/file", &documents, &labels, &features, &count);
            }),
            "File opening problem");

  // 99999998 is stored as 99999999, which equals MAXFEATNUM and is still accepted, while 99999999
  // fails in the table above. This limit of the reader is far below the 32-bit one that
  // parse_document applies.
  read_documents(write_file("0 1 99999998:1\n"), &documents, &labels, &features, &count);
  EXPECT_EQ(features, MAXFEATNUM);
  release_documents(documents, labels, count);
}

// A fatal error half-way through leaves blocks behind; releasing them all
// after the call leaves nothing (AddressSanitizer checks the rest).
TEST_F(ExampleFiles, FatalErrorHalfWayLeavesNothingAfterReleaseAll) {
  std::string content;
  // The 250 good lines put the bad one well after the progress mark at 200 and leave many
  // documents allocated when the error is raised.
  for (int i = 0; i < 250; i++) content += "0 " + std::to_string(i % 3) + " 1:1 5:2 # c\n";
  content += "0 1 5:1 3:x\n";
  verbosity = 1;
  doc** documents;
  double* labels;
  int32_t features, count;
  const std::string file = write_file(content);
  EXPECT_NE(fatal_message([&] { read_documents(file, &documents, &labels, &features, &count); }),
            "");
  EXPECT_NE(host_capture::console().find("200.."), std::string::npos);
  EXPECT_GT(svm_memory_live_blocks(), 250u);
  svm_memory_release_all();
  EXPECT_EQ(svm_memory_live_blocks(), 0u);
}

}  // namespace

// Feature values are read as strtod reads them (then narrowed to a float
// weight), whichever way the parser takes to the number.
TEST_F(ExampleFiles, FeatureValuesAreStrtodsValues) {
  // Plain decimals stand next to values that are hard to convert exactly: subnormals, ties,
  // overflow, hexadecimal, infinities and NaN. The last tokens are ones that strtod reads only in
  // part or not at all.
  std::vector<std::string> tokens = {
      "0",
      "-0",
      "1",
      "-2",
      "1.5e-3",
      ".5",
      "-.5",
      "1.",
      "0.0000000000",
      "0.1000000000",
      "-69.0775527898",
      "1e40",
      "-1e40",
      "1e400",
      "1e-400",
      "4.9e-324",
      "2.2250738585072014e-308",
      "123456789012345678901234567890",
      "9007199254740993",
      "1.00000000000000011102230246251565404236316680908203125",  // a tie between two doubles
      "7.0064923216240854e-46",
      "3.4028235677973366e38",
      "0x1p3",
      "0X1P-2",
      "inf",
      "-inf",
      "infinity",
      "nan",
      "-nan",
      "+3",
      "+.5",
      "1e",
      "1e+",
      "--1",
      "-",
      ".",
      "1.2.3",
      "1,5",
      "5x"};
  // The fixed seed repeats the same tokens on each run with the same library.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> exponent(-30.0, 30.0);
  for (int i = 0; i < 2000; ++i) {
    const double v = std::pow(10.0, exponent(rng)) * (i % 2 == 0 ? 1 : -1);
    // The three formats alternate against the two signs, so each format meets both. Magnitudes run
    // from 1e-30 to 1e30, and "%.10f" prints the smallest as 0.0000000000 or -0.0000000000.
    tokens.push_back(host::format(i % 3 == 0 ? "%.17g" : i % 3 == 1 ? "%.10f" : "%.3e", v));
  }
  for (const std::string& token : tokens) {
    char* end = nullptr;
    const double parsed = std::strtod(token.c_str(), &end);
    // True when strtod read at least one character and stopped at the end of the token. For "1e"
    // it stops at the 'e' and for "-" it reads nothing, so the parser must raise an error for
    // both.
    const bool whole = end != token.c_str() && *end == 0;
    std::string line = "0 1 3:" + token;
    // Room for the three pairs allowed in the call and the closing entry.
    std::vector<word> entries(4);
    double label = 0, cost = 0;
    int32_t query = 0, slack = 0, count = 0;
    char* comment = nullptr;
    const std::string error = fatal_message([&] {
      parse_document(line.data(), entries.data(), &label, &query, &slack, &cost, &count, 3,
                     &comment, false);
    });
    if (!whole) {
      EXPECT_NE(error, "") << token;
      continue;
    }
    ASSERT_EQ(error, "") << token;
    ASSERT_EQ(count, 2) << token;
    // Converting a double outside the float range is undefined in C++, so values beyond FLT_MAX
    // are mapped to infinity before the cast: 1e40 gives HUGE_VALF. A NaN fails both comparisons
    // and reaches the cast.
    const float expected = parsed > FLT_MAX    ? HUGE_VALF
                           : parsed < -FLT_MAX ? -HUGE_VALF
                                               : static_cast<float>(parsed);
    const float got = entries[0].weight;
    // NaN compares unequal even to itself, and its sign and payload bits are left open here.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << token;
    } else {
      // Comparing the bytes tells -0 from 0, which == would treat as equal.
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << token << " " << got;
    }
  }
}

TEST_F(ExampleFiles, BlockLineReaderGivesTheLinesOfReadTextLine) {
  const std::string long_line(200000, 'x');
  // Covers an empty file, empty lines, last lines with and without a newline, a NUL inside a line
  // and lines of 200000 characters. In the last entry the first newline is byte 65536, so the next
  // line begins right after a 64 KiB boundary.
  const std::vector<std::string> contents = {"",
                                             "\n",
                                             "\n\n",
                                             "a",
                                             "a\nb",
                                             "a\nb\n",
                                             std::string("nul\0byte\nz", 10),
                                             long_line + "\n" + long_line,
                                             std::string(65535, 'y') + "\n" + "after\n"};
  for (const std::string& content : contents) {
    const std::string path = write_file(content);
    // Opens the file anew on each call, so both ways of reading start at the first byte and can be
    // compared line by line.
    auto lines_of = [&](bool blocks) {
      std::vector<std::string> lines;
      File input = open_file(path, "rb");
      line_buffer buffer;
      // Built in both modes on the same handle but asked for lines only when blocks is true, so
      // the results agree only if building it consumes no input.
      block_line_reader reader(input.get());
      // What the parser sees of each line: its text up to the first NUL.
      while (blocks ? reader.next(&buffer) : read_text_line(input.get(), &buffer)) {
        // The buffer is reused for the next line, so the text has to be copied out first.
        lines.emplace_back(buffer.text);
      }
      release_line_buffer(&buffer);
      return lines;
    };
    EXPECT_EQ(lines_of(true), lines_of(false)) << content.substr(0, 20);
  }
}
