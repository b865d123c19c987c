#include "proj_grad.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Armadillo declares no daxpy; no character arguments, so no hidden lengths.
extern "C" void arma_fortran(daxpy)(const arma::blas_int* n, const double* alpha, const double* x,
                                    const arma::blas_int* incx, double* y,
                                    const arma::blas_int* incy);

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
  const arma::blas_int nn = static_cast<arma::blas_int>(n), KK = static_cast<arma::blas_int>(K),
                       one = 1;
  const char trans = 'T';
  const double unit = 1.0, zero = 0.0;
  const double scale = step_size / static_cast<double>(n);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int iter = 0; iter < n_iter; ++iter) {
    if ((iter & 4095) == 4095) poll(interrupted);
    previous = w;
    // d/dw_k of the average log score: (1/n) sum_r P(r, k) / (P w)_r; a NaN
    // mixture density must not be skipped. The products run in the BLAS's
    // vector kernels, one thread: the callers cap the BLAS at one thread
    // here (or run this inside their own region), since a team opened for
    // each of thousands of small products costs more than the product.
    mix.zeros();
    for (arma::uword k = 0; k < K; ++k) {
      // As the reference dgemv does: a zero weight adds nothing, so a model
      // with an infinite or NaN density but no weight leaves the mixture
      // alone, whatever the BLAS.
      if (w[k] == 0.0) continue;
      arma_fortran(daxpy)(&nn, &w[k], P.colptr(k), &one, mix.memptr(), &one);
    }
    for (arma::uword r = 0; r < n; ++r) {
      const double s = mix[r];
      inv_mix[r] = s > 0.0 ? 1.0 / s : (std::isnan(s) ? nan : 0.0);
    }
    arma::blas::gemv<double>(&trans, &nn, &KK, &unit, P.memptr(), &nn, inv_mix.memptr(), &one,
                             &zero, grad.memptr(), &one);
    w += scale * grad;
    project_to_simplex(w, sorted);
    // NaN never compares equal, so a NaN run keeps its full count.
    if (std::equal(w.begin(), w.end(), previous.begin())) break;
  }
  return w;
}

}  // namespace tessera
