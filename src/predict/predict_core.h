// Prediction from filtered model states: one step ahead, forecasts over a run
// of steps and kriging at new locations, both with a model drawn per draw, so
// that a step's draws are a sample of the weighted mixture of the models'
// predictive laws. Moments are computed once per distinct drawn model; the
// draws run in parallel, each on its thread's own generator.
#ifndef TESSERA_PREDICT_PREDICT_CORE_H
#define TESSERA_PREDICT_PREDICT_CORE_H

#include <functional>
#include <string>
#include <vector>

#include "../backward/backward_core.h"
#include "../filter/model_grid.h"
#include "../core/types.h"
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

// One step of the state evolution into s.a, s.R_bb, s.R_bw, s.R_ww:
// a = blockdiag(G, rho I) m, R = E C E' + blockdiag(beta I_p, K); with
// identity_evolution, a = m and R = C + blockdiag(beta I_p, K).
void evolve_moments(OneStepMoments& s, const arma::mat& G, double rho, bool identity_evolution,
                    const arma::mat& K, const arma::mat& m, const arma::mat& C_bb,
                    const arma::mat& C_bw, const arma::mat& C_ww, double beta = 1.0);

// Evolution, predictive mean and factor of the predictive row covariance.
// Shape mismatches raise the matrix library's size errors.
OneStepMoments one_step_moments(const arma::mat& G, double rho, bool identity_evolution,
                                const arma::mat& X, const arma::mat& K, double noise_ratio,
                                const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                                const arma::mat& C_ww, double beta = 1.0);

// n_draws slices f + L Z S', with Sigma ~ IW(nu, Psi) per draw. More than one
// thread: one static region, nesting off; otherwise in order on this thread.
arma::cube predictive_draws(const arma::mat& f, const arma::mat& L, double nu,
                            const arma::mat& Psi, int n_draws, int n_threads);

// f + L Z R', R R' = Sigma: the one predictive draw of every forecast and
// kriging route. The routines that draw Sigma themselves draw it first, so
// their streams are those of a draw of Sigma and then of Z.
arma::mat predictive_draw(const arma::mat& f, const arma::mat& L, const arma::mat& Sigma);

// The predictive moments of the step after `state`, which then becomes the
// step's prior moments: one link of a forecast chain.
OneStepMoments predict_and_advance(ModelState& state, const arma::mat& G,
                                   const CandidateModel& model, const arma::mat& K,
                                   const arma::mat& X);

// Checks, moments and draws of one step, as predict_ffbs_v2 and each
// forecast step run them.
PredictResult predict_one_step(const std::string& routine, const std::string& where,
                               const arma::mat& G, double rho, bool identity_evolution,
                               const arma::mat& X, const arma::mat& K, double noise_ratio,
                               const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                               const arma::mat& C_ww, double nu, const arma::mat& Psi,
                               int n_draws, int n_threads, double beta = 1.0);

// Weight column of a time index: uniform for index 0, else column index - 1
// of W clamped to its last column.
arma::vec weight_column(const arma::mat& W, arma::uword M, long long index);

// The one rule for which model the draws of forecast step i take: over the
// fitted period step i weighs the models by column i of [uniform | W] (the
// last column past the end); a forecast from one filtered step takes W's
// last column at every step.
arma::vec forecast_step_weights(const arma::mat& W, arma::uword M, long long i, bool from_step);

// The weights of kriging at time index t (from 1): column min(t, T + 1) - 1
// of [uniform | W], so t = 1 weighs the models equally.
arma::vec kriging_weights(const arma::mat& W, arma::uword M, long long t);

// The fit's rule (the stores' kriging): as kriging_weights, but step 1,
// which has no column of its own, takes W's last column, the weights of the
// whole record. Uniform weights there give every model of the grid its
// share whatever the data say, and intervals several times as wide as at
// the next step.
arma::vec fit_kriging_weights(const arma::mat& W, arma::uword M, long long t);

// The R side of a forecast: the model draws (R's stream) and the filtered
// state of a model at a filter-output element (R lists), both on the calling
// thread. `on_step` sees every step before its moments are released.
struct ForecastStep;
struct ForecastSource {
  std::string routine = "temporal_forecast_v2";  // names the caller in errors
  // Model indices (0-based) of the step's draws: n_draws drawn with the
  // given weights, or at most n_draws that the caller drew before.
  std::function<arma::Col<arma::u64>(const arma::vec& weights, int n_draws)> draw_models;
  std::function<ModelState(long long element, arma::uword model)> filtered_state;
  std::function<void(long long step, const ForecastStep&)> on_step;
  // From one filtered state (element 0): no step predicts from filtered
  // states one by one; every step follows the models' chains from it.
  bool from_step = false;
};

// The predictive law of one drawn model at one step.
struct ForecastLaw {
  OneStepMoments moments;  // prior moments a, R_* and predictive f, L
  double nu = 0;
  arma::mat Psi;
};

// One forecast step: which model each draw took, grouped (groups.models
// ascending, groups.slot[d] the position of draw d's model), one law per
// distinct model, and the draws (slice d from law groups.slot[d]).
struct ForecastStep {
  ModelGroups groups;
  std::vector<ForecastLaw> laws;
  arma::cube Y;
};

// Forecast over n_ahead + T + 1 steps (T = cols(W)). Every draw of step i
// takes its own model from the step's weight column, so the step's draws are
// a sample of the weighted mixture of the models' predictive laws. Model k's
// law at step i < T predicts one step from its filtered state at element i;
// from step T on it follows k's own chain: its filtered state at element T
// carried forward i - T steps by the evolution with k's kernel and rho, with
// nu and Psi of element T, each model's evolution and kernel from `models`.
// Inputs must have been checked (check_forecast_inputs).
std::vector<arma::cube> temporal_forecast(const arma::mat& G, const ModelSet& models,
                                          const arma::mat& D, const arma::cube& X_cube,
                                          const arma::mat& W,
                                          int n_ahead, int n_draws, int n_threads,
                                          const ForecastSource& source, const InterruptHook& hook);

// Sizes and counts of a forecast; filter_length is the number of elements of
// the filter output.
void check_forecast_inputs(const std::string& routine, const arma::mat& G,
                           const ModelSet& models, const arma::mat& D,
                           const arma::cube& X_cube, const arma::mat& W,
                           long long filter_length, int n_ahead, int n_draws, int n_threads,
                           bool from_step = false);

// Everything one sampled model contributes to interpolation: the mean and
// row factor of the stacked (observations, spatial effects) at the new
// locations, and its column-scale parameters.
struct KrigingRecord {
  arma::mat mean;        // 2 n_new x q
  arma::mat row_factor;  // 2 n_new x 2 n_new, lower
  double nu = 0;
  arma::mat Psi;         // q x q
};

// s(rho, t) = 1 + rho^2 + ... + rho^(2(t - 1)): the variance, in units of
// the kernel, that t steps of w_t = rho w_{t-1} + eta_t accumulate from a
// known start. Exactly t for rho = +-1, 1 for rho = 0, 0 for t <= 0.
double spatial_variance_factor(double rho, long long t);

// The state h >= 0 steps after `state` under the evolution of the model:
// mean blockdiag(G^h, rho^h I) m, row covariance after h steps of
// C -> E C E' + blockdiag(beta I_p, K). nu and Psi are copied. Costs
// O(log h) p x p products and a few n x n element-wise operations.
ModelState carry_state(const ModelState& state, const arma::mat& G, double rho,
                       const arma::mat& K, long long h, double beta = 1.0);

// Kriging of model (alpha, phi, nu, rho) at time index t (from 1) with the
// filtered state of filter-output element min(L, t) - 1; L is the output's
// length. The new effects' conditional covariance is
// s(rho, t) (K_nn - P K_no'); for t > L the state is first carried t - L
// steps forward (carry_state with K_oo). G is read only then.
KrigingRecord kriging_record(const arma::mat& X_new, const arma::mat& D_obs,
                             const arma::mat& D_new, const arma::mat& D_cross, double alpha,
                             double phi, double nu, double rho, const arma::mat& G,
                             const ModelState& state, int t, long long L, double beta = 1.0);

// One record per entry of `models`, from states[k] of model set[models[k]]:
// the models are independent, so they run in one region (dynamic: equal
// cost, but few).
std::vector<KrigingRecord> kriging_records(const arma::mat& X_new, const arma::mat& D_obs,
                                           const arma::mat& D_new, const arma::mat& D_cross,
                                           const ModelSet& set, const arma::mat& G,
                                           const std::vector<arma::uword>& models,
                                           const std::vector<ModelState>& states, int t,
                                           long long L, int n_threads);

// Draw d from records[record_of_draw[d]], in one static region.
std::vector<arma::mat> interpolation_draws(const std::vector<KrigingRecord>& records,
                                           const arma::uvec& record_of_draw, int n_threads);

// Draws made before the call (a store that composes its draws): draw d's
// state theta.slice(d) ((p + n) x q, a point with no covariance), its column
// covariance Sigma.slice(d) and its model. Each is carried and observed by
// the moments and the draw of the routines above, Sigma taken as given
// instead of drawn from the state's column law.
//
// Forecast: slice h of the result holds, for every draw, y at h + 1 steps
// after its state, observed with X_cube.slice(h).
std::vector<arma::cube> forecast_from_draws(const arma::mat& G, const ModelSet& set,
                                             const arma::mat& D, const arma::cube& X_cube,
                                             const arma::cube& theta, const arma::cube& Sigma,
                                             const arma::Col<arma::u64>& model_of_draw,
                                             int n_threads, const InterruptHook& hook);

// Kriging at time index t of states at step `from` <= t (carried t - from
// steps as kriging_record carries a filtered state): per draw the stacked
// (observations, spatial effects), 2 n_new x q.
std::vector<arma::mat> krige_from_draws(const arma::mat& X_new, const arma::mat& D_obs,
                                         const arma::mat& D_new, const arma::mat& D_cross,
                                         const ModelSet& set, const arma::mat& G,
                                         const arma::cube& theta, const arma::cube& Sigma,
                                         const arma::Col<arma::u64>& model_of_draw, int t,
                                         long long from, int n_threads);

// Sizes and counts of an interpolation call. G must be p x p and finite only
// when t is past the filter output's length.
void check_interpolation_inputs(const std::string& routine, const arma::mat& G,
                                const ModelSet& models, const arma::mat& X_new,
                                const arma::mat& D_obs, const arma::mat& D_new,
                                const arma::mat& D_cross,
                                long long filter_length, const arma::mat& W, int t, int n_draws,
                                int n_threads);

// The filtered state of one model, checked against the interpolation sizes.
void check_interpolation_state(const std::string& routine, const std::string& where,
                               const ModelState& s, arma::uword p, arma::uword n_obs);

}  // namespace tessera

#endif
