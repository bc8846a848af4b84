// The supervised sparse topic-coding model.
//
// A word with count c is explained by the Poisson rate r = eps + sum_k s_k beta[w][k],
// where s >= 0 is the word's code; a document of N distinct words is coded by
//   f0 = sum_n [ r_n - c_n ln r_n + gamma |s_n - theta|^2 + rho |s_n|_1 ] + lambda |theta|^2
// over its word codes s_n and document code theta >= 0. A linear multi-class
// classifier (eta, eta_offset) scores theta, and with supervision it shifts theta
// towards the true class (primal: loss-augmented labels; dual: the variables mu).
//
// Invariants: beta holds num_terms rows of num_topics values and, once learned,
// every topic column lies on the simplex (shifted by 1e-30 per entry); eta is
// class-major (eta[j*K + k]), mu document-major (mu[d*L + j]). The model owns its
// arrays; the codes belong to the caller (rows of K doubles, one per word).
// Coding only reads the model, each thread with its own CodingWorkspace;
// dictionary learning keeps its buffers in one DictionaryWorkspace.
#ifndef CORVANE_MODEL_CORVANE_H
#define CORVANE_MODEL_CORVANE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/document.h"
#include "corpus/params.h"
#include "host/host_io.h"
#include "model/training_profile.h"
#include "model/workspaces.h"

class CLBFGSCPP;
class DocumentShards;
class TrainingOutput;
struct TrainingResume;
class ClassifierExamples;
class JointExamples;
struct ClassifierSettings;
struct struct_learn_parm;
struct learn_parm;
struct kernel_parm;

// What the last classifier step did, for progress reports.
struct ClassifierReport {
  int iterations = 0;   // cutting-plane iterations
  int constraints = 0;  // constraints in the final working set
  double objective = 0;
  double seconds = 0;
};

// What the last dictionary step did: minimiser_status is 0 when the step ran its
// course, else the status the L-BFGS minimiser failed with (the step then kept
// beta as it found it).
struct DictionaryReport {
  int minimiser_status = 0;
};

// The value a document code reaches the classifier as: written with "%.10f"
// and read back, as the example file hands it over.
double code_as_written(double value);

class Corvane {
 public:
  // rate_epsilon 0.001, lambda = gamma = rho = 1, everything else zero or empty.
  Corvane();
  // Rebuilds a trained model from copies: beta_rows[v][k] for V rows of K, eta of
  // K*L and mu of D*L values in stored order. A null array stands for zeros. The
  // work arrays stay empty until init_param.
  Corvane(int K, int L, int V, int D, double delta_ell, double lambda, double rho, double gamma,
          double C, double doc_loss, double eta_offset, double rate_epsilon, double svm_objective,
          const double* const* beta_rows, const double* mu, const double* eta,
          const std::string& dir);
  ~Corvane();
  Corvane(const Corvane&) = delete;
  Corvane& operator=(const Corvane&) = delete;

  // ---- state and files ----
  // Sizes the model: uniform topics (every beta entry 1/V), zero eta and mu.
  void new_model(int D, int V, int K, int L, double C);
  // beta <- start (V rows of K, non-negative), every topic column divided by its sum.
  void start_from_dictionary(std::vector<std::vector<double>> start);
  // Fatal "Out of memory! ..." before anything is allocated when training K
  // topics on `corpus` cannot fit: a dictionary beyond the minimiser's 32-bit
  // length, or more memory than the machine has (a single huge term id asks for
  // a huge vocabulary).
  static void check_training_size(const Corpus* corpus, int K, int L);
  // Dictionary-learning work arrays for `corpus` (its num_terms), a fresh minimiser
  // and no term index yet.
  void init_param(const Corpus* corpus);
  // Releases the dictionary-learning workspace and the classifier's weights.
  void release_param();
  // Releases beta, eta, mu and the work arrays.
  void free_model();

  // Writes "<prefix>.beta", "<prefix>.eta", "<prefix>.other". Fatal when a file
  // cannot be created.
  void save_model(const std::string& prefix, double training_time);
  // Reads the three files back (bodies in single precision); mu becomes zeros.
  // Fatal when a file is missing or malformed.
  void load_model(const std::string& prefix);
  // One line of K values per document code.
  void save_theta(const std::string& filename, const double* const* theta, int count, int K);
  // "<length> <word>:<topic> ..." with each word's strongest topic, then flushes.
  void write_word_assignment(std::FILE* file, const Document* doc, double* const* s);

  // ---- document sparse coding ----
  // Uniform word codes 1/K (K = params->ntopics) in s[0..N) and the matching theta.
  void init_phi(const Document* doc, double** s, double* theta, const Params* params) const;
  // Block coordinate descent on the codes of document d (its index in the training
  // corpus, for mu). s holds the starting word codes and is updated in place; theta
  // is overwritten. Returns f0 of the last pass (of the starting codes when
  // var_max_iter < 0), its Poisson term and the passes made. Every word id of doc
  // must be below num_terms. Reads the model only: threads may code documents at
  // once, each with its own workspace.
  CodingResult sparse_coding(const Document* doc, const int& d, const Params* params, double* theta,
                             double** s, CodingWorkspace& work) const;
  // The same with a workspace of its own (allocates the document's rates).
  CodingResult sparse_coding(const Document* doc, const int& d, const Params* params, double* theta,
                             double** s) const;

  // Codes documents 0..D-1 of `corpus` on thread_count() threads: document d from the
  // word codes s[d] into theta[d], its result into results[d], reading row
  // mu_first + d of mu. work holds one workspace per thread (grown when too few).
  void code_documents(const Corpus* corpus, const Params* params, double* const* theta,
                      double** const* s, int mu_first, std::vector<CodingWorkspace>& work,
                      std::vector<CodingResult>& results) const;

  // ---- dictionary learning ----
  // Poisson term of the corpus at the current beta; gradient into g (layout w*K + k).
  // Each gradient entry adds its occurrences in document order, and F adds fixed
  // blocks of terms: the same bits whatever the thread count.
  double fdf_beta(const Corpus* corpus, double** theta, double*** s, double* g);
  // The same with the term index and slots of `work`, kept for one corpus.
  double fdf_beta(const Corpus* corpus, double*** s, double* g, DictionaryWorkspace& work) const;
  bool serial_fdf_beta(const Corpus* corpus, double*** s, double* g, double* F,
                       DictionaryWorkspace& work) const;
  // v[0..n) <- lo + Euclidean projection of (v - lo) onto {u >= 0, sum u = z}.
  void project_beta2(double* v, int const& n, double const& z, double const& lo);
  // Re-estimates beta from the fixed codes by projected L-BFGS; a minimiser failure
  // prints "exception in l-bfgs".
  void dict_learn(const Corpus* corpus, double** theta, double*** s, const Params* params,
                  bool flag);
  // The same over the documents of every shard, printing nothing: the outcome is
  // in last_dictionary.
  void dict_learn(DocumentShards& shards, const Params* params);

  // ---- training and prediction ----
  // Trains from a fresh uniform model ("random") or saved files (a prefix), writing
  // the trace, checkpoints, final model and codes into dir; returns the iterations
  // run. A start_beta (corpus->num_terms rows of params->ntopics non-negative
  // values, no column all zero) replaces both starts: moved into beta, each column
  // renormalised to sum 1, C = initial_c, as from saved files. An output receives
  // what would go into those files instead (the classifier's example files stay).
  int train(const std::string& start, const std::string& dir, Corpus* corpus, Params* params,
            std::vector<std::vector<double>>* start_beta = nullptr,
            TrainingOutput* output = nullptr);
  // The same over documents held in shards; labels holds every document's label in
  // corpus order (words not needed) and num_terms, the vocabulary's size.
  // A resume (with the shards' word codes as they were) goes on from its
  // iteration as if training had never stopped.
  int train(const std::string& start, const std::string& dir, DocumentShards& shards,
            Corpus* labels, Params* params, std::vector<std::vector<double>>* start_beta,
            TrainingOutput* output, const TrainingResume* resume = nullptr);
  // Codes and scores every document: class_scores, pred_label, likelihood. When
  // codes is given it receives every document code, K values per document in order;
  // losses, each document's Poisson term sum_n r_n - c_n ln r_n at its code.
  void predictTest(Corpus* corpus, const Params* params, std::vector<double>* codes = nullptr,
                   std::vector<double>* losses = nullptr);

  // ---- classifier step ----
  // "<dir>/ftrain_k<K>_rho<int(rho*100)>_gamma<int(lambda*10)>.txt", the products
  // in single precision; get_test_filename the same with "ftest".
  std::string get_train_filename(const std::string& dir, const Params* params) const;
  std::string get_test_filename(const std::string& dir, const Params* params) const;
  // One example line "K label 0:theta_0 ... K-1:theta_K-1" per document.
  void outputLowDimData(const std::string& filename, const Corpus* corpus,
                        const double* const* theta);
  // Trains the classifier on an example file with the learner params->svm_alg_type
  // selects (0, 2 or 3) and copies eta, eta_offset, mu and svm_objective back.
  // The pointer argument is unused: the model's own mu is filled.
  void svmStructSolver(const std::string& filename, const Params* params, double* mu_unused);
  // The learner records of the classifier step, C left at -0.01; *alg_type = 0.
  void set_init_param(struct_learn_parm* sparm, learn_parm* lparm, kernel_parm* kparm,
                      int* alg_type) const;
  // The classifier's settings: the model's C and delta_ell, the rest as written.
  ClassifierSettings classifier_settings() const;
  // Trains the classifier on the current codes of the corpus, in memory.
  void train_classifier(const Corpus* corpus, const double* const* theta, const Params* params);
  // The same with the 1-slack learners (types 2 and 3) on examples in parts
  // whose codes stay where they are; labels holds every document's label. The
  // parts set the duals (mu) of their own documents.
  void train_classifier(JointExamples& parts, const Corpus& labels, const Params* params);
  // The class scoring theta highest (lowest index on ties); -1 without classes.
  int predict(const double* theta) const;
  // scores[0..L) <- sum_k eta[j*K + k] theta_k - eta_offset.
  void predict_scores(double* scores, const double* theta) const;
  // doc->lossaug_label <- argmax_j score_j + loss(label, j) (lowest index on ties).
  void loss_aug_predict(Document* doc, const double* theta) const;
  // 0 for equal labels, else delta_ell.
  double loss(const int& a, const int& b) const;
  // Reads an example file into lowdim_data / lowdim_labels; count <- lines read.
  // Fatal when a line does not hold num_topics codes or a token is malformed.
  void readLowDimData(const std::string& filename, int& count);
  // Retrains the classifier of the final model in dir on its training codes,
  // measures accuracy on its test codes, appends a line to "overall-res.txt" in
  // the working directory and saves the final model again.
  void learn_svm(const std::string& dir, const double& C, const double& ell);
  // beta[r][k] <- src[r*K + k] for r < rows; get_param the reverse. The int is unused.
  void set_param(const double* src, const int&, const int& rows);
  void get_param(double* dst, const int&, const int& rows) const;

  // ---- evaluation files ----
  // Loads "<dir>/final", codes and scores `corpus` as predictTest does and writes
  // the evaluation files into dir; returns the accuracy.
  double sparse_coding(const std::string& dir, Corpus* corpus, const Params* params);
  // Accuracy, both per-word likelihoods and one "pred\tlabel" line per document;
  // returns the accuracy.
  double save_prediction(const std::string& filename, const Corpus* corpus) const;

  TrainingProfile profile;
  ClassifierReport last_classifier;
  DictionaryReport last_dictionary;
  // Words whose updates interleave when training and prediction code a document;
  // 1 codes word by word, with the same result.
  int coding_group = CodingWorkspace::kDefaultGroup;
  // The classifier step's 1-slack learner solves its working sets densely (the
  // R layer's training); false keeps the SVM core's decomposition, as written.
  bool dense_working_set = false;
  // The outer loop's stop test (the R layer's): above 1, the relative fall of
  // the mean objective over this many iterations against the window before
  // (model/stop_rule.h) must come down to em_convergence; 0 or 1 keeps the
  // written test of two successive objectives. stop_change: the last value tested.
  int stop_window = 0;
  double stop_change = -1;

  int num_topics = 0;                     // K
  int num_labels = 0;                     // L
  int num_terms = 0;                      // V
  std::vector<std::vector<double>> beta;  // V rows of K: beta[v][k]
  double delta_ell = 0;
  double lambda = 1.0;
  double rho = 1.0;
  double gamma = 1.0;
  double C = 0;
  double doc_loss = 0;      // Poisson term of the last document training / prediction coded
  std::vector<double> mu;   // D*L, mu[d*L + j]
  std::vector<double> eta;  // K*L, eta[j*K + k]
  double eta_offset = 0;
  double rate_epsilon = 0.001;
  int num_docs = 0;  // D
  double svm_objective = 0;
  std::string model_dir;
  std::unique_ptr<DictionaryWorkspace> dictionary_work;  // null until init_param
  std::vector<double> svm_weights;                       // K*L + 1, from index 1
  std::vector<int> lowdim_labels;
  std::vector<std::vector<double>> lowdim_data;

 private:
  // The classifier step on examples made from the codes or read from a file.
  void run_classifier(ClassifierExamples& examples, const Params* params);
  // Words the model never saw count as its last term (prediction and evaluation).
  void map_unseen_terms(Corpus* corpus) const;
  // Prediction of one document from uniform word codes in rows: its code into
  // theta, then likelihood, class_scores and pred_label. Returns its Poisson term.
  double code_and_score(Document* doc, int d, const Params* params, double* theta, double** rows,
                        CodingWorkspace& work) const;
  // The model and the labels' loss-augmented labels as a resume holds them.
  void restore(const TrainingResume& resume, Corpus* labels);
  // The dictionary-learning workspace, made on first use.
  DictionaryWorkspace& dictionary_workspace();
};

#endif
