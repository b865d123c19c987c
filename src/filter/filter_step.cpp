#include "filter_step.h"

#include <cmath>
#include <sstream>

#include "../checks.h"
#include "../numerics/chol.h"
#include "../numerics/dense_ops.h"
#include "../numerics/matrix_t.h"
#include "../parallel.h"
#include "density.h"
#include "inverse_update.h"
#include "workspace.h"

namespace tessera {

namespace {

// sym(A) = (A + A') / 2 without a second n x n matrix.
void symmetrise(arma::mat& A) {
  const arma::uword n = A.n_rows;
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = j + 1; i < n; ++i) {
      const double v = (A(i, j) + A(j, i)) * 0.5;
      A(i, j) = v;
      A(j, i) = v;
    }
}

// C <- C - V'V (C symmetric on entry), by dsyrk on the lower triangle.
void subtract_crossprod(arma::mat& C, const arma::mat& V) {
  syrk_lower_t(C, V, -1.0, 1.0);
  mirror_lower(C);
}

// The prior of the step: a = blockdiag(G, rho I) m and R = E C E' +
// blockdiag(beta I_p, K), skipping the products for the identity evolution.
void evolve_state(arma::mat& a_b, arma::mat& a_w, arma::mat& R_bb, arma::mat& R_bw,
                  arma::mat& R_ww, const arma::mat& G, double rho, bool identity_evolution,
                  const arma::mat& K, const ModelState& s, arma::uword p, arma::uword n,
                  double beta) {
  const double c =
      evolve_coefficients(a_b, a_w, R_bb, R_bw, G, rho, identity_evolution, s, p, n, beta);
  if (identity_evolution)
    R_ww = s.C_ww + K;
  else
    R_ww = c * s.C_ww + K;
}

// The update from the lower factor L of the forecast covariance of the k
// observed rows: Z holds their forecast errors, V1 = T1' and W = T2' the
// covariances of the blocks with the forecast. Every gain term B' Q^-1 C is
// (L^-1 B)'(L^-1 C), so forward substitutions give all the filtered moments.
void update_from_factor(FilteredState& out, const arma::mat& L, arma::mat& Z, arma::mat& V1,
                        arma::mat& W, const arma::mat& a_b, const arma::mat& a_w,
                        const arma::mat& R_bb, const arma::mat& R_bw, arma::mat& R_ww,
                        const ModelState& s, arma::uword k) {
  const arma::uword p = R_bb.n_rows, n = R_ww.n_rows;
  solve_lower_in_place(L, Z);
  solve_lower_in_place(L, V1);
  solve_lower_in_place(L, W);  // W is now V2 = L^-1 T2'

  out.C_bb = R_bb - V1.t() * V1;
  symmetrise(out.C_bb);
  out.C_bw = R_bw - V1.t() * W;
  // sym(R_ww - V2'V2) = sym(R_ww) - V2'V2, as V2'V2 is symmetric.
  symmetrise(R_ww);
  subtract_crossprod(R_ww, W);

  out.m.set_size(p + n, Z.n_cols);
  out.m.head_rows(p) = a_b + V1.t() * Z;
  out.m.tail_rows(n) = a_w + W.t() * Z;

  out.nu = s.nu + static_cast<double>(k) * 0.5;
  out.Psi = s.Psi + 0.5 * (Z.t() * Z);
  symmetrise(out.Psi);
}

}  // namespace

double evolve_coefficients(arma::mat& a_b, arma::mat& a_w, arma::mat& R_bb, arma::mat& R_bw,
                           const arma::mat& G, double rho, bool identity_evolution,
                           const ModelState& s, arma::uword p, arma::uword n, double beta) {
  const auto m_b = s.m.head_rows(p);
  const auto m_w = s.m.rows(p, p + n - 1);
  double c = 1.0;
  if (identity_evolution) {
    a_b = m_b;
    a_w = m_w;
    R_bb = s.C_bb;
    R_bw = s.C_bw;
  } else {
    a_b = G * m_b;
    a_w = rho * m_w;
    R_bb = G * s.C_bb * G.t();
    R_bw = rho * (G * s.C_bw);
    c = rho * rho;
  }
  // beta = 1 adds exactly what the fixed unit step variance added.
  R_bb.diag() += beta;
  return c;
}

void finish_column_law(FilteredState& out) {
  const arma::uword q = out.Psi.n_rows;
  out.L_Psi = robust_chol(out.Psi);
  out.log_det_Psi = 2.0 * arma::accu(arma::log(out.L_Psi.diag()));
  const int qi = static_cast<int>(q);
  out.lgamma_num = log_multi_gamma(qi, (q + out.nu) / 2.0);
  out.lgamma_den = log_multi_gamma(qi, (q + out.nu - 1.0) / 2.0);
}

// Where the cheaper inverse update declines: one factor of the forecast
// covariance and forward substitutions (update_from_factor).
void filter_model(FilteredState& out, const arma::mat& Y, const arma::mat& X, const arma::mat& G,
                  double rho, bool identity_evolution, const arma::mat& K, double noise_ratio,
                  const ModelState& s, double beta) {
  WorkspaceLease lease;
  FilterWorkspace& ws = *lease;
  if (filter_model_inverse_update(out, Y, X, G, rho, identity_evolution, K, noise_ratio, s, beta,
                                  ws))
    return;
  const arma::uword n = Y.n_rows, p = G.n_rows;
  // Evolution. R_ww is built where the filtered C_ww is kept.
  arma::mat &a_b = ws.a_b, &a_w = ws.a_w, &R_bb = ws.R_bb, &R_bw = ws.R_bw;
  arma::mat& R_ww = out.C_ww;
  evolve_state(a_b, a_w, R_bb, R_bw, R_ww, G, rho, identity_evolution, K, s, p, n, beta);

  // Covariances of the blocks with the forecast: T1 = R_bb X' + R_bw, and
  // T2 kept transposed (W = T2' = X R_bw + R_ww') since only L^-1 T2' is used.
  arma::mat& T1 = ws.T1;
  T1 = R_bw;
  T1 += R_bb * X.t();
  arma::mat& W = ws.T2t;
  W = R_ww.t();
  W += X * R_bw;

  arma::mat& Q = ws.Q;
  Q = W.t();
  Q += X * T1;
  Q.diag() += noise_ratio;
  symmetrise(Q);
  out.Q_diag = Q.diag();
  robust_chol_in_place(Q);

  out.f = X * a_b + a_w;
  arma::mat &Z = ws.Z, &V1 = ws.V1;
  Z = Y - out.f;
  V1 = T1.t();
  update_from_factor(out, Q, Z, V1, W, a_b, a_w, R_bb, R_bw, R_ww, s, n);

  // The density of this step is scored with the updated column law.
  finish_column_law(out);
}

// The complete step with the rows outside O_t dropped from the observation
// matrix. Row covariances of the blocks with the observed forecast: T1 =
// R_bb Xo' + R_bw[, O] (p x k) and T2' = Xo R_bw + R_ww[, O]' (k x n), so
// the k x k factor and forward substitutions of e_O, T1' and T2' give all
// the filtered moments, as in filter_model. Cost beyond the evolution:
// k^3 / 3 for the factor, k^2 n for L^-1 T2', n^2 k for the covariance
// update; a complete step pays the same with k = n.
void filter_model_gapped(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                         const arma::mat& G, double rho, bool identity_evolution,
                         const arma::mat& K, double noise_ratio, const ModelState& s,
                         const arma::uvec& observed, double beta) {
  const arma::uword n = Y.n_rows, q = Y.n_cols, p = G.n_rows, k = observed.n_elem;
  WorkspaceLease lease;
  FilterWorkspace& ws = *lease;
  // Evolution. R_ww is built where the filtered C_ww is kept.
  arma::mat &a_b = ws.a_b, &a_w = ws.a_w, &R_bb = ws.R_bb, &R_bw = ws.R_bw;
  arma::mat& R_ww = out.C_ww;
  evolve_state(a_b, a_w, R_bb, R_bw, R_ww, G, rho, identity_evolution, K, s, p, n, beta);

  out.Q_diag.set_size(n);
  out.Q_diag.fill(arma::datum::nan);
  out.f.set_size(n, q);
  out.f.fill(arma::datum::nan);
  out.m.set_size(p + n, q);

  if (k == 0) {
    // Nothing observed: the filtered moments are the prior of the step.
    out.m.head_rows(p) = a_b;
    out.m.tail_rows(n) = a_w;
    symmetrise(R_bb);
    out.C_bb = std::move(R_bb);
    out.C_bw = std::move(R_bw);
    symmetrise(R_ww);
    out.nu = s.nu;
    out.Psi = s.Psi;
    symmetrise(out.Psi);
  } else {
    arma::mat &Xo = ws.Xo, &T1 = ws.T1, &W = ws.T2t, &Q = ws.Q;
    Xo = X.rows(observed);
    T1 = R_bw.cols(observed);
    T1 += R_bb * Xo.t();
    W = R_ww.cols(observed).t();  // T2' = R_ww[, O]' + Xo R_bw, k x n
    W += Xo * R_bw;

    Q = W.cols(observed).t();
    Q += Xo * T1;
    Q.diag() += noise_ratio;
    symmetrise(Q);
    arma::vec& Q_obs = ws.Q_obs;
    Q_obs = Q.diag();
    robust_chol_in_place(Q);

    arma::mat &f_obs = ws.f_obs, &Z = ws.Z, &V1 = ws.V1;
    f_obs = Xo * a_b + a_w.rows(observed);
    out.Q_diag.elem(observed) = Q_obs;
    out.f.rows(observed) = f_obs;
    Z = Y.rows(observed) - f_obs;
    V1 = T1.t();
    update_from_factor(out, Q, Z, V1, W, a_b, a_w, R_bb, R_bw, R_ww, s, k);
  }

  finish_column_law(out);
}

arma::uvec observed_rows(const arma::mat& Y, std::vector<unsigned char>& mask) {
  const arma::uword n = Y.n_rows, q = Y.n_cols;
  mask.assign(n, 1);
  arma::uword k = n;
  for (arma::uword c = 0; c < q; ++c) {
    const double* col = Y.colptr(c);
    for (arma::uword j = 0; j < n; ++j)
      if (std::isnan(col[j]) && mask[j]) {
        mask[j] = 0;
        --k;
      }
  }
  arma::uvec observed(k);
  for (arma::uword j = 0, i = 0; j < n; ++j)
    if (mask[j]) observed[i++] = j;
  return observed;
}

void filter_step(std::vector<FilteredState>& results, arma::mat& density, const arma::mat& Y,
                 const arma::mat& X, const arma::mat& G, const ModelSet& models,
                 const std::vector<arma::mat>& kernels, const std::vector<ModelState>& states,
                 int M, int n_rows, int n_threads, arma::mat* strict) {
  const std::size_t n_models = M > 0 ? static_cast<std::size_t>(M) : 0;
  if (results.size() != n_models) results.resize(n_models);
  density.zeros(static_cast<arma::uword>(std::max(n_rows, 0)), n_models);
  std::vector<unsigned char> mask;
  const arma::uvec observed = observed_rows(Y, mask);
  if (observed.n_elem == Y.n_rows) mask.clear();  // complete: no mask to consult
  for_each_parallel(static_cast<long long>(n_models), n_threads, Schedule::Dynamic,
                    [&](long long model) {
                      const CandidateModel& cand = models[model];
                      filter_model_dispatch(results[model], Y, X, G, cand.rho, cand.identity,
                                            kernels[model], cand.ratio, states[model], observed,
                                            cand.beta);
                    });
  evaluate_densities(density, Y, results, M, n_rows, n_threads, mask);
  if (strict) evaluate_strict_densities(*strict, Y, results, states, M, n_rows, n_threads, mask);
}

void check_model_inputs(const std::string& routine, const arma::mat& D, const arma::mat& G,
                        int n_threads) {
  check_threads(routine, n_threads);
  if (D.n_rows == 0) fail(routine, "'D' must be an n x n distance matrix with n >= 1, got 0 rows");
  check_square(routine, "D", D);
  check_finite(routine, "D", D);
  if (G.n_rows == 0) fail(routine, "'G' must be p x p with p >= 1 coefficients, got 0 rows");
  check_square(routine, "G", G);
  check_finite(routine, "G", G);
}

void check_model_inputs(const std::string& routine, const arma::mat& D, const arma::mat& G,
                        double rho, int n_threads) {
  check_model_inputs(routine, D, G, n_threads);
  check_finite(routine, "rho", rho);
}

void check_step_data(const std::string& routine, const std::string& Y_name, const arma::mat& Y,
                     const std::string& X_name, const arma::mat& X, arma::uword n, arma::uword p,
                     arma::uword q) {
  if (q == 0) fail(routine, "'" + Y_name + "' must have at least one response column, got 0");
  check_dims(routine, Y_name, Y, n, q, "locations x responses, n = rows of 'D'");
  check_dims(routine, X_name, X, n, p, "locations x covariates, p = rows of 'G'");
  // NA/NaN in Y marks a missing row; an infinity is no observation.
  for (arma::uword k = 0; k < Y.n_elem; ++k)
    if (std::isinf(Y[k])) {
      std::ostringstream msg;
      msg << "'" << Y_name << "' must hold finite values or NA (a missing row), found " << Y[k]
          << " at element " << (k + 1) << " (column-major, 1-based)";
      fail(routine, msg.str());
    }
  std::vector<unsigned char> observed;
  observed_rows(Y, observed);
  for (arma::uword k = 0; k < X.n_elem; ++k) {
    const double v = X[k];
    if (std::isfinite(v)) continue;
    const arma::uword row = k % X.n_rows;
    if (std::isnan(v) && !observed[row]) continue;  // a covariate of a missing row is not used
    std::ostringstream msg;
    msg << "'" << X_name << "' must hold finite values (NA only at rows where '" << Y_name
        << "' is missing), found " << v << " at element " << (k + 1)
        << " (column-major, 1-based; row " << (row + 1) << ")";
    fail(routine, msg.str());
  }
}

namespace {

// The grid and the data, after the model inputs.
void check_series_data(const std::string& routine, const arma::cube& Y_cube,
                       const arma::cube& X_cube, const arma::mat& D, const ModelSet& models,
                       const arma::mat& G) {
  check_grid(routine, models);
  const arma::uword n = D.n_rows, p = G.n_rows, q = Y_cube.n_cols, T = Y_cube.n_slices;
  if (X_cube.n_slices < T)
    fail(routine, "'X_cube' must have a slice for each of the " + std::to_string(T) +
                      " time steps of 'Y_cube', got " + std::to_string(X_cube.n_slices));
  const auto slice_name = [](const char* cube, arma::uword t) {
    return std::string(cube) + "[, , " + std::to_string(t + 1) + "]";
  };
  for (arma::uword t = 0; t < T; ++t)
    check_step_data(routine, slice_name("Y_cube", t), Y_cube.slice(t), slice_name("X_cube", t),
                    X_cube.slice(t), n, p, q);
}

}  // namespace

void check_series_inputs(const std::string& routine, const arma::cube& Y_cube,
                         const arma::cube& X_cube, const arma::mat& D, const ModelSet& models,
                         const arma::mat& G, int n_threads) {
  check_model_inputs(routine, D, G, n_threads);
  check_series_data(routine, Y_cube, X_cube, D, models, G);
}

void check_series_inputs(const std::string& routine, const arma::cube& Y_cube,
                         const arma::cube& X_cube, const arma::mat& D, const ModelSet& models,
                         const arma::mat& G, double rho, int n_threads) {
  check_model_inputs(routine, D, G, rho, n_threads);
  check_series_data(routine, Y_cube, X_cube, D, models, G);
}

void check_state(const std::string& routine, const std::string& name, const ModelState& s,
                 arma::uword p, arma::uword n, arma::uword q) {
  if (s.m.n_rows < p + n || s.m.n_cols != q)
    fail(routine, "'" + name + "$m' must have at least p + n = " + std::to_string(p + n) +
                      " rows and q = " + std::to_string(q) + " columns, got " +
                      dims(s.m.n_rows, s.m.n_cols));
  check_dims(routine, name + "$C_bb", s.C_bb, p, p, "p x p");
  check_dims(routine, name + "$C_bw", s.C_bw, p, n, "p x n");
  check_dims(routine, name + "$C_ww", s.C_ww, n, n, "n x n");
  check_dims(routine, name + "$Psi", s.Psi, q, q, "q x q");
  check_finite(routine, name + "$m", s.m.head_rows(p + n).eval());
  check_finite(routine, name + "$C_bb", s.C_bb);
  check_finite(routine, name + "$C_bw", s.C_bw);
  check_finite(routine, name + "$C_ww", s.C_ww);
  check_finite(routine, name + "$Psi", s.Psi);
  check_finite(routine, name + "$nu", s.nu);
  // Degrees of freedom: at or below 0 the predictive log-gamma terms leave
  // their domain and every density comes out NaN.
  if (!(s.nu > 0.0)) {
    std::ostringstream msg;
    msg << "'" << name << "$nu' must be positive (degrees of freedom), got " << s.nu;
    fail(routine, msg.str());
  }
}

}  // namespace tessera
