// The knots filter as R reaches it: the series into a new native store whose
// states are on the knots (its "n" is r) and whose densities are per site.
#ifndef TESSERA_STORE_KNOTS_ROUTINES_H
#define TESSERA_STORE_KNOTS_ROUTINES_H

#include <string>

#include "../core/types.h"
#include "../registration/rcpp.h"

namespace tessera {

// D_kk: r x r distances between the knots; D_sk: n x r from the sites to
// the knots; prior on the knots ((p + r)-row m, p x r C_bw, r x r C_ww);
// scale: the sites' noise scales c (V_ss = c_s (1 - alpha) / alpha + d_s),
// or empty for c = 1. Each model's rho is the grid's (1 without a rho column).
SEXP store_knots_filter(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D_kk,
                        const arma::mat& D_sk, const arma::mat& grid, const Rcpp::List& prior,
                        const arma::mat& G, const arma::vec& scale, int n_threads);

// The prior on the knots from its R list, checked against (p, r, q), with
// its symmetric blocks.
ModelState knots_prior(const std::string& routine, const Rcpp::List& prior, arma::uword p,
                       arma::uword r, arma::uword q);

// The h-step densities of a knots store (a list over h = 1..H of lists over
// origins of n x M matrices, as store_horizon_densities): the store's
// series, knots and grid, and the scales it was filtered with.
Rcpp::List store_knots_horizon_densities(SEXP ptr, const arma::cube& Y_cube,
                                         const arma::cube& X_cube, const arma::mat& D_kk,
                                         const arma::mat& D_sk, const arma::mat& G,
                                         const arma::mat& grid, const arma::vec& scale, int H,
                                         int n_threads);

}  // namespace tessera

#endif
