// The L-BFGS minimiser. The step order below is what the status word resumes
// into, so every return point leaves the object ready for the call that the
// status asks for. Loops run over contiguous ranges of `work` with unit
// increments: with n in the millions they are the whole cost of an iteration,
// so they run in fixed blocks on the package's threads.
#include "numeric/lbfgs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "host/host_io.h"
#include "numeric/block_ops.h"

namespace {

// Position of term k of a strided sum: negative increments run backwards.
inline long long stride_index(int k, int n, int inc) {
  // For n = 3 and inc = -2 the terms sit at 4, 2, 0, so the start offset is the lowest position
  // touched in either direction.
  return inc >= 0 ? static_cast<long long>(k) * inc : static_cast<long long>(n - 1 - k) * -inc;
}

// Sets the caller's status before throwing, so both the status word and the exception carry the
// code. It never returns, and the callers rely on that to stop at the failed check.
[[noreturn]] void fail(int code, std::wstring message, int* iflag) {
  *iflag = code;
  throw new ExceptionWithIflag(code, std::move(message));
}

}  // namespace

double CLBFGSCPP::ddot(int n, double* dx, int ix, int incx, double* dy, int iy, int incy) {
  double sum = 0;
  if (n <= 0) return sum;
  // The unit-stride case, the one the minimiser uses, takes the blocked sum, whose bits do not
  // depend on the thread count.
  if (incx == 1 && incy == 1) return blocks::dot(n, dx + ix, dy + iy);
  for (int k = 0; k < n; ++k)
    sum += dx[ix + stride_index(k, n, incx)] * dy[iy + stride_index(k, n, incy)];
  return sum;
}

void CLBFGSCPP::daxpy(int n, double da, double* dx, int ix, int incx, double* dy, int iy,
                      int incy) {
  if (n <= 0 || da == 0) return;
  if (incx == 1 && incy == 1) {
    const double* a = dx + ix;
    double* b = dy + iy;
    blocks::for_each(n, [&](int first, int last) {
      for (int k = first; k < last; ++k) b[k] = da * a[k] + b[k];
    });
    return;
  }
  for (int k = 0; k < n; ++k) {
    double& target = dy[iy + stride_index(k, n, incy)];
    target = da * dx[ix + stride_index(k, n, incx)] + target;
  }
}

// The n * (2m + 1) + 2m entries hold, in order, n of gradient or direction scratch, m reciprocals
// of y.s, m coefficients of the first recursion loop, m steps of length n and m gradient changes
// of length n. With n = 5 and m = 3 that is 41 entries, the steps starting at 11 and the gradient
// changes at 26.
void CLBFGSCPP::allocate_work(int n, int m) {
  // Every offset into work is a 32-bit int, so the whole array must be
  // indexable by one; beyond that the request could not be met anyway.
  const long long size = static_cast<long long>(n) * (2LL * m + 1) + 2LL * m;
  if (size > INT_MAX) host::fatal("Out of memory!\n");
  try {
    numeric::UninitializedDoubles().swap(work);  // release the old array before the new one
    work.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    host::fatal("Out of memory!\n");
  }
  // Cleared in blocks on the threads, which then take the pages' first writes.
  blocks::for_each(static_cast<int>(size), [&](int first, int last) {
    std::fill(work.data() + first, work.data() + last, 0.0);
  });
  work_n = n;
  work_m = m;
}

void CLBFGSCPP::check_diagonal(int n, const double* diag, int* iflag) const {
  for (int i = 1; i <= n; ++i) {
    if (diag[i - 1] <= 0)
      fail(-2,
           L"The " + std::to_wstring(i) +
               L"-th diagonal element of the inverse hessian approximation is not positive.",
           iflag);
  }
}

void CLBFGSCPP::start(int n, int m, double* g, bool diagco, double* diag, int* iflag) {
  iteration = 0;
  if (n <= 0 || m <= 0) fail(-3, L"Improper input parameters  (n or m are not positive.)", iflag);
  // A new size gets a new array: the stored offsets would run past the old one.
  if (work.empty() || n != work_n || m != work_m) allocate_work(n, m);

  if (line_search.gtol <= 0.0001) {
    host::print_error(
        "LBFGS.lbfgs: gtol is less than or equal to 0.0001. It has been reset to 0.9.\n");
    line_search.gtol = 0.9;
  }
  next_slot = 0;
  finished = false;
  // A caller-supplied diagonal must be positive throughout; otherwise the identity is the starting
  // approximation.
  if (diagco) {
    check_diagonal(n, diag, iflag);
  } else {
    blocks::for_each(n, [&](int first, int last) { std::fill(diag + first, diag + last, 1.0); });
  }

  s_offset = n + 2 * m;
  y_offset = s_offset + n * m;
  // The first direction goes straight into step slot 0, where the line search looks for it, so the
  // first iteration skips build_direction.
  double* first_direction = work.data() + s_offset;
  blocks::for_each(n, [&](int first, int last) {
    for (int i = first; i < last; ++i) first_direction[i] = -g[i] * diag[i];
  });

  grad_norm = std::sqrt(ddot(n, g, 0, 1, g, 0, 1));
  // With a unit diagonal the first trial move has length 1: for g = (3, 4) the norm is 5 and the
  // step 0.2.
  first_step = 1 / grad_norm;
  ftol = 1e-6;
  max_evals = 20;
}

void CLBFGSCPP::check_resume(int n, int m, int* iflag) {
  if (n <= 0 || m <= 0) fail(-3, L"Improper input parameters  (n or m are not positive.)", iflag);
  if (work.empty()) {
    allocate_work(n, m);
  } else if (n != work_n || m != work_m) {
    // The stored state describes another problem size; resuming would index
    // past the work array.
    fail(-3, L"Improper input parameters  (n or m differ from those of the running minimisation.)",
         iflag);
  }
}

// The two-loop recursion: turns the negated gradient into a quasi-Newton direction using the
// stored step and gradient-change pairs, without ever forming a matrix. begin_iteration must have
// set y_dot_s and pairs_used first.
void CLBFGSCPP::build_direction(int n, int m, double* g, double* diag) {
  double* w = work.data();
  // The newest pair lies just before next_slot, so when that has wrapped to 0 it is pair m - 1.
  // Its reciprocal is stored before either loop reads it.
  slot = next_slot == 0 ? m : next_slot;
  w[n + slot - 1] = 1 / y_dot_s;

  blocks::for_each(n, [&](int first, int last) {
    for (int i = first; i < last; ++i) w[i] = -g[i];
  });
  slot = next_slot;
  // Walks from the newest pair back to the oldest, keeping each coefficient for the second loop.
  for (int pair = 0; pair < pairs_used; ++pair) {
    slot = slot - 1;
    if (slot == -1) slot = m - 1;
    sq = ddot(n, w, s_offset + slot * n, 1, w, 0, 1);
    w[n + m + slot] = w[n + slot] * sq;
    daxpy(n, -w[n + m + slot], w, y_offset + slot * n, 1, w, 0, 1);
  }

  blocks::for_each(n, [&](int first, int last) {
    for (int i = first; i < last; ++i) w[i] = diag[i] * w[i];
  });

  // Goes forward again from the slot where the first loop stopped, the oldest pair, so the order
  // must mirror that loop.
  for (int pair = 0; pair < pairs_used; ++pair) {
    yr = ddot(n, w, y_offset + slot * n, 1, w, 0, 1);
    correction = w[n + m + slot] - w[n + slot] * yr;
    daxpy(n, correction, w, s_offset + slot * n, 1, w, 0, 1);
    slot = slot + 1;
    if (slot == m) slot = 0;
  }

  // Written only after both loops, because once m pairs are stored this slot holds the oldest one,
  // which they still read.
  double* direction = w + s_offset + next_slot * n;
  blocks::for_each(n,
                   [&](int first, int last) { std::copy(w + first, w + last, direction + first); });
}

// Returns true when the caller must supply the diagonal before the iteration can go on.
bool CLBFGSCPP::begin_iteration(int n, int m, bool diagco, double* diag) {
  ++iteration;
  search_info = 0;
  pairs_used = iteration - 1;
  if (iteration == 1) return false;
  // From iteration m + 1 on the history is full: with m = 5, iteration 4 uses 3 pairs and
  // iteration 9 uses 5.
  if (iteration > m) pairs_used = m;
  y_dot_s =
      ddot(n, work.data(), y_offset + newest_offset, 1, work.data(), s_offset + newest_offset, 1);
  if (diagco) return true;
  y_dot_y =
      ddot(n, work.data(), y_offset + newest_offset, 1, work.data(), y_offset + newest_offset, 1);
  // Scales the identity by the curvature of the newest pair: y.s = 2 and y.y = 4 give 0.5.
  const double scaling = y_dot_s / y_dot_y;
  blocks::for_each(n, [&](int first, int last) { std::fill(diag + first, diag + last, scaling); });
  return false;
}

void CLBFGSCPP::start_line_search(int n, int m, double* g, bool diagco, double* diag, int* iflag) {
  if (iteration != 1) {
    if (diagco) check_diagonal(n, diag, iflag);
    build_direction(n, m, g, diag);
  }
  search_evals = 0;
  // Later directions already carry a scale, so their first trial is the full step.
  stp = iteration == 1 ? first_step : 1.0;
  double* w = work.data();
  // Keeps the gradient at the start of the search for accept_step to subtract. This has to follow
  // build_direction, which uses the same entries as scratch.
  blocks::for_each(n, [&](int first, int last) { std::copy(g + first, g + last, w + first); });
}

// Turns the finished line search into a stored pair and tests convergence. The slot held the
// direction, so scaling it by the accepted step length makes it the step actually taken.
bool CLBFGSCPP::accept_step(int n, int m, double* x, double* g, double eps) {
  newest_offset = next_slot * n;
  double* w = work.data();
  double* step = w + s_offset + newest_offset;
  double* gradient_change = w + y_offset + newest_offset;
  const double taken = stp;
  blocks::for_each(n, [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      step[i] = taken * step[i];
      gradient_change[i] = g[i] - w[i];
    }
  });
  next_slot = next_slot + 1;
  // The slots form a ring, so the next direction overwrites the oldest pair once m are stored.
  if (next_slot == m) next_slot = 0;

  grad_norm = std::sqrt(ddot(n, g, 0, 1, g, 0, 1));
  x_norm = std::sqrt(ddot(n, x, 0, 1, x, 0, 1));
  // The floor of 1 makes the test absolute near the origin, and the negated comparison also
  // replaces a NaN norm.
  if (!(x_norm > 1.0)) x_norm = 1.0;
  if (grad_norm / x_norm <= eps) finished = true;
  return finished;
}

// Works by returning to the caller for evaluations, with all progress kept in the object. Entering
// with status 0 starts afresh; on return, 1 asks for f and g at the current x, 2 asks for the
// diagonal, and 0 means converged. The caller must pass the status back unchanged, with the same n
// and m.
void CLBFGSCPP::lbfgs(int n, int m, double* x, double f, double* g, bool diagco, double* diag,
                      int* /*iprint*/, double eps, double xtol, int* iflag) {
  enum class Resume { IterationStart, Direction, LineSearch };
  Resume resume;
  if (*iflag == 0) {
    start(n, m, g, diagco, diag, iflag);
    resume = Resume::IterationStart;
  } else {
    check_resume(n, m, iflag);
    // Status 1 re-enters the search in progress, skipping start_line_search, which would reset the
    // step length and evaluation count.
    resume = *iflag == 2 ? Resume::Direction : Resume::LineSearch;
  }

  for (;;) {
    if (resume == Resume::IterationStart) {
      if (begin_iteration(n, m, diagco, diag)) {
        *iflag = 2;
        return;
      }
      resume = Resume::Direction;
    }
    if (resume == Resume::Direction) start_line_search(n, m, g, diagco, diag, iflag);

    mcsrch(n, x, f, g, work.data(), s_offset + next_slot * n, &stp, ftol, xtol, line_search,
           max_evals, &search_info, &search_evals, diag);
    if (search_info == -1) {
      *iflag = 1;
      return;
    }
    if (search_info != 1)
      fail(-1,
           L"Line search failed. See documentation of routine mcsrch. Error return of line "
           L"search: info = " +
               std::to_wstring(search_info) +
               L" Possible causes: function or gradient are incorrect, or incorrect tolerances.",
           iflag);
    if (accept_step(n, m, x, g, eps)) {
      *iflag = 0;
      return;
    }
    // The f and g of the accepted point also open the next iteration, so no extra evaluation is
    // requested.
    resume = Resume::IterationStart;
  }
}
