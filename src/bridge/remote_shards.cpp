// Shards that R code holds elsewhere (on cluster workers, or in this process):
// every pass calls an R function that sends the model out and returns each
// shard's part, in shard order. The driver keeps the document codes only.
#include "bridge/remote_shards.h"

#include <algorithm>
#include <string>
#include <utility>

#include "bridge/call_guard.h"
#include "bridge/r_convert.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model/training_output.h"

namespace {

// Keeps an R value alive while C++ reads it, however the reading ends.
class Kept {
 public:
  explicit Kept(SEXP value) : value_(value) { R_PreserveObject(value_); }
  ~Kept() { R_ReleaseObject(value_); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  SEXP get() const { return value_; }

 private:
  SEXP value_;
};

SEXP dictionary_matrix(const Corvane& model) {
  const int K = model.num_topics, V = model.num_terms;
  SEXP beta = PROTECT(Rf_allocMatrix(REALSXP, K, V));
  for (int w = 0; w < V; ++w)
    std::copy(model.beta[w].begin(), model.beta[w].end(), REAL(beta) + static_cast<size_t>(w) * K);
  UNPROTECT(1);
  return beta;
}

SEXP element(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
  return R_NilValue;
}

// The parts list must hold one element per shard, each with the named fields.
SEXP part(SEXP parts, R_xlen_t i, R_xlen_t count) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) != count)
    host::fatal("a shard pass returned %lld parts for %lld shards.",
                static_cast<long long>(TYPEOF(parts) == VECSXP ? XLENGTH(parts) : 0),
                static_cast<long long>(count));
  return VECTOR_ELT(parts, i);
}

const double* reals(SEXP x, R_xlen_t length, const char* what) {
  if (!Rf_isReal(x) || XLENGTH(x) != length)
    host::fatal("a shard's %s do not have the expected %lld values.", what,
                static_cast<long long>(length));
  return REAL(x);
}

}  // namespace

RemoteShards::RemoteShards(SEXP calls, std::vector<int> shard_docs, int K)
    : calls_(calls), shard_docs_(std::move(shard_docs)), K_(K) {
  int D = 0;
  for (int n : shard_docs_) D += n;
  theta_values_.assign(static_cast<size_t>(D) * K, 0.0);
  for (int d = 0; d < D; ++d) theta_.push_back(theta_values_.data() + static_cast<size_t>(d) * K);
}

SEXP RemoteShards::call(const char* name, SEXP (*make_args)(void*), void* data) {
  SEXP function = element(calls_, name);
  if (!Rf_isFunction(function)) host::fatal("the shards have no %s function.", name);
  struct Request {
    SEXP function;
    SEXP (*make_args)(void*);
    void* data;
  } request{function, make_args, data};
  return host::r_objects([&request]() {
    SEXP args = PROTECT(request.make_args(request.data));
    SEXP call = PROTECT(Rf_lcons(request.function, args));
    SEXP value = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
    return value;
  });
}

void RemoteShards::code(const Corvane& model, const Params&, const Corpus& labels,
                        CodingResult* results) {
  struct Args {
    const Corvane& model;
    const Corpus& labels;
  } args{model, labels};
  auto make = [](void* data) -> SEXP {
    const Args& a = *static_cast<Args*>(data);
    const int D = a.labels.num_docs;
    // Every value is protected until the list holds it.
    SEXP beta = PROTECT(dictionary_matrix(a.model));
    SEXP eta = PROTECT(real_copy(a.model.eta));
    SEXP offset = PROTECT(Rf_ScalarReal(a.model.eta_offset));
    SEXP mu = PROTECT(real_copy(a.model.mu));
    SEXP cost = PROTECT(Rf_ScalarReal(a.model.C));
    SEXP lossaug = PROTECT(Rf_allocVector(INTSXP, D));
    for (int d = 0; d < D; ++d) INTEGER(lossaug)[d] = a.labels.docs[d].lossaug_label;
    SEXP list = Rf_list6(beta, eta, offset, mu, cost, lossaug);
    UNPROTECT(6);
    return list;
  };
  const Kept parts(call("code", make, &args));
  const R_xlen_t count = static_cast<R_xlen_t>(shard_docs_.size());
  int first = 0;
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP one = part(parts.get(), i, count);
    const int n = shard_docs_[i];
    const double* theta = reals(element(one, "theta"), static_cast<R_xlen_t>(n) * K_, "codes");
    const double* objective = reals(element(one, "objective"), n, "objectives");
    const double* poisson = reals(element(one, "poisson"), n, "Poisson terms");
    const double* passes = reals(element(one, "word_passes"), n, "passes");
    for (int d = 0; d < n; ++d) {
      std::copy(theta + static_cast<size_t>(d) * K_, theta + static_cast<size_t>(d + 1) * K_,
                theta_[first + d]);
      CodingResult& r = results[first + d];
      r.objective = objective[d];
      r.poisson = poisson[d];
      r.word_passes = static_cast<std::int64_t>(passes[d]);
    }
    first += n;
  }
}

double RemoteShards::evaluate(const Corvane& model, double* g) {
  auto make = [](void* data) -> SEXP {
    SEXP beta = PROTECT(dictionary_matrix(*static_cast<const Corvane*>(data)));
    SEXP list = Rf_list1(beta);
    UNPROTECT(1);
    return list;
  };
  // One part: the nodes' sums added in the shard tree (R/shard_pool.R).
  const Kept parts(call("evaluate", make, const_cast<Corvane*>(&model)));
  const int V = model.num_terms;
  std::fill(g, g + static_cast<size_t>(V) * K_, 0.0);
  SEXP one = part(parts.get(), 0, 1);
  const double F = *reals(element(one, "F"), 1, "objective");
  SEXP terms = element(one, "terms");
  if (!Rf_isInteger(terms)) host::fatal("a shard's gradient names no terms.");
  const R_xlen_t T = XLENGTH(terms);
  const double* rows = reals(element(one, "gradient"), T * K_, "gradient entries");
  for (R_xlen_t t = 0; t < T; ++t) {
    const int w = INTEGER(terms)[t];
    if (w < 0 || w >= V) host::fatal("a shard's gradient names term %d of %d.", w, V);
    const double* row = rows + static_cast<size_t>(t) * K_;
    std::copy(row, row + K_, g + static_cast<size_t>(w) * K_);
  }
  return F;
}

void RemoteShards::word_assignments(Corvane&, TrainingOutput& output, std::int64_t* entries,
                                    std::int64_t* zeros) {
  auto make = [](void*) -> SEXP { return R_NilValue; };
  const Kept parts(call("word_topics", make, nullptr));
  const R_xlen_t count = static_cast<R_xlen_t>(shard_docs_.size());
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP one = part(parts.get(), i, count);
    *entries += static_cast<std::int64_t>(*reals(element(one, "entries"), 1, "entry count"));
    *zeros += static_cast<std::int64_t>(*reals(element(one, "zeros"), 1, "zero count"));
    SEXP topics = element(one, "topics");
    const int n = shard_docs_[i];
    for (int d = 0; d < n; ++d) {
      std::vector<int> values;
      if (TYPEOF(topics) == VECSXP && XLENGTH(topics) == n) {
        SEXP doc = VECTOR_ELT(topics, d);
        if (!Rf_isInteger(doc)) host::fatal("a shard's word topics are not integers.");
        values.assign(INTEGER(doc), INTEGER(doc) + XLENGTH(doc));
      }
      output.assigned_topics(std::move(values));
    }
  }
}

namespace {

struct CodesArgs {
  const std::string& dir;
  int iteration;
};

SEXP codes_args(void* data) {
  const CodesArgs& a = *static_cast<CodesArgs*>(data);
  SEXP dir = PROTECT(Rf_mkString(a.dir.c_str()));
  SEXP iteration = PROTECT(Rf_ScalarInteger(a.iteration));
  SEXP list = Rf_list2(dir, iteration);
  UNPROTECT(2);
  return list;
}

}  // namespace

void RemoteShards::save_codes(const std::string& dir, int iteration) {
  CodesArgs args{dir, iteration};
  call("save_codes", codes_args, &args);
}

void RemoteShards::load_codes(const std::string& dir, int iteration) {
  CodesArgs args{dir, iteration};
  call("load_codes", codes_args, &args);
}
