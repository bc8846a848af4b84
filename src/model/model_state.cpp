// Construction, sizing and release of the model arrays and of the work arrays
// of dictionary learning and the classifier step.
#include "model/corvane.h"

#include <unistd.h>

#include <climits>
#include <utility>

#include "host/host_io.h"
#include "numeric/lbfgs.h"
#include "numeric/threads.h"

namespace {

// Swapping with an empty temporary hands the memory back at once; clear() would keep the capacity
// allocated.
template <typename T>
void release(std::vector<T>& array) {
  std::vector<T>().swap(array);
}

}  // namespace

// Defined here, where numeric/lbfgs.h is included, because destroying the solver that the
// workspace owns needs its complete type.
DictionaryWorkspace::DictionaryWorkspace() = default;
DictionaryWorkspace::~DictionaryWorkspace() = default;

Corvane::Corvane() = default;

// A null beta_rows, eta_ or mu_ leaves that array at zero. Otherwise they must hold V rows of K, K
// * L values (class y from y * K) and D * L values (document d from d * L).
Corvane::Corvane(int K, int L, int V, int D, double delta_ell_, double lambda_, double rho_,
                 double gamma_, double C_, double doc_loss_, double eta_offset_,
                 double rate_epsilon_, double svm_objective_, const double* const* beta_rows,
                 const double* mu_, const double* eta_, const std::string& dir)
    : num_topics(K),
      num_labels(L),
      num_terms(V),
      delta_ell(delta_ell_),
      lambda(lambda_),
      rho(rho_),
      gamma(gamma_),
      C(C_),
      doc_loss(doc_loss_),
      eta_offset(eta_offset_),
      rate_epsilon(rate_epsilon_),
      num_docs(D),
      svm_objective(svm_objective_),
      model_dir(dir) {
  beta.assign(V, std::vector<double>(K, 0.0));
  if (beta_rows != nullptr)
    for (int v = 0; v < V; ++v)
      for (int k = 0; k < K; ++k) beta[v][k] = beta_rows[v][k];
  eta.assign(static_cast<size_t>(K) * L, 0.0);
  if (eta_ != nullptr) eta.assign(eta_, eta_ + eta.size());
  mu.assign(static_cast<size_t>(D) * L, 0.0);
  if (mu_ != nullptr) mu.assign(mu_, mu_ + mu.size());
}

Corvane::~Corvane() = default;

// Every topic starts uniform over the terms (V = 4 gives 0.25 each). With eta and mu at zero, the
// first coding pass shifts no document towards its class.
void Corvane::new_model(int D, int V, int K, int L, double C_) {
  num_topics = K;
  num_terms = V;
  num_labels = L;
  num_docs = D;
  C = C_;
  beta.assign(V, std::vector<double>(K, 1.0 / V));
  eta.assign(static_cast<size_t>(K) * L, 0.0);
  mu.assign(static_cast<size_t>(D) * L, 0.0);
  model_dir.clear();
}

// Takes over start and scales each topic's column to sum to 1: a column 1, 3 becomes 0.25, 0.75.
// num_topics and num_terms must already match start, and each column needs a positive sum.
void Corvane::start_from_dictionary(std::vector<std::vector<double>> start) {
  beta = std::move(start);
  for (int k = 0; k < num_topics; ++k) {
    double sum = 0;
    for (int v = 0; v < num_terms; ++v) sum += beta[v][k];
    for (int v = 0; v < num_terms; ++v) beta[v][k] /= sum;
  }
}

void Corvane::check_training_size(const Corpus* corpus, int K, int L) {
  // Held as doubles so that the products below cannot wrap round as int.
  const double V = corpus->num_terms, D = corpus->num_docs;
  if (static_cast<double>(K) * V >= static_cast<double>(INT_MAX)) {
    host::fatal("Out of memory! A dictionary of %d terms by %d topics is too large.",
                corpus->num_terms, K);
  }
  double words = 0;
  for (const Document& doc : corpus->docs) words += doc.length;
  // A lower bound: the codes, the dictionary's rows, the three flat copies, the
  // projected columns and the minimiser's 2 m + 1 = 11 vectors of K V, the dual
  // variables; on several threads also the gradient's index of the occurrences by
  // term (32 bytes an occurrence).
  const double term_index = thread_count() > 1 ? 4.0 * words + V + D : 0.0;
  // 15 is 3 flat copies + 1 of projected columns + 11 minimiser vectors; the single V * K is the
  // dictionary's rows. For K = 100 and V = 50000 these 16 come to 80 million doubles, 0.64 GB.
  const double doubles = (D + words) * K + words + V * K + 15 * V * K + V + D * L + term_index;
  const double bytes = 8 * doubles + 24 * V;
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for a value it cannot tell; the check is then skipped.
  if (pages > 0 && page_size > 0 && bytes > static_cast<double>(pages) * page_size) {
    host::fatal("Out of memory! Training %d topics on %d terms needs %.1f GB.", K,
                corpus->num_terms, bytes / 1e9);
  }
}

// Sized by the corpus's vocabulary, not the model's, so prediction calls map_unseen_terms() first.
void Corvane::init_param(const Corpus* corpus) {
  const size_t K = num_topics, T = corpus->num_terms, L = num_labels;
  dictionary_work = std::make_unique<DictionaryWorkspace>();
  DictionaryWorkspace& work = *dictionary_work;
  work.beta_flat.resize(K * T);
  work.beta_grad.resize(K * T);
  work.lbfgs_diag.resize(K * T);
  work.lbfgs_solver = std::make_unique<CLBFGSCPP>();
  svm_weights.assign(K * L + 1, 0.0);
}

void Corvane::release_param() {
  dictionary_work.reset();
  release(svm_weights);
}

// A workspace made here has unsized arrays; only init_param() sizes them.
DictionaryWorkspace& Corvane::dictionary_workspace() {
  if (!dictionary_work) dictionary_work = std::make_unique<DictionaryWorkspace>();
  return *dictionary_work;
}

// The dimensions keep their old values, so the arrays must be refilled, as new_model() does,
// before coding reads beta again.
void Corvane::free_model() {
  release(beta);
  release(eta);
  release(mu);
  release_param();
}
