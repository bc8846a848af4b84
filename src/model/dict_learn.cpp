// Dictionary learning with the codes fixed: minimise the corpus's Poisson term
//   F(beta) = sum_d sum_n ( r_dn - c_dn ln r_dn ),
//   r_dn = eps + sum_{k: s_dnk > 0} s_dnk beta[w_dn][k],
// by L-BFGS steps, projecting every topic column back onto the simplex
// {beta >= 1e-30, sum = 1 + V 1e-30} after each minimiser call. The minimiser's
// last trial point is not evaluated before it is kept, so F may rise now and then:
// training's outer loop tolerates that (a negative relative change never stops it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "host/host_io.h"
#include "model/corvane.h"
#include "numeric/lbfgs.h"

namespace {

// A dictionary in the flat layout w*K + k into its rows.
void copy_rows(const std::vector<double>& flat, std::vector<std::vector<double>>& rows) {
  auto from = flat.begin();
  for (auto& row : rows) {
    std::copy(from, from + row.size(), row.begin());
    from += row.size();
  }
}

}  // namespace

double Corvane::fdf_beta(const Corpus* corpus, double** /*theta*/, double*** s, double* g) {
  const int K = num_topics;
  const size_t n = static_cast<size_t>(K) * num_terms;
  for (size_t i = 0; i < n; ++i) g[i] = 0;
  double F = 0;
  for (int d = 0; d < corpus->num_docs; ++d) {
    const Document& doc = corpus->docs[d];
    for (int j = 0; j < doc.length; ++j) {
      const int w = doc.words[j];
      const double c = doc.counts[j];
      const double* code = s[d][j];
      const double* b = beta[w].data();
      double r = rate_epsilon;
      for (int k = 0; k < K; ++k)
        if (code[k] > 0) r = r + code[k] * b[k];
      F = F + (r - c * std::log(r));
      const double factor = 1 - c / r;
      double* gw = g + static_cast<size_t>(w) * K;
      for (int k = 0; k < K; ++k)
        if (code[k] > 0) gw[k] = code[k] * factor + gw[k];
    }
  }
  return F;
}

// Randomised linear-time projection: find the threshold t with
// sum_j max(v_j - t, 0) = z by pivoting on the entries, as in quickselect. The
// pivots come from a generator started afresh in every call: the threshold's sums
// depend on the pivot order in their last bits, and a process-wide generator would
// make two identical training calls differ.
void Corvane::project_beta2(double* v, int const& n, double const& z, double const& lo) {
  if (n <= 0) return;
  std::uint32_t pivot_state = 2463534242u;  // xorshift32
  auto next_pivot = [&pivot_state]() {
    pivot_state ^= pivot_state << 13;
    pivot_state ^= pivot_state >> 17;
    pivot_state ^= pivot_state << 5;
    return pivot_state;
  };
  for (int j = 0; j < n; ++j) v[j] -= lo;
  projection_index_.resize(n);
  int* index = projection_index_.data();
  for (int j = 0; j < n; ++j) index[j] = j;
  // The undecided indices are index[begin..end). Entries already known to lie above
  // the threshold have been summed into `sum` and counted in `count`.
  int begin = 0, end = n;
  double sum = 0, count = 0;
  while (begin < end) {
    const int pick =
        begin + static_cast<int>(next_pivot() % static_cast<std::uint32_t>(end - begin));
    std::swap(index[begin], index[pick]);
    const double pivot = v[index[begin]];
    // index[begin+1..split) takes the entries at or above the pivot, the rest follow.
    int split = begin + 1;
    double delta_sum = pivot;
    for (int i = begin + 1; i < end; ++i)
      if (v[index[i]] >= pivot) {
        delta_sum += v[index[i]];
        std::swap(index[split], index[i]);
        ++split;
      }
    const double delta_count = split - begin;
    if (z > (sum + delta_sum) - (count + delta_count) * pivot) {
      sum += delta_sum;
      count += delta_count;
      begin = split;
    } else {
      ++begin;
      end = split;
    }
  }
  const double threshold = (sum - z) / count;
  for (int j = 0; j < n; ++j) {
    const double excess = v[j] - threshold;
    v[j] = lo + (excess > 0 ? excess : 0.0);
  }
}

void Corvane::dict_learn(const Corpus* corpus, double** theta, double*** s, const Params* params,
                         bool /*flag*/) {
  const int K = num_topics, V = num_terms;
  const int n = K * V;
  if (n == 0) return;  // an empty vocabulary leaves nothing to learn
  const size_t size = static_cast<size_t>(n);
  if (beta_flat.size() < size) beta_flat.resize(size);
  if (beta_grad.size() < size) beta_grad.resize(size);
  if (lbfgs_diag.size() < size) lbfgs_diag.resize(size);
  if (term_buf.size() < static_cast<size_t>(V)) term_buf.resize(V);
  if (!lbfgs_solver) lbfgs_solver = std::make_unique<CLBFGSCPP>();

  int iflag = 0;
  int iprint[2] = {-1, 0};
  double F_prev = 0.0;
  for (int i = 0;;) {
    for (int w = 0; w < V; ++w)
      std::copy(beta[w].begin(), beta[w].end(), beta_flat.begin() + static_cast<size_t>(w) * K);
    const double F = fdf_beta(corpus, theta, s, beta_grad.data());
    // F = 0 gives a ratio that is not a number, which never stops the loop.
    if (std::fabs(F_prev / F - 1) < 1e-4) break;
    try {
      lbfgs_solver->lbfgs(n, 5, beta_flat.data(), F, beta_grad.data(), false, lbfgs_diag.data(),
                          iprint, 1e-5, 1e-16, &iflag);
    } catch (ExceptionWithIflag* raw) {
      // beta still holds the dictionary of this iteration's start.
      std::unique_ptr<ExceptionWithIflag> failure(raw);
      host::print("exception in l-bfgs\n");
      break;
    }
    // Each topic column goes back onto the simplex. The columns are projected inside
    // the contiguous beta_flat (constant stride) and then copied into beta row by row.
    double* column = term_buf.data();
    for (int k = 0; k < K; ++k) {
      for (int w = 0; w < V; ++w) column[w] = beta_flat[static_cast<size_t>(w) * K + k];
      project_beta2(column, V, 1.0, 1e-30);
      for (int w = 0; w < V; ++w) beta_flat[static_cast<size_t>(w) * K + k] = column[w];
    }
    copy_rows(beta_flat, beta);
    // On convergence the minimiser returns the point it was just given.
    if (iflag == 0) break;
    if (++i >= params->var_max_iter) break;
    F_prev = F;
  }
}
