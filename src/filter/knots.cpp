#include "knots.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "../checks.h"
#include "../numerics/chol.h"
#include "../numerics/dense_ops.h"
#include "../numerics/matrix_t.h"
#include "density.h"
#include "model_grid.h"

namespace tessera {

namespace {

// Rows per block of the observation: the n x (p + r) products are made a
// block at a time, so a step's memory does not grow with n, and a block's
// rows of A (and their product with the factor) stay in cache between the
// passes over them.
constexpr arma::uword kRowBlock = 512;

// The step's prior covariance blockdiag(G, rho I) C (.)' + blockdiag(beta I, K_kk)
// as one (p + r) x (p + r) matrix, and its mean.
void evolve_knots(arma::mat& a, arma::mat& R, const arma::mat& G, double rho,
                  bool identity_evolution, const arma::mat& K_kk, const ModelState& s,
                  double beta) {
  const arma::uword p = G.n_rows, r = K_kk.n_rows, d = p + r;
  arma::mat a_b, a_w, R_bb, R_bw;
  const double c =
      evolve_coefficients(a_b, a_w, R_bb, R_bw, G, rho, identity_evolution, s, p, r, beta);
  a = arma::join_cols(a_b, a_w);
  R.set_size(d, d);
  R.submat(0, 0, p - 1, p - 1) = R_bb;
  R.submat(0, p, p - 1, d - 1) = R_bw;
  R.submat(p, 0, d - 1, p - 1) = R_bw.t();
  R.submat(p, p, d - 1, d - 1) = c * s.C_ww + K_kk;
  R = sym(R);
}

void split_covariance(FilteredState& out, const arma::mat& C, arma::uword p) {
  const arma::uword d = C.n_rows;
  out.C_bb = C.submat(0, 0, p - 1, p - 1);
  out.C_bw = C.submat(0, p, p - 1, d - 1);
  out.C_ww = C.submat(p, p, d - 1, d - 1);
}

}  // namespace

void knot_kernel(arma::mat& K_kk, arma::mat& L_kk, const arma::mat& D_kk, double phi, double nu) {
  K_kk = sym(model_kernel(D_kk, phi, nu));
  L_kk = K_kk;
  if (chol_lower_in_place(L_kk)) {
    zero_strict_upper(L_kk);
    return;
  }
  // Knots close together under a long range: the same relative jitter as
  // robust_chol's first try, kept in K_kk so that A, d and the evolution
  // all see one kernel.
  const double r = static_cast<double>(K_kk.n_rows);
  K_kk.diag() += 1e-8 * arma::trace(K_kk) / r;
  if (arma::chol(L_kk, K_kk, "lower")) return;
  std::ostringstream msg;
  msg << "the kernel of the knots is singular at phi = " << phi << ", nu = " << nu
      << ": knots closer than this decay can tell apart (or phi = 0); use fewer knots or "
         "a larger phi";
  throw std::invalid_argument(msg.str());
}

void knot_rows(arma::mat& A, arma::vec& d, const arma::mat& L_kk, const arma::mat& K_sk) {
  // Z = L^-1 K_ks: d = 1 - colsums(Z^2), A' = L^-T Z.
  arma::mat Z = K_sk.t();
  solve_lower_in_place(L_kk, Z);
  d = 1.0 - arma::sum(Z % Z, 0).t();
  d.transform([](double v) { return v > 0.0 ? v : 0.0; });
  solve_lower_in_place(L_kk, Z, true);
  A = Z.t();
}

void knot_basis(KnotBasis& out, const arma::mat& D_kk, const arma::mat& D_sk, double phi,
                double nu) {
  arma::mat L_kk;
  knot_kernel(out.K_kk, L_kk, D_kk, phi, nu);
  knot_rows(out.A, out.d, L_kk, model_kernel(D_sk, phi, nu));
}

void knot_models(KnotModels& out, const std::string& routine, const arma::mat& D_kk,
                 const arma::mat& D_sk, const ModelSet& set, int n_threads,
                 const arma::vec& scale) {
  const arma::uword M = set.size();
  if (!scale.is_empty() && (scale.n_elem != D_sk.n_rows || !scale.is_finite() ||
                            scale.min() <= 0.0))
    fail(routine, "'scale' must hold a finite noise scale > 0 for each of the " +
                      std::to_string(D_sk.n_rows) + " sites (or be empty), got " +
                      std::to_string(scale.n_elem) + " value(s)" +
                      (scale.n_elem == D_sk.n_rows ? " with a non-finite or non-positive one"
                                                   : ""));
  out.scale = scale;
  for (arma::uword i = 0; i < M; ++i)
    if (!(set[i].phi > 0.0)) {
      std::ostringstream msg;
      msg << "'grid' row " << (i + 1) << " has phi = " << set[i].phi
          << ": with knots phi must be > 0 (at phi = 0 the knots' kernel is singular)";
      fail(routine, msg.str());
    }
  out.rhos = set.rhos();
  out.betas.set_size(M);
  out.identity.assign(M, 0);
  out.ratios.assign(M, 0.0);
  out.basis_of.assign(M, 0);
  for (arma::uword i = 0; i < M; ++i) {
    out.betas[i] = set[i].beta;
    out.identity[i] = set[i].identity ? 1 : 0;
    out.ratios[i] = set[i].ratio;
    out.basis_of[i] = set[i].kernel;
  }
  out.bases.assign(set.kernels.size(), KnotBasis());
  try {
    for_each_parallel(static_cast<long long>(set.kernels.size()), n_threads, Schedule::Static,
                      [&](long long k) {
                        knot_basis(out.bases[k], D_kk, D_sk, set.kernels[k].phi,
                                   set.kernels[k].nu);
                      });
  } catch (const std::invalid_argument& e) {
    fail(routine, std::string("'grid': ") + e.what());
  }
  // One information matrix per (basis, noise ratio), shared by its models.
  std::vector<std::pair<arma::uword, double>> keys;
  out.info_of.assign(M, 0);
  for (arma::uword i = 0; i < M; ++i) {
    const auto key = std::make_pair(out.basis_of[i], out.ratios[i]);
    const auto at = std::find(keys.begin(), keys.end(), key);
    out.info_of[i] = static_cast<arma::uword>(at - keys.begin());
    if (at == keys.end()) keys.push_back(key);
  }
  // A site on a knot has d_s = 0: with alpha = 1 its row has no noise and
  // V cannot be inverted (c_s > 0 leaves the test on ratio + d as it is).
  for (arma::uword i = 0; i < M; ++i) {
    const arma::vec& d = out.bases[out.basis_of[i]].d;
    if (d.is_empty()) continue;
    const arma::uword s = d.index_min();
    if (out.ratios[i] + d[s] < 1e-10) {
      std::ostringstream msg;
      msg << "'grid' row " << (i + 1) << " has alpha = " << set[i].alpha << ": with knots site "
          << (s + 1) << " (on a knot) would have no observation noise; use alpha < 1";
      fail(routine, msg.str());
    }
  }
  out.infos.assign(keys.size(), KnotInformation());
  for_each_parallel(static_cast<long long>(keys.size()), n_threads, Schedule::Static,
                    [&](long long k) {
                      knot_information(out.infos[k], out.bases[keys[k].first], keys[k].second,
                                       out.scale);
                    });
}

void knot_information(KnotInformation& out, const KnotBasis& basis, double noise_ratio,
                      const arma::vec& scale) {
  if (scale.is_empty())
    out.v = noise_ratio + basis.d;
  else
    out.v = noise_ratio * scale + basis.d;
  out.excluded.clear();
  arma::mat Aw = basis.A.each_col() / arma::sqrt(out.v);
  out.AA.zeros(basis.A.n_cols, basis.A.n_cols);
  syrk_lower_t(out.AA, Aw, 1.0, 0.0);
  mirror_lower(out.AA);
}

void knot_information_without(KnotInformation& out, const KnotInformation& base,
                              const KnotBasis& basis, const arma::uvec& held) {
  out.v = base.v;
  out.AA = base.AA;
  out.excluded = base.excluded;
  if (out.excluded.empty()) out.excluded.assign(base.v.n_elem, 0);
  for (arma::uword j : held) out.excluded[j] = 1;
  if (held.is_empty()) return;
  arma::mat Ah = basis.A.rows(held);
  Ah.each_col() /= arma::sqrt(base.v.elem(held));
  syrk_lower_t(out.AA, Ah, -1.0, 1.0);
  mirror_lower(out.AA);
}

void knots_filter_model(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                        const arma::mat& G, double rho, bool identity_evolution,
                        const KnotBasis& basis, const KnotInformation& info,
                        const ModelState& s, const arma::uvec& observed, double beta,
                        bool predictive) {
  const arma::uword n = Y.n_rows, q = Y.n_cols, p = G.n_rows, r = basis.K_kk.n_rows;
  const arma::uword dim = p + r, k = observed.n_elem;
  arma::mat a, R;
  evolve_knots(a, R, G, rho, identity_evolution, basis.K_kk, s, beta);
  if (predictive) {
    out.Q_diag.set_size(n);
    out.Q_diag.fill(arma::datum::nan);
    out.f.set_size(n, q);
    out.f.fill(arma::datum::nan);
  }
  if (k == 0) {
    // Nothing observed: the filtered moments are the prior of the step.
    out.m = a;
    split_covariance(out, R, p);
    out.nu = s.nu;
    out.Psi = sym(s.Psi);
    finish_column_law(out);
    return;
  }
  const arma::mat L = robust_chol(R);
  const arma::mat R_bb = R.submat(0, 0, p - 1, p - 1), R_bw = R.submat(0, p, p - 1, dim - 1);
  // a R_ww a' of each row as |L_w' a'|^2, one triangular product per block.
  arma::mat L_w;
  if (predictive) L_w = robust_chol(R.submat(p, p, dim - 1, dim - 1));
  const auto a_b = a.head_rows(p);
  const auto a_w = a.tail_rows(r);

  // The information F' V^-1 F of the observed rows, by blocks: its A'
  // V^-1 A block from info's (all rows but the excluded) less the rows not
  // observed when that is cheaper. g0 = F' V^-1 e, eVe = e' V^-1 e.
  std::vector<unsigned char> seen(n, 0);
  for (arma::uword j : observed) seen[j] = 1;
  arma::uword n_dropped = 0;
  for (arma::uword j = 0; j < n; ++j)
    if (!seen[j] && (info.excluded.empty() || !info.excluded[j])) ++n_dropped;
  bool from_info = n_dropped < k;
  if (!info.excluded.empty())
    for (arma::uword j : observed)
      if (info.excluded[j]) from_info = false;
  arma::mat XX(p, p, arma::fill::zeros), XA(p, r, arma::fill::zeros);
  arma::mat AA(r, r, arma::fill::zeros), g0(dim, q, arma::fill::zeros);
  arma::mat eVe(q, q, arma::fill::zeros);
  arma::mat Xb, Ab, E, WE, AtL;
  arma::vec v, w;
  for (arma::uword start = 0; start < k; start += kRowBlock) {
    const arma::uword end = std::min(k, start + kRowBlock);
    const arma::uvec rows = observed.subvec(start, end - 1);
    Xb = X.rows(rows);
    Ab = basis.A.rows(rows);
    v = info.v.elem(rows);
    w = 1.0 / v;
    E = Xb * a_b + Ab * a_w;
    if (predictive) {
      out.f.rows(rows) = E;
      AtL = Ab.t();
      multiply_lower_in_place(L_w, AtL, true);
      out.Q_diag.elem(rows) = arma::sum((Xb * R_bb) % Xb, 1) +
                              2.0 * arma::sum((Xb * R_bw) % Ab, 1) +
                              arma::sum(AtL % AtL, 0).t() + v;
    }
    E = Y.rows(rows) - E;
    WE = E.each_col() % w;
    XX += Xb.t() * (Xb.each_col() % w);
    XA += Xb.t() * (Ab.each_col() % w);
    g0.head_rows(p) += Xb.t() * WE;
    g0.tail_rows(r) += Ab.t() * WE;
    eVe += E.t() * WE;
    if (!from_info) {
      Ab.each_col() %= arma::sqrt(w);
      syrk_lower_t(AA, Ab, 1.0, 1.0);
    }
  }
  if (from_info) {
    arma::uvec dropped(n_dropped);
    for (arma::uword j = 0, i = 0; j < n; ++j)
      if (!seen[j] && (info.excluded.empty() || !info.excluded[j])) dropped[i++] = j;
    AA = info.AA;
    if (!dropped.is_empty()) {
      Ab = basis.A.rows(dropped);
      Ab.each_col() /= arma::sqrt(info.v.elem(dropped));
      syrk_lower_t(AA, Ab, -1.0, 1.0);
    }
  }
  mirror_lower(AA);
  arma::mat Info(dim, dim);
  Info.submat(0, 0, p - 1, p - 1) = XX;
  Info.submat(0, p, p - 1, dim - 1) = XA;
  Info.submat(p, 0, dim - 1, p - 1) = XA.t();
  Info.submat(p, p, dim - 1, dim - 1) = AA;

  // With H = F L: S = I + H' V^-1 H = I + L' Info L and g = H' V^-1 e = L' g0.
  // Q^-1 = V^-1 - V^-1 H S^-1 H' V^-1, so with x = U^-1 g (S = U U'):
  // e' Q^-1 e = eVe - x'x, the gain R F' Q^-1 e = L S^-1 g = L U^-T x and
  // C = R - R F' Q^-1 F R = L S^-1 L' = B'B with B = U^-1 L'.
  // L' Info L by two triangular products, half the flops of two general ones.
  arma::mat S = Info;
  multiply_lower_in_place(L, S, true);  // L' Info
  arma::inplace_trans(S);               // Info L, as Info is symmetric
  multiply_lower_in_place(L, S, true);
  S = sym(S);
  S.diag() += 1.0;  // eigenvalues >= 1
  const arma::mat U = robust_chol(S);
  arma::mat x = L.t() * g0;
  solve_lower_in_place(U, x);
  arma::mat y = x;
  solve_lower_in_place(U, y, true);
  out.m = a + L * y;
  arma::mat B = L.t();
  solve_lower_in_place(U, B);
  arma::mat C(dim, dim);
  syrk_lower_t(C, B, 1.0, 0.0);
  mirror_lower(C);
  split_covariance(out, C, p);

  out.nu = s.nu + static_cast<double>(k) * 0.5;
  out.Psi = sym(s.Psi + 0.5 * (eVe - x.t() * x));
  finish_column_law(out);
}

void knots_filter_step(std::vector<FilteredState>& results, arma::mat& density, arma::mat& strict,
                       const arma::mat& Y, const arma::mat& X, const arma::mat& G,
                       const KnotModels& models, const std::vector<ModelState>& states,
                       int n_threads) {
  const int M = static_cast<int>(models.basis_of.size());
  const int n = static_cast<int>(Y.n_rows);
  results.resize(M);
  std::vector<unsigned char> mask;
  const arma::uvec observed = observed_rows(Y, mask);
  if (observed.n_elem == Y.n_rows) mask.clear();
  for_each_parallel(M, n_threads, Schedule::Dynamic, [&](long long k) {
    knots_filter_model(results[k], Y, X, G, models.rhos[k], models.identity[k] != 0,
                       models.bases[models.basis_of[k]], models.infos[models.info_of[k]],
                       states[k], observed, models.betas[k]);
  });
  density.zeros(Y.n_rows, M);
  evaluate_densities(density, Y, results, M, n, n_threads, mask);
  evaluate_strict_densities(strict, Y, results, states, M, n, n_threads, mask);
}

void check_knots_inputs(const std::string& routine, const arma::cube& Y_cube,
                        const arma::cube& X_cube, const arma::mat& D_kk, const arma::mat& D_sk,
                        const arma::mat& grid, const arma::mat& G, int n_threads) {
  check_threads(routine, n_threads);
  if (D_kk.n_rows == 0)
    fail(routine, "'D_kk' must be the r x r distances of r >= 1 knots, got 0 rows");
  check_square(routine, "D_kk", D_kk);
  check_finite(routine, "D_kk", D_kk);
  const arma::uword r = D_kk.n_rows;
  if (D_sk.n_rows == 0) fail(routine, "'D_sk' must be n x r with n >= 1 sites, got 0 rows");
  if (D_sk.n_cols != r)
    fail(routine, "'D_sk' must have a column for each of the r = " + std::to_string(r) +
                      " knots, got " + dims(D_sk.n_rows, D_sk.n_cols));
  check_finite(routine, "D_sk", D_sk);
  if (G.n_rows == 0) fail(routine, "'G' must be p x p with p >= 1 coefficients, got 0 rows");
  check_square(routine, "G", G);
  check_finite(routine, "G", G);
  check_grid(routine, grid);
  if (grid.n_rows == 0) fail(routine, "'grid' must hold at least one model, got 0 rows");
  const arma::uword n = D_sk.n_rows, p = G.n_rows, q = Y_cube.n_cols, T = Y_cube.n_slices;
  if (T == 0) fail(routine, "'Y_cube' must hold at least one time step, got 0 slices");
  if (X_cube.n_slices < T)
    fail(routine, "'X_cube' must have a slice for each of the " + std::to_string(T) +
                      " time steps of 'Y_cube', got " + std::to_string(X_cube.n_slices));
  for (arma::uword t = 0; t < T; ++t) {
    const std::string at = "[, , " + std::to_string(t + 1) + "]";
    check_step_data(routine, "Y_cube" + at, Y_cube.slice(t), "X_cube" + at, X_cube.slice(t), n,
                    p, q);
  }
}

void knots_filter_series(const KnotsStepSink& keep, const arma::cube& Y_cube,
                         const arma::cube& X_cube, const KnotModels& models,
                         const ModelState& prior, const arma::mat& G, int n_threads,
                         const InterruptHook& interrupted,
                         const std::function<void(int, int)>& progress) {
  const arma::uword T = Y_cube.n_slices, M = models.basis_of.size();
  std::vector<ModelState> states(M, prior);
  std::vector<FilteredState> results;
  for (arma::uword t = 0; t < T; ++t) {
    poll(interrupted);
    arma::mat density, strict;
    knots_filter_step(results, density, strict, Y_cube.slice(t), X_cube.slice(t), G, models,
                      states, n_threads);
    keep(t, results, density, strict);
    for (arma::uword k = 0; k < M; ++k) carry_record(states[k], results[k]);
    if (progress) progress(static_cast<int>(t + 1), static_cast<int>(T));
  }
}

namespace {

// diag(F C F') for rows F of n x r and a symmetric C (lower triangle read):
// x'Cx = 2 x'Lx - sum_i C_ii x_i^2 with L the lower triangle of C, one
// triangular product (no factor: C may be singular).
// Row blocks keep the temporaries small: an n x r one per call, made and
// freed once per model and origin, costs more in page faults than in flops.
arma::vec quadratic_diagonal(const arma::mat& F, const arma::mat& C) {
  arma::vec out(F.n_rows);
  const arma::rowvec c_diag = C.diag().t();
  arma::mat Ft, LtFt;
  for (arma::uword start = 0; start < F.n_rows; start += kRowBlock) {
    const arma::uword end = std::min<arma::uword>(F.n_rows, start + kRowBlock) - 1;
    Ft = F.rows(start, end).t();
    LtFt = Ft;
    multiply_lower_in_place(C, LtFt, true);
    out.subvec(start, end) = (2.0 * arma::sum(LtFt % Ft, 0) - c_diag * arma::square(Ft)).t();
  }
  return out;
}

void knots_model_horizons(std::vector<std::vector<arma::mat>>& out, const StateAt& state_at,
                          arma::uword p, arma::uword r, arma::uword T, const arma::cube& Y,
                          const arma::cube& X, const arma::mat& G, const KnotModels& models,
                          const arma::vec& kernel_diag, arma::uword k, int H) {
  const KnotBasis& basis = models.bases[models.basis_of[k]];
  const arma::vec& v = models.infos[models.info_of[k]].v;
  const double rho = models.rhos[k], beta = models.betas[k];
  const bool identity = models.identity[k] != 0;
  const double na = na_real();
  ModelState s;
  FilteredState law;
  arma::mat a_b, R_bb, Gh, f;
  for (arma::uword j = 0; j + 1 < T; ++j) {
    s = state_at(static_cast<long long>(j), k);
    law.Psi = sym(s.Psi);
    law.nu = s.nu;
    finish_column_law(law);
    // The knots' blocks only scale with h: a_w,h = rho^h a_w and R_bw,h =
    // rho^h G^h C_bw, so A a_w and A C_bw' (n x q, n x p) are made once per
    // origin and a horizon costs O(n p (p + q)).
    const arma::vec c_ww = quadratic_diagonal(basis.A, s.C_ww);
    const arma::mat Aa = basis.A * s.m.tail_rows(r);
    const arma::mat AC = basis.A * s.C_bw.t();
    a_b = s.m.head_rows(p);
    R_bb = s.C_bb;
    Gh.eye(p, p);
    double fac = 1.0, g = 1.0, sk = 0.0;  // rho^h; R_ww = g C_ww + sk K_kk
    for (int h = 1; h <= H && j + h < T; ++h) {
      if (!identity) {
        a_b = G * a_b;
        R_bb = G * R_bb * G.t();
        Gh = G * Gh;
        fac *= rho;
        g *= rho * rho;
        sk *= rho * rho;
      }
      R_bb.diag() += beta;
      sk += 1.0;
      const arma::uword target = j + static_cast<arma::uword>(h);
      const arma::mat& Xt = X.slice(target);
      const arma::mat& Yt = Y.slice(target);
      arma::mat& dens = out[h - 1][j];
      f = Xt * a_b + fac * Aa;
      const arma::vec scale = arma::sum((Xt * R_bb) % Xt, 1) +
                              2.0 * fac * arma::sum(Xt % (AC * Gh.t()), 1) + g * c_ww +
                              sk * kernel_diag + v;
      for (arma::uword i = 0; i < Yt.n_rows; ++i) {
        if (!Yt.row(i).is_finite()) {
          dens(i, k) = na;
          continue;
        }
        dens(i, k) = scale[i] > 0 ? log_matrix_t_density_unchecked(
                                        Yt.row(i), f.row(i), scale[i], law.L_Psi,
                                        law.log_det_Psi, law.lgamma_num, law.lgamma_den, law.nu)
                                  : -1e15;
      }
    }
  }
}

}  // namespace

void knots_horizon_densities(std::vector<std::vector<arma::mat>>& out, const StateAt& state_at,
                             arma::uword p, arma::uword r, arma::uword T, const arma::cube& Y,
                             const arma::cube& X, const arma::mat& G, const KnotModels& models,
                             int H, int n_threads) {
  const arma::uword n = Y.n_rows, M = models.basis_of.size();
  out.assign(static_cast<std::size_t>(H), {});
  for (int h = 1; h <= H; ++h) {
    const arma::uword count = T > static_cast<arma::uword>(h) ? T - h : 0;
    out[h - 1].assign(count, arma::mat(n, M));
  }
  // diag(A K_kk A') per basis: 1 - d_s before d is clamped at 0.
  std::vector<arma::vec> kernel_diag(models.bases.size());
  for_each_parallel(static_cast<long long>(kernel_diag.size()), n_threads, Schedule::Static,
                    [&](long long b) {
                      kernel_diag[b] = quadratic_diagonal(models.bases[b].A, models.bases[b].K_kk);
                    });
  for_each_parallel(static_cast<long long>(M), n_threads, Schedule::Dynamic, [&](long long k) {
    knots_model_horizons(out, state_at, p, r, T, Y, X, G, models,
                         kernel_diag[models.basis_of[k]], static_cast<arma::uword>(k), H);
  });
}

}  // namespace tessera
