/*
 * Exposes prediction to R: arguments are checked, handed to the numeric routines, and the results
 * copied back as R objects. The forecast and kriging routines over filtered states share one path:
 * decode the grid into a ModelSet, check sizes, settle which model each draw takes (sampled by
 * weight here, or supplied as grid rows from 1), read the states on the calling thread, then
 * compute. An R filter list and a native store are read through the same kind of accessor. Two
 * small routines return just the model draws, in the form the store routines take back. The
 * held-out densities start from the data and a prior state instead.
 */
#include "routines.h"

#include "../filter/routines.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../checks.h"
#include "../filter/filter_step.h"
#include "../filter/workspace.h"
#include "../numerics/chol.h"
#include "../filter/model_grid.h"
#include "../registration/convert.h"
#include "../registration/interrupt.h"
#include "../registration/list_states.h"
#include "../random/r_stream.h"
#include "../store/checks.h"
#include "../store/store_states.h"
#include "../filter/knots.h"
#include "../store/knots_routines.h"
#include "held_out.h"
#include "knots_held_out.h"
#include "predict_core.h"

namespace tessera {

namespace {

// A forecast's steps as an R list, each step's draws released once copied
// so that one copy of the draws is held at a time.
Rcpp::List steps_to_r(std::vector<arma::cube> Y) {
  // `Y` is taken by value and the callers pass a temporary, so the cubes freed in the loop are not
  // held anywhere else on the C++ side.
  Rcpp::List out(static_cast<int>(Y.size()));
  for (size_t i = 0; i < Y.size(); ++i) {
    out[i] = Rcpp::wrap(Y[i]);
    Y[i].reset();
  }
  return out;
}

// The models drawn before the call, one integer vector of grid rows (from
// 1) per step, checked before anything is computed; `most` the largest count.
std::vector<arma::Col<arma::u64>> drawn_per_step(const std::string& routine,
                                                 const Rcpp::List& models, arma::uword M,
                                                 int& most) {
  std::vector<arma::Col<arma::u64>> drawn(models.size());
  most = 0;
  for (R_xlen_t i = 0; i < models.size(); ++i) {
    SEXP x = models[i];
    const std::string at = "models[[" + std::to_string(i + 1) + "]]";
    // Tested on the raw SEXP because building an IntegerVector from a double vector would coerce
    // it silently, turning 2.7 into row 2.
    if (!Rf_isInteger(x)) fail(routine, "'" + at + "' must be an integer vector");
    drawn[i] = indices_from_r(routine, at, Rcpp::IntegerVector(x), M, "grid rows");
    // Steps may hold different numbers of draws. The largest becomes the draw count that the
    // caller's checks and the forecast see, as an upper bound for each step: with counts 3, 5 and
    // 4, `most` ends at 5.
    most = std::max(most, static_cast<int>(drawn[i].n_elem));
  }
  return drawn;
}

}  // namespace

// One prediction step from a state given by its moments. The empty `where` leaves argument names
// unprefixed in errors, since they are the caller's own arguments here. The returned a and R_*
// have the shapes of m and C_*, so they can be passed back in as the state of a following step.
Rcpp::List predict_ffbs_v2(const arma::mat& G, double rho, bool identity_evolution,
                           const arma::mat& X, const arma::mat& K, double noise_ratio,
                           const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                           const arma::mat& C_ww, double nu, const arma::mat& Psi, int n_draws,
                           int n_threads, double beta) {
  const PredictResult r =
      predict_one_step("predict_ffbs_v2", "", G, rho, identity_evolution, X, K, noise_ratio, m,
                       C_bb, C_bw, C_ww, nu, Psi, n_draws, n_threads, beta);
  return Rcpp::List::create(Rcpp::Named("Y") = r.Y, Rcpp::Named("a") = r.a,
                            Rcpp::Named("R_bb") = r.R_bb, Rcpp::Named("R_bw") = r.R_bw,
                            Rcpp::Named("R_ww") = r.R_ww);
}

// Forecast from an R filter list. The result has n_ahead + cols(W) + 1 elements: with 10 weight
// columns and n_ahead = 3, that is 14 steps. `source.routine` is left at its default, which is
// already this routine's name.
Rcpp::List temporal_forecast_v2(const arma::mat& G, double rho, const arma::mat& D,
                                const arma::mat& grid, const Rcpp::List& filter_output,
                                const arma::cube& X_cube, const arma::mat& W, int n_ahead,
                                int n_draws, int n_threads) {
  const std::string routine = "temporal_forecast_v2";
  // Decoded before the checks because they take the ModelSet. One rho is passed for the whole grid
  // here, unlike the store routines, which call the overload without it.
  const ModelSet set = decode_models(grid, rho, G);
  check_forecast_inputs(routine, G, set, D, X_cube, W, filter_output.size(), n_ahead, n_draws,
                        n_threads);
  const int M = static_cast<int>(set.size());
  ForecastSource source;
  // Every draw of a step takes its own model: n_draws indices per step.
  source.draw_models = [M](const arma::vec& weights, int n_draws) {
    return sample_index_v2(M, n_draws, weights);
  };
  // Reads R lists, so it may run on the calling thread only; temporal_forecast calls it there
  // before handing moments to its threads.
  source.filtered_state = list_state_at(routine, filter_output);
  return steps_to_r(temporal_forecast(G, set, D, X_cube, W, n_ahead, n_draws, n_threads, source,
                                      r_interrupt_hook()));
}

namespace {

// Kriging draws of models drawn before (model_of_draw, 0-based): one record
// per distinct model, read and checked here, the records in one region over
// models (each model's n_obs x n_obs inverse dominates), then the draws.
Rcpp::List krige_drawn(const std::string& routine, const arma::mat& G, const ModelSet& set,
                       const arma::mat& X_new, const arma::mat& D_obs, const arma::mat& D_new,
                       const arma::mat& D_cross, long long L, int t,
                       const arma::Col<arma::u64>& model_of_draw, int n_threads,
                       const StateAt& filtered_state) {
  const arma::uword M = set.size();
  // A time index past the filter's end uses the last state, which kriging_record then carries t -
  // L steps forward. With L = 20, t = 5 reads element 4, while t = 23 reads element 19 and carries
  // it 3 steps.
  const long long element = std::min<long long>(L, t) - 1;
  const arma::Col<arma::u64> distinct = arma::unique(model_of_draw);
  // `slot` maps a grid model to its position among the distinct drawn ones. Draws of models (4, 1,
  // 4) give distinct = (1, 4), slot[1] = 0 and slot[4] = 1, hence record_of_draw = (1, 0, 1).
  // Entries of models nobody drew stay 0 and are not read.
  std::vector<arma::uword> slot(M, 0), models(distinct.n_elem);
  std::vector<ModelState> states(distinct.n_elem);
  for (arma::uword k = 0; k < distinct.n_elem; ++k) {
    const arma::uword model = distinct[k];
    // Runs serially on purpose: the accessor may touch R objects, which worker threads must not
    // do. Only drawn models are read, so the cost follows the number of distinct models, not the
    // grid size.
    states[k] = filtered_state(element, model);
    check_interpolation_state(routine,
                              "filter_output[[" + std::to_string(element + 1) +
                                  "]]$filtered_results[[" + std::to_string(model + 1) + "]]$",
                              states[k], G.n_rows, D_obs.n_rows);
    models[k] = model;
    slot[model] = k;
  }
  // Interrupts are polled here and after the records because these are the points between parallel
  // regions, back on the calling thread.
  poll(r_interrupt_hook());
  const std::vector<KrigingRecord> records =
      kriging_records(X_new, D_obs, D_new, D_cross, set, G, models, states, t, L, n_threads);
  // The records already hold the means and row factors the draws need, so the states, each with an
  // n_obs x n_obs covariance, are freed before the draws are allocated.
  states.clear();
  poll(r_interrupt_hook());
  arma::uvec record_of_draw(model_of_draw.n_elem);
  for (arma::uword d = 0; d < model_of_draw.n_elem; ++d)
    record_of_draw[d] = slot[model_of_draw[d]];

  std::vector<arma::mat> draws = interpolation_draws(records, record_of_draw, n_threads);
  Rcpp::List out(static_cast<int>(draws.size()));
  for (size_t d = 0; d < draws.size(); ++d) out[d] = Rcpp::wrap(draws[d]);
  return out;
}

// The model rule's inputs: M models, and W with one row per model when it
// has columns.
void check_rule_inputs(const std::string& routine, const arma::mat& W, int M, int n_draws) {
  check_count(routine, "n_draws", n_draws);
  if (M < 1) fail(routine, "'M' must be at least 1");
  // A W without columns passes whatever its row count, since it holds no weights to match against
  // the models.
  if (W.n_cols > 0 && W.n_rows != static_cast<arma::uword>(M))
    fail(routine, "'W' must have one row per model (" + std::to_string(M) + ")");
}

// Drawn model indices as R's grid rows, from 1.
Rcpp::IntegerVector grid_rows_to_r(const arma::Col<arma::u64>& k) {
  // Inverse of the shift made when grid rows are read in: 0-based model 0 becomes row 1. Keep the
  // two in step, or models drawn by one routine would select the wrong rows in another.
  Rcpp::IntegerVector v(k.n_elem);
  for (arma::uword d = 0; d < k.n_elem; ++d) v[d] = static_cast<int>(k[d]) + 1;
  return v;
}

}  // namespace

// Kriging from an R filter list at time index t. The models are drawn before any state is read, so
// krige_drawn reads and checks just the states that the draws use.
Rcpp::List spatial_interpolation_v2(const arma::mat& G, double rho, const arma::mat& X_new,
                                    const arma::mat& D_obs, const arma::mat& D_new,
                                    const arma::mat& D_cross, const arma::mat& grid,
                                    const Rcpp::List& filter_output, const arma::mat& W, int t,
                                    int n_draws, int n_threads) {
  const std::string routine = "spatial_interpolation_v2";
  const long long L = filter_output.size();
  const ModelSet set = decode_models(grid, rho, G);
  check_interpolation_inputs(routine, G, set, X_new, D_obs, D_new, D_cross, L, W, t, n_draws,
                             n_threads);
  const int M = static_cast<int>(set.size());
  // Column t - 1, counted from 0, of [uniform | W]: t = 1 weighs the models equally, t = 4 takes
  // W's third column, and a t beyond cols(W) + 1 stays on the last one. store_krige differs from
  // this at t = 1.
  const arma::Col<arma::u64> model_of_draw =
      sample_index_v2(M, n_draws, kriging_weights(W, M, t));
  return krige_drawn(routine, G, set, X_new, D_obs, D_new, D_cross, L, t, model_of_draw,
                     n_threads, list_state_at(routine, filter_output));
}

// Kriging from states held in a native store. When `models` is non-empty it fixes both the models
// and the number of draws, and `n_draws` is ignored; an empty vector means that the models are
// drawn here.
Rcpp::List store_krige(const NativeStore& store, const arma::mat& G, const arma::mat& X_new,
                       const arma::mat& D_obs, const arma::mat& D_new, const arma::mat& D_cross,
                       const arma::mat& grid, const arma::mat& W, int t,
                       const Rcpp::IntegerVector& models, int n_draws, int n_threads) {
  const std::string routine = "store_krige";
  const long long L = static_cast<long long>(store.n_steps());
  const ModelSet set = decode_models(grid, G);
  check_store_shape(routine, store, G.n_rows, D_obs.n_rows, set.size());
  // Models drawn before the call (a worker's share) or drawn here by the rule.
  const bool given = models.size() > 0;
  // The count checked is the one that will be produced, so a supplied `models` is held to the same
  // limits as `n_draws`.
  check_interpolation_inputs(routine, G, set, X_new, D_obs, D_new, D_cross, L, W, t,
                             given ? static_cast<int>(models.size()) : n_draws, n_threads);
  const int M = static_cast<int>(set.size());
  // Only the chosen branch is evaluated: with models given, no index is sampled and the weights
  // are not computed. Sampled models follow fit_kriging_weights, so t = 1 uses W's last column
  // instead of equal weights.
  const arma::Col<arma::u64> model_of_draw =
      given ? indices_from_r(routine, "models", models, M, "grid rows")
            : sample_index_v2(M, n_draws, fit_kriging_weights(W, M, t));
  // Filter element e is store step e, both from 0, so the index passes through unchanged.
  return krige_drawn(routine, G, set, X_new, D_obs, D_new, D_cross, L, t, model_of_draw,
                     n_threads,
                     store_state_at(store,
                                    [](long long e) { return static_cast<arma::uword>(e); }));
}

// Forecast from a native store in two modes. With from = 0 it runs over the fitted period and
// n_ahead + 1 steps beyond; with from = s > 0 it starts at the filtered state of step s alone and
// gives n_ahead + 1 steps. `models`, if not empty, replaces the sampling of models step by step.
Rcpp::List store_forecast(const NativeStore& store, const arma::mat& G, const arma::mat& D,
                          const arma::mat& grid, const arma::cube& X_cube, const arma::mat& W,
                          int n_ahead, int n_draws, int from, const Rcpp::List& models,
                          int n_threads) {
  const std::string routine = "store_forecast";
  const ModelSet set = decode_models(grid, G);
  check_store_shape(routine, store, G.n_rows, D.n_rows, set.size());
  const long long T = static_cast<long long>(store.n_steps());
  if (from < 0 || from > T)
    fail(routine, "'from' must be 0 (the fitted period) or a step from 1 to " +
                      std::to_string(T) + ", got " + std::to_string(from));
  const bool from_step = from > 0;
  const arma::uword M = set.size();
  ForecastSource source;
  source.routine = routine;
  source.from_step = from_step;
  // Must agree with the number of steps temporal_forecast produces, since it decides how many
  // model vectors are demanded. With n_ahead = 5 and 20 weight columns it is 26 for from = 0 and 6
  // otherwise. The sum is taken in 64 bits so that a large n_ahead cannot overflow an int.
  const long long steps =
      static_cast<long long>(n_ahead) + (from_step ? 0 : static_cast<long long>(W.n_cols)) + 1;
  // Models drawn before the call (a worker's share), one vector per step, or
  // drawn here by the rule.
  std::vector<arma::Col<arma::u64>> drawn;
  long long next = 0;
  int most = n_draws;
  if (models.size() > 0) {
    // A negative n_ahead makes `steps` meaningless, so the length is not compared then; n_ahead
    // itself goes to check_forecast_inputs below.
    if (n_ahead >= 0 && static_cast<long long>(models.size()) != steps)
      fail(routine, "'models' must hold one vector of grid rows per step (" +
                        std::to_string(steps) + "), got " + std::to_string(models.size()));
    drawn = drawn_per_step(routine, models, M, most);
    // Ignores the weights and the count and hands out the vectors in call order, so the forecast
    // must ask exactly once per step, in step order; an extra call would read past the end.
    // `drawn` and `next` are captured by reference and live until temporal_forecast has returned.
    source.draw_models = [&](const arma::vec&, int) { return drawn[next++]; };
  } else {
    source.draw_models = [M](const arma::vec& weights, int count) {
      return sample_index_v2(static_cast<int>(M), count, weights);
    };
  }
  // From a single step the source offers one state, element 0, so the filter length passed is 1
  // rather than T. `most` stands in for n_draws, which covers supplied vectors of unequal length.
  check_forecast_inputs(routine, G, set, D, X_cube, W, from_step ? 1 : T, n_ahead, most,
                        n_threads, from_step);
  // Translates forecast elements to store steps. With from = 7 any element maps to index 6, the
  // seventh step; with from = 0 element e maps to itself.
  source.filtered_state = store_state_at(store, [from](long long e) {
    return static_cast<arma::uword>(from > 0 ? from - 1 : e);
  });
  return steps_to_r(temporal_forecast(G, set, D, X_cube, W, n_ahead, most, n_threads, source,
                                      r_interrupt_hook()));
}

namespace {

// Draws made before the call, checked against G (p), D (n) and the grid:
// returns each draw's model (0-based). Everything the draws read is checked
// here, on the calling thread, so nothing can fail inside their region but
// the library's own numerics.
arma::Col<arma::u64> check_given_draws(const std::string& routine, const arma::mat& G,
                                       const arma::mat& D, const ModelSet& set,
                                       const arma::cube& theta, const arma::cube& Sigma,
                                       const Rcpp::IntegerVector& models, int n_threads) {
  check_threads(routine, n_threads);
  check_square(routine, "G", G);
  check_finite(routine, "G", G);
  check_square(routine, "D", D);
  check_finite(routine, "D", D);
  check_grid(routine, set);
  if (set.empty()) fail(routine, "'grid' must have at least one row (one candidate model)");
  const arma::uword p = G.n_rows, n = D.n_rows, S = theta.n_slices, q = theta.n_cols;
  if (p == 0 || n == 0) fail(routine, "'G' and 'D' must have at least one row");
  // The shape tests come before the value tests, because the loop over Sigma's slices and the
  // later use of theta's rows rely on these sizes. The first p rows of theta belong to G's
  // coefficients and the next n to D's sites.
  if (theta.n_rows != p + n || q == 0)
    fail(routine, "'theta' must be (p + n) x q x S = " + std::to_string(p + n) +
                      " x q x S (p from G, n from D, q >= 1), got " + dims(theta.n_rows, q) +
                      " x " + std::to_string(S));
  if (Sigma.n_rows != q || Sigma.n_cols != q || Sigma.n_slices != S)
    fail(routine, "'Sigma' must be q x q x S = " + dims(q, q) + " x " + std::to_string(S) +
                      " (q and S from theta), got " + dims(Sigma.n_rows, Sigma.n_cols) + " x " +
                      std::to_string(Sigma.n_slices));
  if (static_cast<arma::uword>(models.size()) != S)
    fail(routine, "'models' must give one grid row per draw (" + std::to_string(S) +
                      ", the slices of theta), got " + std::to_string(models.size()));
  check_finite(routine, "theta", theta);
  check_finite(routine, "Sigma", Sigma);
  // Each slice is factored as R R' when its draw is made, which needs positive definiteness.
  // Checking here lets the error name the offending slice, counted from 1 as in R.
  for (arma::uword d = 0; d < S; ++d)
    check_scale_pd(routine, "Sigma[, , " + std::to_string(d + 1) + "]", Sigma.slice(d));
  return indices_from_r(routine, "models", models, set.size(), "grid rows");
}

}  // namespace

// Forecast from draws of the state and column covariance made beforehand: no filter output and no
// weights are involved. The horizon is the number of slices of X_cube, and the result has one
// element per slice, each with one n x q draw per slice of theta.
Rcpp::List forecast_given_draws(const arma::mat& G, const arma::mat& D, const arma::mat& grid,
                                const arma::cube& X_cube, const arma::cube& theta,
                                const arma::cube& Sigma, const Rcpp::IntegerVector& models,
                                int n_threads) {
  const std::string routine = "forecast_given_draws";
  const ModelSet set = decode_models(grid, G);
  const arma::Col<arma::u64> model_of_draw =
      check_given_draws(routine, G, D, set, theta, Sigma, models, n_threads);
  const arma::uword n = D.n_rows, p = G.n_rows, H = X_cube.n_slices;
  // H = 0 is refused because the horizon is read from X_cube itself; there is no n_ahead that
  // could supply it.
  if (X_cube.n_rows != n || X_cube.n_cols != p || H == 0)
    fail(routine, "'X_cube' must be n x p x H = " + dims(n, p) + " x H (n from D, p from G, "
                  "one slice per step ahead, H >= 1), got " + dims(X_cube.n_rows, X_cube.n_cols) +
                  " x " + std::to_string(H));
  // Checked here rather than during the forecast, so that a bad covariate is reported by name
  // before the parallel work begins.
  check_finite(routine, "X_cube", X_cube);
  // One n x q slice per draw and step, held twice while handed to R.
  check_result_memory(routine, "theta", static_cast<long long>(theta.n_slices),
                      16.0 * static_cast<double>(n) * theta.n_cols * H);
  return steps_to_r(forecast_from_draws(G, set, D, X_cube, theta, Sigma, model_of_draw,
                                        n_threads, r_interrupt_hook()));
}

// Kriging from draws made beforehand. `from` plays the part that the filter length L plays in
// krige_drawn: draws at step 8 with t = 11 are carried 3 steps forward before the new locations
// are predicted.
Rcpp::List krige_given_draws(const arma::mat& G, const arma::mat& X_new, const arma::mat& D_obs,
                             const arma::mat& D_new, const arma::mat& D_cross,
                             const arma::mat& grid, const arma::cube& theta,
                             const arma::cube& Sigma, const Rcpp::IntegerVector& models, int t,
                             int from, int n_threads) {
  const std::string routine = "krige_given_draws";
  const ModelSet set = decode_models(grid, G);
  // D_obs is passed as D, since theta's last n rows are the effects at the observed sites.
  const arma::Col<arma::u64> model_of_draw =
      check_given_draws(routine, G, D_obs, set, theta, Sigma, models, n_threads);
  // Draws can only be carried forward, so t may not lie before their step; t = from means no
  // carrying. The same `from` is then passed to the interpolation checks as the filter length,
  // with an empty W because the models are already fixed.
  if (from < 1 || from > t)
    fail(routine, "'from' must be the step of the draws, from 1 to t = " + std::to_string(t) +
                      ", got " + std::to_string(from));
  // The draws stand where a filter output of `from` steps would end.
  check_interpolation_inputs(routine, G, set, X_new, D_obs, D_new, D_cross, from, arma::mat(), t,
                             static_cast<int>(theta.n_slices), n_threads);
  poll(r_interrupt_hook());
  const std::vector<arma::mat> draws = krige_from_draws(
      X_new, D_obs, D_new, D_cross, set, G, theta, Sigma, model_of_draw, t, from, n_threads);
  Rcpp::List out(static_cast<R_xlen_t>(draws.size()));
  for (size_t d = 0; d < draws.size(); ++d) out[d] = Rcpp::wrap(draws[d]);
  return out;
}

// Draws the models of a forecast without computing it, so that the draws can be divided among
// several calls. The result has the form store_forecast takes as `models`: one vector of grid rows
// per step.
Rcpp::List forecast_models(const arma::mat& W, int M, int n_ahead, int n_draws, bool from_step) {
  const std::string routine = "forecast_models";
  check_count(routine, "n_ahead", n_ahead);
  check_rule_inputs(routine, W, M, n_draws);
  // The same count as in store_forecast, which refuses a list of any other length. With n_ahead =
  // 2 and 4 weight columns it is 7, or 3 with from_step.
  const long long steps =
      static_cast<long long>(n_ahead) + (from_step ? 0 : static_cast<long long>(W.n_cols)) + 1;
  Rcpp::List out(static_cast<R_xlen_t>(steps));
  for (long long i = 0; i < steps; ++i) {
    // At i = 0 the weights are uniform over the fitted period, but W's last column with from_step,
    // so the flag must match whether store_forecast is later called with from > 0.
    out[i] = grid_rows_to_r(sample_index_v2(M, n_draws, forecast_step_weights(W, M, i, from_step)));
  }
  return out;
}

// Draws the models of a kriging call by the weight rule store_krige uses, returned as grid rows
// that it accepts as `models`.
Rcpp::IntegerVector kriging_models(const arma::mat& W, int M, int t, int n_draws) {
  const std::string routine = "kriging_models";
  check_rule_inputs(routine, W, M, n_draws);
  // Tested here because check_interpolation_inputs, which sees t in the kriging routines, is not
  // run on this path.
  if (t < 1) fail(routine, "'t' must be a time index counted from 1");
  return grid_rows_to_r(sample_index_v2(M, n_draws, fit_kriging_weights(W, M, t)));
}

// Predictive densities with sites held out by fold, filtered from the prior and the data rather
// than read from a filter output. `folds` has one entry per row of D; 0 marks a site that stays in
// the fit throughout.
Rcpp::List kriging_density_v2(const arma::cube& Y_cube, const arma::cube& X_cube,
                              const arma::mat& D, const arma::mat& grid, const Rcpp::List& prior,
                              const arma::mat& G, const Rcpp::IntegerVector& folds,
                              int n_threads) {
  const std::string routine = "kriging_density_v2";
  const ModelSet set = decode_models(grid, G);
  check_series_inputs(routine, Y_cube, X_cube, D, set, G, n_threads);
  const arma::uword n = D.n_rows;
  // One filter at a time, keeping only its densities.
  check_request_memory(routine, "grid", static_cast<double>(set.size()),
                       filter_peak_bytes(n, G.n_rows, Y_cube.n_cols, static_cast<int>(set.size()),
                                         Y_cube.n_slices, 16.0 * n, n_threads));
  if (static_cast<arma::uword>(folds.size()) != n)
    fail(routine, "'folds' must give a fold to each of the n = " + std::to_string(n) +
                      " sites (rows of 'D'), got " + std::to_string(folds.size()));
  arma::uvec fold_of(n);
  for (arma::uword j = 0; j < n; ++j) {
    const int f = folds[j];
    // R's integer NA is the most negative int, so it must be refused before the cast to unsigned
    // below, which would turn it or any negative value into a huge fold number.
    if (f == NA_INTEGER || f < 0)
      fail(routine, "'folds' must hold fold numbers >= 1, or 0 for a site never held out; "
                    "element " + std::to_string(j + 1) + " is not");
    fold_of[j] = static_cast<arma::uword>(f);
  }
  // A fold that holds out every site leaves no model to fit.
  const arma::uvec ids = arma::unique(fold_of);
  // One distinct nonzero fold means that all sites share it. Folds (2, 2, 2) are refused; (0, 2,
  // 2) passes because the first site stays, and (0, 0, 0) passes because nothing is held out.
  if (ids.n_elem == 1 && ids[0] > 0)
    fail(routine, "'folds' holds every site out in fold " + std::to_string(ids[0]) +
                      ": each fold must leave at least one site in the fit");
  ModelState prior_state;
  // With an empty grid no model needs a prior, so `prior` is neither read nor checked and the
  // default state is passed on.
  if (!set.empty()) {
    prior_state = read_model_state(prior);
    check_state(routine, "prior", prior_state, G.n_rows, n, Y_cube.n_cols);
    prior_state.C_ww = sym(prior_state.C_ww);
  }
  const std::vector<arma::mat> dens =
      held_out_densities(Y_cube, X_cube, D, set, prior_state, G, fold_of, n_threads,
                         r_interrupt_hook());
  // The densities are already separate matrices, so the filter workspaces can go before R's copies
  // are allocated.
  release_filter_workspaces();
  Rcpp::List out(static_cast<R_xlen_t>(dens.size()));
  for (size_t t = 0; t < dens.size(); ++t) out[t] = Rcpp::wrap(dens[t]);
  return out;
}

// The held-out densities for the model on knots: D_kk holds distances among the r knots, and D_sk
// has one row per site. Folds and data are per site, while the state is per knot. `level_factor`
// and `level_cov` are an optional pair, both empty when unused.
Rcpp::List knots_held_out(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D_kk,
                          const arma::mat& D_sk, const arma::mat& grid, const Rcpp::List& prior,
                          const arma::mat& G, const arma::vec& scale, const arma::ivec& folds,
                          const arma::vec& level_factor, const arma::cube& level_cov,
                          int n_threads) {
  const std::string routine = "knots_held_out";
  check_knots_inputs(routine, Y_cube, X_cube, D_kk, D_sk, grid, G, n_threads);
  const arma::uword p = G.n_rows, r = D_kk.n_rows, q = Y_cube.n_cols, n = D_sk.n_rows,
                    T = Y_cube.n_slices;
  if (folds.n_elem != n)
    fail(routine, "'folds' must hold one fold per site (n = " + std::to_string(n) + "), got " +
                      std::to_string(folds.n_elem));
  // An integer NA is the most negative int, so this one test refuses it too.
  if (folds.min() < 0) fail(routine, "'folds' must hold fold numbers >= 0 (0: never held out)");
  // Either argument being non-empty demands both: a level_cov on its own fails the length test on
  // level_factor, and a level_factor on its own fails the dimensions of level_cov.
  if (!level_factor.is_empty() || !level_cov.is_empty()) {
    // The length is compared first so that min(), which raises an error on an empty vector, is not
    // reached when level_factor was left out.
    if (level_factor.n_elem != n || !level_factor.is_finite() || level_factor.min() < 0.0)
      fail(routine, "'level_factor' must hold a finite value >= 0 for each of the " +
                        std::to_string(n) + " sites (or none)");
    if (level_cov.n_rows != q || level_cov.n_cols != q || level_cov.n_slices != T ||
        !level_cov.is_finite())
      fail(routine, "'level_cov' must be a finite " + std::to_string(q) + " x " +
                        std::to_string(q) + " x " + std::to_string(T) +
                        " array (one covariance per step) when 'level_factor' is given");
  }
  // Sized by the r knots, not the n sites: the state has p + r rows.
  const ModelState s0 = knots_prior(routine, prior, p, r, q);
  KnotModels models;
  knot_models(models, routine, D_kk, D_sk, decode_models(grid, G), n_threads, scale);
  // There is one factor per site and no index by kernel, so it can be right for a single (phi, nu)
  // only. Tested after knot_models because `bases` is filled there; several grid rows that share
  // one kernel are accepted.
  if (!level_factor.is_empty() && models.bases.size() > 1)
    fail(routine, "'level_factor' belongs to one kernel: give a grid of models of one (phi, nu)");
  // The conversion of `folds` to unsigned relies on the test above that none is negative.
  const std::vector<arma::mat> dens =
      knots_held_out_densities(Y_cube, X_cube, models, s0, G,
                               arma::conv_to<arma::uvec>::from(folds), level_factor, level_cov,
                               n_threads, r_interrupt_hook());
  release_filter_workspaces();
  Rcpp::List out(dens.size());
  for (std::size_t t = 0; t < dens.size(); ++t) out[t] = Rcpp::wrap(dens[t]);
  return out;
}

}  // namespace tessera
