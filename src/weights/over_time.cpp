/*
 * Scales log densities row by row into densities, then runs the projected gradient optimiser once
 * per location on a matrix gathered from that location's row at each step used. Each parallel task
 * writes only its own row of W.
 */
#include "over_time.h"

#include <algorithm>
#include <cmath>

#include "../parallel.h"
#include "proj_grad.h"

namespace tessera {

arma::mat densities_from_log(const arma::mat& log_dens) {
  arma::mat E(log_dens.n_rows, log_dens.n_cols, arma::fill::zeros);
  for (arma::uword r = 0; r < log_dens.n_rows; ++r) {
    // Starting at the floor lets rows of NaN drop out below: std::max(top, NaN) keeps top, since
    // comparing with NaN is false.
    double top = kLogDensityFloor;
    for (arma::uword k = 0; k < log_dens.n_cols; ++k) top = std::max(top, log_dens(r, k));
    if (top <= kLogDensityFloor) continue;
    for (arma::uword k = 0; k < log_dens.n_cols; ++k) {
      const double l = log_dens(r, k);
      // Logs of -1000 and -1001 become 1 and about 0.37, where a plain exp() would give 0 for
      // both.
      if (l > kLogDensityFloor) E(r, k) = std::exp(l - top);
    }
  }
  return E;
}

arma::mat weights_over_time(const std::vector<arma::mat>& densities, arma::uword n,
                            arma::uword K, double step_size, int n_iter, int n_threads) {
  const arma::uword steps = densities.size();
  arma::mat W(n, K, arma::fill::zeros);
  for_each_parallel(n, n_threads, Schedule::Static, [&](long long i) {
    const arma::uword loc = static_cast<arma::uword>(i);
    arma::mat P(steps, K);
    for (arma::uword s = 0; s < steps; ++s) P.row(s) = densities[s].row(loc);
    W.row(loc) = proj_grad_weights(P, step_size, n_iter).t();
  });
  return W;
}

arma::mat weights_over_time(const std::vector<arma::mat>& densities,
                            const arma::Mat<unsigned char>& observed, arma::uword n,
                            arma::uword K, double step_size, int n_iter, int n_threads) {
  if (observed.is_empty())
    return weights_over_time(densities, n, K, step_size, n_iter, n_threads);
  const arma::uword steps = densities.size();
  arma::mat W(n, K, arma::fill::zeros);
  for_each_parallel(n, n_threads, Schedule::Static, [&](long long i) {
    const arma::uword loc = static_cast<arma::uword>(i);
    // Counted first so that P has exactly the observed rows: the optimiser divides its step by the
    // row count, so blank rows would shorten it.
    arma::uword used = 0;
    for (arma::uword s = 0; s < steps; ++s) used += observed(loc, s) != 0;
    if (used == 0) {
      W.row(loc).fill(K > 0 ? 1.0 / static_cast<double>(K) : 0.0);
      return;
    }
    arma::mat P(used, K);
    // r advances only on observed steps: with steps 0 and 2 observed, they fill rows 0 and 1.
    for (arma::uword s = 0, r = 0; s < steps; ++s)
      if (observed(loc, s)) P.row(r++) = densities[s].row(loc);
    W.row(loc) = proj_grad_weights(P, step_size, n_iter).t();
  });
  return W;
}

}  // namespace tessera
