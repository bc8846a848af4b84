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
#include "bridge/remote_shards.h"
#include "corpus/corpus.h"
#include "corpus/params.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model/document_shards.h"
#include "numeric/threads.h"
#include "numeric/vector_ops.h"
#include "svm_struct/classifier.h"

namespace {

// Everything one external pointer owns between calls. The shard holds the documents and their
// codes, while coder holds the model values that the calls overwrite in place, so whatever a call
// doesn't send (mu, for one) is still there from an earlier call.
struct WorkerShard {
  Params params;
  Corvane coder;
  std::unique_ptr<Shard> shard;
  std::vector<int> terms;  // the distinct terms of the shard's documents, increasing
  // V x K values with term w's row starting at w * K. It is allocated once at opening and handed
  // to each evaluation, so evaluating doesn't allocate it again.
  std::vector<double> gradient;
  std::unique_ptr<ExamplePart> examples;  // the classifier's, during its step
};

// Runs from R's garbage collector, at the end of the R session and from corvaneShardClose.
// Clearing the address makes a second run harmless: it deletes a null pointer, which does nothing.
void finalize_shard(SEXP pointer) {
  delete static_cast<WorkerShard*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

// A closed shard keeps its R object but has a null address, so any later use stops here instead of
// reaching freed memory. The reference is valid only while that R object is open.
WorkerShard& shard_arg(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr)
    host::fatal("shard_ is not an open shard.");
  return *static_cast<WorkerShard*>(R_ExternalPtrAddr(pointer));
}

// Callers copy from the returned pointer without further bounds checks, so the exact length test
// is what keeps those copies inside the vector. Integer vectors are refused because REAL() needs
// double storage. Dimensions aren't looked at: a plain vector of K * V values passes as well as a
// matrix.
const double* real_vector(SEXP x, R_xlen_t length, const char* name) {
  if (!Rf_isReal(x) || XLENGTH(x) != length)
    host::fatal("%s must be a Real vector of %lld values.", name, static_cast<long long>(length));
  return REAL(x);
}

// The dictionary as a K x V matrix: column w is row w of beta.
void set_dictionary(Corvane& coder, SEXP beta) {
  // R stores matrices column by column, so the K values of a term are contiguous. With K = 3, term
  // 2 occupies cells 6 to 8 and is copied as one block into row 2 of beta.
  const int K = coder.num_topics, V = coder.num_terms;
  const double* cells = real_vector(beta, static_cast<R_xlen_t>(K) * V, "beta_ (K x V)");
  for (int w = 0; w < V; ++w)
    std::copy(cells + static_cast<size_t>(w) * K, cells + static_cast<size_t>(w + 1) * K,
              coder.beta[w].begin());
}

// Builds the whole shard under unique_ptr ownership and makes the R object last. Corpus, term list
// and coder have to be complete before the Shard is made and started, and start comes before any
// coding pass can reach the shard.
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
  // A shard may hold only part of the vocabulary, yet its beta must be as wide as the driver's. If
  // its own documents need 40 terms and V is 100, the corpus is widened to 100; with V = 30 it is
  // refused. The check also has to come before the term ids index seen, which has V entries.
  if (V < corpus->num_terms) host::fatal("num_terms_ must exceed every term id of the shard.");
  corpus->num_terms = V;
  // Marking and then scanning yields each term once and in increasing order without a sort: words
  // 5, 2, 5 give terms 2, 5. The merge in add_parts depends on that order.
  std::vector<char> seen(static_cast<size_t>(V), 0);
  for (const Document& doc : corpus->docs)
    for (int w : doc.words) seen[w] = 1;
  for (int w = 0; w < V; ++w)
    if (seen[w]) worker->terms.push_back(w);

  Corvane& coder = worker->coder;
  // The model is sized for this shard's nd documents only, but for the full V terms, so document
  // indices in coder.mu are local to the shard.
  coder.new_model(nd, V, params.ntopics, params.class_num, params.initial_c);
  coder.delta_ell = params.delta_ell;
  coder.lambda = params.lambda;
  coder.rho = params.rho;
  coder.gamma = params.lambda;
  // The move leaves the local corpus pointer null; from here on the documents are reached through
  // worker->shard->corpus().
  worker->shard = std::make_unique<Shard>(std::move(corpus), params.ntopics, 0);
  worker->shard->start(coder, params);
  worker->gradient.resize(static_cast<size_t>(V) * params.ntopics);

  return host::r_objects([&]() {
    // The pointer is protected because registering the finalizer may allocate and so trigger a
    // collection. Ownership passes to R only after the registration: releasing earlier would leak
    // the shard if one of these R calls failed, and not releasing at all would have it deleted
    // twice.
    SEXP pointer = PROTECT(R_MakeExternalPtr(worker.get(), R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, finalize_shard, TRUE);
    worker.release();
    UNPROTECT(1);
    return pointer;
  });
}

// One coding pass: refreshes the coder from the arguments, codes all documents, then copies the
// results into R objects. The refreshed eta, C, duals and labels stay in the shard after the call,
// and the new codes are what the evaluate, classifier, augment and word topic calls read next.
SEXP shard_code(SEXP pointer, SEXP beta, SEXP eta, SEXP eta_offset, SEXP mu, SEXP cost,
                SEXP lossaug, SEXP keep) {
  WorkerShard& worker = shard_arg(pointer);
  Corvane& coder = worker.coder;
  Corpus& corpus = worker.shard->corpus();
  const int K = coder.num_topics, L = coder.num_labels, D = corpus.num_docs;
  set_dictionary(coder, beta);
  const double* eta_values = real_vector(eta, static_cast<R_xlen_t>(K) * L, "eta_");
  std::copy(eta_values, eta_values + static_cast<size_t>(K) * L, coder.eta.begin());
  coder.eta_offset = *real_vector(eta_offset, 1, "eta_offset_");
  // Without them the shard codes with its own duals and labels.
  if (!Rf_isNull(mu)) {
    // Document-major layout, the same one shard_coupling returns: document d's L values start at d
    // * L. With L = 3, document 2 fills entries 6 to 8.
    const double* mu_values = real_vector(mu, static_cast<R_xlen_t>(D) * L, "mu_");
    std::copy(mu_values, mu_values + static_cast<size_t>(D) * L, coder.mu.begin());
  }
  coder.C = *real_vector(cost, 1, "C_");
  if (!Rf_isNull(lossaug)) {
    if (!Rf_isInteger(lossaug) || XLENGTH(lossaug) != D)
      host::fatal("lossaug_ must be an Integer vector of one label per document.");
    for (int d = 0; d < D; ++d) corpus.docs[d].lossaug_label = INTEGER(lossaug)[d];
  }
  // Comparing with TRUE makes an NA count as FALSE, since Rf_asLogical returns NA as a separate
  // non-zero integer.
  const bool codes = Rf_asLogical(keep) == TRUE;

  std::vector<CodingResult> results(static_cast<size_t>(D));
  worker.shard->code(coder, worker.params, 0, results.data());

  return host::r_objects([&]() {
    const char* names[] = {"objective", "poisson", "word_passes", "theta", ""};
    // The empty string ends the name list for Rf_mkNamed. List elements start as NULL, so theta
    // stays NULL when the codes aren't wanted. Each vector is attached to the protected list as
    // soon as it is allocated, which is why a single PROTECT covers them all.
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP objective = SET_VECTOR_ELT(list, 0, Rf_allocVector(REALSXP, D));
    SEXP poisson = SET_VECTOR_ELT(list, 1, Rf_allocVector(REALSXP, D));
    SEXP passes = SET_VECTOR_ELT(list, 2, Rf_allocVector(REALSXP, D));
    SEXP theta = codes ? SET_VECTOR_ELT(list, 3, Rf_allocMatrix(REALSXP, K, D)) : R_NilValue;
    double* const* rows = worker.shard->codes().theta.data();
    for (int d = 0; d < D; ++d) {
      // Document d becomes column d of a K x D matrix, so its K values go in as one contiguous
      // block.
      if (codes) std::copy(rows[d], rows[d] + K, REAL(theta) + static_cast<size_t>(d) * K);
      REAL(objective)[d] = results[d].objective;
      REAL(poisson)[d] = results[d].poisson;
      // Returned as a double because R's integers have only 32 bits.
      REAL(passes)[d] = static_cast<double>(results[d].word_passes);
    }
    UNPROTECT(1);
    return list;
  });
}

// The classifier's examples of the shard, from its current codes rounded as the
// driver rounds them: c(n, k, F).
SEXP shard_classifier_start(SEXP pointer) {
  WorkerShard& worker = shard_arg(pointer);
  const Corpus& corpus = worker.shard->corpus();
  const int n = corpus.num_docs, K = worker.coder.num_topics;
  double* const* theta = worker.shard->codes().theta.data();
  std::vector<double> values(static_cast<size_t>(n) * K);
  // Each index d writes only its own K entries, from d * K on, so the threads need no locking and
  // the values don't depend on how the documents are divided among them.
  parallel::run(n, thread_count(), 64, [&](const parallel::Worker&, int d) {
    for (int k = 0; k < K; ++k)
      values[static_cast<size_t>(d) * K + k] = code_as_written(theta[d][k]);
  });
  std::vector<int> labels(static_cast<size_t>(n));
  // These are the true labels, not the loss-augmented ones that coding uses.
  for (int d = 0; d < n; ++d) labels[d] = corpus.docs[d].label;
  // Dropping the old examples first avoids holding two sets at once. It also means that if
  // building the new set fails, examples_of refuses a search rather than using examples from
  // outdated codes.
  worker.examples.reset();
  worker.examples = std::make_unique<ExamplePart>(n, K, values, labels.data());
  const int sizes[] = {n, worker.examples->highest_class(), worker.examples->feature_count()};
  return host::r_objects([&]() {
    SEXP out = Rf_allocVector(INTSXP, 3);
    std::copy(sizes, sizes + 3, INTEGER(out));
    return out;
  });
}

// The examples exist only from shard_classifier_start until shard_classifier_finish, which drops
// them; a search or finish outside that span stops here.
ExamplePart& examples_of(WorkerShard& worker) {
  if (!worker.examples) host::fatal("the shard has no classifier examples set up.");
  return *worker.examples;
}

// The shard's share of a joint constraint (remote_shards.h, part_search).
SEXP shard_classifier_search(SEXP pointer, SEXP w, SEXP query, SEXP live) {
  return part_search(examples_of(shard_arg(pointer)), w, query, live);
}

// Examples of codes (n x K, as given) and labels, searched as a part of the
// classifier's retraining: list(part, sizes = c(n, k, F)).
void finalize_part(SEXP pointer) {
  delete static_cast<ExamplePart*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

// The counterpart of shard_classifier_start for codes that R holds itself. It needs no shard, and
// the codes aren't passed through code_as_written here, so any rounding must already have been
// done by the caller.
SEXP classifier_part(SEXP codes, SEXP labels) {
  if (!Rf_isReal(codes) || !Rf_isMatrix(codes)) host::fatal("codes_ must be a Real matrix.");
  const int n = Rf_nrows(codes), K = Rf_ncols(codes);
  const std::vector<int> ids = labels_arg(labels, n);
  const std::vector<double> values = code_rows(codes);
  auto part = std::make_unique<ExamplePart>(n, K, values, ids.data());
  const int sizes[] = {n, part->highest_class(), part->feature_count()};
  return host::r_objects([&]() {
    const char* names[] = {"part", "sizes", ""};
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    // The new pointer goes straight into the protected list, so it needs no PROTECT of its own. As
    // in shard_open, the part is released to R only once its finalizer is registered.
    SEXP pointer = SET_VECTOR_ELT(list, 0, R_MakeExternalPtr(part.get(), R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, finalize_part, TRUE);
    part.release();
    SEXP out = SET_VECTOR_ELT(list, 1, Rf_allocVector(INTSXP, 3));
    std::copy(sizes, sizes + 3, INTEGER(out));
    UNPROTECT(1);
    return list;
  });
}

// The shard's duals from the final constraints, kept for its next coding pass.
SEXP shard_classifier_finish(SEXP pointer, SEXP records, SEXP alphas, SEXP k, SEXP n) {
  WorkerShard& worker = shard_arg(pointer);
  ExamplePart& part = examples_of(worker);
  // The vectors run in parallel: alphas_[i] is the weight of the constraint in records_[i], hence
  // the demand for equal lengths.
  if (!Rf_isInteger(records) || !Rf_isReal(alphas) || XLENGTH(records) != XLENGTH(alphas))
    host::fatal("records_ and alphas_ must be an Integer and a Real vector of one length.");
  const int classes = integer_arg(k, "k_ must be a length 1 Integer.");
  const int examples = integer_arg(n, "n_ must be a length 1 Integer.");
  const std::vector<int32_t> kept(INTEGER(records), INTEGER(records) + XLENGTH(records));
  const std::vector<double> weights(REAL(alphas), REAL(alphas) + XLENGTH(alphas));
  const std::vector<double> duals = part.duals(kept, weights, examples, classes);
  std::vector<double>& mu = worker.coder.mu;
  const int L = worker.coder.num_labels, D = part.count();
  // Old duals must be cleared first because the loop below writes only the classes that the
  // classifier knows. When k is less than L, the remaining labels would otherwise keep values from
  // an earlier round.
  std::fill(mu.begin(), mu.begin() + std::min(mu.size(), static_cast<size_t>(D) * L), 0.0);
  for (int i = 0; i < D; ++i) {
    // duals has k values per document and mu has L, so the two strides differ. With k = 2 and L =
    // 3, document 1's values move from duals[2] and duals[3] to mu[3] and mu[4], and mu[5] stays
    // 0. If k is greater than L, the extra classes are dropped.
    for (int c = 0; c < classes && c < L; ++c) {
      const size_t position = static_cast<size_t>(i) * L + c;
      if (position < mu.size()) mu[position] = duals[static_cast<size_t>(i) * classes + c];
    }
  }
  // The examples were built from codes that the next coding pass replaces, so a new classifier
  // step has to begin with shard_classifier_start again.
  worker.examples.reset();
  return R_NilValue;
}

// Every document's loss-augmented label from its current code under the
// classifier eta, eta_offset.
SEXP shard_augment(SEXP pointer, SEXP eta, SEXP eta_offset) {
  // The result isn't returned: the labels stay in the shard's documents, where the next shard_code
  // with a NULL lossaug uses them. They are based on the codes of the last pass, so this belongs
  // after coding and after the new classifier is known. The eta given here also stays in the
  // coder.
  WorkerShard& worker = shard_arg(pointer);
  Corvane& coder = worker.coder;
  const int K = coder.num_topics, L = coder.num_labels;
  const double* eta_values = real_vector(eta, static_cast<R_xlen_t>(K) * L, "eta_");
  std::copy(eta_values, eta_values + static_cast<size_t>(K) * L, coder.eta.begin());
  coder.eta_offset = *real_vector(eta_offset, 1, "eta_offset_");
  Corpus& corpus = worker.shard->corpus();
  double* const* theta = worker.shard->codes().theta.data();
  for (int d = 0; d < corpus.num_docs; ++d) coder.loss_aug_predict(&corpus.docs[d], theta[d]);
  return R_NilValue;
}

// The shard's duals (D x L, document-major) and loss-augmented labels.
SEXP shard_coupling(SEXP pointer) {
  // Both vectors have the form that shard_code accepts for mu and lossaug, so what is read here
  // can be sent back to restore a shard's state.
  WorkerShard& worker = shard_arg(pointer);
  const Corpus& corpus = worker.shard->corpus();
  const int D = corpus.num_docs, L = worker.coder.num_labels;
  return host::r_objects([&]() {
    const char* names[] = {"mu", "lossaug", ""};
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP mu = SET_VECTOR_ELT(list, 0, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(D) * L));
    std::copy(worker.coder.mu.begin(), worker.coder.mu.begin() + static_cast<size_t>(D) * L,
              REAL(mu));
    SEXP lossaug = SET_VECTOR_ELT(list, 1, Rf_allocVector(INTSXP, D));
    for (int d = 0; d < D; ++d) INTEGER(lossaug)[d] = corpus.docs[d].lossaug_label;
    UNPROTECT(1);
    return list;
  });
}

// Refreshes only beta and evaluates it against the codes already in the shard, so it can be called
// for several dictionaries between two coding passes. The dense gradient is then cut down to the
// rows of the shard's terms, which is the part format add_parts merges.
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
      // Row w of the dense gradient becomes column t of the result. For terms 2 and 5 with K = 3,
      // entries 6 to 8 fill column 0 and entries 15 to 17 fill column 1.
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
    // The first part read fixes K and the second must agree with it. Two terms with 6 values give
    // K = 3, so a second part with 4 terms must bring 12 values. A part without terms can't be
    // divided this way, so K comes from the row count of its K x 0 matrix.
    if (*K < 0) *K = T > 0 ? static_cast<int>(XLENGTH(rows) / T) : Rf_nrows(rows);
    if (XLENGTH(rows) != T * *K) host::fatal("a gradient part's rows do not match its terms.");
    return Part{REAL(F)[0], INTEGER(terms), T, REAL(rows)};
  };
  int K = -1;
  // The order matters: x is fully read before y, so K is known when b is checked.
  const Part x = read(a, &K), y = read(b, &K);
  R_xlen_t n = 0;
  // A first merge that only counts the distinct terms, so the result can be allocated at its exact
  // size. Terms 1, 4 and 4, 7 give n = 3. Both lists must be strictly increasing, or a shared term
  // would be counted and written twice.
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
      // Both flags are true when the two parts hold the same term; otherwise only the part with
      // the smaller term, or the one not yet used up, supplies the row. As t < n, at least one of
      // them is true.
      const bool from_x = i < x.T && (j == y.T || x.terms[i] <= y.terms[j]);
      const bool from_y = j < y.T && (i == x.T || y.terms[j] <= x.terms[i]);
      const double* xr = from_x ? x.rows + static_cast<size_t>(i) * k : nullptr;
      const double* yr = from_y ? y.rows + static_cast<size_t>(j) * k : nullptr;
      terms[t] = from_x ? x.terms[i] : y.terms[j];
      // The explicit 0.0 for a missing row is not redundant: copying the present row would keep a
      // -0, whereas -0 + 0.0 gives +0. Where both parts hold -0, the sum remains -0, again as in
      // the dense sum.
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
  // Reads the word codes of the last pass or of a loaded checkpoint and changes nothing in the
  // shard. Without keep only the counts are filled in and topics stays NULL.
  WorkerShard& worker = shard_arg(pointer);
  const bool kept = Rf_asLogical(keep) == TRUE;
  const int K = worker.coder.num_topics;
  const Corpus& corpus = worker.shard->corpus();
  double** const* s = worker.shard->codes().s.data();
  return host::r_objects([&]() {
    const char* names[] = {"entries", "zeros", "topics", ""};
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP topics = kept ? SET_VECTOR_ELT(list, 2, Rf_allocVector(VECSXP, corpus.num_docs)) : nullptr;
    // Doubles count exactly up to 2^53, far beyond R's 32-bit integers, which K values for each
    // word of a large shard could exceed.
    double entries = 0, zeros = 0;
    for (int d = 0; d < corpus.num_docs; ++d) {
      const Document& doc = corpus.docs[d];
      SEXP one = kept ? SET_VECTOR_ELT(topics, d, Rf_allocVector(INTSXP, doc.length)) : nullptr;
      for (int j = 0; j < doc.length; ++j) {
        double* code = s[d][j];
        // The comparison adds 1 for each exact zero, and -0 counts too; tiny non-zero values
        // don't.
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

// Accepts exactly one non-NA string. Rf_translateChar converts it to the native encoding in memory
// that R reclaims later, so the text is copied into a std::string.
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

// Follow this with a coding pass that sends mu and lossaug: the driver resends both after loading
// a checkpoint (send_coupling_ in remote_shards.h).
extern "C" SEXP corvaneShardLoadCodes(SEXP shard_, SEXP path_) {
  return host::guarded_call([&]() {
    shard_arg(shard_).shard->load_codes(path_arg(path_));
    return R_NilValue;
  });
}

// The macro has to bring its own leading comma, as none stands between num_terms_ and the setting
// parameters.
extern "C" SEXP corvaneShardOpen(SEXP documents_, SEXP labels_,
                                 SEXP num_terms_ CORVANE_SETTING_PARAMETERS) {
  const SettingArgs settings = CORVANE_SETTING_ARGS;
  return host::guarded_call(
      [&]() { return shard_open(documents_, labels_, num_terms_, settings); });
}

extern "C" SEXP corvaneShardCode(SEXP shard_, SEXP beta_, SEXP eta_, SEXP eta_offset_, SEXP mu_,
                                 SEXP C_, SEXP lossaug_, SEXP keep_) {
  return host::guarded_call(
      [&]() { return shard_code(shard_, beta_, eta_, eta_offset_, mu_, C_, lossaug_, keep_); });
}

extern "C" SEXP corvaneShardClassifierStart(SEXP shard_) {
  return host::guarded_call([&]() { return shard_classifier_start(shard_); });
}

extern "C" SEXP corvaneShardClassifierSearch(SEXP shard_, SEXP w_, SEXP query_, SEXP live_) {
  return host::guarded_call([&]() { return shard_classifier_search(shard_, w_, query_, live_); });
}

extern "C" SEXP corvaneShardClassifierFinish(SEXP shard_, SEXP records_, SEXP alphas_, SEXP k_,
                                             SEXP n_) {
  return host::guarded_call(
      [&]() { return shard_classifier_finish(shard_, records_, alphas_, k_, n_); });
}

// Outside the unnamed namespace because remote_shards.h declares it for other sources.
ExamplePart& part_arg(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr)
    host::fatal("part_ is not an open classifier part.");
  return *static_cast<ExamplePart*>(R_ExternalPtrAddr(pointer));
}

extern "C" SEXP corvaneClassifierPart(SEXP codes_, SEXP labels_) {
  return host::guarded_call([&]() { return classifier_part(codes_, labels_); });
}

extern "C" SEXP corvaneClassifierPartSearch(SEXP part_, SEXP w_, SEXP query_, SEXP live_) {
  return host::guarded_call([&]() { return part_search(part_arg(part_), w_, query_, live_); });
}

extern "C" SEXP corvaneShardAugment(SEXP shard_, SEXP eta_, SEXP eta_offset_) {
  return host::guarded_call([&]() { return shard_augment(shard_, eta_, eta_offset_); });
}

extern "C" SEXP corvaneShardCoupling(SEXP shard_) {
  return host::guarded_call([&]() { return shard_coupling(shard_); });
}

extern "C" SEXP corvaneShardEvaluate(SEXP shard_, SEXP beta_) {
  return host::guarded_call([&]() { return shard_evaluate(shard_, beta_); });
}

// Needs no open shard, so any process can add two parts. The result has the same form as its
// inputs and can be added again, which allows the shards' parts to be summed pairwise in a tree.
extern "C" SEXP corvaneAddParts(SEXP a_, SEXP b_) {
  return host::guarded_call([&]() { return add_parts(a_, b_); });
}

extern "C" SEXP corvaneShardWordTopics(SEXP shard_, SEXP keep_) {
  return host::guarded_call([&]() { return shard_word_topics(shard_, keep_); });
}

// Frees the shard at once instead of waiting for the garbage collector. Closing twice does no
// harm, because the first call clears the address, and an argument that isn't an external pointer
// is ignored.
extern "C" SEXP corvaneShardClose(SEXP shard_) {
  return host::guarded_call([shard_]() {
    if (TYPEOF(shard_) == EXTPTRSXP) finalize_shard(shard_);
    return R_NilValue;
  });
}
