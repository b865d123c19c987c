#include "routines.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "../checks.h"
#include "../registration/interrupt.h"
#include "over_time.h"
#include "proj_grad.h"

namespace tessera {

namespace {

// Densities are weights of a mixture: NaN, infinite or negative entries have
// no meaning there and would only come back as NaN weights.
void check_densities(const std::string& routine, const arma::mat& P) {
  // A missing density is an observation that was not made: it has no place
  // in the average, and treating it as 0 or skipping it silently would both
  // change the score. The rows go, by the caller's hand.
  for (arma::uword c = 0; c < P.n_cols; ++c)
    for (arma::uword r = 0; r < P.n_rows; ++r)
      if (R_IsNA(P(r, c))) {
        std::ostringstream s;
        s << "'P' has a missing density (NA) at row " << (r + 1) << ", column " << (c + 1)
          << ": the filter gives NA for rows that were not observed; drop those rows first, "
             "e.g. P[stats::complete.cases(P), , drop = FALSE]";
        fail(routine, s.str());
      }
  check_finite(routine, "P", P);
  for (arma::uword c = 0; c < P.n_cols; ++c)
    for (arma::uword r = 0; r < P.n_rows; ++r)
      if (P(r, c) < 0.0) {
        std::ostringstream s;
        s << "'P' must hold densities (>= 0), found " << P(r, c) << " at row " << (r + 1)
          << ", column " << (c + 1);
        fail(routine, s.str());
      }
}

// Element s (0-based) of log_dens as a matrix, without a copy when it is
// already double. An integer NA must stay missing, not become INT_MIN.
arma::mat log_dens_element(const Rcpp::List& log_dens, R_xlen_t s) {
  SEXP el = log_dens[s];
  if (!Rf_isMatrix(el) || (TYPEOF(el) != REALSXP && TYPEOF(el) != INTSXP))
    fail("compute_Wt_cpp_v2", "'log_dens' element " + std::to_string(s + 1) +
                                  " must be a numeric matrix (locations x models)");
  if (TYPEOF(el) == REALSXP) return arma::mat(REAL(el), Rf_nrows(el), Rf_ncols(el), false, true);
  arma::mat L(Rf_nrows(el), Rf_ncols(el));
  const int* v = INTEGER(el);
  for (arma::uword k = 0; k < L.n_elem; ++k)
    L[k] = v[k] == NA_INTEGER ? NA_REAL : static_cast<double>(v[k]);
  return L;
}

// -Inf and the filter's floor are legitimate (density 0); NA marks a
// location not observed at that step (the filter's missing rows) and must
// then hold under every model; other NaNs and +Inf are errors. Returns
// whether the block has a missing row; observed(i) is set to 0 for each.
bool check_log_block(const arma::mat& L, R_xlen_t s, arma::uword n, arma::uword K,
                     arma::Col<unsigned char>& observed) {
  observed.ones(n);
  bool gaps = false;
  for (arma::uword k = 0; k < K; ++k)
    for (arma::uword i = 0; i < n; ++i) {
      const double v = L(i, k);
      if (R_IsNA(v)) {
        observed(i) = 0;
        gaps = true;
        continue;
      }
      if (std::isnan(v) || v == arma::datum::inf) {
        std::ostringstream m;
        m << "'log_dens' element " << (s + 1)
          << " must hold log densities (finite, -Inf, or NA for a location not observed), found "
          << v << " at row " << (i + 1) << ", column " << (k + 1);
        fail("compute_Wt_cpp_v2", m.str());
      }
    }
  if (!gaps) return false;
  for (arma::uword i = 0; i < n; ++i) {
    if (observed(i)) continue;
    for (arma::uword k = 0; k < K; ++k)
      if (!R_IsNA(L(i, k))) {
        std::ostringstream m;
        m << "'log_dens' element " << (s + 1) << " row " << (i + 1)
          << " is NA under some models and not under others: a location is either observed "
             "at a step (a density under every model) or not (NA under every model)";
        fail("compute_Wt_cpp_v2", m.str());
      }
  }
  return true;
}

}  // namespace

Rcpp::NumericVector optimize_weights_proj_v2(Rcpp::NumericMatrix P, double step_size, int n_iter) {
  const std::string routine = "optimize_weights_proj_v2";
  const arma::mat Pm(P.begin(), P.nrow(), P.ncol(), false, true);
  check_densities(routine, Pm);
  check_finite(routine, "step_size", step_size);
  // The optimiser is thousands of tiny serial steps: no BLAS team may start.
  const BlasThreadScope serial_blas(1);
  const arma::vec w = proj_grad_weights(Pm, step_size, n_iter, r_interrupt_hook());
  return Rcpp::NumericVector(w.begin(), w.end());
}

Rcpp::NumericMatrix compute_Wt_cpp_v2(Rcpp::List log_dens, int n_loc, int t, double step_size,
                                      int n_iter, int n_threads) {
  const std::string routine = "compute_Wt_cpp_v2";
  check_threads(routine, n_threads);
  check_count(routine, "n_loc", n_loc);
  if (t < 1) fail(routine, "'t' must be a time step >= 1, got " + std::to_string(t));
  check_finite(routine, "step_size", step_size);
  const R_xlen_t steps = static_cast<R_xlen_t>(t) - 1;
  if (log_dens.size() < std::max<R_xlen_t>(steps, 1))
    fail(routine, "'log_dens' must hold at least " + std::to_string(std::max<R_xlen_t>(steps, 1)) +
                      " density matrices for t = " + std::to_string(t) + ", got " +
                      std::to_string(log_dens.size()));

  // Everything that reads R objects, and the exp(), happens here, before
  // the region; extra rows and columns beyond n x K are ignored.
  const arma::uword n = static_cast<arma::uword>(n_loc);
  const arma::uword K = log_dens_element(log_dens, 0).n_cols;
  // observed(i, s): location i was observed at step s; left empty while
  // every location was observed at every step so far.
  std::vector<arma::mat> densities(steps);
  arma::Mat<unsigned char> observed;
  arma::Col<unsigned char> block;
  for (R_xlen_t s = 0; s < steps; ++s) {
    const arma::mat L = log_dens_element(log_dens, s);
    if (L.n_rows < n || L.n_cols < K)
      fail(routine, "'log_dens' element " + std::to_string(s + 1) + " must be at least " +
                        dims(n, K) + " (n_loc x models of element 1), got " +
                        dims(L.n_rows, L.n_cols));
    if (check_log_block(L, s, n, K, block) && observed.is_empty())
      observed.ones(n, static_cast<arma::uword>(steps));
    if (!observed.is_empty()) observed.col(static_cast<arma::uword>(s)) = block;
    densities[s] = densities_from_log(L.submat(0, 0, arma::size(n, K)));
  }

  const arma::mat W = weights_over_time(densities, observed, n, K, step_size, n_iter, n_threads);
  Rcpp::NumericMatrix out(static_cast<int>(n), static_cast<int>(K));
  std::copy(W.begin(), W.end(), out.begin());
  return out;
}

}  // namespace tessera
