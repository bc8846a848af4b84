// Prints R/settings_table.R, the R layer's copy of the settings table of
// src/corpus/settings.h: `make settings` writes it, and a C++ test fails while
// the committed file differs from what this prints.
#include <cstdio>
#include <string>
#include <vector>

#include "corpus/settings.h"
#include "svm_struct/classifier.h"

namespace {

// One setting as it will be printed. The macros in rows() fill it by position, so the order of the
// fields matters. written and layer hold R code as text.
struct Row {
  std::string name, kind, written, layer, bound, choices, why;
  double minimum;
  bool native, training, tunable;
};

// No default case, so a compiler that checks enum switches can point out a kind added later;
// choice leaves the switch for the final return.
const char* kind_name(SettingKind kind) {
  switch (kind) {
    case SettingKind::integer:
      return "integer";
    case SettingKind::real:
      return "real";
    case SettingKind::logical:
      return "logical";
    case SettingKind::choice:
      break;
  }
  return "choice";
}

// A number as R code.
std::string r_number(double value) {
  // 15 significant digits keep short decimals short, 0.1 rather than 0.10000000000000001. The
  // longest finite result, with sign, point and exponent, is 22 characters, so 32 is enough.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Backslashes are escaped as well as quotes, so R reads back the same text: a"b is written as
    // "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void add_range(Row& row, const SettingRange& range) {
  // Indexed by range.bound, so the names must stay in the order of its values, 0 to 4.
  static const char* const bounds[] = {"at_least", "above", "any", "flag", "one_of"};
  row.bound = bounds[range.bound];
  row.minimum = range.minimum;
  for (int v = 0; v < 32; ++v) {
    // The shift binds before the mask: each set bit v allows the value v, so choices of 13 (bits
    // 0, 2 and 3) gives "0 2 3".
    if ((range.choices >> v & 1u) == 0) continue;
    if (!row.choices.empty()) row.choices += " ";
    row.choices += std::to_string(v);
  }
}

std::vector<Row> rows() {
  using namespace setting_ranges;
  std::vector<Row> table;
// #name turns the setting's name into text, while kind is pasted in as an enumerator of
// SettingKind. The empty bound and choices and the 0 minimum only hold their places until
// add_range fills them.
#define CORVANE_NATIVE_ROW(name, field, kind, record, written, layer, range, training, tunable,   \
                           why)                                                                   \
  {                                                                                               \
    Row row{#name,  kind_name(SettingKind::kind), written, layer, "", "", why, 0, true, training, \
            tunable};                                                                             \
    add_range(row, range);                                                                        \
    table.push_back(row);                                                                         \
  }
  CORVANE_SETTINGS(CORVANE_NATIVE_ROW)
#undef CORVANE_NATIVE_ROW
#define CORVANE_LAYER_ROW(name, kind, layer, range, why)                                         \
  {                                                                                              \
    Row row{#name, kind_name(SettingKind::kind), "", layer, "", "", why, 0, false, false, true}; \
    add_range(row, range);                                                                       \
    table.push_back(row);                                                                        \
  }
  CORVANE_LAYER_SETTINGS(CORVANE_LAYER_ROW)
#undef CORVANE_LAYER_ROW
  return table;
}

// One column, wrapped within 100 characters.
template <class Field>
void column(const std::vector<Row>& table, const char* name, Field field, bool last = false) {
  std::string line = std::string("  ") + name + " = c(";
  const size_t indent = line.size();
  for (size_t i = 0; i < table.size(); ++i) {
    // The closing parenthesis comes with the last item, so the table needs at least one row.
    const std::string item = field(table[i]) + (i + 1 < table.size() ? "," : ")");
    // The limit of 99 leaves room for the comma printed after the closing parenthesis. With 90
    // characters on the line, an item of 8 still fits and one of 9 wraps. An item too long for any
    // line is placed alone, without an empty line before it.
    if (line.size() + 1 + item.size() > 99 && line.size() > indent) {
      std::printf("%s\n", line.c_str());
      line = std::string(indent, ' ');
    } else if (i > 0) {
      line += " ";
    }
    line += item;
  }
  std::printf("%s%s\n", line.c_str(), last ? "" : ",");
}

}  // namespace

int main() {
  const std::vector<Row> table = rows();
  // This text is the format string itself, so a percent sign added here must be doubled.
  std::printf(
      "# Generated from src/corpus/settings.h by `make settings`: edit the table there.\n"
      "# One row per setting of corvane(): those the entry points take (native) in\n"
      "# their call order, then the R layer's own. written: the thin wrappers'\n"
      "# default, layer: corvane()'s (R code; \"\" where derived), why: the reason for\n"
      "# layer; bound, minimum and choices: the values that make sense; training: the\n"
      "# training entry points refuse the others.\n"
      "setting_table <- data.frame(\n");
  column(table, "name", [](const Row& r) { return quoted(r.name); });
  // The std::string is needed because column() appends to the result with +, which two plain
  // literals don't allow.
  column(table, "native", [](const Row& r) { return std::string(r.native ? "TRUE" : "FALSE"); });
  column(table, "kind", [](const Row& r) { return quoted(r.kind); });
  column(table, "written", [](const Row& r) { return quoted(r.written); });
  column(table, "layer", [](const Row& r) { return quoted(r.layer); });
  column(table, "bound", [](const Row& r) { return quoted(r.bound); });
  column(table, "minimum", [](const Row& r) { return r_number(r.minimum); });
  column(table, "choices", [](const Row& r) { return quoted(r.choices); });
  column(table, "training",
         [](const Row& r) { return std::string(r.training ? "TRUE" : "FALSE"); });
  column(table, "tunable", [](const Row& r) { return std::string(r.tunable ? "TRUE" : "FALSE"); });
  column(table, "why", [](const Row& r) { return quoted(r.why); });
  std::printf("  stringsAsFactors = FALSE)\n");
  return 0;
}
