// Copies and release of model records. A copy never shares support vectors,
// alpha or weight arrays with its source.
#include <cstring>

#include "svm/kernel.h"
#include "svm/model_files.h"
#include "svm/sparse_vector.h"

namespace {

// sv_count entries, but room for entry 0 even in a degenerate record.
size_t support_vector_slots(const model* m) {
  return m->sv_count > 1 ? static_cast<size_t>(m->sv_count) : 1;
}

}  // namespace

// The plain assignment brings over the scalar fields and kernel settings, but also the source's
// pointers, so each array pointer is replaced afterwards. The result owns its examples and is
// released with a deep free_model.
model* copy_model(model* source) {
  auto* copy = static_cast<model*>(my_malloc(sizeof(model)));
  *copy = *source;
  const size_t slots = support_vector_slots(source);
  copy->support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * slots));
  copy->alpha = static_cast<double*>(my_malloc(sizeof(double) * slots));
  copy->support_vectors[0] = nullptr;
  copy->alpha[0] = 0;
  for (int32_t i = 1; i < source->sv_count; i++) {
    const doc* original = source->support_vectors[i];
    copy->alpha[i] = source->alpha[i];
    copy->support_vectors[i] =
        create_example(original->doc_index, original->query_id, 0, original->cost_factor,
                       copy_svector(original->features));
  }
  // Positions refer to the training examples, which the copy does not carry; free_model copes with
  // the null.
  copy->sv_position = nullptr;
  if (source->linear_weights != nullptr) {
    // Features are numbered from 1, so a highest index of 3 needs four doubles.
    const size_t n =
        static_cast<size_t>(source->max_feature_index > 0 ? source->max_feature_index : 0) + 1;
    copy->linear_weights = static_cast<double*>(my_malloc(sizeof(double) * n));
    std::memcpy(copy->linear_weights, source->linear_weights, sizeof(double) * n);
  }
  return copy;
}

model* compact_linear_model(model* source) {
  auto* compact = static_cast<model*>(my_malloc(sizeof(model)));
  *compact = *source;
  // Computed from the source's support vectors, which the record still points to.
  add_weight_vector_to_linear_model(compact);
  // These assignments replace borrowed pointers, not owned ones: the old arrays still belong to
  // the source and must not be freed here.
  compact->support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * 2));
  compact->alpha = static_cast<double*>(my_malloc(sizeof(double) * 2));
  compact->support_vectors[0] = nullptr;
  compact->alpha[0] = 0;
  // A linear score is a dot product with the weighted sum of the support vectors, so that sum can
  // stand as one vector with alpha 1. Alphas 0.5 and -0.5 on one-feature vectors 2 and 4 collapse
  // to the weight -1.
  compact->support_vectors[1] = create_example(
      -1, 0, 0, 0.0,
      create_svector_n(compact->linear_weights, compact->max_feature_index, nullptr, 1.0));
  compact->alpha[1] = 1.0;
  compact->sv_position = nullptr;
  compact->sv_count = 2;
  return compact;
}

// Pass a nonzero deep only when the record owns its support vectors, as after copy_model,
// compact_linear_model or read_model. A model from the ranking or regression learner points at the
// caller's examples and needs 0.
void free_model(model* model, int32_t deep) {
  if (model == nullptr) return;
  if (deep != 0) {
    for (int32_t i = 1; i < model->sv_count; i++) free_example(model->support_vectors[i], 1);
  }
  my_free(model->support_vectors);
  my_free(model->alpha);
  my_free(model->sv_position);
  my_free(model->linear_weights);
  my_free(model);
}
