// Kernels, decision values and model norms of the SVM core.
#include <cmath>

#include "svm/dense_matrix.h"
#include "svm/kernel.h"
#include "svm/learn_parms.h"
#include "svm/model_files.h"
#include "svm_test_support.h"

namespace {

// Checks the kernel functions and the model code on vectors small enough to work out by hand. The
// tests take a fresh parameter set from parm(), change only the fields they need, and pass it by
// address to single_kernel on two vectors or to kernel on two examples, whose vectors may be
// chained. The model test copies the parameters into a heap-built model and compares its decision
// values before and after the linear weights are added. kernel_cache_statistic is a global
// counter, so it is compared as a difference and not as an absolute value.
class Kernel : public SvmTest {
 protected:
  kernel_parm parm() {
    learn_parm unused;
    kernel_parm k;
    set_learning_defaults(&unused, &k);
    k.gram_matrix = nullptr;
    return k;
  }
};

TEST_F(Kernel, FiveKernelsOfTwoVectors) {
  svector* a = make_vector({{1, 1.0f}, {2, 2.0f}});
  svector* b = make_vector({{2, 0.5f}, {3, 4.0f}});
  const double s = 1.0;  // <a, b>
  // Squared lengths 1 + 4 and 0.25 + 16. The RBF case needs |a - b|^2 = 5 - 2 + 16.25 = 19.25,
  // scaled by gamma 0.1.
  const double aa = 5, bb = 16.25;
  struct kernel_case {
    int32_t type;
    double expected;
  };
  kernel_parm k = parm();
  k.poly_degree = 2;
  k.rbf_gamma = 0.1;
  k.coef_lin = 0.5;
  k.coef_const = 2.0;
  const std::vector<kernel_case> cases = {
      {LINEAR, s},
      {POLY, std::pow(0.5 * s + 2.0, 2.0)},
      {RBF, std::exp((aa - 2 * s + bb) * -0.1)},
      {SIGMOID, std::tanh(0.5 * s + 2.0)},
      {CUSTOM, 1.0},
  };
  for (const kernel_case& c : cases) {
    k.kernel_type = c.type;
    // Read again in each round, because every single_kernel call must count as exactly one
    // evaluation whatever the kernel type.
    const int32_t evaluations = kernel_cache_statistic;
    EXPECT_DOUBLE_EQ(single_kernel(&k, a, b), c.expected) << "kernel type " << c.type;
    EXPECT_EQ(kernel_cache_statistic, evaluations + 1);
  }
  k.kernel_type = 6;
  EXPECT_EQ(fatal_message([&] { single_kernel(&k, a, b); }), "Error: Unknown kernel function\n");
  free_svector(a);
  free_svector(b);
}

TEST_F(Kernel, RadialBasisCachesSquaredNorms) {
  kernel_parm k = parm();
  k.kernel_type = RBF;
  svector* a = make_vector({{1, 3.0f}, {4, 1.0f}});
  svector* b = make_vector({{1, 1.0f}});
  EXPECT_EQ(single_kernel(&k, a, a), 1.0);
  EXPECT_EQ(a->squared_norm, 10.0);
  // With 14 the exponent is -(14 - 6 + 1) = -9; a recomputed norm of 10 would give -5 and fail.
  // The expected value also relies on the default rbf_gamma being 1.
  a->squared_norm = 14.0;  // a cached norm is trusted, not recomputed
  EXPECT_DOUBLE_EQ(single_kernel(&k, a, b), std::exp(-(14.0 - 6.0 + 1.0)));
  EXPECT_EQ(b->squared_norm, 1.0);
  free_svector(a);
  free_svector(b);
}

TEST_F(Kernel, ExamplesCombineOnlyElementsOfTheSameGroup) {
  kernel_parm k = parm();
  svector* x = make_vector({{1, 1.0f}}, 2.0);
  x->next = make_vector({{1, 1.0f}}, 3.0);
  x->next->kernel_group = 1;
  svector* y = make_vector({{1, 2.0f}}, 0.5);
  y->kernel_group = 1;
  doc* a = create_example(0, 0, 0, 1.0, x);
  doc* b = create_example(1, 0, 0, 1.0, y);
  // The leading 2.0 is the dot product 1 * 2; 3.0 and 0.5 are the factors of the two matching
  // vectors.
  EXPECT_DOUBLE_EQ(kernel(&k, a, b), 2.0 * 3.0 * 0.5);  // only x's second element meets y
  y->kernel_group = 7;
  EXPECT_EQ(kernel(&k, a, b), 0.0);
  free_example(a, 1);
  free_example(b, 1);
}

TEST_F(Kernel, GramMatrixReadsTheLowerTriangle) {
  kernel_parm k = parm();
  k.kernel_type = GRAM;
  k.gram_matrix = create_matrix(2, 2);
  // The -99 above the diagonal is a trap: both argument orders must read element[1][0], which is
  // 5.
  double values[2][2] = {{1, -99}, {5, 2}};
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++) k.gram_matrix->element[i][j] = values[i][j];
  }
  doc* a = create_example(0, 0, 0, 1.0, make_vector({}));
  doc* b = create_example(1, 0, 0, 1.0, make_vector({}));
  EXPECT_EQ(kernel(&k, a, b), 5.0);
  EXPECT_EQ(kernel(&k, b, a), 5.0);
  EXPECT_EQ(kernel(&k, b, b), 2.0);
  // A negative index yields 0 on either side instead of being used to address the matrix.
  b->gram_index = -1;
  EXPECT_EQ(kernel(&k, a, b), 0.0);
  EXPECT_EQ(kernel(&k, b, a), 0.0);
  free_example(a, 1);
  free_example(b, 1);
  free_matrix(k.gram_matrix);
}

// A linear model with two support vectors, alpha 2 and -1, threshold 0.5.
model* linear_model(kernel_parm k) {
  auto* m = static_cast<model*>(my_malloc(sizeof(model)));
  *m = model{};
  m->kernel_parm = k;
  // Counts the unused slot 0 as well, so two support vectors at 1 and 2 give 3.
  m->sv_count = 3;
  m->b = 0.5;
  m->max_feature_index = 4;
  m->support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * 3));
  m->alpha = static_cast<double*>(my_malloc(sizeof(double) * 3));
  m->support_vectors[0] = nullptr;
  m->alpha[0] = 0;
  m->support_vectors[1] = create_example(0, 0, 0, 1.0, make_vector({{1, 1.0f}, {3, 2.0f}}));
  m->support_vectors[2] = create_example(1, 0, 0, 1.0, make_vector({{3, 1.0f}, {4, 4.0f}}));
  m->alpha[1] = 2.0;
  m->alpha[2] = -1.0;
  return m;
}

TEST_F(Kernel, ClassifyExampleWithAndWithoutLinearWeights) {
  model* m = linear_model(parm());
  svector* features = make_vector({{1, 1.0f}, {3, 1.0f}, {4, 0.5f}});
  features->next = make_vector({{4, 1.0f}, {9, 5.0f}}, 2.0);  // 9 is beyond the model
  doc* x = create_example(0, 0, 0, 1.0, features);
  // w = 2*(1, 0, 2, 0) - (0, 0, 1, 4) = (2, 0, 3, -4)
  const double expected = (2 + 3 - 2) + 2 * (-4) - 0.5;
  // The first vector scores 2 + 3 - 2 = 3, the second 2 * (-4) = -8, and subtracting the threshold
  // 0.5 leaves -5.5.
  EXPECT_DOUBLE_EQ(classify_example(m, x), expected);
  add_weight_vector_to_linear_model(m);
  EXPECT_EQ(m->linear_weights[1], 2.0);
  EXPECT_EQ(m->linear_weights[4], -4.0);
  EXPECT_DOUBLE_EQ(classify_example(m, x), expected);
  EXPECT_DOUBLE_EQ(classify_example_linear(m, x), expected);

  EXPECT_DOUBLE_EQ(model_length_s(m), std::sqrt(4.0 + 9.0 + 16.0));
  EXPECT_DOUBLE_EQ(model_length_n(m), std::sqrt(4.0 + 9.0 + 16.0));
  m->kernel_parm.kernel_type = POLY;
  EXPECT_EQ(fatal_message([&] { model_length_n(m); }),
            "ERROR: model_length_n applies only to linear kernel!\n");
  free_example(x, 1);
  free_model(m, 1);
}

}  // namespace
