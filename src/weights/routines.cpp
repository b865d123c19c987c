#include "routines.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "../checks.h"
#include "../registration/interrupt.h"
#include "over_time.h"
#include "proj_grad.h"
#include "sequential.h"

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

namespace {

// Element s's log densities as observations: a row holding NA was not
// observed and is dropped; so is a row no model can explain (nothing above
// the floor), which scores -Inf under every weighting. Kept rows become
// densities scaled by exp(-row max); the maxima are returned so the score
// can be reported in log units.
struct ObservedRows {
  arma::mat Pt;              // K x kept
  std::vector<arma::uword> loc;  // location (row) of each kept observation
  arma::vec top;             // row maxima
};

ObservedRows observed_rows(const std::string& routine, const arma::mat& L, R_xlen_t s) {
  ObservedRows out;
  const arma::uword n = L.n_rows, K = L.n_cols;
  out.Pt.set_size(K, n);
  out.top.set_size(n);
  arma::uword kept = 0;
  for (arma::uword i = 0; i < n; ++i) {
    bool missing = false;
    double top = kLogDensityFloor;
    for (arma::uword k = 0; k < K; ++k) {
      const double v = L(i, k);
      if (ISNA(v)) { missing = true; continue; }
      if (std::isnan(v) || v == arma::datum::inf) {
        std::ostringstream m;
        m << "'log_dens' element " << (s + 1)
          << " must hold log densities (finite, -Inf, or NA where not observed), found " << v
          << " at row " << (i + 1) << ", column " << (k + 1);
        fail(routine, m.str());
      }
      top = std::max(top, v);
    }
    if (missing || top <= kLogDensityFloor) continue;
    for (arma::uword k = 0; k < K; ++k) {
      const double v = L(i, k);
      out.Pt(k, kept) = v > kLogDensityFloor ? std::exp(v - top) : 0.0;
    }
    out.top[kept] = top;
    out.loc.push_back(i);
    ++kept;
  }
  out.Pt.resize(K, kept);
  out.top.resize(kept);
  return out;
}

std::vector<arma::mat> read_log_dens(const std::string& routine, const Rcpp::List& log_dens,
                                     bool same_rows) {
  if (log_dens.size() < 1) fail(routine, "'log_dens' must hold at least one density matrix");
  std::vector<arma::mat> out(log_dens.size());
  for (R_xlen_t s = 0; s < log_dens.size(); ++s) {
    out[s] = log_dens_element(log_dens, s);
    if (out[s].n_cols != out[0].n_cols || (same_rows && out[s].n_rows != out[0].n_rows))
      fail(routine, "'log_dens' element " + std::to_string(s + 1) + " must be " +
                        (same_rows ? dims(out[0].n_rows, out[0].n_cols)
                                   : "a matrix with " + std::to_string(out[0].n_cols) + " columns") +
                        " like element 1, got " + dims(out[s].n_rows, out[s].n_cols));
  }
  if (out[0].n_cols < 1) fail(routine, "'log_dens' must have at least one column (model)");
  return out;
}

void check_stopping(const std::string& routine, double tol, int max_iter) {
  if (!std::isfinite(tol) || tol < 0.0) {
    std::ostringstream m;
    m << "'tol' must be a finite gap >= 0, got " << tol;
    fail(routine, m.str());
  }
  check_count(routine, "max_iter", max_iter);
}

}  // namespace

Rcpp::List stack_weights_v2(Rcpp::List log_dens, double tol, int max_iter) {
  const std::string routine = "stack_weights_v2";
  check_stopping(routine, tol, max_iter);
  const std::vector<arma::mat> L = read_log_dens(routine, log_dens, false);
  const arma::uword K = L[0].n_cols, steps = L.size();

  // Observations in time order, so the steps up to t are a prefix.
  std::vector<ObservedRows> rows(steps);
  std::vector<arma::uword> ends(steps);
  arma::uword total = 0;
  for (arma::uword s = 0; s < steps; ++s) {
    rows[s] = observed_rows(routine, L[s], static_cast<R_xlen_t>(s));
    total += rows[s].Pt.n_cols;
    ends[s] = total;
  }
  arma::mat Pt(K, total);
  arma::vec top_sum(steps);
  double acc = 0.0;
  for (arma::uword s = 0; s < steps; ++s) {
    const arma::uword start = ends[s] - rows[s].Pt.n_cols;
    if (rows[s].Pt.n_cols > 0) Pt.cols(start, ends[s] - 1) = rows[s].Pt;
    acc += arma::accu(rows[s].top);
    top_sum[s] = acc;
  }

  const StackingSequence seq = stack_weights_over_time(Pt, ends, tol, max_iter, r_interrupt_hook());
  Rcpp::NumericVector score(steps);
  Rcpp::IntegerVector n_obs(steps), iterations(steps);
  for (arma::uword s = 0; s < steps; ++s) {
    n_obs[s] = static_cast<int>(ends[s]);
    iterations[s] = seq.iterations[s];
    score[s] = ends[s] > 0 ? seq.score[s] + top_sum[s] / static_cast<double>(ends[s]) : NA_REAL;
  }
  return Rcpp::List::create(Rcpp::Named("W") = seq.W,
                            Rcpp::Named("gap") = Rcpp::NumericVector(seq.gap.begin(), seq.gap.end()),
                            Rcpp::Named("iterations") = iterations, Rcpp::Named("score") = score,
                            Rcpp::Named("n_obs") = n_obs);
}

Rcpp::List stack_weights_by_location_v2(Rcpp::List log_dens, double tol, int max_iter,
                                        int n_threads) {
  const std::string routine = "stack_weights_by_location_v2";
  check_stopping(routine, tol, max_iter);
  check_threads(routine, n_threads);
  const std::vector<arma::mat> L = read_log_dens(routine, log_dens, true);
  const arma::uword n = L[0].n_rows, K = L[0].n_cols, steps = L.size();

  // Each location's observed steps, gathered on the calling thread.
  std::vector<arma::mat> Pt(n);
  std::vector<arma::uword> count(n, 0);
  arma::vec top_sum(n, arma::fill::zeros);
  std::vector<ObservedRows> rows(steps);
  for (arma::uword s = 0; s < steps; ++s) {
    rows[s] = observed_rows(routine, L[s], static_cast<R_xlen_t>(s));
    for (arma::uword loc : rows[s].loc) ++count[loc];
  }
  for (arma::uword i = 0; i < n; ++i) Pt[i].set_size(K, count[i]);
  std::fill(count.begin(), count.end(), 0);
  for (arma::uword s = 0; s < steps; ++s)
    for (arma::uword j = 0; j < rows[s].loc.size(); ++j) {
      const arma::uword i = rows[s].loc[j];
      Pt[i].col(count[i]++) = rows[s].Pt.col(j);
      top_sum[i] += rows[s].top[j];
    }

  const arma::vec uniform(K, arma::fill::value(1.0 / static_cast<double>(K)));
  arma::mat W(n, K);
  arma::vec gap(n), score(n);
  arma::ivec iterations(n);
  // Sites in blocks of a few per thread, with an interrupt poll between
  // blocks: each site's solve is pure, so the blocking changes no result.
  const InterruptHook interrupted = r_interrupt_hook();
  const long long block = 4LL * threads_for(static_cast<long long>(n), n_threads);
  for (long long first = 0; first < static_cast<long long>(n); first += block) {
    poll(interrupted);
    const long long count_here = std::min<long long>(block, static_cast<long long>(n) - first);
    for_each_parallel(count_here, n_threads, Schedule::Static, [&](long long j) {
      const arma::uword i = static_cast<arma::uword>(first + j);
      const StackingResult r = stack_weights(Pt[i], uniform, tol, max_iter);
      W.row(i) = r.w.t();
      gap[i] = r.gap;
      iterations[i] = r.iterations;
      score[i] = count[i] > 0 ? r.score + top_sum[i] / static_cast<double>(count[i])
                              : arma::datum::nan;
    });
  }
  Rcpp::NumericVector score_r(score.begin(), score.end());
  for (arma::uword i = 0; i < n; ++i)
    if (count[i] == 0) score_r[i] = NA_REAL;
  return Rcpp::List::create(Rcpp::Named("W") = W,
                            Rcpp::Named("gap") = Rcpp::NumericVector(gap.begin(), gap.end()),
                            Rcpp::Named("iterations") = Rcpp::IntegerVector(iterations.begin(), iterations.end()),
                            Rcpp::Named("score") = score_r);
}

}  // namespace tessera
