#include "inverse_update.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../numerics/chol.h"
#include "../numerics/dense_ops.h"
#include "../numerics/matrix_t.h"

namespace tessera {

// With F = [X, I_n], observation covariance r I_n and U = X R_bb + R_wb, the
// w-columns of F R are Q - B with B = r I + U X', so every gain term reduces
// to Q^-1 and rank-p pieces (W = Q^-1 U, e the forecast error):
//   C_bb' = R_bb - U'W
//   C_bw' = r W' - C_bb' X'
//   C_ww' = r I - r^2 Q^-1 + X C_bb' X' - r (W X' + X W')
//   m_b'  = a_b + U'Q^-1 e,   m_w' = a_w + e - r Q^-1 e - X U'Q^-1 e.
// One inverse of Q (n^3 flop, all in dgemm kernels), in the storage of C_ww'.
// The r I - r^2 Q^-1 term cancels when r dominates the prior variances
// (alpha near 0), so the diagonal is checked against the size of its terms.
bool filter_model_inverse_update(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                                 const arma::mat& G, double rho, bool identity_evolution,
                                 const arma::mat& K, double noise_ratio, const ModelState& s,
                                 double beta, FilterWorkspace& ws) {
  const double r = noise_ratio;
  if (!(r >= 0.0) || !std::isfinite(r)) return false;
  const arma::uword n = Y.n_rows, q = Y.n_cols, p = G.n_rows;
  arma::mat &a_b = ws.a_b, &a_w = ws.a_w, &R_bb = ws.R_bb, &R_bw = ws.R_bw;
  // R_ww = c C_ww + K is never formed: Q is built from it directly.
  const double c =
      evolve_coefficients(a_b, a_w, R_bb, R_bw, G, rho, identity_evolution, s, p, n, beta);

  // Q = R_ww + U X' + X R_bw + r I, lower triangle only, in C_ww's storage:
  // U X' + X R_bw = A X' + X A' with A = R_wb + X R_bb / 2.
  // A record the caller did not bind gets its own storage; a bound one
  // already has this size and must keep its memory.
  if (out.C_ww.n_rows != n || out.C_ww.n_cols != n) out.C_ww.set_size(n, n);
  arma::mat& Q = out.C_ww;
  arma::mat &XR = ws.XR, &U = ws.U, &A = ws.A;
  XR = X * R_bb;
  U = XR + R_bw.t();
  A = R_bw.t() + 0.5 * XR;
  const auto fill_Q = [&](arma::mat& dst) {
    const double* C_ww = s.C_ww.memptr();
    const double* Kp = K.memptr();
    for (arma::uword j = 0; j < n; ++j)
      for (arma::uword i = j; i < n; ++i) dst(i, j) = c * C_ww[i + j * n] + Kp[i + j * n];
  };
  fill_Q(Q);
  arma::vec& R_diag = ws.R_diag;
  R_diag = Q.diag();
  syr2k_lower(Q, A, X, 1.0, 1.0);
  Q.diag() += r;
  out.Q_diag = Q.diag();
  if (!inv_sympd_lower_in_place(Q, ws.inverse_scratch)) return false;

  out.f = X * a_b + a_w;
  arma::mat &E = ws.E, &EU = ws.EU, &QEU = ws.QEU;
  E = Y - out.f;
  // Q^-1 [E U] in one pass over Q^-1.
  EU = arma::join_rows(E, U);
  symm_lower_times(QEU, Q, EU);
  out.C_bb = R_bb - U.t() * QEU.tail_cols(p);

  // Through an explicit inverse, U'Q^-1 U carries an error of about
  // eps kappa(Q) |U'Q^-1 U|, which C_bb = R_bb - U'Q^-1 U magnifies by
  // R_bb / C_bb. Where that could show (kappa bounded below by the
  // diagonals of Q and Q^-1), one step of refinement against Q itself
  // brings Q^-1 [E U] to working accuracy.
  double kappa = 0.0, ratio = 0.0;
  for (arma::uword i = 0; i < n; ++i) kappa = std::max(kappa, Q(i, i));
  kappa *= arma::max(out.Q_diag);
  for (arma::uword i = 0; i < p; ++i) {
    if (!(out.C_bb(i, i) > 0.0)) return false;
    ratio = std::max(ratio, R_bb(i, i) / out.C_bb(i, i));
  }
  if (kRefineLimit < std::numeric_limits<double>::epsilon() * kappa * ratio) {
    // Only Q0's lower triangle is written and read.
    arma::mat& Q0 = ws.Q;
    Q0.set_size(n, n);
    fill_Q(Q0);
    syr2k_lower(Q0, A, X, 1.0, 1.0);
    Q0.diag() += r;
    symm_lower_times(ws.Q_QEU, Q0, QEU);
    ws.residual = EU - ws.Q_QEU;
    symm_lower_times(ws.correction, Q, ws.residual);
    QEU += ws.correction;
    out.C_bb = R_bb - U.t() * QEU.tail_cols(p);
  }
  out.C_bb = sym(out.C_bb);
  arma::mat &Qe = ws.Qe, &W = ws.W;
  Qe = QEU.head_cols(q);
  W = QEU.tail_cols(p);

  arma::vec& Qinv_diag = ws.Qinv_diag;
  Qinv_diag = Q.diag();
  arma::mat& XC = ws.XC;
  XC = X * out.C_bb;
  ws.XC_W = 0.5 * XC - r * W;
  syr2k_lower(Q, X, ws.XC_W, 1.0, -r * r);
  Q.diag() += r;

  // Cancellation on the diagonal, against the same measure for the
  // factor-and-solve form (R_ww - V2'V2): only fall back where that helps.
  arma::vec &xcx = ws.xcx, &wx = ws.wx;
  xcx = arma::sum(XC % X, 1);
  wx = arma::sum(W % X, 1);
  double worst = 0.0, worst_solve = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double v = Q(i, i);
    if (!(v > 0.0) || !std::isfinite(v)) return false;
    const double terms = r + r * r * Qinv_diag[i] + std::abs(xcx[i]) + 2.0 * r * std::abs(wx[i]);
    worst = std::max(worst, terms / v);
    worst_solve = std::max(worst_solve, std::abs(R_diag[i]) / v);
  }
  if (worst > kInverseUpdateLimit && worst > worst_solve) return false;
  mirror_lower(Q);

  out.C_bw = r * W.t() - XC.t();
  const arma::mat gain_b = U.t() * Qe;
  out.m.set_size(p + n, q);
  out.m.head_rows(p) = a_b + gain_b;
  out.m.tail_rows(n) = a_w + (E - r * Qe) - X * gain_b;

  out.nu = s.nu + static_cast<double>(n) * 0.5;
  out.Psi = sym(s.Psi + 0.5 * (E.t() * Qe));
  finish_column_law(out);
  return true;
}

bool filter_model_inverse_update(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                                 const arma::mat& G, double rho, bool identity_evolution,
                                 const arma::mat& K, double noise_ratio, const ModelState& s,
                                 double beta) {
  WorkspaceLease ws;
  return filter_model_inverse_update(out, Y, X, G, rho, identity_evolution, K, noise_ratio, s,
                                     beta, *ws);
}

}  // namespace tessera
