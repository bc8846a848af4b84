// The settings of one training or prediction call. Real values are kept as
// 32-bit floats, as the entry points narrow them; consumers widen to double.
#ifndef CORVANE_CORPUS_PARAMS_H
#define CORVANE_CORPUS_PARAMS_H

#include <string>

class Params {
 public:
  Params() = default;

  // Fourteen "key value" lines; read_settings expects exactly that order.
  void save_settings(const std::string& filename) const;
  void read_settings(const std::string& filename);

  float em_convergence = 0;
  int em_max_iter = 0;
  float initial_c = 0;
  int ntopics = 0;
  int class_num = 0;
  int nfolds = 0;
  float delta_ell = 360.0f;
  float lambda = 0;
  float rho = 0;
  int primal_svm = 1;
  int var_max_iter = 0;
  float var_convergence = 0;
  int svm_alg_type = 0;
  int supervised = 0;
  std::string train_file;
  std::string test_file;
};

#endif
