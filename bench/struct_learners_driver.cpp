// Benchmark driver of the structural learners: trains one learner on an example
// file with the classifier step's settings and reports one CSV line
//   learner,seconds,primal_objective,training_accuracy
// and the learned weights (one line per class, F values) to a file, so that the
// calling script can score every learner with one objective.
//
//   struct_learners_driver FILE LEARNER C DELTA_ELL WEIGHTS_OUT
// LEARNER: joint2, joint4 or nslack; C is the per-example C (the 1-slack
// learners get C * n, as the classifier step gives them).
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host_io.h"
#include "svm/learn_parms.h"
#include "svm_struct/struct_learners.h"

namespace host {
void vprint(const char* format, va_list args) {
  std::vprintf(format, args);
}
void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}
void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
void check_interrupt() {}
}  // namespace host

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FILE joint2|joint4|nslack C DELTA_ELL WEIGHTS_OUT\n", argv[0]);
    return 2;
  }
  const std::string learner = argv[2];
  const double C = std::atof(argv[3]);
  try {
    verbosity = 0;
    struct_verbosity = 0;
    struct_learn_parm sparm{};
    sparm.epsilon = 0.1;
    sparm.new_constraint_limit = 100.0;
    sparm.ccache_size = 5;
    sparm.batch_size = 100.0;
    sparm.slack_norm = 1;
    sparm.loss_type = 2;
    sparm.loss_function = 0;
    sparm.delta_ell = std::atof(argv[4]);
    learn_parm lparm;
    kernel_parm kparm;
    set_learning_defaults(&lparm, &kparm);
    lparm.slack_cost = 99999999.0;
    lparm.tube_epsilon = 0.001;
    lparm.shrink_after = 100;
    lparm.bound_epsilon = 1e-10;
    sample s = read_struct_examples(argv[1], &sparm);
    structmodel sm{};
    const auto start = std::chrono::steady_clock::now();
    if (learner == "nslack") {
      sparm.C = C;
      svm_learn_struct(s, &sparm, &lparm, &kparm, &sm, 0);
    } else {
      sparm.C = C * s.n;
      svm_learn_struct_joint(s, &sparm, &lparm, &kparm, &sm, learner == "joint4" ? 4 : 2);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int32_t correct = 0;
    for (int32_t i = 0; i < s.n; i++) {
      label y = classify_struct_example(s.examples[i].x, &sm, &sparm);
      if (y.class_number == s.examples[i].y.class_number) correct++;
      free_label(y);
    }
    std::FILE* out = std::fopen(argv[5], "w");
    if (out == nullptr) host::fatal("cannot write %s", argv[5]);
    const int32_t F = sparm.base_feature_count;
    for (int32_t c = 0; c < sparm.class_count; c++) {
      for (int32_t f = 1; f <= F; f++) {
        std::fprintf(out, "%s%.17g", f > 1 ? " " : "", sm.w[c * F + f]);
      }
      std::fprintf(out, "\n");
    }
    std::fclose(out);
    std::printf("%s,%.3f,%.6f,%.6f\n", learner.c_str(), seconds, sm.primal_objective,
                static_cast<double>(correct) / s.n);
    free_struct_model(sm);
    free_struct_sample(s);
  } catch (const host::FatalError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
