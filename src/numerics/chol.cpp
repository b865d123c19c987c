#include "chol.h"

#include "dense_ops.h"

#include <algorithm>
#include <cmath>

namespace tessera {

arma::mat robust_chol(const arma::mat& A) {
  const int n = static_cast<int>(A.n_rows);
  // A non-square A fails here with Armadillo's "addition" size error.
  arma::mat S = sym(A);
  arma::mat L = S;
  if (chol_lower_in_place(L)) {
    zero_strict_upper(L);
    return L;
  }

  // Jitter on the scale of the mean diagonal; a non-positive mean (an
  // indefinite input) would make things worse, so it is floored.
  double delta1 = arma::trace(S) * 1e-8 / n;
  if (delta1 <= 0) delta1 = 1e-8;
  S.diag() += delta1;
  if (arma::chol(L, S, "lower")) return L;

  // Second jitter on the scale of the whole (unsymmetrised) input.
  const double delta2 = 1e-4 * arma::norm(A, "fro") / n;
  S.diag() += delta2;
  if (arma::chol(L, S, "lower")) return L;

  // Last resort: a diagonal factor that keeps each variance's magnitude and
  // is never below 1e-5.
  L.zeros(n, n);
  for (int i = 0; i < n; ++i) L(i, i) = std::sqrt(std::max(std::abs(A(i, i)), 1e-10));
  return L;
}

arma::mat inv_sympd_jitter(arma::mat& X, Jitter mode) {
  arma::mat Xinv;
  if (arma::inv_sympd(Xinv, X)) return Xinv;
  const double n = static_cast<double>(static_cast<int>(X.n_rows));
  const double delta = mode == Jitter::Absolute ? 1e-10 : 1e-10 * arma::trace(X) / n;
  X.diag() += delta;
  if (arma::inv_sympd(Xinv, X)) return Xinv;
  return arma::mat();
}

arma::mat inv_sympd_or_empty(const arma::mat& X) {
  arma::mat Xinv;
  if (arma::inv_sympd(Xinv, X)) return Xinv;
  return arma::mat();
}

}  // namespace tessera
