// Backward sampling of the state under model averaging. Given a model's
// filtered moments at time t and a draw of the state at t + 1, the state at t
// is matrix-normal(h, H, Sigma) with
//   H = (C^-1 + Gt' W^-1 Gt)^-1,  h = H (C^-1 m + Gt' W^-1 theta_next),
// Gt = blockdiag(G, rho I_n), W = blockdiag(I_p, K). Everything that does not
// depend on the draw is computed once per distinct model in a BackwardCache.
#ifndef TESSERA_BACKWARD_BACKWARD_CORE_H
#define TESSERA_BACKWARD_BACKWARD_CORE_H

#include <vector>

#include "../filter/model_state.h"
#include "../tessera_arma.h"

namespace tessera {

struct BackwardCache {
  arma::mat H;       // e x e conditional row covariance of theta_t given theta_{t+1}
  arma::mat L_H;     // e x e lower factor of H
  arma::mat Cinv_m;  // e x q filtered precision times filtered mean
  arma::mat K_inv;   // n x n inverse spatial kernel
  int p = 0;         // rows of the coefficient block
  int n = 0;         // rows of the spatial block
};

// Fills every field of `cache`. Only the first p + n rows of m are read.
void build_backward_cache(BackwardCache& cache, const arma::mat& m, const arma::mat& C_bb,
                          const arma::mat& C_bw, const arma::mat& C_ww, const arma::mat& K_inv,
                          const arma::mat& G, double rho, bool identity_evolution);

// One draw of theta_t (e x q) given theta_next (>= e rows, q columns) and the
// draw's column covariance Sigma (q x q); normals from the calling thread.
arma::mat draw_backward_state(const BackwardCache& cache, const arma::mat& theta_next,
                              const arma::mat& Sigma, const arma::mat& G, double rho,
                              bool identity_evolution, arma::uword e, arma::uword q);

// The sampled models of one step: `models` holds the distinct indices in
// increasing order, `slot[s]` the position in `models` of draw s's model and
// `counts[j]` how many draws picked models[j].
struct ModelGroups {
  arma::uvec models;
  arma::uvec slot;
  arma::uvec counts;
};

ModelGroups group_by_model(const arma::Col<arma::u64>& idx);

// Inverse kernels of the grid's models, computed the first time a model is
// sampled and kept for the rest of the call, so a model never sampled costs
// nothing and a model sampled at every step is inverted once. An entry may
// also be supplied up front (and marked ready) by the caller. A kernel that
// cannot be inverted stays empty; the first product with it then fails.
struct KernelInverses {
  explicit KernelInverses(arma::uword M) : K_inv(M), ready(M, 0) {}
  std::vector<arma::mat> K_inv;
  std::vector<char> ready;  // not vector<bool>: threads write distinct entries
};

// One backward step for S draws: region 1 (dynamic, one item per distinct
// model) inverts any missing kernel and builds the model's cache; region 2
// (static over draws) makes the draws. `states[j]` are the moments of model
// groups.models[j] (only m and the C blocks are read). `out` becomes
// e x q x S. Returns the number of caches built.
arma::uword backward_step(arma::cube& out, const ModelGroups& groups,
                          const std::vector<ModelState>& states, KernelInverses& kernels,
                          const arma::mat& D, const arma::mat& grid, const arma::cube& theta_next,
                          const arma::cube& Sigma_draws, const arma::mat& G, double rho,
                          bool identity_evolution, int n_threads);

// Joint draws (theta, Sigma) from each sampled model's filtered law, grouped
// by model: the first counts[0] slices from states[0], and so on. Sigma is
// inverse-Wishart(nu, Psi), theta matrix-normal(m, C, Sigma).
void terminal_draws(arma::cube& Theta, arma::cube& Sigma, const std::vector<ModelState>& states,
                    const arma::uvec& counts, arma::uword e, arma::uword q, int n_threads);

// Slice s of the result is slice perm[s] of x.
arma::cube permute_slices(const arma::cube& x, const arma::uvec& perm);

}  // namespace tessera

#endif
