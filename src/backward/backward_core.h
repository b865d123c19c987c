// Backward sampling of the state under model averaging. Given a model's
// filtered moments (m, C) at time t and a draw of the state at t + 1, the
// state at t is matrix-normal(h, H, Sigma) with
//   h = m + J (theta_next - Gt m),  H = C - J R J',  J = C Gt' R^-1,
// R = Gt C Gt' + W the prior row covariance of t + 1, Gt = blockdiag(G,
// rho I_n), W = blockdiag(beta I_p, K). This is the precision form
// H = (C^-1 + Gt' W^-1 Gt)^-1 without C^-1 or K^-1, which a smooth kernel
// over close sites makes ill-conditioned.
//
// A draw is made by conditioning a joint draw (Matheron's rule): with
// theta* ~ MN(m, C, Sigma) and nu* ~ MN(0, W, Sigma),
//   theta = theta* + C Gt' R^-1 (theta_next - Gt theta* - nu*)
// has law MN(h, H, Sigma), since (I - J Gt) C (I - J Gt)' + J W J' = H.
// Neither W nor R is inverted as W, so beta = 0 (static coefficients, a
// singular W) needs nothing special: nu*'s coefficient rows are then 0 and
// R_bb = G C_bb G' stays positive definite with C_bb. It
// needs the factors of C and R (2/3 e^3 flop per model and step) and of K
// (once per distinct kernel), and no e x e inverse; every draw of a model is
// one column block of the same triangular solves and products.
#ifndef TESSERA_BACKWARD_BACKWARD_CORE_H
#define TESSERA_BACKWARD_BACKWARD_CORE_H

#include <vector>

#include "../filter/model_grid.h"
#include "../core/types.h"
#include "../tessera_arma.h"

namespace tessera {

// Per sampled model and step: lower factors of C and of R = Gt C Gt' + W.
struct BackwardCache {
  arma::mat L_C;  // e x e
  arma::mat L_R;  // e x e
};

// Fills both factors (dpotrf, robust_chol's fallback on failure). Only the
// first p + n rows of st.m are read; st.C_ww and K must be symmetric.
void build_backward_cache(BackwardCache& cache, const ModelState& st, const arma::mat& K,
                          const arma::mat& G, double rho, bool identity_evolution,
                          double beta = 1.0);

// Draws of theta_t for a block of k = q x (number of draws) columns, each
// draw's q columns side by side: theta (e x k) <- the conditional draws given
// theta_next (e x k, first e rows used). A1 and A2 (e x k) hold, per draw,
// standard normals times L_Sigma' (the draw's column factor); they are
// overwritten. L_K is a lower factor of K.
void draw_backward_block(arma::mat& theta, const BackwardCache& cache, const ModelState& st,
                         const arma::mat& L_K, const arma::mat& theta_next, arma::mat& A1,
                         arma::mat& A2, const arma::mat& G, double rho, bool identity_evolution,
                         double beta = 1.0);

// The sampled models of one step: `models` holds the distinct indices in
// increasing order, `slot[s]` the position in `models` of draw s's model and
// `counts[j]` how many draws picked models[j].
struct ModelGroups {
  arma::uvec models;
  arma::uvec slot;
  arma::uvec counts;
};

ModelGroups group_by_model(const arma::Col<arma::u64>& idx);

// Spatial kernels of the grid and their lower factors, shared by every model
// with the same kernel and built the first time one of them is sampled, so
// a pass factors each distinct (phi, nu) once. Models map to kernels through
// `kernel_of`: by (phi, nu) when the kernels come from D, one per model when
// the caller supplies inverse kernels (then K is their inverse).
struct SpatialKernels {
  std::vector<arma::uword> kernel_of;  // M entries
  std::vector<double> phi, nu;         // per kernel (unused for supplied inverses)
  std::vector<const arma::mat*> K_inv; // per kernel: supplied inverse, or null
  std::vector<arma::mat> K, L_K;
  std::vector<char> ready;
};

// Kernels keyed by the distinct (phi, nu) of the models.
SpatialKernels kernels_of_models(const ModelSet& models);

// One kernel per model from supplied inverses (K_inv[i] for model i, each
// n x n and non-empty; they must outlive the kernels).
SpatialKernels kernels_from_inverses(const std::vector<arma::mat>& K_inv);

// Builds the kernels that `models` need and are not built yet, in parallel
// over kernels. A supplied inverse that is not positive definite is an error.
void prepare_kernels(SpatialKernels& kernels, const arma::uvec& models, const arma::mat& D,
                     int n_threads);

// Draws of one model that go through the triangular kernels together.
constexpr arma::uword kDrawChunk = 32;

// One backward step for S draws: region 1 (static over draws) makes the
// normals; then, per wave of one model per thread, one region factors the
// models and one draws them in chunks of kDrawChunk draws. `states[j]` are the moments of model
// groups.models[j] (only m and the C blocks are read). The kernels of the
// sampled models must have been prepared. `out` becomes e x q x S. `models`
// is the whole set that groups.models index.
void backward_step(arma::cube& out, const ModelGroups& groups,
                   const std::vector<ModelState>& states, const SpatialKernels& kernels,
                   const arma::cube& theta_next, const arma::cube& Sigma_draws, const arma::mat& G,
                   const ModelSet& models, int n_threads);

// Joint draws (theta, Sigma) from each sampled model's filtered law, grouped
// by model: the first counts[0] slices from states[0], and so on. Sigma is
// inverse-Wishart(nu, Psi), theta matrix-normal(m, C, Sigma).
void terminal_draws(arma::cube& Theta, arma::cube& Sigma, const std::vector<ModelState>& states,
                    const arma::uvec& counts, arma::uword e, arma::uword q, int n_threads);

// Slice s of the result is slice perm[s] of x.
arma::cube permute_slices(const arma::cube& x, const arma::uvec& perm);

}  // namespace tessera

#endif
