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

// Stores a model as a fixed sequence of header lines followed by one line per feature vector, and
// rebuilds it from that text. Writer and reader agree by line order alone, since the text after #
// merely labels a value, so a header change has to be made in both. An example whose features form
// a list is flattened into several lines, so a reloaded model can hold more support vectors than
// the one saved. Reading first scans the whole file to size its buffers, then checks the header
// before allocating from its counts.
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
  // The custom field may fill its array without a terminating zero, so the printed length is
  // bounded explicitly.
  std::fprintf(out, "%.*s# kernel parameter -u \n",
               static_cast<int>(strnlen(kernel.custom, CUSTOM_PARM_SIZE)), kernel.custom);
  std::fprintf(out, "%d # highest feature index \n", model->max_feature_index);
  std::fprintf(out, "%d # number of training documents \n", model->doc_count);
  // Starts at 1 for the empty slot 0. Two support vectors with lists of two and one vectors give
  // 4, and three lines follow.
  int32_t lines = 1;
  for (int32_t i = 1; i < model->sv_count; i++) {
    for (svector* v = model->support_vectors[i]->features; v != nullptr; v = v->next) lines++;
  }
  std::fprintf(out, "%d # number of support vectors plus 1 \n", lines);
  std::fprintf(out, "%.8g # threshold b, each following line is a SV (starting with alpha*y)\n",
               model->b);
  for (int32_t i = 1; i < model->sv_count; i++) {
    for (svector* v = model->support_vectors[i]->features; v != nullptr; v = v->next) {
      // The list factor is folded into alpha, as the line has no place for it: alpha 0.5 with
      // factor -1 is written as -0.5, and the reader creates the vector with factor 1.
      std::fprintf(out, "%.32g ", model->alpha[i] * v->factor);
      // Feature number 0 ends the entries, so it cannot be used by a real feature.
      for (const word* w = v->entries; w->feature_number != 0; w++) {
        std::fprintf(out, "%d:%.8g ", w->feature_number, static_cast<double>(w->weight));
      }
      std::fprintf(out, "#%s\n", v->user_string != nullptr ? v->user_string : "");
    }
  }
  output.close();
  if (verbosity > 0) host::print("done\n");
}

model* read_model(const std::string& file) {
  if (verbosity > 0) host::print("Reading model...");
  const text_scan scan = scan_text_file(file, "File opening problem");
  // The widest line bounds the pairs a line can hold, which lets one entries buffer serve the
  // whole file. The sum is done in size_t and capped below, because the parser takes a 32-bit
  // limit.
  const size_t most_separators = static_cast<size_t>(scan.most_separators) + 2;
  const int32_t max_pairs =
      most_separators > INT32_MAX ? INT32_MAX : static_cast<int32_t>(most_separators);
  line_buffer line;
  reserve_line_buffer(&line, static_cast<size_t>(scan.longest) + 2);
  word* entries = static_cast<word*>(my_malloc(sizeof(word) * (most_separators + 10)));
  auto* result = static_cast<model*>(my_malloc(sizeof(model)));
  *result = model{};

  File input = open_file(file, "rb", "modelfile could not be opened");

  // An empty file leaves an empty line, which then fails the version test and gets its message.
  if (!read_text_line(input.get(), &line)) line.text[0] = 0;
  {
    // As long as the whole line, so the unbounded %s below cannot run past it.
    char* version = static_cast<char*>(my_malloc(std::strlen(line.text) + 1));
    const bool matches = std::sscanf(line.text, "Brisvel Version %s", version) == 1 &&
                         std::strcmp(version, SVM_MODEL_VERSION) == 0;
    my_free(version);
    if (!matches) host::fatal("Version of model-file does not match version of brisvel_classify!");
  }

  kernel_parm& kernel = result->kernel_parm;
  // The order inside these tables is the order of the lines in write_model; swapping entries would
  // load values into the wrong fields without an error.
  int32_t* const integers[] = {&kernel.kernel_type, &kernel.poly_degree};
  double* const doubles[] = {&kernel.rbf_gamma, &kernel.coef_lin, &kernel.coef_const};
  int32_t* const counts[] = {&result->max_feature_index, &result->doc_count, &result->sv_count};
  int32_t line_number = 1;
  auto next_header_line = [&]() {
    line_number++;
    if (!read_text_line(input.get(), &line)) header_error(line_number, "");
    return line.text;
  };
  for (int32_t* value : integers) {
    if (!header_integer(next_header_line(), value)) header_error(line_number, line.text);
  }
  for (double* value : doubles) {
    if (!header_double(next_header_line(), value)) header_error(line_number, line.text);
  }
  static_assert(CUSTOM_PARM_SIZE == 50, "the custom field is read with a width of 49");
  kernel.custom[0] = 0;
  // An empty custom field is normal: the line then begins with #, the scan matches nothing and the
  // field stays empty instead of raising an error. The width of 49 leaves room for the terminator.
  if (std::sscanf(next_header_line(), "%49[^#]", kernel.custom) != 1) kernel.custom[0] = 0;
  for (int32_t* value : counts) {
    if (!header_integer(next_header_line(), value)) header_error(line_number, line.text);
  }
  // Every support vector takes a line of its own.
  if (result->sv_count < 1 || result->sv_count > scan.newlines + 1) {
    header_error(line_number, line.text);
  }
  if (!header_double(next_header_line(), &result->b)) header_error(line_number, line.text);

  // The count includes the empty slot 0 and is at least 1 by now, so writing that slot is valid
  // even for a model without support vectors.
  const size_t sv_count = static_cast<size_t>(result->sv_count);
  result->support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * sv_count));
  result->alpha = static_cast<double*>(my_malloc(sizeof(double) * sv_count));
  result->support_vectors[0] = nullptr;
  result->alpha[0] = 0;
  result->sv_position = nullptr;
  result->linear_weights = nullptr;
  for (int32_t i = 1; i < result->sv_count; i++) {
    // If the file ends early, the parser is given an empty line in place of the previous one, so
    // old text is not read twice.
    if (!read_text_line(input.get(), &line)) line.text[0] = 0;
    double alpha = 0;
    int32_t query_id, slack_index, entry_count;
    double cost_factor;
    char* comment;
    if (!parse_document(line.text, entries, &alpha, &query_id, &slack_index, &cost_factor,
                        &entry_count, max_pairs, &comment, true)) {
      host::fatal("\nParsing error while reading model file in SV %d!\n%s", i, line.text);
    }
    result->alpha[i] = alpha;
    // The query, slack and cost values parsed above are dropped. A doc_index of -1 marks a vector
    // with no training example behind it, so it must not be used as an array index.
    result->support_vectors[i] =
        create_example(-1, 0, 0, 0.0, create_svector(entries, comment, 1.0));
  }
  input.reset();
  my_free(entries);
  release_line_buffer(&line);
  if (verbosity > 0) host::print("OK. (%d support vectors read)\n", result->sv_count - 1);
  return result;
}
