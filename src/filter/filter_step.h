// One forward-filter step of the matrix-variate dynamic linear model, for
// every candidate model of the grid, and the record each model leaves.
#ifndef TESSERA_FILTER_FILTER_STEP_H
#define TESSERA_FILTER_FILTER_STEP_H

#include <string>
#include <utility>
#include <vector>

#include "../tessera_arma.h"
#include "../core/types.h"
#include "model_grid.h"

namespace tessera {

// The evolved mean a = (a_b, a_w) and the p-row blocks R_bb (with the
// coefficients' step variance beta I_p added), R_bw of the prior of the
// step; returns c, the factor of C_ww in R_ww = c C_ww + K (1, or rho^2).
double evolve_coefficients(arma::mat& a_b, arma::mat& a_w, arma::mat& R_bb, arma::mat& R_bw,
                           const arma::mat& G, double rho, bool identity_evolution,
                           const ModelState& s, arma::uword p, arma::uword n, double beta);

// The record of a step becomes the model's state for the next one; the
// state's old C_ww becomes the record's storage, so no block is allocated
// per step.
inline void carry_record(ModelState& s, FilteredState& r) {
  s.m = std::move(r.m);
  s.C_bb = std::move(r.C_bb);
  s.C_bw = std::move(r.C_bw);
  s.C_ww.swap(r.C_ww);
  s.Psi = std::move(r.Psi);
  s.nu = r.nu;
}

// L_Psi, log det Psi and the log-gamma terms of the predictive density from
// the record's updated Psi and nu; every update path ends with it.
void finish_column_law(FilteredState& out);

// One model's step from its state s: evolution, forecast, update. Shapes
// must have been checked (check_step_inputs).
void filter_model(FilteredState& out, const arma::mat& Y, const arma::mat& X, const arma::mat& G,
                  double rho, bool identity_evolution, const arma::mat& K, double noise_ratio,
                  const ModelState& s, double beta = 1.0);

// One model's step when only the rows `observed` of Y (increasing, a proper
// subset of 0..n-1) were observed: the update is that of the observation
// matrix with the other rows dropped. Forecast covariance, its factor and
// the gains live on the |O| x |O| observed block; every location's spatial
// effect is still evolved and updated through the covariance; nu grows by
// |O| / 2 and Psi takes in the observed rows' errors only. With no observed
// row the step is a pure evolution. Rows of Y and X outside `observed` are
// never read into the moments (X may hold NaN there); f and Q_diag are
// filled for the observed rows only (NaN elsewhere).
void filter_model_gapped(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                         const arma::mat& G, double rho, bool identity_evolution,
                         const arma::mat& K, double noise_ratio, const ModelState& s,
                         const arma::uvec& observed, double beta = 1.0);

// A row of Y is missing as a whole when any of its responses is NaN (R's NA
// is a NaN): the matrix-variate update takes whole rows only. Returns the
// observed rows in increasing order; mask[j] is 1 for an observed row j, 0
// for a missing one.
arma::uvec observed_rows(const arma::mat& Y, std::vector<unsigned char>& mask);

// The one dispatch point between the two update paths: every row observed
// goes to filter_model (the complete-data path, whose arithmetic is that of
// the filter before gaps were modelled), anything else to
// filter_model_gapped.
inline void filter_model_dispatch(FilteredState& out, const arma::mat& Y, const arma::mat& X,
                                  const arma::mat& G, double rho, bool identity_evolution,
                                  const arma::mat& K, double noise_ratio, const ModelState& s,
                                  const arma::uvec& observed, double beta = 1.0) {
  if (observed.n_elem == Y.n_rows)
    filter_model(out, Y, X, G, rho, identity_evolution, K, noise_ratio, s, beta);
  else
    filter_model_gapped(out, Y, X, G, rho, identity_evolution, K, noise_ratio, s, observed,
                        beta);
}

// Every model's step (dynamic schedule: models may differ in cost through
// the Cholesky fallback), then the n_rows x M density matrix, NA (R's
// NA_real_) at missing rows. results is resized to M only if its size
// differs, so records bound by the caller keep their storage. models,
// states and kernels hold at least M entries.
//
// `density` scores y_t with the column law already updated by y_t (the
// routine's documented output). Given `strict`, it also receives the
// strictly out-of-sample scores: the same forecast f and Q under the column
// law (nu, Psi) of the state before the step.
void filter_step(std::vector<FilteredState>& results, arma::mat& density, const arma::mat& Y,
                 const arma::mat& X, const arma::mat& G, const ModelSet& models,
                 const std::vector<arma::mat>& kernels, const std::vector<ModelState>& states,
                 int M, int n_rows, int n_threads, arma::mat* strict = nullptr);

// Shape and value checks of one step's data against n = rows of D and
// p = rows of G, on the calling thread; names the routine and arguments.
// Y may hold NaN/NA (a missing row) but no infinity; X must be finite
// except at the rows Y leaves missing, where it may hold NaN/NA.
void check_step_data(const std::string& routine, const std::string& Y_name, const arma::mat& Y,
                     const std::string& X_name, const arma::mat& X, arma::uword n, arma::uword p,
                     arma::uword q);

// D, G, the thread count and, for a routine that takes one, the scalar rho
// (the grid is checked by check_grid): n and p must be at least 1.
void check_model_inputs(const std::string& routine, const arma::mat& D, const arma::mat& G,
                        int n_threads);
void check_model_inputs(const std::string& routine, const arma::mat& D, const arma::mat& G,
                        double rho, int n_threads);

// Everything of a filter over a whole series but the prior: the inputs of
// check_model_inputs, the grid, and every slice of Y_cube and X_cube
// (X_cube may have more slices than Y_cube).
void check_series_inputs(const std::string& routine, const arma::cube& Y_cube,
                         const arma::cube& X_cube, const arma::mat& D, const ModelSet& models,
                         const arma::mat& G, int n_threads);
void check_series_inputs(const std::string& routine, const arma::cube& Y_cube,
                         const arma::cube& X_cube, const arma::mat& D, const ModelSet& models,
                         const arma::mat& G, double rho, int n_threads);

// A prior (or a carried state) against p, n, q; `name` says which one, e.g.
// "prior" or "priors[[3]]".
void check_state(const std::string& routine, const std::string& name, const ModelState& s,
                 arma::uword p, arma::uword n, arma::uword q);

}  // namespace tessera

#endif
