// A shard of a training corpus kept in this process for a whole training, behind
// an external pointer: its documents, word codes and a coding copy of the model
// that each call refreshes from what the driver sends. A cluster worker holds
// its shards this way; so does a driver that trains on shards without a cluster,
// through the same routines, so both give the same bits.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/call_guard.h"
#include "bridge/entry_points.h"
#include "bridge/r_convert.h"
#include "corpus/corpus.h"
#include "corpus/params.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model/document_shards.h"
#include "numeric/vector_ops.h"

namespace {

struct WorkerShard {
  Params params;
  Corvane coder;
  std::unique_ptr<Shard> shard;
  std::vector<int> terms;  // the distinct terms of the shard's documents, increasing
  std::vector<double> gradient;
};

void finalize_shard(SEXP pointer) {
  delete static_cast<WorkerShard*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

WorkerShard& shard_arg(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr)
    host::fatal("shard_ is not an open shard.");
  return *static_cast<WorkerShard*>(R_ExternalPtrAddr(pointer));
}

const double* real_vector(SEXP x, R_xlen_t length, const char* name) {
  if (!Rf_isReal(x) || XLENGTH(x) != length)
    host::fatal("%s must be a Real vector of %lld values.", name, static_cast<long long>(length));
  return REAL(x);
}

// The dictionary as a K x V matrix: column w is row w of beta.
void set_dictionary(Corvane& coder, SEXP beta) {
  const int K = coder.num_topics, V = coder.num_terms;
  const double* cells = real_vector(beta, static_cast<R_xlen_t>(K) * V, "beta_ (K x V)");
  for (int w = 0; w < V; ++w)
    std::copy(cells + static_cast<size_t>(w) * K, cells + static_cast<size_t>(w + 1) * K,
              coder.beta[w].begin());
}

SEXP shard_open(SEXP documents, SEXP labels, SEXP num_terms, const SettingArgs& settings) {
  if (!Rf_isNewList(documents)) host::fatal("documents_ must be a(n) NewList.");
  const int nd = Rf_length(documents);
  const std::vector<int> label_values = labels_arg(labels, nd);
  auto worker = std::make_unique<WorkerShard>();
  Params& params = worker->params;
  read_settings_args(settings, params, SettingChecks::training,
                     Rf_isNull(labels) ? nullptr : &label_values);
  const int V = integer_arg(num_terms, "num_terms_ must be a length 1 Integer.");
  auto corpus = std::make_unique<Corpus>();
  read_data_from_R(corpus.get(), documents, nd, label_values.data());
  if (V < corpus->num_terms) host::fatal("num_terms_ must exceed every term id of the shard.");
  corpus->num_terms = V;
  std::vector<char> seen(static_cast<size_t>(V), 0);
  for (const Document& doc : corpus->docs)
    for (int w : doc.words) seen[w] = 1;
  for (int w = 0; w < V; ++w)
    if (seen[w]) worker->terms.push_back(w);

  Corvane& coder = worker->coder;
  coder.new_model(nd, V, params.ntopics, params.class_num, params.initial_c);
  coder.delta_ell = params.delta_ell;
  coder.lambda = params.lambda;
  coder.rho = params.rho;
  coder.gamma = params.lambda;
  worker->shard = std::make_unique<Shard>(std::move(corpus), params.ntopics, 0);
  worker->shard->start(coder, params);
  worker->gradient.resize(static_cast<size_t>(V) * params.ntopics);

  return host::r_objects([&]() {
    SEXP pointer = PROTECT(R_MakeExternalPtr(worker.get(), R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, finalize_shard, TRUE);
    worker.release();
    UNPROTECT(1);
    return pointer;
  });
}

SEXP shard_code(SEXP pointer, SEXP beta, SEXP eta, SEXP eta_offset, SEXP mu, SEXP cost,
                SEXP lossaug) {
  WorkerShard& worker = shard_arg(pointer);
  Corvane& coder = worker.coder;
  Corpus& corpus = worker.shard->corpus();
  const int K = coder.num_topics, L = coder.num_labels, D = corpus.num_docs;
  set_dictionary(coder, beta);
  const double* eta_values = real_vector(eta, static_cast<R_xlen_t>(K) * L, "eta_");
  std::copy(eta_values, eta_values + static_cast<size_t>(K) * L, coder.eta.begin());
  coder.eta_offset = *real_vector(eta_offset, 1, "eta_offset_");
  const double* mu_values = real_vector(mu, static_cast<R_xlen_t>(D) * L, "mu_");
  std::copy(mu_values, mu_values + static_cast<size_t>(D) * L, coder.mu.begin());
  coder.C = *real_vector(cost, 1, "C_");
  if (!Rf_isInteger(lossaug) || XLENGTH(lossaug) != D)
    host::fatal("lossaug_ must be an Integer vector of one label per document.");
  for (int d = 0; d < D; ++d) corpus.docs[d].lossaug_label = INTEGER(lossaug)[d];

  std::vector<CodingResult> results(static_cast<size_t>(D));
  worker.shard->code(coder, worker.params, 0, results.data());

  return host::r_objects([&]() {
    const char* names[] = {"theta", "objective", "poisson", "word_passes", ""};
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP theta = SET_VECTOR_ELT(list, 0, Rf_allocMatrix(REALSXP, K, D));
    SEXP objective = SET_VECTOR_ELT(list, 1, Rf_allocVector(REALSXP, D));
    SEXP poisson = SET_VECTOR_ELT(list, 2, Rf_allocVector(REALSXP, D));
    SEXP passes = SET_VECTOR_ELT(list, 3, Rf_allocVector(REALSXP, D));
    double* const* rows = worker.shard->codes().theta.data();
    for (int d = 0; d < D; ++d) {
      std::copy(rows[d], rows[d] + K, REAL(theta) + static_cast<size_t>(d) * K);
      REAL(objective)[d] = results[d].objective;
      REAL(poisson)[d] = results[d].poisson;
      REAL(passes)[d] = static_cast<double>(results[d].word_passes);
    }
    UNPROTECT(1);
    return list;
  });
}

SEXP shard_evaluate(SEXP pointer, SEXP beta) {
  WorkerShard& worker = shard_arg(pointer);
  set_dictionary(worker.coder, beta);
  const int K = worker.coder.num_topics;
  const double F = worker.shard->evaluate(worker.coder, worker.gradient.data());
  // Only the rows of the shard's own terms can be non-zero.
  const int T = static_cast<int>(worker.terms.size());
  return host::r_objects([&]() {
    const char* names[] = {"F", "terms", "gradient", ""};
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(list, 0, Rf_ScalarReal(F));
    SEXP terms = SET_VECTOR_ELT(list, 1, Rf_allocVector(INTSXP, T));
    SEXP rows = SET_VECTOR_ELT(list, 2, Rf_allocMatrix(REALSXP, K, T));
    for (int t = 0; t < T; ++t) {
      const int w = worker.terms[t];
      INTEGER(terms)[t] = w;
      std::copy(worker.gradient.begin() + static_cast<size_t>(w) * K,
                worker.gradient.begin() + static_cast<size_t>(w + 1) * K,
                REAL(rows) + static_cast<size_t>(t) * K);
    }
    UNPROTECT(1);
    return list;
  });
}

// Two gradient parts (F, increasing terms, K x T rows) added as the whole
// gradients would be: a term missing from one counts as +0 there, so a -0 that
// meets a missing term becomes +0 as it does in the dense sum.
SEXP add_parts(SEXP a, SEXP b) {
  struct Part {
    double F;
    const int* terms;
    R_xlen_t T;
    const double* rows;
  };
  auto read = [](SEXP part, int* K) {
    SEXP names = Rf_getAttrib(part, R_NamesSymbol);
    if (TYPEOF(part) != VECSXP || XLENGTH(part) != 3 || TYPEOF(names) != STRSXP)
      host::fatal("a gradient part must be a list of F, terms and gradient.");
    SEXP F = VECTOR_ELT(part, 0), terms = VECTOR_ELT(part, 1), rows = VECTOR_ELT(part, 2);
    if (!Rf_isReal(F) || XLENGTH(F) != 1 || !Rf_isInteger(terms) || !Rf_isReal(rows))
      host::fatal("a gradient part must be a list of F, terms and gradient.");
    const R_xlen_t T = XLENGTH(terms);
    if (*K < 0) *K = T > 0 ? static_cast<int>(XLENGTH(rows) / T) : Rf_nrows(rows);
    if (XLENGTH(rows) != T * *K) host::fatal("a gradient part's rows do not match its terms.");
    return Part{REAL(F)[0], INTEGER(terms), T, REAL(rows)};
  };
  int K = -1;
  const Part x = read(a, &K), y = read(b, &K);
  R_xlen_t n = 0;
  for (R_xlen_t i = 0, j = 0; i < x.T || j < y.T; ++n) {
    if (j == y.T || (i < x.T && x.terms[i] < y.terms[j]))
      ++i;
    else if (i == x.T || y.terms[j] < x.terms[i])
      ++j;
    else
      ++i, ++j;
  }
  return host::r_objects([&]() {
    const char* names[] = {"F", "terms", "gradient", ""};
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(list, 0, Rf_ScalarReal(x.F + y.F));
    int* terms = INTEGER(SET_VECTOR_ELT(list, 1, Rf_allocVector(INTSXP, n)));
    double* rows = REAL(SET_VECTOR_ELT(list, 2, Rf_allocMatrix(REALSXP, K, static_cast<int>(n))));
    const size_t k = static_cast<size_t>(K);
    for (R_xlen_t i = 0, j = 0, t = 0; t < n; ++t, rows += k) {
      const bool from_x = i < x.T && (j == y.T || x.terms[i] <= y.terms[j]);
      const bool from_y = j < y.T && (i == x.T || y.terms[j] <= x.terms[i]);
      const double* xr = from_x ? x.rows + static_cast<size_t>(i) * k : nullptr;
      const double* yr = from_y ? y.rows + static_cast<size_t>(j) * k : nullptr;
      terms[t] = from_x ? x.terms[i] : y.terms[j];
      for (size_t e = 0; e < k; ++e) rows[e] = (xr ? xr[e] : 0.0) + (yr ? yr[e] : 0.0);
      i += from_x;
      j += from_y;
    }
    UNPROTECT(1);
    return list;
  });
}

// Per document the strongest topic (from 0) of each word when keep is TRUE, and
// the count of word-code entries and of those exactly zero.
SEXP shard_word_topics(SEXP pointer, SEXP keep) {
  WorkerShard& worker = shard_arg(pointer);
  const bool kept = Rf_asLogical(keep) == TRUE;
  const int K = worker.coder.num_topics;
  const Corpus& corpus = worker.shard->corpus();
  double** const* s = worker.shard->codes().s.data();
  return host::r_objects([&]() {
    const char* names[] = {"entries", "zeros", "topics", ""};
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP topics = kept ? SET_VECTOR_ELT(list, 2, Rf_allocVector(VECSXP, corpus.num_docs)) : nullptr;
    double entries = 0, zeros = 0;
    for (int d = 0; d < corpus.num_docs; ++d) {
      const Document& doc = corpus.docs[d];
      SEXP one = kept ? SET_VECTOR_ELT(topics, d, Rf_allocVector(INTSXP, doc.length)) : nullptr;
      for (int j = 0; j < doc.length; ++j) {
        double* code = s[d][j];
        for (int k = 0; k < K; ++k) zeros += code[k] == 0;
        if (kept) INTEGER(one)[j] = argmax(code, K);
      }
      entries += static_cast<double>(doc.length) * K;
    }
    SET_VECTOR_ELT(list, 0, Rf_ScalarReal(entries));
    SET_VECTOR_ELT(list, 1, Rf_ScalarReal(zeros));
    UNPROTECT(1);
    return list;
  });
}

std::string path_arg(SEXP path) {
  if (!Rf_isString(path) || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    host::fatal("path_ must be a length 1 Character.");
  return Rf_translateChar(STRING_ELT(path, 0));
}

}  // namespace

extern "C" SEXP corvaneShardSaveCodes(SEXP shard_, SEXP path_) {
  return host::guarded_call([&]() {
    shard_arg(shard_).shard->save_codes(path_arg(path_));
    return R_NilValue;
  });
}

extern "C" SEXP corvaneShardLoadCodes(SEXP shard_, SEXP path_) {
  return host::guarded_call([&]() {
    shard_arg(shard_).shard->load_codes(path_arg(path_));
    return R_NilValue;
  });
}

extern "C" SEXP corvaneShardOpen(SEXP documents_, SEXP labels_,
                                 SEXP num_terms_ CORVANE_SETTING_PARAMETERS) {
  const SettingArgs settings = CORVANE_SETTING_ARGS;
  return host::guarded_call(
      [&]() { return shard_open(documents_, labels_, num_terms_, settings); });
}

extern "C" SEXP corvaneShardCode(SEXP shard_, SEXP beta_, SEXP eta_, SEXP eta_offset_, SEXP mu_,
                                 SEXP C_, SEXP lossaug_) {
  return host::guarded_call(
      [&]() { return shard_code(shard_, beta_, eta_, eta_offset_, mu_, C_, lossaug_); });
}

extern "C" SEXP corvaneShardEvaluate(SEXP shard_, SEXP beta_) {
  return host::guarded_call([&]() { return shard_evaluate(shard_, beta_); });
}

extern "C" SEXP corvaneAddParts(SEXP a_, SEXP b_) {
  return host::guarded_call([&]() { return add_parts(a_, b_); });
}

extern "C" SEXP corvaneShardWordTopics(SEXP shard_, SEXP keep_) {
  return host::guarded_call([&]() { return shard_word_topics(shard_, keep_); });
}

extern "C" SEXP corvaneShardClose(SEXP shard_) {
  return host::guarded_call([shard_]() {
    if (TYPEOF(shard_) == EXTPTRSXP) finalize_shard(shard_);
    return R_NilValue;
  });
}
