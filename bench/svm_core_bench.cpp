// Micro-benchmark of the SVM solver core: the QP sub-problem solver on random
// SVM-like sub-problems of 10, 50 and 100 variables, and the kernel cache on a
// linear-kernel problem of 10,000 examples against direct kernel rows.
//
// Build: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON
//        && cmake --build build-bench --target svm_core_bench && build-bench/svm_core_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "svm/kernel.h"
#include "svm/kernel_cache.h"
#include "svm/learn_parms.h"
#include "svm/qp_solver.h"
#include "svm/sparse_vector.h"

namespace {

using seconds = std::chrono::duration<double>;

// Seconds on a clock that never goes back. Its zero point is arbitrary, so only differences
// between two calls mean something.
double now() {
  return seconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One sub-problem as optimize_svm poses it: H = y y' K (RBF on random points),
// c = -1 + y g for a random rest of the gradient, boxes [0, 1], and the
// equality constant that makes the random start feasible.
struct SubProblem {
  int32_t n;
  // The Hessian is a dense row-major n by n array; the other vectors have n entries each. The
  // entries of eq_coef are the labels y, -1 or 1.
  std::vector<double> hessian, linear, eq_coef, lower, upper, initial;
  // Must start at 0, because random_sub_problem builds it up by subtraction.
  double eq_const = 0;
};

// Takes its random draws in a fixed order, so the state of rng settles the whole problem. Adding
// or moving a draw changes this problem and those drawn after it.
SubProblem random_sub_problem(int32_t n, std::mt19937& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const int dims = 5;
  std::vector<double> points(static_cast<size_t>(n * dims));
  for (double& v : points) v = normal(rng);
  SubProblem p;
  p.n = n;
  for (int32_t i = 0; i < n; i++) p.eq_coef.push_back(uniform(rng) < 0.5 ? -1.0 : 1.0);
  p.hessian.resize(static_cast<size_t>(n * n));
  for (int32_t i = 0; i < n; i++) {
    for (int32_t j = 0; j < n; j++) {
      double d = 0;
      for (int k = 0; k < dims; k++) {
        const double t = points[i * dims + k] - points[j * dims + k];
        d += t * t;
      }
      // The diagonal is 1, since the distance is 0 and the label squares to 1. Two points at
      // squared distance 2 with opposite labels give -exp(-1), about -0.37.
      p.hessian[i * n + j] = p.eq_coef[i] * p.eq_coef[j] * std::exp(-0.5 * d);
    }
  }
  for (int32_t i = 0; i < n; i++) {
    p.linear.push_back(-1.0 + p.eq_coef[i] * 0.5 * normal(rng));
    p.lower.push_back(0.0);
    p.upper.push_back(1.0);
    // About half the variables start at the lower bound, the rest somewhere in the box.
    p.initial.push_back(uniform(rng) < 0.5 ? 0.0 : uniform(rng));
    // Keeps the sum of y x plus eq_const at zero. With labels 1 and -1 and starts 0.5 and 0.2,
    // eq_const goes to -0.5 and then to -0.3, and 0.5 - 0.2 - 0.3 = 0.
    p.eq_const -= p.eq_coef[i] * p.initial[i];
  }
  return p;
}

void bench_qp_solver() {
  std::printf("QP sub-problem solver (random RBF sub-problems, one equality, boxes [0, 1])\n");
  std::printf("| variables | problems | solves/s | two-variable solves | objective decrease |\n");
  std::printf("|---|---|---|---|---|\n");
  for (int32_t n : {10, 50, 100}) {
    // Seeding with n gives each size its own problems, the same ones on a repeated run and
    // independent of which sizes ran before.
    std::mt19937 rng(static_cast<unsigned>(n));
    const int problems = n == 100 ? 100 : 400;
    std::vector<SubProblem> set;
    for (int k = 0; k < problems; k++) set.push_back(random_sub_problem(n, rng));
    // The table divides smallroundcount by the problems of this size, so no count may carry over
    // from the size before.
    reset_qp_solver_state();
    learn_parm parm;
    kernel_parm unused;
    // Defaults go in first, because the two assignments after them replace the values this
    // benchmark needs to choose.
    set_learning_defaults(&parm, &unused);
    parm.qp_size_max = n;
    parm.feature_count = 1000;
    // kt_epsilon and threshold are passed by address and shared by the problems of one size, so a
    // value the solver leaves there is what the next call receives.
    double kt_epsilon = 0.001, threshold = 0, decrease = 0;
    const double start = now();
    for (SubProblem& p : set) {
      // Points into the vectors of p without copying them, so p must stay unchanged in size while
      // qp is in use.
      quadratic_program qp{p.n,
                           1,
                           p.eq_coef.data(),
                           &p.eq_const,
                           p.hessian.data(),
                           p.linear.data(),
                           p.initial.data(),
                           p.lower.data(),
                           p.upper.data()};
      const double* x = optimize_qp(&qp, &kt_epsilon, n, &threshold, &parm);
      // Objective at the start minus objective at the solution, so a positive figure means the
      // solver improved on the start. Both evaluations lie within the measured time.
      decrease +=
          calculate_qp_objective(n, p.hessian.data(), p.linear.data(), p.initial.data()) -
          calculate_qp_objective(n, p.hessian.data(), p.linear.data(), const_cast<double*>(x));
    }
    const double elapsed = now() - start;
    std::printf("| %d | %d | %.0f | %.0f%% | %.3f |\n", n, problems, problems / elapsed,
                100.0 * saved_qp_solver_settings().smallroundcount / problems, decrease / problems);
  }
  reset_qp_solver_state();
}

// Working sets as the optimiser draws them: mostly from a recurring core of
// examples (the support vectors), some from anywhere.
std::vector<int32_t> working_sets(int32_t n, int iterations, int per_set, int32_t core,
                                  std::mt19937& rng) {
  std::uniform_int_distribution<int32_t> any(0, n - 1), in_core(0, core - 1);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<int32_t> sequence;
  for (int t = 0; t < iterations * per_set; t++) {
    // The second kind of draw can land in the core as well: with a core of 1000 out of 10,000,
    // about 0.8 + 0.2 * 0.1 = 82% of the draws do. An example may also occur twice in one set.
    sequence.push_back(uniform(rng) < 0.8 ? in_core(rng) : any(rng));
  }
  return sequence;
}

// Builds the examples once, then replays one sequence of row requests per core size twice, first
// through a cache and then without one. The fixed seed makes the examples and sequences
// repeatable.
void bench_kernel_cache() {
  const int32_t n = 10000, features = 1000, per_doc = 20, mb = 40;
  const int iterations = 1000, per_set = 10;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> feature(1, features);
  std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
  std::vector<doc*> docs;
  for (int32_t i = 0; i < n; i++) {
    std::vector<int32_t> ids;
    // Redraws until the ids are distinct. This ends because there are far more features than an
    // example needs.
    while (static_cast<int32_t>(ids.size()) < per_doc) {
      const int32_t f = feature(rng);
      bool seen = false;
      for (int32_t g : ids) seen = seen || g == f;
      if (!seen) ids.push_back(f);
    }
    std::sort(ids.begin(), ids.end());
    std::vector<word> words;
    for (int32_t f : ids) words.push_back(word{f, weight(rng)});
    // Feature number 0 ends the vector, which is why ids are drawn from 1 up.
    words.push_back(word{0, 0});
    docs.push_back(create_example(i, 0, 0, 1.0, create_svector(words.data(), nullptr, 1.0)));
  }
  kernel_parm kparm;
  learn_parm unused;
  set_learning_defaults(&unused, &kparm);
  kparm.kernel_type = LINEAR;
  std::vector<int32_t> active;
  for (int32_t i = 0; i < n; i++) active.push_back(i);
  // The list of active examples ends with -1, so it is one longer than n.
  active.push_back(-1);
  std::vector<float> row(static_cast<size_t>(n));

  std::printf(
      "\nKernel cache (linear kernel, %d examples of %d features, %d MB, %d iterations "
      "of %d rows)\n",
      n, per_doc, mb, iterations, per_set);
  std::printf(
      "| core of recurring examples | rows that fit | hit rate | row fetches/s cached | "
      "row fetches/s direct | ratio | kernel evals per fetch |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (int32_t core : {500, 1000, 2000}) {
    // Drawn before the clock starts, so both timings replay identical requests and neither
    // includes the random numbers.
    const std::vector<int32_t> sequence = working_sets(n, iterations, per_set, core, rng);
    kernel_cache* cache = kernel_cache_init(n, mb);
    int64_t hits = 0;
    const int32_t evals_before = kernel_cache_statistic;
    double start = now();
    for (int t = 0; t < iterations; t++) {
      // The clock moves once per iteration, so the ten requests of a working set share one time.
      cache->clock = t + 1;
      for (int k = 0; k < per_set; k++) {
        const int32_t e = sequence[static_cast<size_t>(t * per_set + k)];
        // Has to come before cache_kernel_row: asked afterwards, it would count rows that were
        // only just stored as hits.
        if (kernel_cache_check(cache, e)) hits++;
        cache_kernel_row(cache, docs.data(), e, &kparm);
        get_kernel_row(cache, docs.data(), e, n, active.data(), row.data(), &kparm);
      }
    }
    const double cached_time = now() - start;
    const double evals =
        static_cast<double>(static_cast<uint32_t>(kernel_cache_statistic - evals_before));
    // Read now because the cleanup that follows releases the cache.
    const int32_t slots = cache->slot_count;
    kernel_cache_cleanup(cache);

    start = now();
    for (int t = 0; t < iterations; t++) {
      for (int k = 0; k < per_set; k++) {
        const int32_t e = sequence[static_cast<size_t>(t * per_set + k)];
        get_kernel_row(nullptr, docs.data(), e, n, active.data(), row.data(), &kparm);
      }
    }
    const double direct_time = now() - start;
    const double fetches = static_cast<double>(iterations) * per_set;
    // There are 1000 * 10 = 10,000 fetches, so 7000 hits print as 70.0%. The ratio is direct time
    // over cached time: above 1 the cache is faster.
    std::printf("| %d | %d | %.1f%% | %.0f | %.0f | %.2f | %.0f |\n", core, slots,
                100.0 * hits / fetches, fetches / cached_time, fetches / direct_time,
                direct_time / cached_time, evals / fetches);
  }
  // Freed only here, since the three core sizes share the examples.
  for (doc* d : docs) free_example(d, 1);
}

}  // namespace

int main() {
  bench_qp_solver();
  bench_kernel_cache();
  return 0;
}
