// The grid of candidate models and what each needs from the distances:
// its spatial kernel (Matern of decay phi and smoothness nu) and its
// observation noise ratio.
#ifndef TESSERA_FILTER_MODEL_GRID_H
#define TESSERA_FILTER_MODEL_GRID_H

#include <vector>

#include "../tessera_arma.h"

namespace tessera {

// rho == 1 exactly and G within 1e-12 of the identity (a non-square G is
// never the identity): the evolution step can then be skipped.
bool identity_evolution(const arma::mat& G, double rho);

// One rho per model: the grid's optional third column when it has one (a
// model's own temporal decay of its spatial effects), else `rho` for every
// model. G is shared by all models.
arma::vec model_rhos(const arma::mat& grid, double rho);

// One step variance of the coefficients per model, in units of Sigma: the
// grid's optional fifth column (W = blockdiag(beta I_p, K)), else 1.
arma::vec model_betas(const arma::mat& grid);

// Whether each model's evolution is the identity: identity_evolution(G,
// rhos[k]) when derived here; with a caller's flag (routines that take it
// as an argument), the flag, and for a grid with a rho column also rhos[k]
// equal to 1.
std::vector<char> model_identities(const arma::mat& G, const arma::vec& rhos);
std::vector<char> model_identities(bool identity_flag, const arma::mat& grid,
                                   const arma::vec& rhos);

// The grid's optional fourth column: each model's Matern smoothness, one of
// 0.5, 1.5, 2.5 (check_grid). Without it every model is exponential.
constexpr arma::uword kSmoothnessColumn = 3;
inline double model_smoothness(const arma::mat& grid, arma::uword model) {
  return grid.n_cols > kSmoothnessColumn ? grid(model, kSmoothnessColumn) : 0.5;
}

// The Matern correlation at every distance of D, element by element, with
// x = phi d: exp(-x) (nu = 0.5), (1 + x) exp(-x) (nu = 1.5), (1 + x + x^2/3)
// exp(-x) (nu = 2.5). The one kernel of the library: every routine that needs
// a model's kernel calls this.
arma::mat model_kernel(const arma::mat& D, double phi, double nu);

// (1 - alpha) / alpha: the observation noise relative to the column scale.
inline double noise_ratio(double alpha) { return (1.0 - alpha) / alpha; }

// Models with the same (phi, nu) have the same kernel: owner[i] is the first
// such model of model i, and `distinct` lists those first models in order.
std::vector<arma::uword> kernel_owners(const arma::mat& grid, std::vector<arma::uword>& distinct);

// Every model's kernel (the symmetric part of model_kernel) and noise ratio;
// the distinct kernels in one parallel region (static schedule), models
// with an equal (phi, nu) holding views of the first one's kernel. The grid
// must have been checked (check_grid) by the caller.
void build_model_kernels(std::vector<arma::mat>& kernels, std::vector<double>& ratios,
                         const arma::mat& D, const arma::mat& grid, int n_threads);

}  // namespace tessera

#endif
