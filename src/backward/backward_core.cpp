#include "backward_core.h"

#include <algorithm>

#include "../filter/model_grid.h"
#include "../numerics/chol.h"
#include "../omp_compat.h"
#include "../parallel.h"
#include "../random/matrix_draws.h"

namespace tessera {

void build_backward_cache(BackwardCache& cache, const arma::mat& m, const arma::mat& C_bb,
                          const arma::mat& C_bw, const arma::mat& C_ww, const arma::mat& K_inv,
                          const arma::mat& G, double rho, bool identity_evolution) {
  const int p = static_cast<int>(C_bb.n_rows);
  const int n = static_cast<int>(C_ww.n_rows);
  const arma::uword e = static_cast<arma::uword>(p + n);

  // Filtered precision C^-1 by blocks, through the Schur complement of C_bb,
  // so that nothing of size e x e is inverted.
  arma::mat C_bb_copy = C_bb;
  const arma::mat A = inv_sympd_jitter(C_bb_copy, Jitter::Relative);
  const arma::mat T = A * C_bw;
  arma::mat S = sym(C_ww - C_bw.t() * T);
  const arma::mat P_ww = inv_sympd_jitter(S, Jitter::Relative);
  const arma::mat P_bw = -(T * P_ww);
  const arma::mat P_bb = A + T * P_ww * T.t();

  // Precision of theta_t given theta_{t+1}: C^-1 + Gt' W^-1 Gt, which only
  // touches the diagonal blocks since W and Gt are block diagonal.
  arma::mat Q_bb, Q_ww;
  if (identity_evolution) {
    Q_bb = P_bb + arma::eye(p, p);
    Q_ww = P_ww + K_inv;
  } else {
    Q_bb = P_bb + G.t() * G;
    Q_ww = P_ww + (rho * rho) * K_inv;
  }
  const arma::mat& Q_bw = P_bw;

  // H = Q^-1, again by blocks: invert the small p x p block, then the Schur
  // complement of the n x n block.
  const arma::mat B = inv_sympd_jitter(Q_bb, Jitter::Absolute);
  const arma::mat V = Q_bw.t() * B;
  arma::mat S2 = sym(Q_ww - V * Q_bw);
  const arma::mat H_ww = inv_sympd_jitter(S2, Jitter::Relative);
  const arma::mat BQ = B * Q_bw;
  const arma::mat H_bw = -(BQ * H_ww);
  const arma::mat H_bb = B + BQ * H_ww * V;

  cache.p = p;
  cache.n = n;
  cache.H.set_size(e, e);
  cache.H.submat(0, 0, p - 1, p - 1) = sym(H_bb);
  cache.H.submat(0, p, p - 1, e - 1) = H_bw;
  cache.H.submat(p, 0, e - 1, p - 1) = H_bw.t();
  cache.H.submat(p, p, e - 1, e - 1) = sym(H_ww);
  cache.L_H = robust_chol(cache.H);

  const auto m_b = m.rows(0, p - 1);
  const auto m_w = m.rows(p, e - 1);
  cache.Cinv_m.set_size(e, m.n_cols);
  cache.Cinv_m.rows(0, p - 1) = P_bb * m_b + P_bw * m_w;
  cache.Cinv_m.rows(p, e - 1) = P_bw.t() * m_b + P_ww * m_w;
  if (&cache.K_inv != &K_inv) cache.K_inv = K_inv;
}

arma::mat draw_backward_state(const BackwardCache& cache, const arma::mat& theta_next,
                              const arma::mat& Sigma, const arma::mat& G, double rho,
                              bool identity_evolution, arma::uword e, arma::uword q) {
  const arma::uword p = static_cast<arma::uword>(cache.p);
  // b = Gt' W^-1 theta_next + C^-1 m; the mean is then H b.
  arma::mat b(e, q);
  const auto next_b = theta_next.rows(0, p - 1);
  b.rows(p, e - 1) = cache.K_inv * theta_next.rows(p, e - 1);
  if (identity_evolution) {
    b.rows(0, p - 1) = next_b;
  } else {
    b.rows(0, p - 1) = G.t() * next_b;
    b.rows(p, e - 1) *= rho;
  }
  b += cache.Cinv_m;
  return rmatnorm(cache.H * b, cache.L_H, Sigma, e, q);
}

ModelGroups group_by_model(const arma::Col<arma::u64>& idx) {
  ModelGroups g;
  const arma::Col<arma::u64> u = arma::unique(idx);
  g.models = arma::conv_to<arma::uvec>::from(u);
  g.counts.zeros(u.n_elem);
  g.slot.set_size(idx.n_elem);
  // u is sorted, so a binary search finds each draw's slot without a map.
  for (arma::uword s = 0; s < idx.n_elem; ++s) {
    const auto it = std::lower_bound(u.begin(), u.end(), idx[s]);
    const arma::uword j = static_cast<arma::uword>(it - u.begin());
    g.slot[s] = j;
    ++g.counts[j];
  }
  return g;
}

arma::uword backward_step(arma::cube& out, const ModelGroups& groups,
                          const std::vector<ModelState>& states, KernelInverses& kernels,
                          const arma::mat& D, const arma::mat& grid, const arma::cube& theta_next,
                          const arma::cube& Sigma_draws, const arma::mat& G, double rho,
                          bool identity_evolution, int n_threads) {
  const arma::uword p = G.n_rows, n = D.n_rows, e = p + n;
  const arma::uword q = theta_next.n_cols, S = theta_next.n_slices;
  const arma::uword U = groups.models.n_elem;
  out.zeros(e, q, S);
  if (S == 0) return 0;

  std::vector<BackwardCache> caches(U);
  // Each item owns one distinct model, so the lazily filled kernel entries
  // are written by one thread only.
  for_each_parallel(U, n_threads, Schedule::Dynamic, [&](long long j) {
    const arma::uword model = groups.models[j];
    if (!kernels.ready[model]) {
      kernels.K_inv[model] = inv_sympd_or_empty(model_kernel(D, grid(model, 1)));
      kernels.ready[model] = 1;
    }
    const ModelState& st = states[j];
    build_backward_cache(caches[j], st.m, st.C_bb, st.C_bw, st.C_ww, kernels.K_inv[model], G, rho,
                         identity_evolution);
  });

  for_each_parallel(S, n_threads, Schedule::Static, [&](long long s) {
    out.slice(s) = draw_backward_state(caches[groups.slot[s]], theta_next.slice(s),
                                       Sigma_draws.slice(s), G, rho, identity_evolution, e, q);
  });
  return U;
}

void terminal_draws(arma::cube& Theta, arma::cube& Sigma, const std::vector<ModelState>& states,
                    const arma::uvec& counts, arma::uword e, arma::uword q, int n_threads) {
  const arma::uword U = states.size();
  const arma::uword S = arma::accu(counts);
  Theta.zeros(e, q, S);
  Sigma.zeros(q, q, S);

  // One factor of the full filtered row covariance per model, not per draw.
  std::vector<arma::mat> L_C(U);
  std::vector<arma::uword> first(U + 1, 0);
  for (arma::uword j = 0; j < U; ++j) first[j + 1] = first[j] + counts[j];
  for_each_parallel(U, n_threads, Schedule::Dynamic, [&](long long j) {
    const ModelState& st = states[j];
    const arma::uword p = st.C_bb.n_rows;
    arma::mat C(e, e);
    C.submat(0, 0, p - 1, p - 1) = st.C_bb;
    C.submat(0, p, p - 1, e - 1) = st.C_bw;
    C.submat(p, 0, e - 1, p - 1) = st.C_bw.t();
    C.submat(p, p, e - 1, e - 1) = st.C_ww;
    L_C[j] = robust_chol(C);
  });

  // Draws run on the calling thread unless two or more threads are asked
  // for. With a team, nested regions (a threaded BLAS, say) are kept off:
  // inner threads would reuse thread numbers and so repeat each other's
  // random streams.
  const int team = n_threads >= 2 ? n_threads : 1;
  if (team >= 2) omp_set_max_active_levels(1);
  for_each_parallel(S, team, Schedule::Static, [&](long long k) {
    const arma::uword j = static_cast<arma::uword>(
        std::upper_bound(first.begin(), first.end(), static_cast<arma::uword>(k)) -
        first.begin() - 1);
    const ModelState& st = states[j];
    const arma::mat Sig = rinvwishart(st.nu, st.Psi);
    Theta.slice(k) = rmatnorm(st.m.rows(0, e - 1), L_C[j], Sig, e, q);
    Sigma.slice(k) = Sig;
  });
}

arma::cube permute_slices(const arma::cube& x, const arma::uvec& perm) {
  arma::cube y(x.n_rows, x.n_cols, perm.n_elem);
  for (arma::uword s = 0; s < perm.n_elem; ++s) y.slice(s) = x.slice(perm[s]);
  return y;
}

}  // namespace tessera
