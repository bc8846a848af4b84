// corvaneThreads: reads or sets the thread count of the parallel passes.
#include <Rinternals.h>

#include "bridge/call_guard.h"
#include "bridge/entry_points.h"
#include "host/host_io.h"
#include "numeric/threads.h"

// NULL only reads the count. A double is refused even when whole, so R code must pass 4L, not 4.
extern "C" SEXP corvaneThreads(SEXP n_) {
  return host::guarded_call([n_]() {
    if (Rf_isNull(n_)) return Rf_ScalarInteger(thread_count());
    if (!Rf_isInteger(n_) || Rf_length(n_) != 1 || INTEGER(n_)[0] == NA_INTEGER ||
        INTEGER(n_)[0] < 1) {
      host::fatal("n_ must be NULL or one positive Integer.");
    }
    return Rf_ScalarInteger(set_thread_count(INTEGER(n_)[0]));
  });
}

extern "C" SEXP corvaneThreadWork(SEXP units_) {
  return host::guarded_call([units_]() {
    if (Rf_isNull(units_)) return Rf_ScalarReal(static_cast<double>(work_per_thread()));
    // Written as a negated comparison so that NaN and NA fail too. The upper bound lies below
    // 2^53, about 9.007e15, so converting to an integer and back to double loses nothing.
    if (!Rf_isReal(units_) || Rf_length(units_) != 1 || !(REAL(units_)[0] >= 1) ||
        REAL(units_)[0] > 9e15) {
      host::fatal("units_ must be NULL or one Real of at least 1.");
    }
    const auto units = static_cast<std::int64_t>(REAL(units_)[0]);
    return Rf_ScalarReal(static_cast<double>(set_work_per_thread(units)));
  });
}
