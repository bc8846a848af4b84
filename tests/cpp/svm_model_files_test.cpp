// SVM model and alpha files, model copies and release, learning parameters.
#include <cstring>
#include <functional>

#include "svm/kernel.h"
#include "svm/learn_parms.h"
#include "svm/model_files.h"
#include "svm_test_support.h"

namespace {

class SvmModelFiles : public SvmTest {
 protected:
  // Two support vectors; the second has a list of two elements.
  model* sample_model() {
    // The block comes back uninitialised, so the assignment that follows is needed before any
    // field is used; pointers this function doesn't set are then null.
    auto* m = static_cast<model*>(my_malloc(sizeof(model)));
    *m = model{};
    // set_learning_defaults fills both structures; only the kernel half is wanted here.
    learn_parm unused;
    set_learning_defaults(&unused, &m->kernel_parm);
    m->kernel_parm.kernel_type = RBF;
    m->kernel_parm.rbf_gamma = 0.125;
    std::strcpy(m->kernel_parm.custom, "my kernel");
    m->max_feature_index = 12;
    m->doc_count = 7;
    m->b = -0.75;
    // Counts the empty slot 0 as well, so 3 stands for two support vectors.
    m->sv_count = 3;
    m->support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * 3));
    m->alpha = static_cast<double*>(my_malloc(sizeof(double) * 3));
    m->support_vectors[0] = nullptr;
    m->alpha[0] = 0;
    // Feature number 0 ends the list, which is why real features start at 1.
    word first[] = {{1, 0.5f}, {12, -2.25f}, {0, 0}};
    m->support_vectors[1] = create_example(3, 0, 0, 1.0, create_svector(first, "first sv", 1.0));
    svector* list = make_vector({{2, 1.0f}}, 1.0);
    // The second element has factor -2, so with alpha -1.5 it acts as a vector with weight 3.
    list->next = make_vector({{5, 3.0f}}, -2.0);
    m->support_vectors[2] = create_example(5, 0, 0, 1.0, list);
    m->alpha[1] = 0.1;
    m->alpha[2] = -1.5;
    return m;
  }
};

TEST_F(SvmModelFiles, ModelFileRoundTripKeepsFeatureNumbers) {
  model* written = sample_model();
  const std::string file = scratch_path("round_trip.model");
  write_model(file, written);
  const std::string text = read_file(file);
  // The 9 is the length of the search text with its line break, so the comparison takes in the
  // whole header and stops before the first support vector.
  EXPECT_EQ(text.substr(0, text.find("alpha*y)\n") + 9),
            "Brisvel Version V6.20\n"
            "2 # kernel type\n"
            "3 # kernel parameter -d \n"
            "0.125 # kernel parameter -g \n"
            "1 # kernel parameter -s \n"
            "1 # kernel parameter -r \n"
            "my kernel# kernel parameter -u \n"
            "12 # highest feature index \n"
            "7 # number of training documents \n"
            "4 # number of support vectors plus 1 \n"
            "-0.75 # threshold b, each following line is a SV (starting with alpha*y)\n");
  // The alpha in front is left out of the search, because 0.1 has no exact binary form and its
  // digits depend on the print format.
  EXPECT_NE(text.find(" 1:0.5 12:-2.25 #first sv\n"), std::string::npos);
  // The file has no lists: each element gets its own line with alpha times factor, -1.5 * 1 = -1.5
  // and -1.5 * -2 = 3. That is why the header says 4 although the model's sv_count is 3.
  EXPECT_NE(text.find("-1.5 2:1 #\n3 5:3 #\n"), std::string::npos);

  model* read = read_model(file);
  EXPECT_EQ(read->kernel_parm.kernel_type, RBF);
  EXPECT_EQ(read->kernel_parm.poly_degree, 3);
  EXPECT_EQ(read->kernel_parm.rbf_gamma, 0.125);
  EXPECT_STREQ(read->kernel_parm.custom, "my kernel");
  EXPECT_EQ(read->max_feature_index, 12);
  EXPECT_EQ(read->doc_count, 7);
  EXPECT_EQ(read->b, -0.75);
  ASSERT_EQ(read->sv_count, 4);
  EXPECT_EQ(read->sv_position, nullptr);
  EXPECT_EQ(read->linear_weights, nullptr);
  // Exact equality holds only if alpha is written with enough digits to restore the double 0.1.
  EXPECT_EQ(std::vector<double>(read->alpha + 1, read->alpha + 4),
            (std::vector<double>{0.1, -1.5, 3.0}));
  EXPECT_EQ(entries_of(read->support_vectors[1]->features), (entry_list{{1, 0.5f}, {12, -2.25f}}));
  EXPECT_STREQ(read->support_vectors[1]->features->user_string, "first sv");
  EXPECT_EQ(entries_of(read->support_vectors[2]->features), (entry_list{{2, 1.0f}}));
  EXPECT_EQ(entries_of(read->support_vectors[3]->features), (entry_list{{5, 3.0f}}));
  // Document index and cost factor are not in the file, so support vectors read from it get -1 and
  // 0.
  EXPECT_EQ(read->support_vectors[3]->doc_index, -1);
  EXPECT_EQ(read->support_vectors[3]->cost_factor, 0.0);

  // Written again, the model gives the same file.
  const std::string again = scratch_path("round_trip_again.model");
  // The list is now two separate support vectors, yet each prints the same line, so the split
  // happens once and the text stays stable.
  write_model(again, read);
  EXPECT_EQ(read_file(again), text);
  free_model(read, 1);
  free_model(written, 1);
}

TEST_F(SvmModelFiles, ReadModelMessages) {
  const std::string header =
      "Brisvel Version V6.20\n0 # k\n3 # d\n1 # g\n1 # s\n1 # r\nempty# u\n4 # f\n2 # n\n";
  struct file_case {
    std::string content;
    std::string message;
  };
  // Covers a version that is only the start of the expected one, an empty file, fewer support
  // vectors than announced, feature number 0, a count that is not a number, a count of two billion
  // that must fail in the header, and a header that ends early.
  const std::vector<file_case> cases = {
      {"Brisvel Version V6.2\n",
       "Version of model-file does not match version of brisvel_classify!"},
      {"", "Version of model-file does not match version of brisvel_classify!"},
      {header + "3 # sv\n0.5 # b\n1 1:1\n", "\nParsing error while reading model file in SV 2!\n"},
      {header + "2 # sv\n0.5 # b\n1 0:1\n",
       "Feature numbers must be larger or equal to 1!!!\nLINE: 1 0:1\n"},
      {header + "x # sv\n",
       "\nParsing error while reading model file header in line 10!\nx # sv\n"},
      {header + "2000000000 # sv\n0 # b\n",
       "\nParsing error while reading model file header in line 10!\n2000000000 # sv\n"},
      {header, "\nParsing error while reading model file header in line 10!\n"},
  };
  for (const file_case& c : cases) {
    const std::string file = write_file(c.content);
    EXPECT_EQ(fatal_message([&] { read_model(file); }), c.message) << c.content;
    // A fatal exit can leave blocks of read_model allocated; they are released here so that they
    // don't pile up over the cases.
    svm_memory_release_all();
  }
  EXPECT_EQ(fatal_message([&] { read_model("/nonexistent/file"); }), "File opening problem");
  // Opening the file fails first, so the null model is not reached.
  EXPECT_EQ(fatal_message([&] { write_model("/nonexistent/dir/file", nullptr); }),
            "modelfile could not be opened");

  verbosity = 1;
  model* m = read_model(write_file(header + "2 # sv\n0.5 # b\n-1 2:1 #"));
  EXPECT_EQ(host_capture::console(), "Reading model...OK. (1 support vectors read)\n");
  EXPECT_EQ(entries_of(m->support_vectors[1]->features), (entry_list{{2, 1.0f}}));
  free_model(m, 1);
}

TEST_F(SvmModelFiles, CopiesAndRelease) {
  model* source = sample_model();
  source->kernel_parm.kernel_type = LINEAR;
  // The weights are the sum of alpha * factor * x over all list elements; copy_model must copy
  // them too.
  add_weight_vector_to_linear_model(source);
  model* copy = copy_model(source);
  EXPECT_NE(copy->support_vectors, source->support_vectors);
  EXPECT_NE(copy->support_vectors[1]->features, source->support_vectors[1]->features);
  EXPECT_EQ(copy->support_vectors[2]->doc_index, 5);
  EXPECT_EQ(entries_of(copy->support_vectors[2]->features->next), (entry_list{{5, 3.0f}}));
  EXPECT_EQ(copy->alpha[2], -1.5);
  ASSERT_NE(copy->linear_weights, source->linear_weights);
  // The array is indexed by feature number, so a highest number of 12 makes 13 entries, counting
  // entry 0.
  EXPECT_EQ(std::vector<double>(copy->linear_weights, copy->linear_weights + 13),
            std::vector<double>(source->linear_weights, source->linear_weights + 13));

  // The weight vector becomes one support vector with alpha 1: feature 1 is 0.1 * 0.5, feature 2
  // is -1.5 * 1, feature 5 is -1.5 * -2 * 3 = 9, and feature 12 is 0.1 * -2.25.
  model* compact = compact_linear_model(source);
  EXPECT_EQ(compact->sv_count, 2);
  EXPECT_EQ(compact->alpha[1], 1.0);
  EXPECT_EQ(entries_of(compact->support_vectors[1]->features),
            (entry_list{{1, static_cast<float>(0.1 * 0.5)},
                        {2, -1.5f},
                        {5, 9.0f},
                        {12, static_cast<float>(0.1 * -2.25)}}));
  doc* x = create_example(0, 0, 0, 1.0, make_vector({{1, 1.0f}, {2, 1.0f}, {5, 1.0f}, {12, 1.0f}}));
  EXPECT_DOUBLE_EQ(classify_example(compact, x), classify_example(copy, x));
  free_example(x, 1);

  // Released without its support vectors, a model leaves them alive.
  doc* first = copy->support_vectors[1];
  // Both pointers are taken before the model is freed, since its array can't be read afterwards.
  doc* second = copy->support_vectors[2];
  free_model(copy, 0);
  EXPECT_EQ(entries_of(first->features), (entry_list{{1, 0.5f}, {12, -2.25f}}));
  free_example(first, 1);
  free_example(second, 1);
  free_model(compact, 1);
  free_model(source, 1);
  free_model(nullptr, 1);
}

TEST_F(SvmModelFiles, AlphaFileRoundTrip) {
  double alpha[] = {0.5, 0.25, 1.0 / 3};
  int32_t labels[] = {1, -1, 1};
  const std::string file = scratch_path("alphas");
  write_alphas(file, alpha, labels, 3);
  // The file holds alpha times label, so 0.25 with label -1 is written as -0.25 and the sign is
  // all that remains of the label. 18 significant digits are enough to restore 1/3 exactly.
  EXPECT_EQ(read_file(file), "0.5\n-0.25\n" + host::format("%.18g\n", 1.0 / 3));
  double* read = read_alphas(file, 3);
  EXPECT_EQ(std::vector<double>(read, read + 3), (std::vector<double>{0.5, -0.25, 1.0 / 3}));
  my_free(read);
  // The file has three values; a request for four must fail rather than return a partly filled
  // array.
  EXPECT_EQ(fatal_message([&] { read_alphas(file, 4); }), "\nNot enough values in alpha file!");
  svm_memory_release_all();
  EXPECT_EQ(fatal_message([&] { read_alphas("/nonexistent/file", 1); }),
            "alphafile could not be opened");
}

TEST_F(SvmModelFiles, LearningDefaults) {
  learn_parm learn;
  kernel_parm kernel;
  set_learning_defaults(&learn, &kernel);
  EXPECT_EQ(learn.learner_type, 1);
  EXPECT_EQ(learn.qp_size_max, 10);
  EXPECT_EQ(learn.shrink_after, -9999);
  EXPECT_EQ(learn.prediction_file, "trans_predictions");
  EXPECT_EQ(learn.alpha_file, "");
  EXPECT_EQ(learn.bound_epsilon, 1e-15);
  EXPECT_EQ(kernel.poly_degree, 3);
  EXPECT_STREQ(kernel.custom, "empty");
}

TEST_F(SvmModelFiles, CheckLearningParmsMessagesInOrder) {
  struct check_case {
    std::function<void(learn_parm&, kernel_parm&)> change;
    int result;
    std::string message;  // the whole output, or its start when ending in "..."
  };
  const std::vector<check_case> cases = {
      {[](learn_parm&, kernel_parm&) {}, 1, ""},
      {[](learn_parm& l, kernel_parm&) { l.skip_final_check = 1; }, 1,
       "\nIt does not make sense to skip the final optimality check for linear kernels.\n\n"},
      {[](learn_parm& l, kernel_parm& k) {
         l.skip_final_check = 1;
         l.drop_inconsistent = 1;
         // With the linear kernel the check switches skip_final_check off and carries on, as the
         // case before shows, so this conflict needs another kernel.
         k.kernel_type = RBF;
       },
       0,
       "\nIt is necessary to do the final optimality check when removing inconsistent \n"
       "examples.\n"},
      {[](learn_parm& l, kernel_parm&) {
         l.qp_size_max = 1;
         l.slack_cost = -1;  // a later test: not reported
       },
       0, "\nMaximum size of QP-subproblems not in valid range: 1 [2..]\n"},
      {[](learn_parm& l, kernel_parm&) { l.new_vars_per_qp = 11; }, 0,
       "\nMaximum size of QP-subproblems [10] must be larger than the number of\n"
       "new variables [11] entering the working set in each iteration.\n"},
      {[](learn_parm& l, kernel_parm&) { l.shrink_after = 0; }, 0,
       "\nMaximum number of iterations for shrinking not in valid range: 0 [1,..]\n"},
      {[](learn_parm& l, kernel_parm&) { l.slack_cost = -0.5; }, 0,
       "\nThe C parameter must be greater than zero!\n\n"},
      {[](learn_parm& l, kernel_parm&) { l.slack_cost = 0; }, 1, ""},
      {[](learn_parm& l, kernel_parm&) { l.positive_fraction = 1.5; }, 0,
       "\nThe fraction of unlabeled examples to classify as positives must\n"
       "be less than 1.0 !!!\n\n"},
      {[](learn_parm& l, kernel_parm&) { l.cost_ratio = 0; }, 0,
       "\nThe COSTRATIO parameter must be greater than zero!\n\n"},
      {[](learn_parm& l, kernel_parm&) { l.kt_epsilon = 0; }, 0,
       "\nThe epsilon parameter must be greater than zero!\n\n"},
      {[](learn_parm& l, kernel_parm&) { l.loo_rho = -1; }, 0,
       "\nThe parameter rho for xi/alpha-estimates and leave-one-out pruning must\n..."},
      {[](learn_parm& l, kernel_parm&) { l.xi_alpha_depth = 101; }, 0,
       "\nThe parameter depth for ext. xi/alpha-estimates must be in [0..100] (zero\n..."},
  };
  for (const check_case& c : cases) {
    learn_parm learn;
    kernel_parm kernel;
    set_learning_defaults(&learn, &kernel);
    // The default of -9999 lies outside the valid range, which starts at 1, and would be reported
    // even where no message is expected. The valid value goes in first so that a case can still
    // override it.
    learn.shrink_after = 100;
    c.change(learn, kernel);
    host_capture::clear();
    EXPECT_EQ(check_learning_parms(&learn, &kernel), c.result) << c.message;
    const std::string& printed = host_capture::console();
    // The length test comes first because an empty message would make size() - 3 wrap around.
    if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0) {
      const std::string start = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(printed.substr(0, start.size()), start);
      // The dots stand for text that must follow, so a message cut off at the known start fails.
      EXPECT_GT(printed.size(), start.size());
    } else {
      EXPECT_EQ(printed, c.message);
    }
    // For linear kernels the check corrects the setting itself instead of refusing it.
    if (c.message.find("linear kernels") != std::string::npos) {
      EXPECT_EQ(learn.skip_final_check, 0);
    }
  }
}

}  // namespace
