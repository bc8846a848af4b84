// The multi-class structural model: reading a training set, the joint feature
// map, the loss, the most violated class, prediction and the model file.
#include <cmath>
#include <cstring>

#include "struct_test_support.h"
#include "svm/model_files.h"

namespace {

// Calls the building blocks of the multi-class model directly, on hand-built patterns and weights
// instead of trained ones, and compares exact numbers and messages. The shared sparm carries the
// class count and the base feature count; init_struct_model or read_struct_model derives them from
// data, and layout sets them where neither runs, which must happen before joint features are built
// or scored. Joint vectors give class c its own block of features, so one weight array holds all
// the classes. StructModelFile adds a model made of constraint lists and sends it through the
// model file.
class StructModel : public SvmTest {
 protected:
  void SetUp() override {
    SvmTest::SetUp();
    struct_verbosity = 0;
    sparm = classifier_struct_parms(1.0);
  }
  void TearDown() override {
    struct_verbosity = 0;
    SvmTest::TearDown();
  }
  // Sets k and F as init_struct_model would.
  void layout(int32_t k, int32_t F) {
    sparm.class_count = k;
    sparm.base_feature_count = F;
  }
  struct_learn_parm sparm;
};

TEST_F(StructModel, ReadsClassesByTruncationAfterAddingATenth) {
  // The reader adds one to labels and feature numbers.
  const std::string file = write_file("3 0 0:1 1:2\n3 1 2:1\n3 2.95 0:0.5\n");
  struct_verbosity = 1;
  sample s = read_struct_examples(file, &sparm);
  EXPECT_EQ(host_capture::console(), " (3 examples) ");
  ASSERT_EQ(s.n, 3);
  // The label 2.95 becomes 3.95, then 4.05 with the added tenth, and truncates to 4. The tenth
  // keeps values slightly below a whole number from falling into the class below.
  const int32_t expected[] = {1, 2, 4};
  for (int32_t i = 0; i < 3; i++) {
    EXPECT_EQ(s.examples[i].y.class_number, expected[i]);
    // Each label carries the highest class in the file, 4, although no example has class 3.
    EXPECT_EQ(s.examples[i].y.class_count, 4);
    EXPECT_EQ(s.examples[i].y.scores, nullptr);
  }
  EXPECT_EQ(entries_of(s.examples[0].x.doc->features), (entry_list{{1, 1.0f}, {2, 2.0f}}));

  structmodel sm{};
  init_struct_model(s, &sm, &sparm, nullptr, nullptr);
  EXPECT_EQ(sparm.class_count, 4);
  EXPECT_EQ(sparm.base_feature_count, 3);
  // Joint vectors have one block of base features per class: 4 * 3 = 12.
  EXPECT_EQ(sm.size_psi, 12);
  free_struct_sample(s);
}

TEST_F(StructModel, RejectsTargetsBelowOne) {
  // After adding one the targets are 1, 0.95 and 0. The first is just accepted and reading stops
  // at the second, so the third is never reported. The check precedes the truncation, which would
  // have turned 0.95 + 0.1 into class 1.
  const std::string file = write_file("2 0 0:1\n2 -0.05 0:1\n2 -1 0:1\n");
  EXPECT_EQ(fatal_message([&] { read_struct_examples(file, &sparm); }),
            "\nERROR: The class label '0.950000' of example number 2 is not greater than '1'!\n");
  svm_memory_release_all();
}

TEST_F(StructModel, ModelSizeAndItsMessages) {
  // The sizes come from the maxima over the whole set: class 3 in the second example and feature 7
  // in the first. The last example has no features at all and must still be accepted.
  sample s = make_sample({{2, {{1, 1.0f}, {7, 1.0f}}}, {3, {{4, 1.0f}}}, {1, {}}});
  structmodel sm{};
  struct_verbosity = 2;
  init_struct_model(s, &sm, &sparm, nullptr, nullptr);
  EXPECT_EQ(host_capture::console(),
            "Training set properties: 7 features, 3 classes\nSize of Phi: 21\n");
  EXPECT_EQ(sm.size_psi, 21);
  // Training starts without constraints, and the empty set has null arrays, so there is nothing to
  // free.
  constset c = init_struct_constraints(s, &sm, &sparm);
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(c.lhs, nullptr);
  EXPECT_EQ(c.rhs, nullptr);
  free_struct_sample(s);
}

TEST_F(StructModel, PsiMovesTheVectorIntoTheClassBlock) {
  layout(4, 10);
  pattern x = make_pattern({{2, 0.5f}, {7, -1.0f}});
  x.doc->features->factor = 0.25;
  svector* joint = psi(x, label{3, 4, nullptr}, nullptr, &sparm);
  // Class 3 starts after two blocks of ten, so features 2 and 7 become 22 and 27. The weights are
  // not multiplied by the factor, which travels separately.
  EXPECT_EQ(entries_of(joint), (entry_list{{22, 0.5f}, {27, -1.0f}}));
  // The class number is stored as the kernel group, which the model file later writes as the qid.
  EXPECT_EQ(joint->kernel_group, 3);
  EXPECT_EQ(joint->factor, 0.25);
  EXPECT_EQ(joint->next, nullptr);
  // The pattern keeps its own entries: psi builds a new vector, and both have to be freed.
  EXPECT_EQ(entries_of(x.doc->features), (entry_list{{2, 0.5f}, {7, -1.0f}}));
  free_svector(joint);
  free_pattern(x);
}

TEST_F(StructModel, LossFunctions) {
  struct loss_case {
    int32_t function;
    int32_t y, ybar;
    double loss;
  };
  sparm.delta_ell = 2.5;
  // Function 0 costs delta_ell for a wrong class. Function 1 is the squared distance between the
  // class numbers, (1 - 4)^2 = 9 in both directions, and ignores delta_ell.
  for (const loss_case& c : std::vector<loss_case>{
           {0, 2, 2, 0.0}, {0, 2, 3, 2.5}, {1, 1, 4, 9.0}, {1, 4, 1, 9.0}, {1, 3, 3, 0.0}}) {
    sparm.loss_function = c.function;
    EXPECT_EQ(loss(label{c.y, 4, nullptr}, label{c.ybar, 4, nullptr}, &sparm), c.loss)
        << c.function << " " << c.y << " " << c.ybar;
  }
  // The function number is checked even when both labels agree, so a wrong setting does not pass
  // as zero loss.
  sparm.loss_function = 2;
  EXPECT_EQ(fatal_message([&] {
              loss(label{1, 4, nullptr}, label{1, 4, nullptr}, &sparm);
            }),
            "Unkown loss function\n");
  // Classes start at 1; the tested values 0 and -1 both count as empty.
  EXPECT_EQ(empty_label(label{0, 3, nullptr}), 1);
  EXPECT_EQ(empty_label(label{-1, 3, nullptr}), 1);
  EXPECT_EQ(empty_label(label{1, 3, nullptr}), 0);
}

// Class scores of x = (1, 2) under w: class 1 -> 1, class 2 -> 3, class 3 -> 3.
struct search_case {
  const char* name;
  // Only the value 1 selects slack rescaling. Other values, such as the 2 and 3 in the table, lead
  // to margin rescaling.
  int32_t loss_type;
  int32_t y;
  int32_t expected;
};

// Printed by name: the padding of the record is not initialised.
void PrintTo(const search_case& c, std::ostream* out) {
  *out << c.name;
}

class MostViolatedClass : public StructModel, public ::testing::WithParamInterface<search_case> {};

TEST_P(MostViolatedClass, LowerClassWinsTies) {
  const search_case& c = GetParam();
  layout(3, 2);
  // The weights are three blocks of two: (1, 0), (1, 1) and (3, 0). Against x = (1, 2) they give
  // 1, 1 + 2 = 3 and 3.
  structmodel sm = model_with_weights({1, 0, 1, 1, 3, 0});
  pattern x = make_pattern({{1, 1.0f}, {2, 1.0f}});
  x.doc->features->entries[1].weight = 2.0f;
  const label y{c.y, 3, nullptr};
  const label ybar = c.loss_type == 1
                         ? find_most_violated_constraint_slackrescaling(x, y, &sm, &sparm)
                         : find_most_violated_constraint_marginrescaling(x, y, &sm, &sparm);
  EXPECT_EQ(ybar.class_number, c.expected);
  EXPECT_EQ(ybar.class_count, 3);
  EXPECT_EQ(ybar.scores, nullptr);
  free_label(ybar);
  free_pattern(x);
  free_struct_model(sm);
}

INSTANTIATE_TEST_SUITE_P(
    BothRescalings, MostViolatedClass,
    ::testing::Values(
        // margin: s_c + loss: (2, 3, 4) for y = 2 -> 3; (2, 4, 3) for y = 3 -> 2.
        search_case{"MarginTrueMiddle", 2, 2, 3}, search_case{"MarginTrueTop", 3, 3, 2},
        // margin with y = 1: (1, 4, 4) -> tie between 2 and 3 -> 2.
        search_case{"MarginTie", 2, 1, 2},
        // slack: (1 - s_y + s_c) * loss; y = 1: (0, 3, 3) -> 2; y = 2: (-1, 0, 1) -> 3.
        search_case{"SlackTie", 1, 1, 2}, search_case{"SlackTrueMiddle", 1, 2, 3}),
    [](const ::testing::TestParamInfo<search_case>& info) { return info.param.name; });

TEST_F(StructModel, SingleClassSetsReturnTheTrueClass) {
  sample s = make_sample({{1, {{1, 1.0f}}}, {1, {{2, 1.0f}}}});
  structmodel sm{};
  init_struct_model(s, &sm, &sparm, nullptr, nullptr);
  EXPECT_EQ(sparm.class_count, 1);
  // The weights come from a separate model: one class with two features needs two values.
  structmodel weights = model_with_weights({0.5, -1});
  for (int32_t i = 0; i < s.n; i++) {
    const example& e = s.examples[i];
    EXPECT_EQ(
        find_most_violated_constraint_marginrescaling(e.x, e.y, &weights, &sparm).class_number, 1);
    EXPECT_EQ(find_most_violated_constraint_slackrescaling(e.x, e.y, &weights, &sparm).class_number,
              1);
  }
  // With no class to try, the search finds no candidate and returns the empty class -1.
  sparm.class_count = 0;
  const label none = find_most_violated_constraint_marginrescaling(s.examples[0].x, s.examples[0].y,
                                                                   &weights, &sparm);
  EXPECT_EQ(none.class_number, -1);
  EXPECT_EQ(empty_label(none), 1);
  // The console must hold exactly one message, which also shows that the searches with one class
  // printed nothing.
  EXPECT_EQ(host_capture::console(), "ERROR: Only one class\n");
  free_struct_model(weights);
  free_struct_sample(s);
}

TEST_F(StructModel, PredictionCutsUnknownFeaturesAndBreaksTiesLow) {
  layout(3, 10);
  // Feature 3 weighs 1 in classes 2 and 3, feature 12 would reach class 2's block.
  std::vector<double> w(30, 0.0);
  // The vector counts from 0 but joint features from 1, hence the -1: feature 3 of class 2 is
  // joint feature 13, at index 12.
  w[10 + 3 - 1] = 1.0;
  w[20 + 3 - 1] = 1.0;
  w[20 + 8 - 1] = -0.5;
  structmodel sm = model_with_weights(w);
  pattern x = make_pattern({{3, 1.0f}, {8, 1.0f}, {12, 4.0f}});
  label y = classify_struct_example(x, &sm, &sparm);
  // Features above F = 10 are removed from the pattern itself, so the caller sees the shortened
  // list afterwards.
  EXPECT_EQ(entries_of(x.doc->features), (entry_list{{3, 1.0f}, {8, 1.0f}}));
  ASSERT_NE(y.scores, nullptr);
  // Slot 0 of the scores is unused, so classes 1 to 3 are read from index 1. Class 3 gets 1 - 0.5
  // = 0.5.
  EXPECT_EQ(std::vector<double>(y.scores + 1, y.scores + 4), (std::vector<double>{0, 1, 0.5}));
  EXPECT_EQ(y.class_number, 2);
  EXPECT_EQ(y.class_count, 3);
  // The label owns its scores and y is reused below, so they are freed before each new prediction.
  free_label(y);

  // Equal scores everywhere: class 1.
  pattern zero = make_pattern({{5, 1.0f}});
  // Feature 5 has no weight in any class, so all the scores are zero and the lowest class wins.
  y = classify_struct_example(zero, &sm, &sparm);
  EXPECT_EQ(y.class_number, 1);
  free_label(y);
  sparm.class_count = 0;
  y = classify_struct_example(zero, &sm, &sparm);
  EXPECT_EQ(y.class_number, -1);
  free_label(y);
  free_pattern(zero);
  free_pattern(x);
  free_struct_model(sm);
}

TEST_F(StructModel, WriteLabel) {
  const std::string path = scratch_path("labels");
  std::FILE* out = std::fopen(path.c_str(), "w");
  // The first element is never written, because scores are indexed by class number from 1.
  double scores[] = {0, 0.5, -1.25};
  write_label(out, label{2, 2, scores});
  write_label(out, label{1, 2, nullptr});
  // Closing flushes the buffered text; reading the file before that could miss it.
  std::fclose(out);
  EXPECT_EQ(read_file(path), "2 0.500000 -1.250000\n1\n");
}

// A 3-class model whose support vectors are joint-constraint lists:
// alpha * (Psi(x, y) - Psi(x, ybar)).
class StructModelFile : public StructModel, public ::testing::WithParamInterface<int32_t> {
 protected:
  structmodel constraint_model(int32_t kernel_type) {
    layout(3, 4);
    // The model and its arrays come from my_malloc because free_struct_model releases them later.
    // That memory starts out uninitialised, so the next line clears every field.
    auto* m = static_cast<model*>(my_malloc(sizeof(model)));
    *m = model{};
    // set_learning_defaults fills both records; only the kernel settings are wanted, and two of
    // them are changed afterwards.
    learn_parm unused;
    set_learning_defaults(&unused, &m->kernel_parm);
    m->kernel_parm.kernel_type = kernel_type;
    m->kernel_parm.rbf_gamma = 0.5;
    m->max_feature_index = 13;
    m->doc_count = 3;
    m->b = 0.125;
    // Two support vectors plus the reserved slot 0, which is set to null with a zero alpha.
    m->sv_count = 3;
    m->support_vectors = static_cast<doc**>(my_malloc(sizeof(doc*) * 3));
    m->alpha = static_cast<double*>(my_malloc(sizeof(double) * 3));
    m->support_vectors[0] = nullptr;
    m->alpha[0] = 0;
    // Each entry pairs the features of an example with its true class and the violating class.
    const std::vector<std::pair<entry_list, std::pair<int32_t, int32_t>>> constraints = {
        {{{1, 1.0f}, {3, 0.5f}}, {1, 2}}, {{{2, 1.0f}, {4, -0.25f}}, {3, 1}}};
    const double alphas[] = {0.75, 1.5};
    for (int32_t i = 0; i < 2; i++) {
      pattern x = make_pattern(constraints[i].first);
      svector* fy = psi(x, label{constraints[i].second.first, 3, nullptr}, nullptr, &sparm);
      svector* fybar = psi(x, label{constraints[i].second.second, 3, nullptr}, nullptr, &sparm);
      // A factor of -1 on the second vector turns the linked pair into a difference without
      // touching its weights. The support vector is created from the head of that list.
      fybar->factor = -1.0;
      fy->next = fybar;
      m->support_vectors[i + 1] = create_example(i, 0, 1, 1.0, fy);
      m->alpha[i + 1] = alphas[i];
      free_pattern(x);
    }
    // Only a linear model can fold its support vectors into one weight array. With RBF the pointer
    // stays null, and the model scores through its support vectors.
    if (kernel_type == LINEAR) add_weight_vector_to_linear_model(m);
    // w is the same pointer as linear_weights, not a copy, so the two must always change together.
    return structmodel{m->linear_weights, m, 12, 0};
  }
  std::vector<label> predictions(structmodel* sm) {
    std::vector<label> result;
    for (const entry_list& entries : probes) {
      pattern x = make_pattern(entries);
      // The scores belong to the returned label and outlive the pattern; the caller frees each
      // label.
      result.push_back(classify_struct_example(x, sm, &sparm));
      free_pattern(x);
    }
    return result;
  }
  // Under the linear kernel the first probe favours class 1. The second, before the threshold,
  // scores -1.125, -0.375 and 1.5 and so goes to class 3.
  const std::vector<entry_list> probes = {
      {{1, 1.0f}}, {{2, 1.0f}, {3, 1.0f}}, {{4, 2.0f}}, {{1, 0.5f}, {2, -1.0f}, {3, 0.25f}}};
};

TEST_P(StructModelFile, RoundTripKeepsClassesAndScores) {
  structmodel written = constraint_model(GetParam());
  const std::vector<label> before = predictions(&written);
  const std::string file = scratch_path("struct.model");
  write_struct_model(file, &written, &sparm);
  const std::string text = read_file(file);
  // The marker is nine characters long with its line break, so the comparison covers the header
  // and stops before the first support vector. The count of 5 in it is the two lists of two
  // vectors plus 1.
  EXPECT_EQ(text.substr(0, text.find("alpha*y)\n") + 9),
            "Dunmarrow Version V2.20\n"
            "3 # number of classes\n"
            "4 # number of base features\n"
            "0 # loss function\n" +
                std::to_string(GetParam()) +
                " # kernel type\n"
                "3 # kernel parameter -d \n"
                "0.5 # kernel parameter -g \n"
                "1 # kernel parameter -s \n"
                "1 # kernel parameter -r \n"
                "empty# kernel parameter -u \n"
                "13 # highest feature index \n"
                "3 # number of training documents \n"
                "5 # number of support vectors plus 1 \n"
                "0.125 # threshold b, each following line is a SV (starting with alpha*y)\n");
  // Every vector of a list gets a line of its own, with alpha times its factor in front: 0.75 and
  // -0.75. The qid is the class, and features 1 and 3 move to 5 and 7 in the block of class 2.
  EXPECT_NE(text.find("\n0.75 qid:1 1:1 3:0.5 #\n-0.75 qid:2 5:1 7:0.5 #\n"), std::string::npos);

  struct_learn_parm read_parm = classifier_struct_parms(1.0);
  // A value different from the one in the file proves that reading replaces it.
  read_parm.loss_function = 7;
  structmodel read = read_struct_model(file, &read_parm);
  EXPECT_EQ(read_parm.class_count, 3);
  EXPECT_EQ(read_parm.base_feature_count, 4);
  EXPECT_EQ(read_parm.loss_function, 0);
  // A model that has been read takes its size from the highest feature index, 13, and not from the
  // 12 set by hand.
  EXPECT_EQ(read.size_psi, 13);
  EXPECT_EQ(read.svm_model->sv_count, 5);
  EXPECT_EQ(read.svm_model->support_vectors[2]->features->kernel_group, 2);
  EXPECT_EQ(read.w != nullptr, GetParam() == LINEAR);
  EXPECT_EQ(read.w, read.svm_model->linear_weights);
  const std::vector<label> after = predictions(&read);
  for (size_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(after[i].class_number, before[i].class_number) << i;
    // The numbers pass through decimal text, so the scores are compared with a tolerance.
    for (int32_t c = 1; c <= 3; c++) EXPECT_NEAR(after[i].scores[c], before[i].scores[c], 1e-6);
    free_label(before[i]);
    free_label(after[i]);
  }
  // The probes do not all fall into one class.
  bool differ = false;
  for (const label& y : after) differ = differ || y.class_number != after[0].class_number;
  EXPECT_TRUE(differ);
  free_struct_model(read);
  free_struct_model(written);
}

INSTANTIATE_TEST_SUITE_P(Kernels, StructModelFile, ::testing::Values(LINEAR, RBF));

TEST_F(StructModel, ModelFileMessages) {
  const std::string rest =
      "\n3 # k\n4 # F\n0 # l\n0 # t\n3 # d\n1 # g\n1 # s\n1 # r\nempty# u\n13 # f\n3 # n\n"
      "1 # sv\n0 # b\n";
  // The version is compared as text: V2.2 and V2.200 equal V2.20 as numbers and are still refused.
  for (const char* version : {"V2.2", "V2.200", "V2.21", "v2.20", ""}) {
    const std::string file = write_file(std::string("Dunmarrow Version ") + version + rest);
    EXPECT_EQ(fatal_message([&] { read_struct_model(file, &sparm); }),
              "Version of model-file does not match version of dunmarrow_classify!")
        << version;
    // A refused read returns no model, so its memory is released on every turn of the loop.
    svm_memory_release_all();
  }
  // A header value that does not parse is not used to size the support vectors.
  const std::string bad_count = write_file(
      "Dunmarrow Version V2.20\n3 # k\n4 # F\n0 # l\n0 # t\n3 # d\n1 # g\n1 # s\n1 # r\n"
      "empty# u\n13 # f\n3 # n\nx # sv\n0 # b\n");
  EXPECT_EQ(fatal_message([&] { read_struct_model(bad_count, &sparm); }),
            "\nParsing error while reading model file header in line 13!\nx # sv\n");
  svm_memory_release_all();
  structmodel empty =
      read_struct_model(write_file(std::string("Dunmarrow Version V2.20") + rest), &sparm);
  // The count in the file includes the reserved slot, so 1 describes a valid model without support
  // vectors.
  EXPECT_EQ(empty.svm_model->sv_count, 1);
  free_struct_model(empty);
  // The count of 2 promises one support vector. Its line holds nothing before the comment mark, so
  // the three spaces in front of it are all that the message can show.
  const std::string broken = write_file(
      "Dunmarrow Version V2.20\n3 # k\n4 # F\n0 # l\n0 # t\n3 # d\n1 # g\n1 # s\n1 # r\n"
      "empty# u\n13 # f\n3 # n\n2 # sv\n0 # b\n   # no label\n");
  EXPECT_EQ(fatal_message([&] { read_struct_model(broken, &sparm); }),
            "\nParsing error while reading model file in SV 1!\n   ");
  svm_memory_release_all();
  structmodel sm = model_with_weights({1.0});
  EXPECT_EQ(fatal_message([&] { write_struct_model("/nonexistent/dir/m", &sm, &sparm); }),
            "file could not be opened");
  free_struct_model(sm);
}

TEST_F(StructModel, CompactingALinearModelKeepsItsScores) {
  layout(2, 2);
  structmodel sm = model_with_weights({1, -2, 0.5, 3});
  // A second support vector that compaction folds into the weights.
  model* m = sm.svm_model;
  m->support_vectors = static_cast<doc**>(my_realloc(m->support_vectors, sizeof(doc*) * 3));
  m->alpha = static_cast<double*>(my_realloc(m->alpha, sizeof(double) * 3));
  m->support_vectors[2] = create_example(-1, 0, 0, 0.0, make_vector({{1, 1.0f}, {4, 1.0f}}));
  m->alpha[2] = 0.5;
  m->sv_count = 3;
  // The old array lacks the contribution of the new support vector. It is freed first, since the
  // recomputation sets linear_weights anew.
  my_free(m->linear_weights);
  add_weight_vector_to_linear_model(m);
  // w would otherwise still point at the freed array.
  sm.w = m->linear_weights;
  struct_verbosity = 1;
  // Printing the statistics is what triggers the compaction, and an empty sample and constraint
  // set are enough for it.
  print_struct_learning_stats(sample{0, nullptr}, &sm, constset{0, nullptr, nullptr}, nullptr,
                              &sparm);
  EXPECT_EQ(host_capture::console(), "Compacting linear model...done\n");
  EXPECT_EQ(sm.svm_model->sv_count, 2);
  EXPECT_EQ(sm.w, sm.svm_model->linear_weights);
  // The added vector contributes 0.5 * 1 to features 1 and 4, which gives 1.5 and 3.5.
  EXPECT_EQ(std::vector<double>(sm.w + 1, sm.w + 5), (std::vector<double>{1.5, -2, 0.5, 3.5}));
  free_struct_model(sm);
}

TEST_F(StructModel, CustomOptions) {
  sparm.custom_option_count = 0;
  // With no options stored there is nothing to reject and the call returns normally.
  parse_struct_parameters_classify(&sparm);
  std::strcpy(sparm.custom_options[0], "--a");
  std::strcpy(sparm.custom_options[1], "5");
  sparm.custom_option_count = 2;
  // The training parser accepts the same pair that the classifier's parser then refuses.
  parse_struct_parameters(&sparm);
  EXPECT_EQ(fatal_message([&] { parse_struct_parameters_classify(&sparm); }),
            "\nUnrecognized option --a!\n\n");
  std::strcpy(sparm.custom_options[0], "x");
  EXPECT_EQ(fatal_message([&] { parse_struct_parameters_classify(&sparm); }), "");
}

TEST_F(StructModel, PrintWStopsAtTheLastEntry) {
  double w[] = {0, 1, 2, 4};
  // The first two values are printed as weights, the next two as slacks.
  printW(w, 2, 2, 0.5, 4);
  EXPECT_EQ(host_capture::console(),
            "---- w ----\n0.000000  1.000000  \n----- xi ----\n2.000000 4.000000 \n");
  host_capture::clear();
  // All four values are weights here. The one slack asked for would lie at index 4, past the end
  // given by the last argument, so it is left out.
  printW(w, 4, 1, 0.5, 4);
  EXPECT_EQ(host_capture::console(),
            "---- w ----\n0.000000  1.000000  2.000000  4.000000  \n----- xi ----\n\n");
}

TEST_F(StructModel, PrintHelpers) {
  int ints[] = {3, -1};
  double doubles[] = {0.5};
  // The entry with feature number 0 ends the list. The zero weight of feature 2 is skipped, while
  // the NaN of feature 7 is printed, since NaN does not compare equal to zero.
  word entries[] = {{2, 0.0f}, {5, 1.5f}, {7, std::nanf("")}, {0, 0.0f}};
  printIntArray(ints, 2);
  printDoubleArray(doubles, 1);
  printWordArray(entries);
  EXPECT_EQ(host_capture::console(), "3:-1:0.500000: 5:1.50  7:nan ");
  host_capture::clear();
  print_struct_help();
  // Ten spaces, the word and two line breaks make up the 16 characters compared.
  EXPECT_EQ(host_capture::console().substr(0, 16), "          none\n\n");
}

}  // namespace
