#include "model_grid.h"

#include "../parallel.h"

namespace tessera {

bool identity_evolution(const arma::mat& G, double rho) {
  if (rho != 1.0) return false;
  const arma::uword p = G.n_rows;
  if (G.n_cols != p) return false;
  return arma::approx_equal(G, arma::eye(p, p), "absdiff", 1e-12);
}

arma::mat model_kernel(const arma::mat& D, double phi) { return arma::exp(-phi * D); }

void build_model_kernels(std::vector<arma::mat>& kernels, std::vector<double>& ratios,
                         const arma::mat& D, const arma::mat& grid, int n_threads) {
  const arma::uword M = grid.n_rows;
  kernels.assign(M, arma::mat());
  ratios.assign(M, 0.0);
  for_each_parallel(M, n_threads, Schedule::Static, [&](long long i) {
    kernels[i] = model_kernel(D, grid(i, 1));
    ratios[i] = noise_ratio(grid(i, 0));
  });
}

}  // namespace tessera
