#include "held_out.h"

#include <algorithm>
#include <cmath>

#include "../filter/density.h"
#include "../filter/filter_step.h"
#include "../filter/model_grid.h"
#include "../filter/workspace.h"
#include "../numerics/chol.h"
#include "../numerics/dense_ops.h"
#include "../numerics/matrix_t.h"
#include "predict_core.h"

namespace tessera {

namespace {

// The filter's floor for a predictive scale that is not positive.
constexpr double kNoScale = -1e15;

// One fold's fit: its sites, kernels, kriging maps and every model's state.
// Built in place and never moved: the kernels of models sharing a phi are
// views of one matrix.
struct FoldFit {
  arma::uvec fitted, held;
  std::vector<arma::mat> kernels;
  std::vector<KrigingMap> maps;       // one per distinct (phi, nu)
  std::vector<arma::uword> map_of;    // model -> its map
  std::vector<ModelState> states;
  std::vector<FilteredState> records;   // reused storage of each model's step
  arma::mat Y, X;                     // this step's data at the fitted sites
  arma::uvec observed;
};

void prepare_fold(FoldFit& fold, const arma::uvec& folds, arma::uword id, const arma::mat& D,
                  const ModelSet& models, const ModelState& prior, arma::uword p,
                  int n_threads) {
  fold.fitted = arma::find(folds != id);
  fold.held = arma::find(folds == id);
  const arma::uword M = models.size();
  build_model_kernels(fold.kernels, D.submat(fold.fitted, fold.fitted), models, n_threads);

  // One map per distinct (phi, nu).
  fold.map_of.assign(M, 0);
  for (arma::uword k = 0; k < M; ++k) fold.map_of[k] = models[k].kernel;
  fold.maps.assign(models.kernels.size(), KrigingMap());
  for_each_parallel(static_cast<long long>(models.kernels.size()), n_threads, Schedule::Static,
                    [&](long long s) {
                      const KernelKey& key = models.kernels[s];
                      fold.maps[s] = kriging_map(D, fold.fitted, fold.held, key.phi, key.nu);
                    });

  // The prior of the fitted sites: the coefficient rows and their own rows
  // of the spatial block.
  ModelState s0;
  s0.m = arma::join_cols(prior.m.head_rows(p), prior.m.rows(p + fold.fitted));
  s0.C_bb = prior.C_bb;
  s0.C_bw = prior.C_bw.cols(fold.fitted);
  s0.C_ww = prior.C_ww.submat(fold.fitted, fold.fitted);
  s0.Psi = prior.Psi;
  s0.nu = prior.nu;
  fold.states.assign(M, s0);
  fold.records.assign(M, FilteredState());
}

}  // namespace

KrigingMap kriging_map(const arma::mat& D, const arma::uvec& fitted, const arma::uvec& held,
                       double phi, double nu) {
  KrigingMap map;
  const arma::mat K_no = model_kernel(D.submat(held, fitted), phi, nu);
  // Interpolation's own weights (kriging_record): an indefinite K_oo leaves
  // no map, and no draw for this model either.
  const arma::mat K_oo_inv = inv_sympd_or_empty(model_kernel(D.submat(fitted, fitted), phi, nu));
  if (K_oo_inv.is_empty()) return map;
  map.P = K_no * K_oo_inv;
  arma::vec D_nn(held.n_elem);
  for (arma::uword j = 0; j < held.n_elem; ++j) D_nn[j] = D(held[j], held[j]);
  map.residual = model_kernel(D_nn, phi, nu) - arma::sum(map.P % K_no, 1);
  return map;
}

void score_held_out(arma::mat& out, arma::uword col, const arma::mat& Y, const arma::mat& X,
                    const arma::uvec& held, const KrigingMap& map, const ModelState& state,
                    double rho, double noise_ratio, long long t) {
  const arma::uword h = held.n_elem, q = Y.n_cols, p = X.n_cols;
  std::vector<char> scored(h, 0);
  bool any = false;
  for (arma::uword j = 0; j < h; ++j) {
    scored[j] = Y.row(held[j]).is_finite() ? 1 : 0;
    any = any || scored[j];
  }
  if (!any) return;
  const double df = state.nu - static_cast<double>(q) + 1.0;
  const bool transposed = !map.Pt.is_empty();
  if ((map.P.is_empty() && !transposed) || !(df > 0.0)) {
    for (arma::uword j = 0; j < h; ++j)
      if (scored[j]) out(held[j], col) = kNoScale;
    return;
  }
  // Covariates of a missing row may be NA; that row is not scored, and
  // zeros keep the NaN out of the products of the others.
  arma::mat Xh = X.rows(held);
  for (arma::uword j = 0; j < h; ++j)
    if (!scored[j]) Xh.row(j).zeros();

  // Row scales: the diagonal of [X_h, P] C [X_h, P]'. For the spatial block,
  // x'Cx = 2 x'Lx - sum_i C_ii x_i^2 with L the lower triangle of C, so one
  // triangular product (half the flops of P C) gives all of them.
  arma::mat mean;
  arma::vec a;
  if (!transposed) {
    const arma::uword nf = map.P.n_cols;
    mean = Xh * state.m.head_rows(p) + map.P * state.m.rows(p, p + nf - 1);
    arma::mat LtPt = map.P.t();
    multiply_lower_in_place(state.C_ww, LtPt, true);
    a = 2.0 * arma::sum(LtPt % map.P.t(), 0).t() - arma::square(map.P) * state.C_ww.diag();
    a += 2.0 * arma::sum((Xh * state.C_bw) % map.P, 1);
  } else {
    // One pass down each column of P' and of L' P' (a buffer kept per
    // thread): no temporary of the held rows' size beyond that product.
    const arma::uword nf = map.Pt.n_rows;
    mean = Xh * state.m.head_rows(p) + map.Pt.t() * state.m.rows(p, p + nf - 1);
    WorkspaceLease lease;
    arma::mat& LtPt = (*lease).held_scale;
    LtPt = map.Pt;
    multiply_lower_in_place(state.C_ww, LtPt, true);
    const arma::vec C_diag = state.C_ww.diag();
    const arma::mat C_wb = state.C_bw.t();
    std::vector<double> cx(nf);
    a.set_size(h);
    for (arma::uword j = 0; j < h; ++j) {
      std::fill(cx.begin(), cx.end(), 0.0);
      for (arma::uword k = 0; k < p; ++k) {
        const double x = Xh(j, k);
        const double* c = C_wb.colptr(k);
        for (arma::uword i = 0; i < nf; ++i) cx[i] += c[i] * x;
      }
      const double* pt = map.Pt.colptr(j);
      const double* lp = LtPt.colptr(j);
      double s = 0.0;
      for (arma::uword i = 0; i < nf; ++i)
        s += pt[i] * (2.0 * (lp[i] + cx[i]) - C_diag[i] * pt[i]);
      a[j] = s;
    }
  }
  a += arma::sum((Xh * state.C_bb) % Xh, 1);
  a += spatial_variance_factor(rho, t) * map.residual;
  a += noise_ratio;

  // Sigma ~ IW(nu, Psi), as the draws take it: a row is a 1 x q matrix-t
  // whose exponent is (nu + 1) / 2, i.e. df = nu - q + 1 in the scoring rule.
  const arma::mat L_Psi = robust_chol(state.Psi);
  if (!map.level_factor.is_empty()) {
    // E[Sigma^-1] = nu Psi^-1: the level's error in units of this model's Sigma.
    const arma::mat half = arma::solve(arma::trimatl(L_Psi), map.level_cov);
    const double g = state.nu *
                     arma::trace(arma::solve(arma::trimatu(L_Psi.t()), half)) /
                     static_cast<double>(q);
    a += std::max(g, 0.0) * map.level_factor;
  }
  const double log_det = 2.0 * arma::accu(arma::log(L_Psi.diag()));
  const int qi = static_cast<int>(q);
  const double lg_num = log_multi_gamma(qi, (state.nu + 1.0) / 2.0);
  const double lg_den = log_multi_gamma(qi, state.nu / 2.0);
  for (arma::uword j = 0; j < h; ++j) {
    if (!scored[j]) continue;
    out(held[j], col) =
        a[j] > 0.0 ? log_matrix_t_density_unchecked(Y.row(held[j]), mean.row(j), a[j], L_Psi,
                                                    log_det, lg_num, lg_den, df)
                   : kNoScale;
  }
}

std::vector<arma::mat> held_out_densities(const arma::cube& Y, const arma::cube& X,
                                          const arma::mat& D, const ModelSet& models,
                                          const ModelState& prior, const arma::mat& G,
                                          const arma::uvec& folds, int n_threads,
                                          const InterruptHook& hook) {
  const arma::uword n = Y.n_rows, T = Y.n_slices, M = models.size(), p = G.n_rows;
  std::vector<arma::mat> density(T, arma::mat(n, M, arma::fill::value(na_real())));
  const arma::uvec ids = arma::unique(folds.elem(arma::find(folds > 0)));
  if (M == 0 || ids.is_empty()) return density;

  // A fold's models fill the team when M is at least the thread count; with
  // fewer models, folds run side by side. Memory: one state per pair.
  const long long team = threads_for(1LL << 30, n_threads);
  const arma::uword batch = std::max<arma::uword>(1, (team + M - 1) / M);
  for (arma::uword first = 0; first < ids.n_elem; first += batch) {
    const arma::uword nb = std::min<arma::uword>(batch, ids.n_elem - first);
    std::vector<FoldFit> fits(nb);
    for (arma::uword b = 0; b < nb; ++b)
      prepare_fold(fits[b], folds, ids[first + b], D, models, prior, p, n_threads);
    std::vector<unsigned char> mask;
    for (arma::uword t = 0; t < T; ++t) {
      poll(hook);
      const arma::mat& Yt = Y.slice(t);
      const arma::mat& Xt = X.slice(t);
      for (FoldFit& f : fits) {
        f.Y = Yt.rows(f.fitted);
        f.X = Xt.rows(f.fitted);
        f.observed = observed_rows(f.Y, mask);
      }
      arma::mat& dens = density[t];
      for_each_parallel(static_cast<long long>(nb * M), n_threads, Schedule::Dynamic,
                        [&](long long pair) {
                          FoldFit& f = fits[pair / M];
                          const arma::uword k = pair % M;
                          const CandidateModel& cand = models[k];
                          filter_model_dispatch(f.records[k], f.Y, f.X, G, cand.rho,
                                                cand.identity, f.kernels[k], cand.ratio,
                                                f.states[k], f.observed, cand.beta);
                          carry_record(f.states[k], f.records[k]);
                          score_held_out(dens, k, Yt, Xt, f.held, f.maps[f.map_of[k]],
                                         f.states[k], cand.rho, cand.ratio,
                                         static_cast<long long>(t) + 1);
                        });
    }
  }
  return density;
}

}  // namespace tessera
