#include "knots_held_out.h"

#include <map>
#include <utility>

#include "../filter/density.h"
#include "../filter/filter_step.h"
#include "../numerics/chol.h"
#include "../numerics/dense_ops.h"
#include "held_out.h"

namespace tessera {

namespace {

// A fold's filter needs no per-site predictive variance, only the update,
// so it runs in the information form: with F = [X, A] on the rows it
// observes and v their noise, S = I + L' (F' V^-1 F) L and g = L' F' V^-1 e
// (R = L L') give the same moments as the row-block Woodbury of the main
// filter. A' V^-1 A does not change over time: it is made once per basis
// and noise ratio over every site, and each step takes off the rows it
// does not observe. A step then costs O(n p r + (p + r)^3), not
// O(n (p + r)^2).
struct Information {
  arma::mat AA;  // r x r, A' V^-1 A over every site
  arma::vec v;   // n, the noise variances (1 - alpha) / alpha + d
};

void information_step(FFResult_v2& out, const arma::mat& Y, const arma::mat& X,
                      const arma::mat& G, double rho, bool identity_evolution,
                      const KnotBasis& basis, const Information& info, const ModelState& s,
                      const arma::uvec& observed, const arma::uvec& dropped, double beta) {
  const arma::uword p = G.n_rows, r = basis.K_kk.n_rows, dim = p + r;
  arma::mat a_b, a_w, R_bb, R_bw;
  const double c =
      evolve_coefficients(a_b, a_w, R_bb, R_bw, G, rho, identity_evolution, s, p, r, beta);
  const arma::mat a = arma::join_cols(a_b, a_w);
  arma::mat R(dim, dim);
  R.submat(0, 0, p - 1, p - 1) = R_bb;
  R.submat(0, p, p - 1, dim - 1) = R_bw;
  R.submat(p, 0, dim - 1, p - 1) = R_bw.t();
  R.submat(p, p, dim - 1, dim - 1) = c * s.C_ww + basis.K_kk;
  R = sym(R);
  if (observed.is_empty()) {
    out.m = a;
    out.C_bb = R.submat(0, 0, p - 1, p - 1);
    out.C_bw = R.submat(0, p, p - 1, dim - 1);
    out.C_ww = R.submat(p, p, dim - 1, dim - 1);
    out.nu = s.nu;
    out.Psi = sym(s.Psi);
    return;
  }
  const arma::mat L = robust_chol(R);

  const arma::vec w = 1.0 / info.v.elem(observed);
  const arma::mat Xo = X.rows(observed);
  const arma::mat Ao = basis.A.rows(observed);
  const arma::mat E = Y.rows(observed) - Xo * a_b - Ao * a_w;
  const arma::mat WE = E.each_col() % w;
  arma::mat I(dim, dim);
  I.submat(0, 0, p - 1, p - 1) = Xo.t() * (Xo.each_col() % w);
  I.submat(0, p, p - 1, dim - 1) = Xo.t() * (Ao.each_col() % w);
  I.submat(p, 0, dim - 1, p - 1) = I.submat(0, p, p - 1, dim - 1).t();
  if (dropped.n_elem < observed.n_elem) {
    const arma::mat Ad = basis.A.rows(dropped);
    I.submat(p, p, dim - 1, dim - 1) =
        info.AA - Ad.t() * (Ad.each_col() / info.v.elem(dropped));
  } else {
    I.submat(p, p, dim - 1, dim - 1) = Ao.t() * (Ao.each_col() % w);
  }
  arma::mat g = arma::join_cols(Xo.t() * WE, Ao.t() * WE);
  const arma::mat eVe = E.t() * WE;

  // S = I + L' Info L, g <- L' g; then as in the main filter.
  arma::mat S = L.t() * sym(I) * L;
  S = sym(S);
  S.diag() += 1.0;
  g = L.t() * g;
  const arma::mat U = robust_chol(S);
  solve_lower_in_place(U, g);  // x = U^-1 L' F' V^-1 e
  arma::mat y = g;
  solve_lower_in_place(U, y, true);
  out.m = a + L * y;
  arma::mat B = L.t();
  solve_lower_in_place(U, B);
  arma::mat C(dim, dim);
  syrk_lower_t(C, B, 1.0, 0.0);
  mirror_lower(C);
  out.C_bb = C.submat(0, 0, p - 1, p - 1);
  out.C_bw = C.submat(0, p, p - 1, dim - 1);
  out.C_ww = C.submat(p, p, dim - 1, dim - 1);
  out.nu = s.nu + static_cast<double>(observed.n_elem) * 0.5;
  out.Psi = sym(s.Psi + 0.5 * (eVe - g.t() * g));
}

}  // namespace

std::vector<arma::mat> knots_held_out_densities(const arma::cube& Y, const arma::cube& X,
                                                const KnotModels& models,
                                                const ModelState& prior, const arma::mat& G,
                                                const arma::uvec& folds, int n_threads,
                                                const InterruptHook& hook) {
  const arma::uword n = Y.n_rows, T = Y.n_slices, M = models.basis_of.size();
  std::vector<arma::mat> out(T);
  for (arma::mat& o : out) {
    o.set_size(n, M);
    o.fill(na_real());
  }
  // One information matrix per (basis, noise ratio), shared by every fold.
  std::map<std::pair<arma::uword, double>, arma::uword> key_of;
  std::vector<arma::uword> info_of(M);
  for (arma::uword k = 0; k < M; ++k) {
    const auto key = std::make_pair(models.basis_of[k], models.ratios[k]);
    auto it = key_of.find(key);
    if (it == key_of.end()) it = key_of.emplace(key, key_of.size()).first;
    info_of[k] = it->second;
  }
  std::vector<Information> infos(key_of.size());
  std::vector<std::pair<arma::uword, double>> keys(key_of.size());
  for (const auto& kv : key_of) keys[kv.second] = kv.first;
  for_each_parallel(static_cast<long long>(keys.size()), n_threads, Schedule::Static,
                    [&](long long i) {
                      const KnotBasis& b = models.bases[keys[i].first];
                      infos[i].v = keys[i].second + b.d;
                      infos[i].AA = b.A.t() * (b.A.each_col() / infos[i].v);
                    });

  const arma::uword n_folds = folds.is_empty() ? 0 : folds.max();
  std::vector<FFResult_v2> records(M);
  for (arma::uword f = 1; f <= n_folds; ++f) {
    const arma::uvec held = arma::find(folds == f);
    if (held.is_empty()) continue;
    // The held sites read the knots as new sites do: their rows of A, and
    // d as the white part of their variance (no growth with t on knots).
    std::vector<KrigingMap> maps(models.bases.size());
    for (std::size_t b = 0; b < maps.size(); ++b) {
      maps[b].P = models.bases[b].A.rows(held);
      maps[b].residual = models.bases[b].d.elem(held);
    }
    std::vector<ModelState> states(M, prior);
    for (arma::uword t = 0; t < T; ++t) {
      poll(hook);
      arma::mat Yt = Y.slice(t);
      Yt.rows(held).fill(arma::datum::nan);
      std::vector<unsigned char> mask;
      const arma::uvec observed = observed_rows(Yt, mask);
      arma::uvec dropped(n - observed.n_elem);
      for (arma::uword j = 0, i = 0; j < n; ++j)
        if (!mask[j]) dropped[i++] = j;
      for_each_parallel(static_cast<long long>(M), n_threads, Schedule::Dynamic,
                        [&](long long k) {
                          FFResult_v2& r = records[k];
                          information_step(r, Yt, X.slice(t), G, models.rhos[k],
                                           models.identity[k] != 0,
                                           models.bases[models.basis_of[k]], infos[info_of[k]],
                                           states[k], observed, dropped, models.betas[k]);
                          ModelState& s = states[k];
                          s.m = std::move(r.m);
                          s.C_bb = std::move(r.C_bb);
                          s.C_bw = std::move(r.C_bw);
                          s.C_ww = std::move(r.C_ww);
                          s.Psi = std::move(r.Psi);
                          s.nu = r.nu;
                          // t = 1: the variance factor of the residual is then 1,
                          // as d is white noise on knots.
                          score_held_out(out[t], k, Y.slice(t), X.slice(t), held,
                                         maps[models.basis_of[k]], s, models.rhos[k],
                                         models.ratios[k], 1);
                        });
    }
  }
  return out;
}

}  // namespace tessera
