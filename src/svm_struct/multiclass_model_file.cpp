// The multi-class model file: the class layout and kernel in a header, then one
// line per support-vector list element with its kernel_group as "qid:", so a
// model written and read again keeps its class blocks apart.
//
// Lines are read with the label-first parser, which keeps feature numbers as
// written. A header value that does not parse is fatal instead of sizing the
// support-vector arrays from garbage.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/file.h"
#include "host/host_io.h"
#include "svm/example_files.h"
#include "svm/kernel.h"
#include "svm/model_files.h"
#include "svm/sparse_vector.h"
#include "svm/text_file.h"
#include "svm_struct/multiclass_model.h"

namespace {

// Saves a trained model as text and rebuilds it for prediction. Header values are identified by
// their position, so the writer and the reader must list them in the same order, and a change to
// one needs the same change in the other. The writer flattens each support vector's list into
// separate lines with the factor multiplied into alpha; the reader makes one support vector per
// line. The reader scans the file once to size its buffers, then parses it in a second pass.
constexpr const char* STRUCT_MODEL_VERSION = "V2.20";

}  // namespace

void write_struct_model(const std::string& file, structmodel* sm, struct_learn_parm* sparm) {
  File output = open_file(file, "w", "file could not be opened");
  std::FILE* out = output.get();
  model* m = sm->svm_model;
  const kernel_parm& kernel = m->kernel_parm;
  std::fprintf(out, "Dunmarrow Version %s\n", STRUCT_MODEL_VERSION);
  std::fprintf(out, "%d # number of classes\n", sparm->class_count);
  std::fprintf(out, "%d # number of base features\n", sparm->base_feature_count);
  std::fprintf(out, "%d # loss function\n", sparm->loss_function);
  std::fprintf(out, "%d # kernel type\n", kernel.kernel_type);
  std::fprintf(out, "%d # kernel parameter -d \n", kernel.poly_degree);
  std::fprintf(out, "%.8g # kernel parameter -g \n", kernel.rbf_gamma);
  std::fprintf(out, "%.8g # kernel parameter -s \n", kernel.coef_lin);
  std::fprintf(out, "%.8g # kernel parameter -r \n", kernel.coef_const);
  // The length limit covers a custom field that fills its array without a terminator. No space is
  // written before the '#', so the reader, which stops at '#', gets the text back without an added
  // blank.
  std::fprintf(out, "%.*s# kernel parameter -u \n",
               static_cast<int>(strnlen(kernel.custom, CUSTOM_PARM_SIZE)), kernel.custom);
  std::fprintf(out, "%d # highest feature index \n", m->max_feature_index);
  std::fprintf(out, "%d # number of training documents \n", m->doc_count);
  // Starts at 1 because slot 0 of the support-vector array is unused. Three support vectors with
  // two list elements each give 7, and the reader then expects 6 lines.
  int32_t lines = 1;
  for (int32_t i = 1; i < m->sv_count; i++) {
    for (svector* v = m->support_vectors[i]->features; v != nullptr; v = v->next) lines++;
  }
  std::fprintf(out, "%d # number of support vectors plus 1 \n", lines);
  std::fprintf(out, "%.8g # threshold b, each following line is a SV (starting with alpha*y)\n",
               m->b);
  for (int32_t i = 1; i < m->sv_count; i++) {
    for (svector* v = m->support_vectors[i]->features; v != nullptr; v = v->next) {
      // An alpha of 0.5 with a list factor of -1 is written as -0.5, so the reader can give each
      // vector the factor 1. The 32 digits are more than the 17 a double needs to survive the trip
      // through text.
      std::fprintf(out, "%.32g ", m->alpha[i] * v->factor);
      std::fprintf(out, "qid:%d ", v->kernel_group);
      for (const word* w = v->entries; w->feature_number != 0; w++) {
        std::fprintf(out, "%d:%.8g ", w->feature_number, static_cast<double>(w->weight));
      }
      // The '#' is written even without a user string, so every support-vector line ends in a
      // comment mark.
      std::fprintf(out, "#%s\n", v->user_string != nullptr ? v->user_string : "");
    }
  }
}

structmodel read_struct_model(const std::string& file, struct_learn_parm* sparm) {
  model_file_lines lines(file, "file could not be opened");
  auto* m = static_cast<model*>(my_malloc(sizeof(model)));
  *m = model{};
  {
    char* version = static_cast<char*>(my_malloc(std::strlen(lines.line.text) + 1));
    const bool matches = std::sscanf(lines.line.text, "Dunmarrow Version %s", version) == 1 &&
                         std::strcmp(version, STRUCT_MODEL_VERSION) == 0;
    my_free(version);
    if (!matches) {
      host::fatal("Version of model-file does not match version of dunmarrow_classify!");
    }
  }
  lines.read_integers({&sparm->class_count, &sparm->base_feature_count, &sparm->loss_function});
  read_model_body(lines, m, true);
  if (verbosity > 0) host::print(" (%d support vectors read) ", m->sv_count - 1);

  structmodel result{nullptr, m, m->max_feature_index, 0};
  // Without its weight vector a linear model would score every class alike.
  if (m->kernel_parm.kernel_type == LINEAR) {
    add_weight_vector_to_linear_model(m);
    result.w = m->linear_weights;
  }
  return result;
}
