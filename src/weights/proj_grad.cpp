#include "proj_grad.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessera {

namespace {

// Descending, NaN last. A comparator that is not a strict weak ordering
// (plain > with NaN present) lets std::sort run past the buffer.
bool descending_nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

void project_to_simplex(arma::vec& w, arma::vec& sorted) {
  const arma::uword K = w.n_elem;
  sorted = w;  // same size: no reallocation
  std::sort(sorted.begin(), sorted.end(), descending_nan_last);
  // rho is the last j with (c_j - 1) / j < u_j; every j is tested.
  double c = 0.0, theta = -1.0;
  for (arma::uword j = 0; j < K; ++j) {
    c += sorted[j];
    const double cand = (c - 1.0) / static_cast<double>(j + 1);
    if (cand < sorted[j]) theta = cand;
  }
  for (arma::uword k = 0; k < K; ++k) {
    const double v = w[k] - theta;
    w[k] = v < 0.0 ? 0.0 : v;  // NaN fails the test and stays NaN
  }
}

arma::vec proj_grad_weights(const arma::mat& P, double step_size, int n_iter,
                            const InterruptHook& interrupted) {
  const arma::uword n = P.n_rows, K = P.n_cols;
  arma::vec w(K);
  w.fill(K > 0 ? 1.0 / static_cast<double>(K) : 0.0);
  // With n = 0 the step would divide a zero gradient by zero and turn every
  // weight NaN.
  if (n_iter <= 0 || K == 0 || n == 0) return w;

  arma::vec mix(n), inv_mix(n), grad(K), sorted(K), previous(K);
  const double scale = step_size / static_cast<double>(n);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int iter = 0; iter < n_iter; ++iter) {
    if ((iter & 4095) == 4095) poll(interrupted);
    previous = w;
    // d/dw_k of the average log score: (1/n) sum_r P(r, k) / (P w)_r; a NaN
    // mixture density must not be skipped. The two matrix-vector products
    // are plain loops: called thousands of times on a few hundred numbers, a
    // threaded BLAS would open a team per call, and on a busy machine every
    // team costs more than the product.
    mix.zeros();
    for (arma::uword k = 0; k < K; ++k) {
      const double wk = w[k];
      if (wk == 0.0) continue;  // as dgemv does: a zero weight adds nothing
      const double* col = P.colptr(k);
      for (arma::uword r = 0; r < n; ++r) mix[r] += wk * col[r];
    }
    for (arma::uword r = 0; r < n; ++r) {
      const double s = mix[r];
      inv_mix[r] = s > 0.0 ? 1.0 / s : (std::isnan(s) ? nan : 0.0);
    }
    // Four running sums: one would wait on each addition in turn.
    for (arma::uword k = 0; k < K; ++k) {
      const double* col = P.colptr(k);
      double g[4] = {0.0, 0.0, 0.0, 0.0};
      arma::uword r = 0;
      for (; r + 4 <= n; r += 4)
        for (int j = 0; j < 4; ++j) g[j] += col[r + j] * inv_mix[r + j];
      for (; r < n; ++r) g[0] += col[r] * inv_mix[r];
      grad[k] = (g[0] + g[1]) + (g[2] + g[3]);
    }
    w += scale * grad;
    project_to_simplex(w, sorted);
    // NaN never compares equal, so a NaN run keeps its full count.
    if (std::equal(w.begin(), w.end(), previous.begin())) break;
  }
  return w;
}

}  // namespace tessera
