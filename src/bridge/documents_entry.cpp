// corvaneCanonicalDocuments: one pass over a list of documents that tells whether
// it is already in the form training takes (every element a 2-row integer matrix,
// term ids from 0 increasing within the document, counts from 1, no document over
// INT_MAX tokens). R's checks of the same list make several vectors of every
// entry; this lets inputs in that form skip them, and any other input gets them
// (with their messages) as before. corvaneDocumentsFingerprint: a hash of
// documents in that form, which tells a checkpoint's corpus from another of the
// same shape.
#include <Rinternals.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "bridge/call_guard.h"
#include "bridge/entry_points.h"

namespace {

// Whether d is a document in that form; if so, its largest id, token count and
// dimnames go into the summary.
bool canonical_document(SEXP d, int* max_term, double* tokens, bool* named) {
  if (TYPEOF(d) != INTSXP) return false;
  SEXP dim = Rf_getAttrib(d, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] != 2) return false;
  if (!Rf_isNull(Rf_getAttrib(d, R_DimNamesSymbol))) *named = true;
  const R_xlen_t n = INTEGER(dim)[1];
  const int* cell = INTEGER(d);
  double total = 0;
  int previous = -1;
  for (R_xlen_t j = 0; j < n; ++j) {
    const int term = cell[2 * j], count = cell[2 * j + 1];
    // NA is INT_MIN: caught by both tests.
    if (term <= previous || count < 1) return false;
    previous = term;
    total += count;
  }
  if (total > INT_MAX) return false;
  if (previous > *max_term) *max_term = previous;
  *tokens = total;
  return true;
}

}  // namespace

// NULL, or list(max_term = largest id or -1, named = whether any matrix has
// dimnames, tokens = each document's token count).
extern "C" SEXP corvaneCanonicalDocuments(SEXP x_) {
  return host::guarded_call([x_]() -> SEXP {
    if (TYPEOF(x_) != VECSXP) return R_NilValue;
    const R_xlen_t D = XLENGTH(x_);
    SEXP tokens = PROTECT(Rf_allocVector(REALSXP, D));
    int max_term = -1;
    bool named = false;
    for (R_xlen_t d = 0; d < D; ++d) {
      if (!canonical_document(VECTOR_ELT(x_, d), &max_term, REAL(tokens) + d, &named)) {
        UNPROTECT(1);
        return R_NilValue;
      }
    }
    const char* names[] = {"max_term", "named", "tokens", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(max_term));
    SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(named));
    SET_VECTOR_ELT(out, 2, tokens);
    UNPROTECT(2);
    return out;
  });
}

namespace {

// FNV-1a, 64 bits, over the bytes of a 32-bit value in a fixed order, so that
// every host gives the same hash.
void add_to_hash(std::uint64_t* hash, std::uint32_t value) {
  for (int byte = 0; byte < 4; ++byte) {
    *hash ^= (value >> (8 * byte)) & 0xffu;
    *hash *= 1099511628211ull;
  }
}

}  // namespace

// 16 hexadecimal digits over every document's length, ids and counts, in order.
extern "C" SEXP corvaneDocumentsFingerprint(SEXP x_) {
  return host::guarded_call([x_]() -> SEXP {
    if (TYPEOF(x_) != VECSXP) host::fatal("x_ must be a list of documents.");
    std::uint64_t hash = 14695981039346656037ull;
    const R_xlen_t D = XLENGTH(x_);
    add_to_hash(&hash, static_cast<std::uint32_t>(D));
    for (R_xlen_t d = 0; d < D; ++d) {
      SEXP doc = VECTOR_ELT(x_, d);
      SEXP dim = Rf_getAttrib(doc, R_DimSymbol);
      if (TYPEOF(doc) != INTSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 ||
          INTEGER(dim)[0] != 2)
        host::fatal("x_ must be a list of 2-row integer matrices.");
      const R_xlen_t cells = XLENGTH(doc);
      add_to_hash(&hash, static_cast<std::uint32_t>(cells / 2));
      const int* cell = INTEGER(doc);
      for (R_xlen_t i = 0; i < cells; ++i) add_to_hash(&hash, static_cast<std::uint32_t>(cell[i]));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return Rf_mkString(text);
  });
}
