#include "inverse_update.h"

#include <cmath>

#include "../numerics/chol.h"
#include "../numerics/dense_ops.h"
#include "../numerics/matrix_t.h"

namespace tessera {

// With F = [X, I_n], observation covariance r I_n and U = X R_bb + R_wb, the
// w-columns of F R are Q - B with B = r I + U X', so every gain term reduces
// to Q^-1 and rank-p pieces (W = Q^-1 U, Z = L^-1 e, V1 = L^-1 U):
//   C_bb' = R_bb - V1'V1
//   C_bw' = r W' - C_bb' X'
//   C_ww' = r I - r^2 Q^-1 + X C_bb' X' - r (W X' + X W')
//   m_b'  = a_b + V1'Z,   m_w' = a_w + e - r Q^-1 e - X V1'Z.
// One factor and one inverse of Q (n^3 flop), all in the storage of C_ww'.
// The r I - r^2 Q^-1 term cancels when r dominates the prior variances
// (alpha near 0), so the diagonal is checked against the size of its terms.
bool filter_model_inverse_update(FFResult_v2& out, const arma::mat& Y, const arma::mat& X,
                                 const arma::mat& G, double rho, bool identity_evolution,
                                 const arma::mat& K, double noise_ratio, const ModelState& s) {
  const double r = noise_ratio;
  if (!(r >= 0.0) || !std::isfinite(r)) return false;
  const arma::uword n = Y.n_rows, q = Y.n_cols, p = G.n_rows;
  const auto m_b = s.m.head_rows(p);
  const auto m_w = s.m.rows(p, p + n - 1);

  arma::mat a_b, a_w, R_bb, R_bw;
  double c = 1.0;  // R_ww = c C_ww + K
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
  R_bb.diag() += 1.0;

  // Q = R_ww + U X' + X R_bw + r I, lower triangle only, in C_ww's storage:
  // U X' + X R_bw = A X' + X A' with A = R_wb + X R_bb / 2.
  // A record the caller did not bind gets its own storage; a bound one
  // already has this size and must keep its memory.
  if (out.C_ww.n_rows != n || out.C_ww.n_cols != n) out.C_ww.set_size(n, n);
  arma::mat& Q = out.C_ww;
  const double* C_ww = s.C_ww.memptr();
  const double* Kp = K.memptr();
  for (arma::uword j = 0; j < n; ++j)
    for (arma::uword i = j; i < n; ++i) Q(i, j) = c * C_ww[i + j * n] + Kp[i + j * n];
  const arma::vec R_diag = Q.diag();
  const arma::mat XR = X * R_bb;
  const arma::mat U = XR + R_bw.t();
  syr2k_lower(Q, arma::mat(R_bw.t() + 0.5 * XR), X, 1.0, 1.0);
  Q.diag() += r;
  out.Q_diag = Q.diag();
  if (!chol_lower_in_place(Q)) return false;

  out.f = X * a_b + a_w;
  const arma::mat E = Y - out.f;
  arma::mat Z = E, V1 = U;
  solve_lower_in_place(Q, Z);
  solve_lower_in_place(Q, V1);
  arma::mat Qe = Z, W = V1;
  solve_lower_in_place(Q, Qe, true);
  solve_lower_in_place(Q, W, true);

  out.C_bb = R_bb - V1.t() * V1;
  out.C_bb = sym(out.C_bb);
  if (!inv_from_chol_in_place(Q)) return false;
  const arma::vec Qinv_diag = Q.diag();
  const arma::mat XC = X * out.C_bb;
  syr2k_lower(Q, X, arma::mat(0.5 * XC - r * W), 1.0, -r * r);
  Q.diag() += r;

  // Cancellation on the diagonal, against the same measure for the
  // factor-and-solve form (R_ww - V2'V2): only fall back where that helps.
  const arma::vec xcx = arma::sum(XC % X, 1), wx = arma::sum(W % X, 1);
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
  const arma::mat gain_b = V1.t() * Z;
  out.m.set_size(p + n, q);
  out.m.head_rows(p) = a_b + gain_b;
  out.m.tail_rows(n) = a_w + (E - r * Qe) - X * gain_b;

  out.nu = s.nu + static_cast<double>(n) * 0.5;
  out.Psi = sym(s.Psi + 0.5 * (Z.t() * Z));
  finish_column_law(out);
  return true;
}

}  // namespace tessera
