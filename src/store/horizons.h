// Scores of every model at longer leads: the h-step-ahead predictive log
// density of each observed row, from each stored step as an origin. The
// stacking weights of a horizon are fitted to these, so a forecast h steps
// ahead is weighted by how the models forecast h steps ahead.
#ifndef TESSERA_STORE_HORIZONS_H
#define TESSERA_STORE_HORIZONS_H

#include <vector>

#include "../tessera_arma.h"
#include "native_store.h"

namespace tessera {

// What the h-step law of a model needs beyond its stored states.
struct HorizonModel {
  double rho = 1.0;       // factor of the spatial effects per step
  double beta = 1.0;      // step variance of the coefficients (relative to Sigma)
  double ratio = 0.0;     // observation noise (1 - alpha) / alpha
  double k0 = 1.0;        // the kernel at distance 0: each site's step variance
  bool identity = false;  // G = I and rho = 1: the evolution products are skipped
};

// out[h - 1][j] is the n x M matrix of the densities of step j + h (0-based)
// from the state of step j, for h = 1..H and j = 0..T-1-h: the forecast
// y_{j+h} ~ row-wise matrix-t with mean X a_h, scale Q_h = diag(F R_h F') +
// ratio and the origin's column law (nu, Psi). A row with any response
// missing is NA (na_real()). Only the diagonal of C_ww is read, so a step
// costs O(n p^2) per model and horizon. Y and X hold one slice per stored
// step; sizes and the horizon count are checked by the caller.
void horizon_densities(std::vector<std::vector<arma::mat>>& out, const NativeStore& store,
                       const arma::cube& Y, const arma::cube& X, const arma::mat& G,
                       const std::vector<HorizonModel>& models, int H, int n_threads);

}  // namespace tessera

#endif
