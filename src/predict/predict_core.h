// Prediction from filtered model states: one step ahead, forecasts over a run
// of steps with a model drawn per step, and kriging at new locations with a
// model drawn per draw. Moments are computed once on the calling thread; only
// the draws run in parallel, each on its thread's own generator.
#ifndef TESSERA_PREDICT_PREDICT_CORE_H
#define TESSERA_PREDICT_PREDICT_CORE_H

#include <functional>
#include <string>
#include <vector>

#include "../filter/model_state.h"
#include "../parallel.h"
#include "../tessera_arma.h"

namespace tessera {

// One-step prior moments of a state and what the predictive draws need.
struct OneStepMoments {
  arma::mat a;     // (p + n) x q evolved mean
  arma::mat R_bb;  // p x p
  arma::mat R_bw;  // p x n
  arma::mat R_ww;  // n x n
  arma::mat f;     // n x q predictive mean
  arma::mat L;     // n x n lower factor of the predictive row covariance
};

// What predict_ffbs_v2 returns: the draws and the prior moments, which the
// next forecast step takes as its state.
struct PredictResult {
  arma::cube Y;  // n x q x n_draws
  arma::mat a, R_bb, R_bw, R_ww;
};

// The values of a prediction whose errors could only surface inside the
// draws: the column-scale parameters and the finiteness of everything the
// moments are built from. `where` prefixes the argument names, so that a
// state read from a filter output can say which element was bad.
void check_prediction_state(const std::string& routine, const std::string& where,
                            const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                            const arma::mat& C_ww, double nu, const arma::mat& Psi);

// Evolution, predictive mean and factor of the predictive row covariance.
// Shape mismatches raise the matrix library's size errors.
OneStepMoments one_step_moments(const arma::mat& G, double rho, bool identity_evolution,
                                const arma::mat& X, const arma::mat& K, double noise_ratio,
                                const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                                const arma::mat& C_ww);

// n_draws slices f + L Z S', with Sigma ~ IW(nu, Psi) per draw. More than one
// thread: one static region, nesting off; otherwise in order on this thread.
arma::cube predictive_draws(const arma::mat& f, const arma::mat& L, double nu,
                            const arma::mat& Psi, int n_draws, int n_threads);

// Checks, moments and draws of one step, as predict_ffbs_v2 and each
// forecast step run them.
PredictResult predict_one_step(const std::string& routine, const std::string& where,
                               const arma::mat& G, double rho, bool identity_evolution,
                               const arma::mat& X, const arma::mat& K, double noise_ratio,
                               const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                               const arma::mat& C_ww, double nu, const arma::mat& Psi,
                               int n_draws, int n_threads);

// Weight column of a time index: uniform for index 0, else column index - 1
// of W clamped to its last column.
arma::vec weight_column(const arma::mat& W, arma::uword M, long long index);

// The R side of a forecast: the model draw (R's stream) and the filtered
// state of a model at a filter-output element (R lists), both on the calling
// thread. `on_step` sees every step's result before it is released.
struct ForecastSource {
  std::function<arma::uword(const arma::vec& weights)> draw_model;
  std::function<ModelState(long long element, arma::uword model)> filtered_state;
  std::function<void(long long step, arma::uword model, const PredictResult&)> on_step;
};

// Forecast over n_ahead + T + 1 steps (T = cols(W)): steps 0..T start from
// the drawn model's filtered state at element i, later steps from the
// previous step's prior moments with nu and Psi of the drawn model at
// element T. Inputs must have been checked (check_forecast_inputs).
std::vector<arma::cube> temporal_forecast(const arma::mat& G, double rho, const arma::mat& D,
                                          const arma::mat& grid, const arma::cube& X_cube,
                                          const arma::mat& W, int n_ahead, int n_draws,
                                          int n_threads, const ForecastSource& source,
                                          const InterruptHook& hook);

// Sizes and counts of a forecast; filter_length is the number of elements of
// the filter output.
void check_forecast_inputs(const std::string& routine, const arma::mat& G, double rho,
                           const arma::mat& D, const arma::mat& grid, const arma::cube& X_cube,
                           const arma::mat& W, long long filter_length, int n_ahead, int n_draws,
                           int n_threads);

// Everything one sampled model contributes to interpolation: the mean and
// row factor of the stacked (observations, spatial effects) at the new
// locations, and its column-scale parameters.
struct KrigingRecord {
  arma::mat mean;        // 2 n_new x q
  arma::mat row_factor;  // 2 n_new x 2 n_new, lower
  double nu = 0;
  arma::mat Psi;         // q x q
};

// Kriging of model (alpha, phi) at time index t (from 1) with the filtered
// state of filter-output element min(L, t) - 1; L is the output's length.
KrigingRecord kriging_record(const arma::mat& X_new, const arma::mat& D_obs,
                             const arma::mat& D_new, const arma::mat& D_cross, double alpha,
                             double phi, const ModelState& state, int t, long long L);

// One record per entry of `models`, from states[k] of models[k]: the models
// are independent, so they run in one region (dynamic: equal cost, but few).
std::vector<KrigingRecord> kriging_records(const arma::mat& X_new, const arma::mat& D_obs,
                                           const arma::mat& D_new, const arma::mat& D_cross,
                                           const arma::mat& grid,
                                           const std::vector<arma::uword>& models,
                                           const std::vector<ModelState>& states, int t,
                                           long long L, int n_threads);

// Draw d from records[record_of_draw[d]], in one static region.
std::vector<arma::mat> interpolation_draws(const std::vector<KrigingRecord>& records,
                                           const arma::uvec& record_of_draw, int n_threads);

// Sizes and counts of an interpolation call.
void check_interpolation_inputs(const std::string& routine, const arma::mat& G,
                                const arma::mat& X_new, const arma::mat& D_obs,
                                const arma::mat& D_new, const arma::mat& D_cross,
                                const arma::mat& grid, long long filter_length,
                                const arma::mat& W, int t, int n_draws, int n_threads);

// The filtered state of one model, checked against the interpolation sizes.
void check_interpolation_state(const std::string& routine, const std::string& where,
                               const ModelState& s, arma::uword p, arma::uword n_obs);

}  // namespace tessera

#endif
