#include "model_grid.h"

#include <stdexcept>

#include "../numerics/chol.h"
#include "../parallel.h"

namespace tessera {

bool identity_evolution(const arma::mat& G, double rho) {
  if (rho != 1.0) return false;
  const arma::uword p = G.n_rows;
  if (G.n_cols != p) return false;
  return arma::approx_equal(G, arma::eye(p, p), "absdiff", 1e-12);
}

arma::vec model_rhos(const arma::mat& grid, double rho) {
  if (grid.n_cols >= 3) return grid.col(2);
  return arma::vec(grid.n_rows, arma::fill::value(rho));
}

arma::vec model_betas(const arma::mat& grid) {
  if (grid.n_cols >= 5) return grid.col(4);
  return arma::vec(grid.n_rows, arma::fill::ones);
}

std::vector<char> model_identities(const arma::mat& G, const arma::vec& rhos) {
  std::vector<char> id(rhos.n_elem);
  for (arma::uword k = 0; k < rhos.n_elem; ++k) id[k] = identity_evolution(G, rhos[k]) ? 1 : 0;
  return id;
}

std::vector<char> model_identities(bool identity_flag, const arma::mat& grid,
                                   const arma::vec& rhos) {
  std::vector<char> id(rhos.n_elem, identity_flag ? 1 : 0);
  if (grid.n_cols >= 3)
    for (arma::uword k = 0; k < rhos.n_elem; ++k) id[k] = identity_flag && rhos[k] == 1.0;
  return id;
}

arma::mat model_kernel(const arma::mat& D, double phi, double nu) {
  // The exponential keeps its historical expression, so that grids without
  // a smoothness column reproduce earlier results bit for bit.
  if (nu == 0.5) return arma::exp(-phi * D);
  const arma::mat x = phi * D;
  if (nu == 1.5) return (1.0 + x) % arma::exp(-x);
  if (nu == 2.5) return (1.0 + x + (x % x) / 3.0) % arma::exp(-x);
  throw std::invalid_argument("model_kernel(): the Matern smoothness nu must be 0.5, 1.5 or 2.5");
}

std::vector<arma::uword> kernel_owners(const arma::mat& grid, std::vector<arma::uword>& distinct) {
  const arma::uword M = grid.n_rows;
  std::vector<arma::uword> owner(M);
  distinct.clear();
  for (arma::uword i = 0; i < M; ++i) {
    owner[i] = i;
    for (arma::uword j : distinct)
      if (grid(j, 1) == grid(i, 1) && model_smoothness(grid, j) == model_smoothness(grid, i))
        owner[i] = j;
    if (owner[i] == i) distinct.push_back(i);
  }
  return owner;
}

void build_model_kernels(std::vector<arma::mat>& kernels, std::vector<double>& ratios,
                         const arma::mat& D, const arma::mat& grid, int n_threads) {
  const arma::uword M = grid.n_rows;
  kernels.assign(M, arma::mat());
  ratios.assign(M, 0.0);
  for (arma::uword i = 0; i < M; ++i) ratios[i] = noise_ratio(grid(i, 0));
  // Models with the same (phi, nu) share one kernel: the others hold views
  // of it, which saves an n x n matrix per model.
  std::vector<arma::uword> distinct;
  const std::vector<arma::uword> owner = kernel_owners(grid, distinct);
  // Only the symmetric part of a kernel can be a covariance; for a symmetric
  // D this changes nothing.
  for_each_parallel(static_cast<long long>(distinct.size()), n_threads, Schedule::Static,
                    [&](long long k) {
                      const arma::uword i = distinct[k];
                      kernels[i] = sym(model_kernel(D, grid(i, 1), model_smoothness(grid, i)));
                    });
  for (arma::uword i = 0; i < M; ++i)
    if (owner[i] != i)
      kernels[i] = arma::mat(kernels[owner[i]].memptr(), D.n_rows, D.n_cols, false, true);
}

}  // namespace tessera
