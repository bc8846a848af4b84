// The SVM model file: writer and reader.
//
// The header is read line by line with checked conversions: a header value that
// does not parse, or a support-vector count the file cannot hold, is fatal
// instead of sizing arrays from garbage.
#include "svm/model_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/file.h"
#include "host/host_io.h"
#include "svm/example_files.h"
#include "svm/sparse_vector.h"
#include "svm/text_file.h"

// Saves a model as text and loads it again. The file has a version line, header lines holding one
// value each, and then a line per feature vector; the writer's header order and the order in
// read_model_body must change together. Because a support vector may own a list of vectors, each
// list element is written as a support vector of its own, with its factor multiplied into alpha.
// Reading goes through model_file_lines, which scans the file first so that the line buffer and
// the later size checks rest on the real contents.
void write_model(const std::string& file, model* model) {
  if (verbosity > 0) host::print("Writing model file...");
  File output = open_file(file, "w", "modelfile could not be opened");
  std::FILE* out = output.get();
  const kernel_parm& kernel = model->kernel_parm;
  std::fprintf(out, "Brisvel Version %s\n", SVM_MODEL_VERSION);
  std::fprintf(out, "%d # kernel type\n", kernel.kernel_type);
  std::fprintf(out, "%d # kernel parameter -d \n", kernel.poly_degree);
  std::fprintf(out, "%.8g # kernel parameter -g \n", kernel.rbf_gamma);
  std::fprintf(out, "%.8g # kernel parameter -s \n", kernel.coef_lin);
  std::fprintf(out, "%.8g # kernel parameter -r \n", kernel.coef_const);
  // The precision stops the output at CUSTOM_PARM_SIZE characters, so a custom field that fills
  // its array without a terminator is not read past its end.
  std::fprintf(out, "%.*s# kernel parameter -u \n",
               static_cast<int>(strnlen(kernel.custom, CUSTOM_PARM_SIZE)), kernel.custom);
  std::fprintf(out, "%d # highest feature index \n", model->max_feature_index);
  std::fprintf(out, "%d # number of training documents \n", model->doc_count);
  // Starts at 1 for the reserved entry 0. Two support vectors with one and three vectors give 1 +
  // 1 + 3 = 5, and the reader takes this number as its sv_count.
  int32_t lines = 1;
  for (int32_t i = 1; i < model->sv_count; i++) {
    for (svector* v = model->support_vectors[i]->features; v != nullptr; v = v->next) lines++;
  }
  std::fprintf(out, "%d # number of support vectors plus 1 \n", lines);
  std::fprintf(out, "%.8g # threshold b, each following line is a SV (starting with alpha*y)\n",
               model->b);
  for (int32_t i = 1; i < model->sv_count; i++) {
    for (svector* v = model->support_vectors[i]->features; v != nullptr; v = v->next) {
      // 32 significant digits are more than a double needs to read back unchanged, unlike the 8
      // digits kept for the weights.
      std::fprintf(out, "%.32g ", model->alpha[i] * v->factor);
      // Feature number 0 ends the entries, so it can never be written as a feature.
      for (const word* w = v->entries; w->feature_number != 0; w++) {
        std::fprintf(out, "%d:%.8g ", w->feature_number, static_cast<double>(w->weight));
      }
      std::fprintf(out, "#%s\n", v->user_string != nullptr ? v->user_string : "");
    }
  }
  output.close();
  if (verbosity > 0) host::print("done\n");
}

model_file_lines::model_file_lines(const std::string& file, const char* open_failure)
    : scan(scan_text_file(file, "File opening problem")) {
  // The scan has already run in the initialiser list, so the buffer is sized from the longest line
  // before the first read.
  reserve_line_buffer(&line, static_cast<size_t>(scan.longest) + 2);
  input = open_file(file, "rb", open_failure);
  // An empty file leaves an empty string here, so the version check of read_model rejects it.
  if (!read_text_line(input.get(), &line)) line.text[0] = 0;
}

model_file_lines::~model_file_lines() {
  input.reset();
  release_line_buffer(&line);
}

char* model_file_lines::next_header_line() {
  // Counted before reading, so a missing line is reported under its own number. The count starts
  // at 1 because the constructor has already consumed the version line.
  line_number++;
  if (!read_text_line(input.get(), &line)) header_error(line_number, "");
  return line.text;
}

void model_file_lines::read_integers(std::initializer_list<int32_t*> values) {
  // Takes one line per pointer, so the order of the list is the order of the file.
  for (int32_t* value : values) {
    if (!header_integer(next_header_line(), value)) header_error(line_number, line.text);
  }
}

void model_file_lines::read_doubles(std::initializer_list<double*> values) {
  for (double* value : values) {
    if (!header_double(next_header_line(), value)) header_error(line_number, line.text);
  }
}

namespace {

void read_support_vectors(model_file_lines& lines, model* m, bool keep_groups) {
  // Added in size_t and then capped at INT32_MAX, so a huge count cannot overflow the limit handed
  // to the parser. One buffer of that size, plus some room, serves all the lines.
  const size_t most_separators = static_cast<size_t>(lines.scan.most_separators) + 2;
  const int32_t max_pairs =
      most_separators > INT32_MAX ? INT32_MAX : static_cast<int32_t>(most_separators);
  word* entries = static_cast<word*>(my_malloc(sizeof(word) * (most_separators + 12)));
  const size_t sv_count = static_cast<size_t>(m->sv_count);
  m->support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * sv_count));
  m->alpha = static_cast<double*>(my_malloc(sizeof(double) * sv_count));
  // Writing entry 0 needs sv_count >= 1, which read_model_body checks before calling.
  m->support_vectors[0] = nullptr;
  m->alpha[0] = 0;
  m->sv_position = nullptr;
  m->linear_weights = nullptr;
  line_buffer& line = lines.line;
  for (int32_t i = 1; i < m->sv_count; i++) {
    // When the file ends early the parser gets an empty line, not the previous support vector
    // again.
    if (!read_text_line(lines.input.get(), &line)) line.text[0] = 0;
    double alpha = 0;
    int32_t query_id, slack_index, entry_count;
    double cost_factor;
    char* comment;
    if (!parse_document(line.text, entries, &alpha, &query_id, &slack_index, &cost_factor,
                        &entry_count, max_pairs, &comment, true)) {
      host::fatal("\nParsing error while reading model file in SV %d!\n%s", i, line.text);
    }
    m->alpha[i] = alpha;
    // The factor is 1.0 because the writer has already multiplied the original factor into alpha.
    m->support_vectors[i] = create_example(-1, 0, 0, 0.0, create_svector(entries, comment, 1.0));
    if (keep_groups) m->support_vectors[i]->features->kernel_group = query_id;
  }
  my_free(entries);
}

}  // namespace

void read_model_body(model_file_lines& lines, model* m, bool keep_groups) {
  kernel_parm& kernel = m->kernel_parm;
  lines.read_integers({&kernel.kernel_type, &kernel.poly_degree});
  lines.read_doubles({&kernel.rbf_gamma, &kernel.coef_lin, &kernel.coef_const});
  static_assert(CUSTOM_PARM_SIZE == 50, "the custom field is read with a width of 49");
  kernel.custom[0] = 0;
  // A line that starts with '#' gives the scan no character to match, so it stores nothing and the
  // field is set to empty. Otherwise everything before the '#', blanks included, is kept.
  if (std::sscanf(lines.next_header_line(), "%49[^#]", kernel.custom) != 1) kernel.custom[0] = 0;
  lines.read_integers({&m->max_feature_index, &m->doc_count, &m->sv_count});
  // Every support vector takes a line of its own.
  if (m->sv_count < 1 || m->sv_count > lines.scan.newlines + 1) {
    header_error(lines.line_number, lines.line.text);
  }
  lines.read_doubles({&m->b});
  read_support_vectors(lines, m, keep_groups);
}

model* read_model(const std::string& file) {
  if (verbosity > 0) host::print("Reading model...");
  model_file_lines lines(file, "modelfile could not be opened");
  auto* result = static_cast<model*>(my_malloc(sizeof(model)));
  *result = model{};
  {
    // The version text cannot be longer than the line it comes from, so a buffer of the line's
    // length is enough for the unbounded %s.
    char* version = static_cast<char*>(my_malloc(std::strlen(lines.line.text) + 1));
    const bool matches = std::sscanf(lines.line.text, "Brisvel Version %s", version) == 1 &&
                         std::strcmp(version, SVM_MODEL_VERSION) == 0;
    my_free(version);
    if (!matches) host::fatal("Version of model-file does not match version of brisvel_classify!");
  }
  read_model_body(lines, result, false);
  // The reserved entry 0 is not reported.
  if (verbosity > 0) host::print("OK. (%d support vectors read)\n", result->sv_count - 1);
  return result;
}
