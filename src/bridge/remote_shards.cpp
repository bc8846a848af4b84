// Shards that R code holds elsewhere (on cluster workers, or in this process):
// every pass calls an R function that sends the model out and returns each
// shard's part, in shard order. The codes, the duals and the loss-augmented
// labels stay with the shards; the classifier's working set is solved here.
#include "bridge/remote_shards.h"

#include <algorithm>
#include <string>
#include <utility>

#include "bridge/call_guard.h"
#include "bridge/r_convert.h"
#include "host/host_io.h"
#include "model/corvane.h"
#include "model/training_output.h"
#include "svm_struct/classifier.h"

namespace {

// Keeps an R value alive while C++ reads it, however the reading ends.
class Kept {
 public:
  // R_PreserveObject does not depend on the protect stack's balance, so an exception between
  // construction and destruction still releases the value exactly once. The value arrives
  // unprotected from a call, so no R allocation may come between that call and this constructor.
  explicit Kept(SEXP value) : value_(value) { R_PreserveObject(value_); }
  ~Kept() { R_ReleaseObject(value_); }
  // A copy would release the same object twice.
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  SEXP get() const { return value_; }

 private:
  SEXP value_;
};

// Each word's K values form one column, which matches R's column-major storage: with K = 3, word 2
// starts at cell 6. The result is unprotected, so callers protect it before they allocate again.
SEXP dictionary_matrix(const Corvane& model) {
  const int K = model.num_topics, V = model.num_terms;
  SEXP beta = PROTECT(Rf_allocMatrix(REALSXP, K, V));
  for (int w = 0; w < V; ++w)
    std::copy(model.beta[w].begin(), model.beta[w].end(), REAL(beta) + static_cast<size_t>(w) * K);
  UNPROTECT(1);
  return beta;
}

// Gives the first element of that name, or R_NilValue when there is none or list is not a list.
// Callers pass the result to a type or length check, which turns a missing required field into an
// error.
SEXP element(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
  return R_NilValue;
}

// The parts list must hold one element per shard, each with the named fields.
SEXP part(SEXP parts, R_xlen_t i, R_xlen_t count) {
  // The count is checked on each access, so a reply with too few or too many shards fails before
  // its first part is used. A reply that is not a list is reported as 0 parts.
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) != count)
    host::fatal("a shard pass returned %lld parts for %lld shards.",
                static_cast<long long>(TYPEOF(parts) == VECSXP ? XLENGTH(parts) : 0),
                static_cast<long long>(count));
  return VECTOR_ELT(parts, i);
}

const double* reals(SEXP x, R_xlen_t length, const char* what) {
  // The exact length is required because callers copy that many values without further checks. The
  // pointer belongs to the R vector and is valid only while the reply is kept alive.
  if (!Rf_isReal(x) || XLENGTH(x) != length)
    host::fatal("a shard's %s do not have the expected %lld values.", what,
                static_cast<long long>(length));
  return REAL(x);
}

}  // namespace

// The order and sizes in shard_docs fix where each shard's documents sit in the driver's arrays:
// sizes 3 and 2 mean documents 0 to 2 are the first shard's and 3 to 4 the second's. Nothing here
// preserves calls, so its owner must keep the list alive as long as this object is used.
RemoteShards::RemoteShards(SEXP calls, std::vector<int> shard_docs, int K)
    : calls_(calls), shard_docs_(std::move(shard_docs)), K_(K) {}

// Looks up the named R function, has make_args build its argument list and evaluates the call.
// make_args is a plain function pointer, so the callers' lambdas capture nothing and get their
// inputs through data, which need only live until this returns. The result is unprotected: a
// caller that reads it puts it into a Kept at once.
SEXP RemoteShards::call(const char* name, SEXP (*make_args)(void*), void* data) {
  SEXP function = element(calls_, name);
  if (!Rf_isFunction(function)) host::fatal("the shards have no %s function.", name);
  struct Request {
    SEXP function;
    SEXP (*make_args)(void*);
    void* data;
  } request{function, make_args, data};
  // The arguments are built inside r_objects along with the evaluation, because allocating them
  // can raise an R error just as the called function can.
  return host::r_objects([&request]() {
    SEXP args = PROTECT(request.make_args(request.data));
    SEXP call = PROTECT(Rf_lcons(request.function, args));
    SEXP value = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
    return value;
  });
}

// One coding pass: the model goes out and each shard's per-document results come back into
// results, in shard order. The duals and loss-augmented labels are sent only when send_coupling_
// is set; otherwise NULL tells the shards to use their own. The codes themselves return only when
// keep_codes_ asks for them.
void RemoteShards::code(const Corvane& model, const Params&, const Corpus& labels,
                        CodingResult* results) {
  struct Args {
    const Corvane& model;
    const Corpus& labels;
    bool coupling, keep;
  } args{model, labels, send_coupling_, keep_codes_};
  auto make = [](void* data) -> SEXP {
    const Args& a = *static_cast<Args*>(data);
    const int D = a.labels.num_docs;
    // Every value is protected until the list holds it.
    SEXP beta = PROTECT(dictionary_matrix(a.model));
    SEXP eta = PROTECT(real_copy(a.model.eta));
    SEXP offset = PROTECT(Rf_ScalarReal(a.model.eta_offset));
    SEXP mu = PROTECT(a.coupling ? real_copy(a.model.mu) : R_NilValue);
    SEXP cost = PROTECT(Rf_ScalarReal(a.model.C));
    SEXP lossaug = PROTECT(a.coupling ? Rf_allocVector(INTSXP, D) : R_NilValue);
    if (a.coupling)
      for (int d = 0; d < D; ++d) INTEGER(lossaug)[d] = a.labels.docs[d].lossaug_label;
    SEXP keep = PROTECT(Rf_ScalarLogical(a.keep ? TRUE : FALSE));
    // Rf_list6 holds six values, so the dictionary is put in front as the seventh. The order is
    // that of corvaneShardCode's parameters after shard_: beta, eta, offset, mu, C, loss-augmented
    // labels, keep.
    SEXP list = Rf_cons(beta, Rf_list6(eta, offset, mu, cost, lossaug, keep));
    UNPROTECT(7);
    return list;
  };
  const Kept parts(call("code", make, &args));
  // Both one-time requests are cleared only after the call has returned, so a pass that throws
  // leaves them set for the next one.
  send_coupling_ = false;
  const bool keep = keep_codes_;
  keep_codes_ = false;
  if (keep) {
    // The block gets its full size before theta_ takes pointers into it, since a later
    // reallocation would leave those pointers dangling. Document d's codes start at d * K_.
    theta_values_.assign(static_cast<size_t>(labels.num_docs) * K_, 0.0);
    theta_.clear();
    for (int d = 0; d < labels.num_docs; ++d)
      theta_.push_back(theta_values_.data() + static_cast<size_t>(d) * K_);
  }
  const R_xlen_t count = static_cast<R_xlen_t>(shard_docs_.size());
  // Documents seen in earlier shards. With shards of 3 and 2 documents, document 1 of the second
  // shard lands in results[4].
  int first = 0;
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP one = part(parts.get(), i, count);
    const int n = shard_docs_[i];
    const double* objective = reals(element(one, "objective"), n, "objectives");
    const double* poisson = reals(element(one, "poisson"), n, "Poisson terms");
    const double* passes = reals(element(one, "word_passes"), n, "passes");
    const double* theta =
        keep ? reals(element(one, "theta"), static_cast<R_xlen_t>(n) * K_, "codes") : nullptr;
    for (int d = 0; d < n; ++d) {
      if (keep) {
        // Theta is K x n, so one document's codes are one contiguous column.
        std::copy(theta + static_cast<size_t>(d) * K_, theta + static_cast<size_t>(d + 1) * K_,
                  theta_[first + d]);
      }
      CodingResult& r = results[first + d];
      r.objective = objective[d];
      r.poisson = poisson[d];
      r.word_passes = static_cast<std::int64_t>(passes[d]);
    }
    first += n;
  }
}

// The classifier's examples on the shards: each search sends the learner's
// linear model to every shard and adds the shares in shard order.
class RemoteParts : public JointExamples {
 public:
  // Asks every shard to build its examples and reads back each one's c(n, k, F). The counts are
  // added, while k and F take the maximum because a shard may lack the highest class: c(3, 2, 10)
  // and c(2, 4, 10) give 5, 4 and 10. A shard whose n differs from its known size is refused,
  // since later results would be misplaced.
  explicit RemoteParts(RemoteShards& shards) : shards_(shards) {
    auto make = [](void*) -> SEXP { return R_NilValue; };
    const Kept sizes(shards_.call("classifier_start", make, nullptr));
    const std::vector<int>& docs = shards_.shard_docs();
    const R_xlen_t count = static_cast<R_xlen_t>(docs.size());
    for (R_xlen_t i = 0; i < count; ++i) {
      SEXP one = part(sizes.get(), i, count);
      if (!Rf_isInteger(one) || XLENGTH(one) != 3 || INTEGER(one)[0] != docs[i])
        host::fatal("shard %lld did not set up its %d classifier examples.",
                    static_cast<long long>(i + 1), docs[i]);
      count_ += INTEGER(one)[0];
      k_ = std::max(k_, INTEGER(one)[1]);
      F_ = std::max(F_, INTEGER(one)[2]);
    }
  }
  int count() override { return count_; }
  int highest_class() override { return k_; }
  int feature_count() override { return F_; }
  // search evaluates R code, which must stay on the thread that R runs on.
  bool on_learner_threads() const override { return false; }

  // Finds one joint constraint: the weights, the query numbers and the live records go to the
  // shards, and the summed left side is written to lhs_n while the loss sum is returned. The team
  // argument is unused because the work happens in the shards.
  double search(search_team&, structmodel* sm, struct_learn_parm* sparm, int32_t record,
                const std::vector<int32_t>& live, double* lhs_n) override {
    struct Args {
      const structmodel* sm;
      const struct_learn_parm* sparm;
      int n;
      int32_t record;
      const std::vector<int32_t>& live;
    } args{sm, sparm, count_, record, live};
    auto make = [](void* data) -> SEXP {
      const Args& a = *static_cast<Args*>(data);
      // The weights the searches read: no further than the model has them.
      const int length = std::min(a.sm->size_psi, a.sm->svm_model->max_feature_index);
      // Weights are numbered from 1, so slot 0 travels too and the vector has length + 1 values.
      SEXP w = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(length) + 1));
      std::copy(a.sm->w, a.sm->w + length + 1, REAL(w));
      const double values[] = {a.sm->svm_model->b,
                               static_cast<double>(a.sparm->class_count),
                               static_cast<double>(a.sparm->base_feature_count),
                               static_cast<double>(a.n),
                               a.sparm->delta_ell,
                               static_cast<double>(a.sparm->loss_type),
                               static_cast<double>(a.sparm->loss_function),
                               static_cast<double>(a.record)};
      // part_search reads these eight by position, q[0] to q[7], so a change of order or number
      // has to be made in both places. The integers travel as doubles, which hold every 32-bit
      // value exactly.
      SEXP query = PROTECT(Rf_allocVector(REALSXP, 8));
      std::copy(values, values + 8, REAL(query));
      SEXP live = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(a.live.size())));
      std::copy(a.live.begin(), a.live.end(), INTEGER(live));
      SEXP list = Rf_list3(w, query, live);
      UNPROTECT(3);
      return list;
    };
    // One share: the nodes' sums added in the shard tree (R/shard_pool.R).
    const Kept shares(shards_.call("classifier_search", make, &args));
    const R_xlen_t size = sm->size_psi;
    SEXP one = part(shares.get(), 0, 1);
    const double* lhs = reals(element(one, "lhs"), size, "joint sums");
    // The reply has no slot 0, so it is copied from index 1 on and lhs_n[0] is left as it was.
    std::copy(lhs, lhs + size, lhs_n + 1);
    return *reals(element(one, "rhs"), 1, "loss sum");
  }

  // Hands the solved constraints' records and their multipliers to the shards, where the duals
  // stay. n is the example count over all shards, not one shard's, which a shard could not know by
  // itself.
  void finish(const std::vector<int32_t>& records, const std::vector<double>& alphas,
              int k) override {
    struct Args {
      const std::vector<int32_t>& records;
      const std::vector<double>& alphas;
      int k, n;
    } args{records, alphas, k, count_};
    auto make = [](void* data) -> SEXP {
      const Args& a = *static_cast<Args*>(data);
      SEXP records = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(a.records.size())));
      std::copy(a.records.begin(), a.records.end(), INTEGER(records));
      SEXP alphas = PROTECT(real_copy(a.alphas));
      SEXP k = PROTECT(Rf_ScalarInteger(a.k));
      SEXP n = PROTECT(Rf_ScalarInteger(a.n));
      SEXP list = Rf_list4(records, alphas, k, n);
      UNPROTECT(4);
      return list;
    };
    // The reply is not read, so it needs no Kept.
    shards_.call("classifier_finish", make, &args);
  }

 private:
  // Held by reference: the RemoteShards object must outlive this one, also when remote_examples
  // returns it to a caller.
  RemoteShards& shards_;
  int count_ = 0, k_ = 0, F_ = 0;
};

std::unique_ptr<JointExamples> remote_examples(RemoteShards& shards) {
  return std::make_unique<RemoteParts>(shards);
}

// The receiving end of RemoteParts::search: unpacks the weights, query and live records, searches
// one part and returns its share as list(lhs, rhs).
SEXP part_search(ExamplePart& part, SEXP w, SEXP query, SEXP live) {
  // At least one value is required because slot 0 is always sent, even when no weight follows it.
  if (!Rf_isReal(w) || XLENGTH(w) < 1) host::fatal("w_ must be a Real vector.");
  if (!Rf_isReal(query) || XLENGTH(query) != 8) host::fatal("query_ must be a Real vector of 8.");
  if (!Rf_isInteger(live)) host::fatal("live_ must be an Integer vector.");
  const double* q = REAL(query);
  JointModel model;
  model.weights.assign(REAL(w), REAL(w) + XLENGTH(w));
  model.b = q[0];
  model.k = static_cast<int>(q[1]);
  model.F = static_cast<int>(q[2]);
  model.n = static_cast<int>(q[3]);
  model.delta_ell = q[4];
  model.loss_type = static_cast<int>(q[5]);
  model.loss_function = static_cast<int>(q[6]);
  const std::vector<int32_t> records(INTEGER(live), INTEGER(live) + XLENGTH(live));
  // One sum per class and feature: k = 3 and F = 4 give 12, held in slots 1 to 12 of a 13-value
  // vector. Negative sizes are raised to 0 before the product, so they cannot turn into a huge
  // unsigned number.
  const size_t size = static_cast<size_t>(std::max(model.k, 0)) * std::max(model.F, 0);
  std::vector<double> lhs(size + 1);
  // The search runs on plain C++ copies; r_objects is entered only afterwards, to build the reply.
  const double rhs = part.search(model, static_cast<int32_t>(q[7]), records, lhs.data());
  return host::r_objects([&]() {
    const char* names[] = {"lhs", "rhs", ""};
    SEXP list = PROTECT(Rf_mkNamed(VECSXP, names));
    // The new vector needs no PROTECT of its own, because the protected list holds it before the
    // next allocation.
    SEXP sums = SET_VECTOR_ELT(list, 0, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(size)));
    std::copy(lhs.begin() + 1, lhs.end(), REAL(sums));
    SET_VECTOR_ELT(list, 1, Rf_ScalarReal(rhs));
    UNPROTECT(1);
    return list;
  });
}

void RemoteShards::train_classifier(Corvane& model, const Params& params, const Corpus& labels) {
  // Refused before any shard is asked to set up examples.
  if (params.svm_alg_type == 0)
    host::fatal(
        "svm_alg_type 0 (the n-slack learner) needs every code in one process: on a cluster "
        "the classifier takes 2 or 3.");
  // Constructed anew for each classifier step, so classifier_start runs again and the shards set
  // up their examples each time.
  RemoteParts parts(*this);
  model.train_classifier(parts, labels, &params);
}

// The shards compute and keep the new labels. The driver's corpus is not updated here;
// gather_coupling fetches the labels when they are needed.
void RemoteShards::loss_augment(const Corvane& model, Corpus&) {
  auto make = [](void* data) -> SEXP {
    const Corvane& m = *static_cast<const Corvane*>(data);
    SEXP eta = PROTECT(real_copy(m.eta));
    SEXP offset = PROTECT(Rf_ScalarReal(m.eta_offset));
    SEXP list = Rf_list2(eta, offset);
    UNPROTECT(2);
    return list;
  };
  // The cast only fits the void pointer of call; make reads the model as const.
  call("augment", make, const_cast<Corvane*>(&model));
}

// Copies every shard's duals and loss-augmented labels into the driver's model and corpus.
// model.mu must already have room for L values per document, since the copy does not resize it.
void RemoteShards::gather_coupling(Corvane& model, Corpus& labels) {
  auto make = [](void*) -> SEXP { return R_NilValue; };
  const Kept parts(call("coupling", make, nullptr));
  const int L = model.num_labels;
  const R_xlen_t count = static_cast<R_xlen_t>(shard_docs_.size());
  int first = 0;
  for (R_xlen_t i = 0; i < count; ++i) {
    SEXP one = part(parts.get(), i, count);
    const int n = shard_docs_[i];
    const double* mu = reals(element(one, "mu"), static_cast<R_xlen_t>(n) * L, "duals");
    SEXP lossaug = element(one, "lossaug");
    if (!Rf_isInteger(lossaug) || XLENGTH(lossaug) != n)
      host::fatal("a shard's loss-augmented labels do not have the expected %d values.", n);
    // Duals lie document after document: with L = 4 and shards of 3 and 2 documents, the second
    // shard's 8 values fill mu[12] to mu[19].
    std::copy(mu, mu + static_cast<size_t>(n) * L,
              model.mu.begin() + static_cast<std::ptrdiff_t>(first) * L);
    for (int d = 0; d < n; ++d) labels.docs[first + d].lossaug_label = INTEGER(lossaug)[d];
    first += n;
  }
}

// Returns the objective and fills g, V rows of K_ values, from one reply that already sums over
// the shards. Only the terms named in the reply carry gradient rows.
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
  // Terms absent from the reply must read as zero, so g is cleared first. This happens after the
  // call, so a failed call leaves g untouched.
  std::fill(g, g + static_cast<size_t>(V) * K_, 0.0);
  SEXP one = part(parts.get(), 0, 1);
  const double F = *reals(element(one, "F"), 1, "objective");
  SEXP terms = element(one, "terms");
  if (!Rf_isInteger(terms)) host::fatal("a shard's gradient names no terms.");
  const R_xlen_t T = XLENGTH(terms);
  const double* rows = reals(element(one, "gradient"), T * K_, "gradient entries");
  for (R_xlen_t t = 0; t < T; ++t) {
    const int w = INTEGER(terms)[t];
    // The term decides where the row is written, so it is checked before the copy. NA is INT_MIN
    // and is refused as negative.
    if (w < 0 || w >= V) host::fatal("a shard's gradient names term %d of %d.", w, V);
    const double* row = rows + static_cast<size_t>(t) * K_;
    // Rows are copied, not added, so a term named twice would keep only its last row. With K_ = 3,
    // term 2 fills g[6] to g[8].
    std::copy(row, row + K_, g + static_cast<size_t>(w) * K_);
  }
  return F;
}

// Adds each shard's counts to entries and zeros, which the caller must have initialised, and
// passes on one topic vector per document in shard order.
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
      // Topics are optional in the reply. Without a list of the right length each document still
      // gets an empty vector, so the output keeps one entry per document.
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

// Holds dir by reference, so it may live no longer than the call it is built for.
struct CodesArgs {
  const std::string& dir;
  int iteration;
};

// Shared by save_codes and load_codes, so both R functions get the same arguments: the directory,
// then the iteration.
SEXP codes_args(void* data) {
  const CodesArgs& a = *static_cast<CodesArgs*>(data);
  SEXP dir = PROTECT(Rf_mkString(a.dir.c_str()));
  SEXP iteration = PROTECT(Rf_ScalarInteger(a.iteration));
  SEXP list = Rf_list2(dir, iteration);
  UNPROTECT(2);
  return list;
}

}  // namespace

// The word codes stay with the shards, so a checkpoint has their own R function write them;
// nothing is returned to the driver.
void RemoteShards::save_codes(const std::string& dir, int iteration) {
  CodesArgs args{dir, iteration};
  call("save_codes", codes_args, &args);
}

// Takes the same directory and iteration as the save_codes call whose files are to be restored.
void RemoteShards::load_codes(const std::string& dir, int iteration) {
  CodesArgs args{dir, iteration};
  call("load_codes", codes_args, &args);
  // The resumed duals and labels are the driver's until the next pass sends them.
  send_coupling_ = true;
}
