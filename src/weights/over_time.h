// Per-location weights from the filter's per-step predictive log densities:
// location i's weights are the optimiser's answer on its own series of steps.
#ifndef TESSERA_WEIGHTS_OVER_TIME_H
#define TESSERA_WEIGHTS_OVER_TIME_H

#include <vector>

#include "../tessera_arma.h"

namespace tessera {

// Log densities at or below this are the filter's "no density" floor.
constexpr double kLogDensityFloor = -1e15;

// Densities of one step (n x K log densities in, n x K out), each row scaled
// by exp(-its largest log density). The optimiser's steps do not depend on a
// row's scale, and the scaling keeps a step whose densities all underflow
// exp() from being dropped, and large log densities from overflowing to Inf.
// Entries at or below the floor, and rows with nothing above it, are 0;
// so are rows of NaN (missing rows, which the caller leaves out of every
// series). Expects no +Inf.
arma::mat densities_from_log(const arma::mat& log_dens);

// densities[s] is step s's n x K density matrix (all the same shape); row
// `loc` of the result is proj_grad_weights on the (steps x K) series of
// location loc. One static parallel region over locations.
arma::mat weights_over_time(const std::vector<arma::mat>& densities, arma::uword n,
                            arma::uword K, double step_size, int n_iter, int n_threads);

// The same where not every location was observed at every step: observed is
// n x steps, observed(loc, s) != 0 when step s enters location loc's series.
// Each location's series holds its observed steps only, in time order; a
// location with none gets the uniform weights (the optimiser's start). An
// empty `observed` means every step of every location.
arma::mat weights_over_time(const std::vector<arma::mat>& densities,
                            const arma::Mat<unsigned char>& observed, arma::uword n,
                            arma::uword K, double step_size, int n_iter, int n_threads);

}  // namespace tessera

#endif
