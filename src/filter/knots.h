// The filter with the spatial effects carried by r knots: the state is
// [B_t; W*_t] ((p + r) x q), evolved by blockdiag(G, rho I_r) with step
// variance blockdiag(beta I_p, K_kk), observed through F_t = [X_t, A] with
// A = K_sk K_kk^-1, and the noise V = diag((1 - alpha) / alpha + d_s), d_s =
// 1 - (K_sk K_kk^-1 K_ks)_ss the variance the knots miss at site s. Each
// site's one-step innovation variance is then the full model's; the d_s part
// is white noise, so h-step variances fall short of the full model's.
//
// No n x n matrix is ever formed: with R = L L' the prior covariance of the
// step and H = F L, Woodbury on V + H H' gives every quantity from the
// (p + r) x (p + r) matrix S = I + H' V^-1 H = I + L' (F' V^-1 F) L, whose
// A' V^-1 A block is the same at every step. Cost per model and step:
// O(n p r + (p + r)^3) for the update, O(n r^2) for the sites' predictive
// variances.
#ifndef TESSERA_FILTER_KNOTS_H
#define TESSERA_FILTER_KNOTS_H

#include <functional>
#include <string>
#include <vector>

#include "../parallel.h"
#include "../tessera_arma.h"
#include "filter_step.h"
#include "../core/state_source.h"
#include "../core/types.h"

namespace tessera {


// One model's kernel on the knots and what the sites read from it.
struct KnotBasis {
  arma::mat K_kk;  // r x r kernel of the knots (jittered only if not positive definite)
  arma::mat A;     // n x r, K_sk K_kk^-1
  arma::vec d;     // n, 1 - (A K_ks)_ss clamped at 0
};

// K_kk from the knots' distances; the Matern kernel of the library, with a
// jitter of 1e-8 times its mean diagonal when it does not factor. Throws
// invalid_argument naming phi when even the jittered kernel is singular.
// L_kk receives its lower factor.
void knot_kernel(arma::mat& K_kk, arma::mat& L_kk, const arma::mat& D_kk, double phi, double nu);

// A and d for sites at distances D_sk (n x r) from the knots, given K_kk's
// lower factor: A' = K_kk^-1 K_ks by two triangular solves.
void knot_rows(arma::mat& A, arma::vec& d, const arma::mat& L_kk, const arma::mat& K_sk);

// The whole basis of a model (phi, nu).
void knot_basis(KnotBasis& out, const arma::mat& D_kk, const arma::mat& D_sk, double phi,
                double nu);

// A' V^-1 A over the sites for one basis, noise ratio and the sites' scales
// (V = diag(v), v = ratio c + d): constant over time, so a step that
// observes most rows takes off the others' share instead of summing n rows.
// Rows marked in `excluded` (a held-out fold) are not in AA and are never
// observed by a filter that reads it.
struct KnotInformation {
  arma::mat AA;  // r x r
  arma::vec v;   // n
  std::vector<unsigned char> excluded;  // empty, or n flags
};

// `scale` holds c (n entries) or is empty for c = 1.
void knot_information(KnotInformation& out, const KnotBasis& basis, double noise_ratio,
                      const arma::vec& scale);

// `base` less the share of rows `held` (increasing), which it marks excluded:
// the information of a fold's fit, shared by its models and steps.
void knot_information_without(KnotInformation& out, const KnotInformation& base,
                              const KnotBasis& basis, const arma::uvec& held);

// A grid's models decoded once: per model its evolution, noise ratio and
// which distinct (phi, nu) basis it reads.
struct KnotModels {
  arma::vec rhos, betas;
  std::vector<char> identity;
  std::vector<double> ratios;
  std::vector<arma::uword> basis_of;  // M entries, into bases
  std::vector<KnotBasis> bases;
  std::vector<arma::uword> info_of;   // M entries, into infos
  std::vector<KnotInformation> infos;
  arma::vec scale;                    // c per site, or empty (1)
};

// Checks the grid for use with knots (phi > 0: at phi = 0 the knots' kernel
// is singular; no site left without noise: alpha = 1 at a site on a knot)
// and builds the bases in parallel over distinct kernels. `scale`: the
// sites' noise scales c (V_ss = c_s (1 - alpha) / alpha + d_s), or empty.
void knot_models(KnotModels& out, const std::string& routine, const arma::mat& D_kk,
                 const arma::mat& D_sk, const ModelSet& set, int n_threads,
                 const arma::vec& scale = arma::vec());

// One model's step with the rows `observed` (increasing) of Y observed; the
// others are dropped from the observation. m, C_bb (p x p), C_bw (p x r),
// C_ww (r x r) and the column law as in the full filter: nu += k / 2, Psi +=
// e' Q^-1 e / 2. `info` (this basis, noise ratio and scales) gives V and
// spares the n r^2 sum of A' V^-1 A; no observed row may be one it
// excludes. With `predictive`, f and Q_diag are filled at the observed
// rows (NaN elsewhere), O(n r^2) more; without, they are left as they were
// (a held-out fold's filter scores other rows) and the step costs O(n p r +
// (p + r)^3) and the share of the rows missing at this step.
void knots_filter_model(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                        const arma::mat& G, double rho, bool identity_evolution,
                        const KnotBasis& basis, const KnotInformation& info,
                        const ModelState& s, const arma::uvec& observed, double beta,
                        bool predictive = true);

// Every model's step, then the n x M densities under the updated column law
// and the strict ones under the law before the step (NA at missing rows).
void knots_filter_step(std::vector<FilteredState>& results, arma::mat& density, arma::mat& strict,
                       const arma::mat& Y, const arma::mat& X, const arma::mat& G,
                       const KnotModels& models, const std::vector<ModelState>& states,
                       int n_threads);

// Shapes and values of a series for the knots filter: D_kk r x r, D_sk n x r,
// every slice of Y_cube n x q and X_cube n x p.
void check_knots_inputs(const std::string& routine, const arma::cube& Y_cube,
                        const arma::cube& X_cube, const arma::mat& D_kk, const arma::mat& D_sk,
                        const arma::mat& grid, const arma::mat& G, int n_threads);

// Takes step t's records (states on the knots) and its densities per site
// (n x M), e.g. into the native store.
using KnotsStepSink = std::function<void(arma::uword t, const std::vector<FilteredState>& results,
                                         arma::mat& density, arma::mat& strict)>;

// The whole series, each step handed to `keep`. `prior` is on the knots: m
// (p + r) x q, C_bw p x r, C_ww r x r. Polls `interrupted` and reports
// `progress` after every step on the calling thread.
void knots_filter_series(const KnotsStepSink& keep, const arma::cube& Y_cube,
                         const arma::cube& X_cube, const KnotModels& models,
                         const ModelState& prior, const arma::mat& G, int n_threads,
                         const InterruptHook& interrupted,
                         const std::function<void(int, int)>& progress);

// out[h - 1][j]: the n x M densities of step j + h (0-based) from the
// filtered state of step j (state_at(j, k), with its column law; p + r
// rows), h = 1..H, j = 0..T-1-h, on knots: mean F a_h and
// row scale F R_h F' + V under the origin's column law (na_real() where a
// response is missing). With R_h,ww = g C_ww + s K_kk (g and s from rho),
// diag(A R_h,ww A') = g diag(A C_ww A') + s diag(A K_kk A'), so an origin
// costs one O(n r^2) product and each horizon O(n r (p + q)).
void knots_horizon_densities(std::vector<std::vector<arma::mat>>& out, const StateAt& state_at,
                             arma::uword p, arma::uword r, arma::uword T, const arma::cube& Y,
                             const arma::cube& X, const arma::mat& G, const KnotModels& models,
                             int H, int n_threads);

}  // namespace tessera

#endif
