/*
 * Copies a trained model into a plain R list and builds a model again from such a list. Both
 * directions share one layout: nine reals, four sizes, the dictionary, mu, eta and the directory,
 * found by position and not by name. The writer allocates inside an unwind guard, while the reader
 * checks types, sizes and lengths before it touches the numbers. A change to the layout has to be
 * made on both sides.
 */
#include "bridge/model_list.h"

#include "bridge/call_guard.h"
#include "model/corvane.h"

namespace {

// Carries two borrowed pointers through the guard's single void* argument; both objects outlive
// the call.
struct ListRequest {
  const Corvane* model;
  const std::string* dir;
};

// Runs under R_UnwindProtect: only R calls and plain reads, no C++ objects with
// destructors, so an allocation error can unwind straight through it.
SEXP build_list(void* data) {
  const ListRequest& request = *static_cast<ListRequest*>(data);
  const Corvane& m = *request.model;
  const int K = m.num_topics, L = m.num_labels, V = m.num_terms, D = m.num_docs;
  // Widened before multiplying, so that L * D cannot overflow an int.
  const R_xlen_t mu_length = static_cast<R_xlen_t>(L) * D;
  const R_xlen_t eta_length = static_cast<R_xlen_t>(K) * L;

  // One PROTECT is enough: each new vector is stored in the protected list before the next
  // allocation could collect it.
  SEXP list = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP reals = Rf_allocVector(REALSXP, 9);
  SET_VECTOR_ELT(list, 0, reals);
  SEXP sizes = Rf_allocVector(INTSXP, 4);
  SET_VECTOR_ELT(list, 1, sizes);
  SEXP beta = Rf_allocMatrix(REALSXP, V, K);
  SET_VECTOR_ELT(list, 2, beta);
  SEXP mu = Rf_allocVector(REALSXP, mu_length);
  SET_VECTOR_ELT(list, 3, mu);
  SEXP eta = Rf_allocVector(REALSXP, eta_length);
  SET_VECTOR_ELT(list, 4, eta);
  SEXP dir = Rf_allocVector(STRSXP, 1);
  SET_VECTOR_ELT(list, 5, dir);

  // model_from_list hands r[0] to r[8] to the constructor in this same order.
  const double scalars[9] = {m.delta_ell, m.lambda,     m.rho,          m.gamma,        m.C,
                             m.doc_loss,  m.eta_offset, m.rate_epsilon, m.svm_objective};
  for (int i = 0; i < 9; ++i) REAL(reals)[i] = scalars[i];
  INTEGER(sizes)[0] = K;
  INTEGER(sizes)[1] = L;
  INTEGER(sizes)[2] = V;
  INTEGER(sizes)[3] = D;
  double* cells = REAL(beta);
  for (int v = 0; v < V; ++v) {
    // R matrices run down the columns: with V = 3, term 1 of topic 1 lands in cell 1 + 1 * 3 = 4.
    for (int k = 0; k < K; ++k) cells[v + static_cast<R_xlen_t>(k) * V] = m.beta[v][k];
  }
  for (R_xlen_t i = 0; i < mu_length; ++i) REAL(mu)[i] = m.mu[i];
  for (R_xlen_t i = 0; i < eta_length; ++i) REAL(eta)[i] = m.eta[i];
  SET_STRING_ELT(dir, 0, Rf_mkChar(request.dir->c_str()));
  UNPROTECT(1);
  return list;
}

}  // namespace

SEXP model_to_list(const Corvane& model, const std::string& dir) {
  ListRequest request{&model, &dir};
  return host::unwind_protect(build_list, &request);
}

namespace {

bool is_real_of_length(SEXP x, R_xlen_t length) {
  return Rf_isReal(x) && Rf_xlength(x) == length;
}

}  // namespace

std::unique_ptr<Corvane> model_from_list(SEXP list, const std::string& dir) {
  const char* invalid = "model_ is not a valid model list.";
  // Five elements suffice because the sixth, the directory, is not read; the dir argument is used
  // instead.
  if (TYPEOF(list) != VECSXP || Rf_length(list) < 5) host::fatal("%s", invalid);
  SEXP reals = VECTOR_ELT(list, 0);
  SEXP sizes = VECTOR_ELT(list, 1);
  if (!is_real_of_length(reals, 9) || !Rf_isInteger(sizes) || Rf_length(sizes) != 4) {
    host::fatal("%s", invalid);
  }
  // An NA size is the smallest int, so the range test below refuses it.
  const int K = INTEGER(sizes)[0], L = INTEGER(sizes)[1], V = INTEGER(sizes)[2],
            D = INTEGER(sizes)[3];
  // Coding needs at least one topic and one term (unseen words map to the last).
  if (K < 1 || V < 1 || L < 0 || D < 0) host::fatal("%s", invalid);
  SEXP beta = VECTOR_ELT(list, 2);
  SEXP mu = VECTOR_ELT(list, 3);
  SEXP eta = VECTOR_ELT(list, 4);
  if (!is_real_of_length(beta, static_cast<R_xlen_t>(V) * K) ||
      !is_real_of_length(mu, static_cast<R_xlen_t>(D) * L) ||
      !is_real_of_length(eta, static_cast<R_xlen_t>(K) * L)) {
    host::fatal("%s", invalid);
  }

  // The list stores the dictionary column-major; the model wants rows.
  std::vector<double> row_values(static_cast<size_t>(V) * K);
  // row_values has its full size from the start, so these pointers into it stay valid while the
  // rows are filled.
  std::vector<const double*> rows(static_cast<size_t>(V));
  const double* cells = REAL(beta);
  for (int v = 0; v < V; ++v) {
    for (int k = 0; k < K; ++k)
      row_values[static_cast<size_t>(v) * K + k] = cells[v + static_cast<R_xlen_t>(k) * V];
    rows[v] = row_values.data() + static_cast<size_t>(v) * K;
  }
  const double* r = REAL(reals);
  // rows and row_values end with this function, so the pointers are good only while the
  // constructor runs.
  return std::make_unique<Corvane>(K, L, V, D, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8],
                                   rows.data(), REAL(mu), REAL(eta), dir);
}
