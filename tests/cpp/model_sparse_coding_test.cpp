#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/params.h"
#include "host/host_io.h"
#include "host_capture.h"
#include "model/corvane.h"
#include "model_builders.h"
#include "numeric/c_rand.h"

namespace {

using model_test::DocumentCodes;
using model_test::make_corpus;
using model_test::make_document;

// A model with the given dictionary (V rows of K) and weights, ready to code.
void set_up(Corvane& model, const std::vector<std::vector<double>>& beta, double gamma,
            double lambda, double rho, int L = 2, int D = 1) {
  const int V = static_cast<int>(beta.size()), K = static_cast<int>(beta[0].size());
  model.new_model(D, V, K, L, 1.0);
  model.beta = beta;
  model.gamma = gamma;
  model.lambda = lambda;
  model.rho = rho;
  const Corpus corpus = make_corpus({}, V);
  model.init_param(&corpus);
}

Params coding_params(int var_max_iter, float var_convergence = 1e-6f) {
  Params params;
  params.supervised = 0;
  params.var_max_iter = var_max_iter;
  params.var_convergence = var_convergence;
  return params;
}

// The coding objective f0 recomputed from scratch (rates included).
double objective(const Corvane& m, const Document& doc, const DocumentCodes& codes,
                 double* poisson = nullptr) {
  const int K = m.num_topics;
  double total = 0, data = 0;
  for (int n = 0; n < doc.length; ++n) {
    double r = m.rate_epsilon, dist = 0, l1 = 0;
    for (int k = 0; k < K; ++k) {
      const double s = codes.words[n][k];
      if (s > 0) r += s * m.beta[doc.words[n]][k];
      dist += (s - codes.theta[k]) * (s - codes.theta[k]);
      if (s > 0) l1 += s;
    }
    const double p = r - doc.counts[n] * std::log(r);
    data += p;
    total += p + m.gamma * dist + m.rho * l1;
  }
  for (int k = 0; k < K; ++k) total += m.lambda * codes.theta[k] * codes.theta[k];
  if (poisson) *poisson = data;
  return total;
}

// theta rebuilt from the word codes, as coding does before any pass.
std::vector<double> theta_from_words(const Corvane& m, const DocumentCodes& codes) {
  const int N = static_cast<int>(codes.words.size());
  const double a = m.gamma / (N * m.gamma + m.lambda);
  std::vector<double> theta(m.num_topics, 0.0);
  for (const auto& row : codes.words)
    for (int k = 0; k < m.num_topics; ++k)
      if (row[k] > 0) theta[k] += row[k];
  for (double& t : theta) t *= a;
  return theta;
}

std::vector<std::vector<double>> random_dictionary(int V, int K) {
  std::vector<std::vector<double>> beta(V, std::vector<double>(K));
  for (int k = 0; k < K; ++k) {
    double sum = 0;
    for (int v = 0; v < V; ++v) sum += beta[v][k] = 0.05 + c_rand() / (double)C_RAND_MAX;
    for (int v = 0; v < V; ++v) beta[v][k] /= sum;
  }
  return beta;
}

TEST(InitPhi, UniformWordCodesAndMatchingTheta) {
  Corvane model;
  model.gamma = 0.5;
  model.lambda = 2.0;
  Params params;
  params.ntopics = 4;
  const Document doc = make_document({{0, 1}, {3, 2}, {5, 1}});
  DocumentCodes codes(3, 4, -1.0);
  model.init_phi(&doc, codes.rows.data(), codes.theta.data(), &params);
  for (const auto& row : codes.words) EXPECT_EQ(row, std::vector<double>(4, 0.25));
  // gamma N / (K (N gamma + lambda)) = 1.5 / (4 * 3.5)
  for (double t : codes.theta) EXPECT_NEAR(t, 1.5 / 14.0, 1e-15);
}

// The weight a = gamma / (N gamma + lambda) follows the formula whatever the signs;
// only a zero denominator, where every theta is optimal, gives a = 0.
TEST(InitPhi, ThetaWeightFollowsTheFormulaUnlessTheDenominatorIsZero) {
  struct Case {
    double gamma, lambda, theta;
  };
  // Two words, two topics: theta = gamma * 2 / (2 * (2 gamma + lambda)).
  const Case cases[] = {
      {0.5, 2.0, 1.0 / 6.0}, {0.5, -2.0, -0.5}, {-0.5, 0.5, 1.0}, {0.5, -1.0, 0.0}};
  for (const Case& c : cases) {
    Corvane model;
    model.gamma = c.gamma;
    model.lambda = c.lambda;
    Params params;
    params.ntopics = 2;
    const Document doc = make_document({{0, 1}, {1, 1}});
    DocumentCodes codes(2, 2, -1.0);
    model.init_phi(&doc, codes.rows.data(), codes.theta.data(), &params);
    for (double t : codes.theta) EXPECT_DOUBLE_EQ(t, c.theta) << c.gamma << " " << c.lambda;

    set_up(model, {{0.5, 0.5}, {0.5, 0.5}}, c.gamma, c.lambda, 0.0);
    const Params once = coding_params(-1);
    model.sparse_coding(&doc, 0, &once, codes.theta.data(), codes.rows.data());
    for (double t : codes.theta) EXPECT_DOUBLE_EQ(t, c.theta) << c.gamma << " " << c.lambda;
  }
}

// One topic, one word, beta = 1: eliminating theta = a s leaves
// (eps + s) - c ln(eps + s) + h s^2 + rho s with h = gamma lambda / (gamma + lambda).
struct OneTopicCase {
  int count;
  double gamma_lambda;
  double rho;
};

class OneTopicOptimum : public ::testing::TestWithParam<OneTopicCase> {};

TEST_P(OneTopicOptimum, CodingReachesTheAnalyticMinimiser) {
  const OneTopicCase c = GetParam();
  Corvane model;
  set_up(model, {{1.0}}, c.gamma_lambda, c.gamma_lambda, c.rho);
  const double eps = model.rate_epsilon, h = c.gamma_lambda / 2;
  double expected;
  if (h == 0) {
    expected = c.count / (1 + c.rho) - eps;
  } else {
    const double b = 1 + c.rho + 2 * h * eps, q = (1 + c.rho) * eps - c.count;
    expected = (-b + std::sqrt(b * b - 8 * h * q)) / (4 * h);
  }
  expected = std::fmax(expected, 0.0);

  const Document doc = make_document({{0, c.count}});
  DocumentCodes codes(1, 1, 1.0);
  const Params params = coding_params(2000, 0.0f);
  const CodingResult result =
      model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data());
  const double f0 = result.objective;
  EXPECT_NEAR(codes.words[0][0], expected, 1e-7 * (1 + expected));
  const double a = c.gamma_lambda == 0 ? 0.0 : 0.5;
  EXPECT_NEAR(codes.theta[0], a * codes.words[0][0], 1e-9 * (1 + expected));
  double poisson = 0;
  EXPECT_NEAR(f0, objective(model, doc, codes, &poisson), 1e-9 * (1 + std::fabs(f0)));
  EXPECT_NEAR(result.poisson, poisson, 1e-9 * (1 + std::fabs(poisson)));
}

INSTANTIATE_TEST_SUITE_P(Cases, OneTopicOptimum,
                         ::testing::Values(OneTopicCase{5, 1.0, 0.0}, OneTopicCase{1, 0.1, 0.01},
                                           OneTopicCase{40, 2.0, 0.5}, OneTopicCase{0, 1.0, 0.1},
                                           OneTopicCase{3, 0.0, 0.0}, OneTopicCase{7, 0.0, 0.5}));

// A single pass moves every entry to the minimiser of its own one-dimensional
// problem, found here by bisection on the derivative.
TEST(SparseCoding, EachEntryMinimisesItsOneDimensionalProblem) {
  c_srand(7);
  for (int trial = 0; trial < 20; ++trial) {
    const int K = 3;
    Corvane model;
    set_up(model, random_dictionary(4, K), 0.3 + trial * 0.1, 0.5, trial % 3 * 0.2);
    const int c = trial % 5 * 3;
    const Document doc = make_document({{trial % 4, c}});
    DocumentCodes codes(1, K);
    for (int k = 0; k < K; ++k) codes.words[0][k] = 0.1 + k + trial * 0.05;
    const std::vector<double> start = codes.words[0];
    const std::vector<double> theta = theta_from_words(model, codes);
    const double* beta = model.beta[doc.words[0]].data();
    double r = model.rate_epsilon;
    for (int k = 0; k < K; ++k) r += start[k] * beta[k];

    const Params params = coding_params(0);
    model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data());
    for (int k = 0; k < K; ++k) {
      const double m = r - start[k] * beta[k];
      auto slope = [&](double x) {
        return beta[k] - c * beta[k] / (m + x * beta[k]) + 2 * model.gamma * (x - theta[k]) +
               model.rho;
      };
      double x = 0;
      if (slope(0) < 0) {
        double lo = 0, hi = 1;
        while (slope(hi) < 0) hi *= 2;
        for (int i = 0; i < 200; ++i) (slope((lo + hi) / 2) < 0 ? lo : hi) = (lo + hi) / 2;
        x = (lo + hi) / 2;
      }
      EXPECT_NEAR(codes.words[0][k], x, 1e-9 * (1 + x)) << "trial " << trial << " topic " << k;
      r = m + codes.words[0][k] * beta[k];
    }
  }
}

TEST(SparseCoding, NegligibleDictionaryEntryShrinksTheCodeTowardsTheta) {
  // Topic 1 gives term 0 no mass: its code is max(theta_1 - rho / (2 gamma), 0).
  for (double rho : {0.4, 3.0}) {
    Corvane model;
    set_up(model, {{0.5, 0.0}, {0.5, 1.0}}, 1.0, 1.0, rho);
    const Document doc = make_document({{0, 3}});
    DocumentCodes codes(1, 2);
    codes.words[0] = {0.5, 2.0};
    const double theta_1 = theta_from_words(model, codes)[1];  // 1.0
    const Params params = coding_params(0);
    model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data());
    EXPECT_DOUBLE_EQ(codes.words[0][1], std::fmax(theta_1 - rho / 2, 0.0)) << "rho " << rho;
  }
}

TEST(SparseCoding, NegativeDiscriminantGivesAZeroCode) {
  // With a negative count the quadratic has no real root when 2 gamma m = beta v,
  // i.e. theta = (rho + 1 - 2 eps) / 2 for one topic with beta = 1.
  Corvane model;
  set_up(model, {{1.0}}, 1.0, 1.0, 0.5);
  const Document doc = make_document({{0, -1}});
  DocumentCodes codes(1, 1, 1.5 - 2 * model.rate_epsilon);
  const Params params = coding_params(0);
  model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data());
  EXPECT_EQ(codes.words[0][0], 0.0);
  EXPECT_EQ(codes.theta[0], 0.0);
}

TEST(SparseCoding, DocumentWithoutWords) {
  Corvane model;
  set_up(model, {{0.5, 0.5}, {0.5, 0.5}}, 1.0, 2.0, 0.1);
  const Document doc = make_document({});
  DocumentCodes codes(0, 2);
  codes.theta = {5, 5};
  Params params = coding_params(3);
  const CodingResult empty =
      model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data());
  EXPECT_EQ(empty.objective, 0.0);
  EXPECT_EQ(codes.theta, (std::vector<double>{0, 0}));
  EXPECT_EQ(empty.poisson, 0.0);

  // Without any weight the code is still finite.
  Corvane unweighted;
  set_up(unweighted, {{0.5, 0.5}, {0.5, 0.5}}, 0.0, 0.0, 0.1);
  EXPECT_EQ(
      unweighted.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data()).objective,
      0.0);
  EXPECT_EQ(codes.theta, (std::vector<double>{0, 0}));

  // Supervised (dual): theta is the classifier shift alone, and f0 = lambda |theta|^2.
  model.eta = {0, 0, 1, -1};  // class 0: (0, 0); class 1: (1, -1)
  model.mu = {0.8, 0};
  params.supervised = 1;
  params.primal_svm = 0;
  Document labelled = doc;
  labelled.label = 1;
  const double f0 =
      model.sparse_coding(&labelled, 0, &params, codes.theta.data(), codes.rows.data()).objective;
  const double b = 0.5 / model.lambda;
  EXPECT_DOUBLE_EQ(codes.theta[0], 1 * 0.8 * b);
  EXPECT_EQ(codes.theta[1], 0.0);
  EXPECT_DOUBLE_EQ(f0, model.lambda * codes.theta[0] * codes.theta[0]);
}

// var_max_iter = k makes min(k + 1, passes until converged) passes, with at least
// three while the limit allows; compared against chained single passes.
TEST(SparseCoding, PassCountsFollowTheLimitAndTheFloorOfThree) {
  struct Case {
    int var_max_iter;
    float var_convergence;
    int passes;
  };
  const Case cases[] = {{0, 1e-6f, 1}, {1, 1e-6f, 2}, {2, 1e-6f, 3}, {6, 1e9f, 3}, {4, 0.0f, 5}};
  c_srand(3);
  const auto beta = random_dictionary(6, 3);
  const Document doc = make_document({{0, 4}, {2, 1}, {5, 7}, {3, 2}});
  std::vector<double> f_by_passes;
  std::vector<DocumentCodes> after;  // codes after 1, 2, ... single passes
  {
    Corvane model;
    set_up(model, beta, 0.2, 0.2, 0.05);
    DocumentCodes codes(4, 3, 1.0 / 3);
    const Params single = coding_params(0);
    for (int p = 1; p <= 5; ++p) {
      f_by_passes.push_back(
          model.sparse_coding(&doc, 0, &single, codes.theta.data(), codes.rows.data()).objective);
      after.push_back(codes);
    }
  }
  for (size_t p = 1; p < f_by_passes.size(); ++p) ASSERT_LT(f_by_passes[p], f_by_passes[p - 1]);

  for (const Case& c : cases) {
    Corvane model;
    set_up(model, beta, 0.2, 0.2, 0.05);
    DocumentCodes codes(4, 3, 1.0 / 3);
    const Params params = coding_params(c.var_max_iter, c.var_convergence);
    const double f0 =
        model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data()).objective;
    const DocumentCodes& expected = after[c.passes - 1];
    EXPECT_NEAR(f0, f_by_passes[c.passes - 1], 1e-10) << "var_max_iter " << c.var_max_iter;
    for (int n = 0; n < 4; ++n)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(codes.words[n][k], expected.words[n][k], 1e-10)
            << "var_max_iter " << c.var_max_iter;
  }
}

TEST(SparseCoding, NegativeLimitMakesNoPassAndScoresTheStartingCodes) {
  c_srand(5);
  Corvane model;
  set_up(model, random_dictionary(5, 2), 0.5, 0.5, 0.1);
  const Document doc = make_document({{1, 2}, {4, 3}});
  DocumentCodes codes(2, 2);
  codes.words = {{0.3, 1.2}, {0.0, 2.5}};
  const auto start = codes.words;
  const Params params = coding_params(-1);
  const CodingResult result =
      model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data());
  const double f0 = result.objective;
  EXPECT_EQ(codes.words, start);
  const auto theta = theta_from_words(model, codes);
  for (int k = 0; k < 2; ++k) EXPECT_DOUBLE_EQ(codes.theta[k], theta[k]);
  double poisson = 0;
  EXPECT_DOUBLE_EQ(f0, objective(model, doc, codes, &poisson));
  EXPECT_DOUBLE_EQ(result.poisson, poisson);
}

// Supervised coding on a small model with a classifier in place.
class SupervisedCoding : public ::testing::Test {
 protected:
  void SetUp() override {
    c_srand(11);
    set_up(model, random_dictionary(5, K), 0.5, 0.5, 0.1, L, 2);
    model.C = 4.0;
    model.delta_ell = 2.0;
    model.eta = {0.3, -0.2, 0.1, -0.5, 0.8, 0.0, 0.2, 0.2, -0.9};  // 3 classes x 3 topics
    model.mu = {0.0, 0.0, 0.0, 0.0, 0.6, 1.5};                     // document 1: mu 0 for class 0
    doc = make_document({{0, 2}, {3, 1}, {4, 5}}, 1);
  }
  // Codes after coding with the given settings from a fixed start.
  DocumentCodes code(Document d, int supervised, int primal, int var_max_iter, int index = 1,
                     double* f0 = nullptr) {
    DocumentCodes codes(3, K, 0.4);
    Params params = coding_params(var_max_iter);
    params.supervised = supervised;
    params.primal_svm = primal;
    const double f =
        model.sparse_coding(&d, index, &params, codes.theta.data(), codes.rows.data()).objective;
    if (f0) *f0 = f;
    return codes;
  }
  static constexpr int K = 3, L = 3;
  Corvane model;
  Document doc;
};

TEST_F(SupervisedCoding, PrimalWithoutAnAugmentedLabelIsUnsupervisedCoding) {
  const DocumentCodes plain = code(doc, 0, 1, 10);
  for (int aug : {-1, 1}) {
    Document d = doc;
    d.lossaug_label = aug;
    const DocumentCodes coded = code(d, 1, 1, 10);
    EXPECT_EQ(coded.words, plain.words) << "lossaug_label " << aug;
    EXPECT_EQ(coded.theta, plain.theta) << "lossaug_label " << aug;
  }
}

TEST_F(SupervisedCoding, PrimalShiftMovesThetaTowardsTheTrueClass) {
  Document d = doc;
  d.lossaug_label = 2;
  double f0 = 0;
  const DocumentCodes coded = code(d, 1, 1, -1, 1, &f0);
  const DocumentCodes start(3, K, 0.4);
  const auto theta = theta_from_words(model, start);
  const double b = 0.5 * model.C / (3 * model.gamma + model.lambda);
  for (int k = 0; k < K; ++k)
    EXPECT_DOUBLE_EQ(coded.theta[k],
                     std::fmax((model.eta[1 * K + k] - model.eta[2 * K + k]) * b + theta[k], 0.0));
  // The returned objective leaves the classifier term out.
  EXPECT_DOUBLE_EQ(f0, objective(model, d, coded));
}

TEST_F(SupervisedCoding, DualShiftWeighsEveryClassByItsDualVariable) {
  double f0 = 0;
  const DocumentCodes coded = code(doc, 1, 0, -1, 1, &f0);
  const DocumentCodes start(3, K, 0.4);
  const auto theta = theta_from_words(model, start);
  const double b = 0.5 / (3 * model.gamma + model.lambda);
  for (int k = 0; k < K; ++k) {
    // Class 0 has mu = 0 and the own class 1 adds nothing: only class 2 moves theta.
    const double shifted = (model.eta[1 * K + k] - model.eta[2 * K + k]) * 1.5 * b + theta[k];
    EXPECT_NEAR(coded.theta[k], std::fmax(shifted, 0.0), 1e-15);
  }
  EXPECT_DOUBLE_EQ(f0, objective(model, doc, coded));
}

TEST_F(SupervisedCoding, NoShiftWithoutARowOfDualVariablesOrAValidLabel) {
  const DocumentCodes plain = code(doc, 0, 0, 10);
  // Document index beyond the training documents (prediction), and labels out of range.
  EXPECT_EQ(code(doc, 1, 0, 10, 2).theta, plain.theta);
  EXPECT_EQ(code(doc, 1, 0, 10, -1).theta, plain.theta);
  Document bad = doc;
  bad.label = L;
  EXPECT_EQ(code(bad, 1, 0, 10).theta, plain.theta);
  bad.label = 1;
  bad.lossaug_label = L + 4;
  EXPECT_EQ(code(bad, 1, 1, 10).theta, plain.theta);
  // A document with a row of mu is shifted.
  EXPECT_NE(code(doc, 1, 0, 10).theta, plain.theta);
}

}  // namespace

TEST(SparseCoding, OneLongDocumentChecksForAnInterruptInsideItsPasses) {
  // Without a stop, 100000 passes of this document would run to the end.
  Corvane model;
  set_up(model, {{0.6, 0.4}}, 0.1, 0.1, 0.01);
  const Document doc = make_document({{0, 3}});
  DocumentCodes codes(1, 2, 0.5);
  const Params params = coding_params(100000, -std::numeric_limits<float>::infinity());
  host_capture::interrupt_after(0);
  EXPECT_THROW(model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data()),
               host::Interrupted);
  host_capture::interrupt_after(-1);
  // The model codes the next document as if nothing had happened.
  DocumentCodes fresh(1, 2, 0.5), reference(1, 2, 0.5);
  const Params short_run = coding_params(5);
  Corvane untouched;
  set_up(untouched, {{0.6, 0.4}}, 0.1, 0.1, 0.01);
  const CodingResult after =
      model.sparse_coding(&doc, 0, &short_run, fresh.theta.data(), fresh.rows.data());
  const CodingResult expected =
      untouched.sparse_coding(&doc, 0, &short_run, reference.theta.data(), reference.rows.data());
  EXPECT_EQ(after.objective, expected.objective);
  EXPECT_EQ(after.passes, expected.passes);
}

// Groups of four and eight words are coded two words to a register, groups of 12 or
// 16 (with AVX, K >= 12; 16 from K = 48) four to a register, laid out by step, the
// wavefront running on from group to group; each value must be that of coding word
// after word, down to the bit, whatever branch its update takes: zero and negligible
// dictionary entries, a negative gamma (the other root), a gamma so large that
// 1 / (4 gamma b) is 0, and the linear case gamma = 0. The shapes give groups of
// four or eight and three words alone, full groups only, and laid-out groups with
// words left over for the two-lane groups.
TEST(SparseCoding, GroupsOfWordsGiveTheBitsOfWordByWordCoding) {
  struct Shape {
    int K, N;
  };
  const Shape shapes[] = {{9, 19}, {9, 16}, {20, 40}, {20, 24}, {50, 37}, {50, 32}};
  const double gammas[] = {1.0, 0.3, -0.5, 1e308, 0.0};
  c_srand(17);
  for (const Shape shape : shapes) {
    const int K = shape.K, N = shape.N;
    auto beta = random_dictionary(N + N / 3 + 1, K);
    beta[2][0] = 0.0;
    beta[5][3] = 1e-31;
    beta[7][5] = 0.0;
    beta[N / 2][K - 1] = 1e-30;
    for (double gamma : gammas) {
      std::vector<std::pair<int, int>> occurrences;
      for (int n = 0; n < N; ++n) occurrences.push_back({n + n / 3, n % 4 == 1 ? 0 : 1 + n * 3});
      const Document doc = make_document(occurrences);
      Corvane model;
      set_up(model, beta, gamma, 0.4, 0.05);
      auto code = [&](int group, CodingResult* result) {
        DocumentCodes codes(N, K);
        for (int n = 0; n < N; ++n)
          for (int k = 0; k < K; ++k)
            codes.words[n][k] = (n + k) % 5 == 0 ? 0.0 : 0.1 * (1 + n * k % 7);
        CodingWorkspace work;
        work.group = group;
        const Params params = coding_params(4);
        *result =
            model.sparse_coding(&doc, 0, &params, codes.theta.data(), codes.rows.data(), work);
        return codes;
      };
      CodingResult one;
      const DocumentCodes word_by_word = code(1, &one);
      for (int group : {4, 8, 16}) {
        CodingResult many;
        const DocumentCodes grouped = code(group, &many);
        const std::string where = "K " + std::to_string(K) + " N " + std::to_string(N) + " gamma " +
                                  std::to_string(gamma) + " group " + std::to_string(group);
        for (int n = 0; n < N; ++n)
          EXPECT_EQ(std::memcmp(grouped.words[n].data(), word_by_word.words[n].data(),
                                K * sizeof(double)),
                    0)
              << where << " word " << n;
        EXPECT_EQ(std::memcmp(grouped.theta.data(), word_by_word.theta.data(), K * sizeof(double)),
                  0)
            << where;
        EXPECT_EQ(std::memcmp(&many.objective, &one.objective, sizeof(double)), 0) << where;
        EXPECT_EQ(std::memcmp(&many.poisson, &one.poisson, sizeof(double)), 0) << where;
        EXPECT_EQ(many.passes, one.passes) << where;
      }
      if (gamma > 0 && gamma < 10) {
        EXPECT_NEAR(one.objective, objective(model, doc, word_by_word),
                    1e-12 * (1 + std::fabs(one.objective)))
            << "K " << K << " gamma " << gamma;
      }
    }
  }
}
