#include "matrix_draws.h"

#include <cmath>
#include <sstream>

#include "../checks.h"
#include "../numerics/chol.h"
#include "rng.h"

namespace tessera {

double gamma_draw(double shape, double scale, std::mt19937_64& gen) {
  NormalState normal;  // fresh per draw: no saved value leaks in or out
  const double boosted = shape < 1.0 ? shape + 1.0 : shape;
  const double a1 = boosted - 0.3333333333333333;
  const double a2 = 1.0 / std::sqrt(9.0 * a1);
  double v, n;
  for (;;) {
    do {
      n = polar_normal(normal, gen);
      v = 1.0 + a2 * n;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = canonical_uniform(gen);
    // Cheap squeeze first; the log test only for the few it leaves.
    if (u <= 1.0 - 0.0331 * n * n * n * n) break;
    if (std::log(u) <= 0.5 * n * n + a1 * (1.0 - v + std::log(v))) break;
  }
  if (boosted == shape) return a1 * v * scale;
  // Gamma(shape) = Gamma(shape + 1) * U^(1 / shape); U = 0 would give 0.
  double u;
  do u = canonical_uniform(gen); while (u == 0.0);
  return std::pow(u, 1.0 / shape) * a1 * v * scale;
}

arma::mat rinvwishart(double nu, const arma::mat& S) {
  const arma::uword p = S.n_rows;
  // The last diagonal is chi-square with nu - (p - 1) degrees of freedom; a
  // non-positive shape never accepts.
  if (!std::isfinite(nu) || !(nu > static_cast<double>(p) - 1.0)) {
    std::ostringstream s;
    s << "'nu' must be finite and above p - 1 = " << static_cast<double>(p) - 1.0 << ", got " << nu;
    fail("rinvwishart", s.str());
  }
  const arma::mat L = robust_chol(S);
  // W = L^{-T} A A' L^{-1} is Wishart(nu, S^{-1}) when A A' is Wishart(nu, I),
  // so its inverse is inverse-Wishart(nu, S). (L^{-1} A would give scale L'L.)
  const arma::mat Lt_inv = arma::solve(arma::trimatu(L.t()), arma::eye<arma::mat>(p, p));

  // Bartlett factor: chi-square diagonal, standard normals below it.
  arma::mat A(p, p, arma::fill::zeros);
  for (arma::uword i = 0; i < p; ++i) {
    A(i, i) = std::sqrt(gamma_draw((nu - static_cast<double>(i)) / 2.0, 2.0, refresh_thread_rng()));
    for (arma::uword j = i + 1; j < p; ++j) {
      std::mt19937_64& gen = refresh_thread_rng();
      A(j, i) = polar_normal(thread_normal(), gen);
    }
  }

  const arma::mat X = Lt_inv * A;
  const arma::mat XXt = X * X.t();
  arma::mat W = 0.5 * (XXt + XXt.t());
  return inv_sympd_jitter(W, Jitter::Relative);
}

arma::mat rmatnorm(const arma::mat& M, const arma::mat& B, const arma::mat& Sigma, arma::uword r,
                   arma::uword c) {
  const arma::mat L = robust_chol(Sigma);
  const arma::mat Z = rnorm_matrix(r, c);
  // Whichever association multiplies fewer rows first.
  arma::mat P;
  if (static_cast<double>(Z.n_rows) * L.n_rows < static_cast<double>(B.n_rows) * Z.n_cols)
    P = B * (Z * L.t());
  else
    P = (B * Z) * L.t();
  return M + P;  // Armadillo's "addition" size error when the shapes differ
}

}  // namespace tessera
