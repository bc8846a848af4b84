// Records the working-set duals the 1-slack learner solves with the SVM core's
// decomposition on a file of codes (bench/record_working_sets.R), re-solves
// each with the dense active-set method, and writes the slowest ones as
// fixture problems (tests/cpp/fixtures/working_sets.txt).
//
//   [CORVANE_RECORD_MAX_M=m] record_working_sets CODES_FILE NAME KEEP [dense] >> FIXTURE
// prints to stderr, per solve: m, both duals, both optimality measures and both
// times; then the totals. With "dense" the learner itself solves densely, and
// only its solves, their times and the learner's seconds are printed.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/host_io.h"
#include "model/corvane.h"
#include "numeric/threads.h"
#include "svm/learn_parms.h"
#include "svm_struct/classifier.h"
#include "svm_struct/struct_learners.h"
#include "svm_struct/working_set_qp.h"

namespace {

// One solve as the learner did it: the dual, the point it started from, the solution it reached
// and the seconds it took. Held by value, so main can solve the problem again after the learner
// has returned.
struct Recorded {
  WorkingSetDual problem;
  std::vector<double> start, solved;
  double seconds;
};

// Called by the learner through sparm.observe_working_set. The cast is unchecked: observer_context
// must point to a vector of Recorded, so main sets the two fields together.
void record(const WorkingSetDual& problem, const std::vector<double>& start,
            const std::vector<double>& solved, double seconds, void* context) {
  static_cast<std::vector<Recorded>*>(context)->push_back({problem, start, solved, seconds});
}

// Writes a header with the name, m, C and dual value, then the right-hand side, the start and the
// m rows of the Gram matrix. Seventeen significant digits let each double be read back exactly.
// This goes to stdout while the reports go to stderr, so a redirect catches the problems alone.
void write_problem(const Recorded& r, const std::string& name, int index, double written_dual) {
  const WorkingSetDual& p = r.problem;
  std::printf("problem %s_%d %d %.17g %.17g\n", name.c_str(), index, p.m, p.C, written_dual);
  auto line = [](const char* tag, const double* v, int n) {
    std::printf("%s", tag);
    for (int i = 0; i < n; i++) std::printf(" %.17g", v[i]);
    std::printf("\n");
  };
  line("rhs", p.rhs.data(), p.m);
  line("start", r.start.data(), p.m);
  // The Gram matrix is one row-major array: with m = 3, row 2 starts at element 6. Widening i
  // before the product keeps large problems from overflowing int.
  for (int i = 0; i < p.m; i++) line("gram", &p.gram[static_cast<size_t>(i) * p.m], p.m);
}

}  // namespace

int main(int argc, char** argv) {
  // KEEP is required with "dense" too, although that path returns before argv[3] is read.
  if (argc < 4) {
    std::fprintf(stderr, "usage: record_working_sets CODES_FILE NAME KEEP\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  int n, K;
  double delta_ell, C;
  in >> n >> K >> delta_ell >> C;
  // One row of K codes per document: with K = 50, code 3 of document 2 is element 103.
  std::vector<double> values(static_cast<size_t>(n) * K);
  std::vector<int> labels(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    in >> labels[i];
    for (int k = 0; k < K; k++) {
      double v;
      in >> v;
      values[static_cast<size_t>(i) * K + k] = code_as_written(v);
    }
  }
  if (const char* threads = std::getenv("CORVANE_THREADS")) set_thread_count(std::atoi(threads));
  // Declared outside the block below, so the recorded solves outlive the examples and the
  // learner's records.
  std::vector<Recorded> recorded;
  {
    SvmCallScope scope;
    ClassifierExamples examples(n, K, values, labels.data());
    ClassifierSettings settings;
    // C goes in as the file gives it, with no scaling by n here, so the file must hold the C meant
    // for the 1-slack learner.
    settings.C = C;
    settings.delta_ell = delta_ell;
    struct_learn_parm sparm;
    learn_parm lparm;
    kernel_parm kparm;
    fill_learner_records(settings, &sparm, &lparm, &kparm);
    // Set after fill_learner_records, so the command line has the last word on which solver the
    // learner uses.
    sparm.dense_working_set = argc > 4 && std::string(argv[4]) == "dense";
    sparm.observe_working_set = record;
    sparm.observer_context = &recorded;
    structmodel sm{};
    const auto started = std::chrono::steady_clock::now();
    svm_learn_struct_joint(examples.get(), &sparm, &lparm, &kparm, &sm, 2);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "learner: %.3f s, %d iterations, objective %.10g\n", seconds,
                 sm.iterations, sm.primal_objective);
    free_struct_model(sm);
    if (sparm.dense_working_set) {
      double solving = 0;
      size_t largest = 0;
      for (const Recorded& r : recorded) {
        solving += r.seconds;
        largest = std::max(largest, static_cast<size_t>(r.problem.m));
      }
      std::fprintf(stderr, "%zu dense solves: %.3f s, largest m %zu\n", recorded.size(), solving,
                   largest);
      // Again, outside the learner: the solves' steps and free sets.
      long steps = 0;
      const auto again = std::chrono::steady_clock::now();
      int at_bound = 0, unconverged = 0;
      for (const Recorded& r : recorded) {
        // Asks for the tolerance that working_set_tolerance derives from this problem, whereas the
        // comparison further down asks for 1e-10.
        const WorkingSetSolution s =
            solve_working_set_dual(r.problem, r.start, working_set_tolerance(r.problem), 1e-10);
        steps += s.steps;
        if (!s.converged) {
          unconverged++;
          // Details are printed for the first five only; the count goes on and appears in the
          // summary.
          if (unconverged <= 5) {
            std::fprintf(stderr, "not converged: m=%d, measure %.3g > %.3g after %d steps\n",
                         r.problem.m, s.max_violation, working_set_tolerance(r.problem), s.steps);
          }
        }
        double sum = 0;
        for (double a : s.alpha) sum += a;
        // A relative margin absorbs rounding in the sum: with C = 1000, a sum within 1e-9 of C
        // counts as using all of it.
        if (sum >= r.problem.C * (1 - 1e-12)) at_bound++;
      }
      std::fprintf(stderr, "%d of %zu solutions use all of C, %d short of the tolerance\n",
                   at_bound, recorded.size(), unconverged);
      // The divisor is at least 1, so a run without solves reports 0 steps instead of dividing by
      // zero.
      std::fprintf(stderr, "re-solved in %.3f s, %.1f steps a solve\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(),
                   static_cast<double>(steps) / std::max<size_t>(recorded.size(), 1));
      return 0;
    }
  }
  // Fixtures stay small: CORVANE_RECORD_MAX_M caps the size of a kept problem.
  const int largest_kept = std::getenv("CORVANE_RECORD_MAX_M") != nullptr
                               ? std::atoi(std::getenv("CORVANE_RECORD_MAX_M"))
                               : 1 << 30;
  double written_total = 0, dense_total = 0;
  std::vector<std::pair<double, int>> slowest;
  for (size_t j = 0; j < recorded.size(); j++) {
    const Recorded& r = recorded[j];
    const auto started = std::chrono::steady_clock::now();
    // Starts where the learner's own solve started, so the two times and duals compare on the same
    // task.
    const WorkingSetSolution dense = solve_working_set_dual(r.problem, r.start, 1e-10, 1e-10);
    const double dense_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double written = working_set_dual_value(r.problem, r.solved);
    std::fprintf(stderr,
                 "m=%d written %.12g (kkt %.3g, %.4fs) dense %.12g (kkt %.3g, %.4fs, %d steps)\n",
                 r.problem.m, written, working_set_violation(r.problem, r.solved, 1e-10), r.seconds,
                 dense.dual, dense.max_violation, dense_seconds, dense.steps);
    written_total += r.seconds;
    dense_total += dense_seconds;
    // The size cap decides only what may become a fixture; the totals above still include the
    // larger problems.
    if (r.problem.m <= largest_kept) slowest.emplace_back(r.seconds, static_cast<int>(j));
  }
  std::fprintf(stderr, "%zu solves: written %.3f s, dense %.3f s\n", recorded.size(), written_total,
               dense_total);
  // Sorting through reverse iterators puts the longest time first; equal times fall back to the
  // higher index first.
  std::sort(slowest.rbegin(), slowest.rend());
  // A KEEP above the number of candidates writes them all; zero, a negative number or text without
  // a number writes none.
  const int keep = std::min(static_cast<int>(slowest.size()), std::atoi(argv[3]));
  for (int k = 0; k < keep; k++) {
    const Recorded& r = recorded[static_cast<size_t>(slowest[k].second)];
    // The stored dual is computed from the solution the learner recorded, not from the dense
    // re-solve.
    write_problem(r, argv[2], k + 1, working_set_dual_value(r.problem, r.solved));
  }
  return 0;
}
