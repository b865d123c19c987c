#include "predict_core.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "../checks.h"
#include "../filter/model_grid.h"
#include "../numerics/chol.h"
#include "../omp_compat.h"
#include "../random/matrix_draws.h"

namespace tessera {

namespace {

// Weights go to the index sampler, whose own messages do not name W.
void check_weights(const std::string& routine, const arma::mat& W) {
  check_finite(routine, "W", W);
  if (W.n_elem > 0 && W.min() < 0.0) {
    std::ostringstream s;
    s << "'W' must hold non-negative model weights, got " << W.min();
    fail(routine, s.str());
  }
}

void check_model_count(const std::string& routine, const ModelSet& models) {
  check_grid(routine, models);
  if (models.empty()) fail(routine, "'grid' must have at least one row (one candidate model)");
}

// The evolution factors are used in every moment of the models that take
// them; a grid column of rhos would name its model here.
void check_rhos(const std::string& routine, const arma::vec& rhos) {
  for (arma::uword k = 0; k < rhos.n_elem; ++k) {
    if (!std::isfinite(rhos[k])) {
      std::ostringstream s;
      s << "'rho' must be finite, got " << rhos[k];
      if (rhos.n_elem > 1) s << " (model " << (k + 1) << ")";
      fail(routine, s.str());
    }
  }
}

// Runs draw(d) for d in [0, n_draws): in order on this thread for at most one
// thread, else in one static region with nesting off.
template <class Draw>
void run_draws(long long n_draws, int n_threads, Draw draw) {
  if (n_threads > 1) {
    // A nested region under an OpenMP BLAS would oversubscribe the cores.
    omp_set_max_active_levels(1);
    for_each_parallel(n_draws, n_threads, Schedule::Static, draw);
  } else {
    for (long long j = 0; j < n_draws; ++j) draw(j);
  }
}

std::string element_prefix(long long element, arma::uword model) {
  std::ostringstream s;
  s << "filter_output[[" << (element + 1) << "]]$filtered_results[[" << (model + 1) << "]]$";
  return s.str();
}

// Moments and draws of one step on inputs that have been checked.
PredictResult predict_checked(const arma::mat& G, double rho, bool identity_evolution,
                              const arma::mat& X, const arma::mat& K, double noise_ratio,
                              const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                              const arma::mat& C_ww, double nu, const arma::mat& Psi, int n_draws,
                              int n_threads, double beta) {
  OneStepMoments s =
      one_step_moments(G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw, C_ww, beta);
  PredictResult r;
  r.Y = predictive_draws(s.f, s.L, nu, Psi, n_draws, n_threads);
  r.a = std::move(s.a);
  r.R_bb = std::move(s.R_bb);
  r.R_bw = std::move(s.R_bw);
  r.R_ww = std::move(s.R_ww);
  return r;
}

}  // namespace

void check_prediction_state(const std::string& routine, const std::string& where,
                            const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                            const arma::mat& C_ww, double nu, const arma::mat& Psi) {
  check_finite(routine, where + "m", m);
  check_finite(routine, where + "C_bb", C_bb);
  check_finite(routine, where + "C_bw", C_bw);
  check_finite(routine, where + "C_ww", C_ww);
  check_finite(routine, where + "Psi", Psi);
  // Psi and nu are used only inside the draws, where a mismatch could not
  // be reported as it happens.
  check_dims(routine, where + "Psi", Psi, m.n_cols, m.n_cols, "q x q, q = columns of m");
  check_inverse_wishart_df(routine, where + "nu", nu, m.n_cols);
  check_scale_pd(routine, where + "Psi", Psi);
}

void evolve_moments(OneStepMoments& s, const arma::mat& G, double rho, bool identity_evolution,
                    const arma::mat& K, const arma::mat& m, const arma::mat& C_bb,
                    const arma::mat& C_bw, const arma::mat& C_ww, double beta) {
  const arma::uword p = G.n_rows, N = m.n_rows;
  // p - 1 and N - 1 wrap for p = 0 or N = p; the row views then raise the
  // library's bounds error, which is the intended failure.
  const auto m_b = m.rows(0, p - 1);
  const auto m_w = m.rows(p, N - 1);
  if (identity_evolution) {
    s.a = m;
    s.R_bb = C_bb;
    s.R_bw = C_bw;
    s.R_ww = C_ww + K;
  } else {
    s.a.zeros(N, m.n_cols);
    s.a.rows(0, p - 1) = G * m_b;
    s.a.rows(p, N - 1) = rho * m_w;
    s.R_bb = G * C_bb * G.t();
    s.R_bw = rho * (G * C_bw);
    s.R_ww = (rho * rho) * C_ww + K;
  }
  s.R_bb.diag() += beta;
}

OneStepMoments one_step_moments(const arma::mat& G, double rho, bool identity_evolution,
                                const arma::mat& X, const arma::mat& K, double noise_ratio,
                                const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                                const arma::mat& C_ww, double beta) {
  const arma::uword p = G.n_rows, N = m.n_rows;
  OneStepMoments s;
  evolve_moments(s, G, rho, identity_evolution, K, m, C_bb, C_bw, C_ww, beta);
  s.f = X * s.a.rows(0, p - 1) + s.a.rows(p, N - 1);

  // The forecast covariance of the filter step: X R_bb X' + X R_bw + R_bw' X' + R_ww.
  const arma::mat T1 = s.R_bb * X.t() + s.R_bw;
  const arma::mat T2 = s.R_bw.t() * X.t() + s.R_ww;
  arma::mat Q = X * T1 + T2;
  Q.diag() += noise_ratio;
  s.L = robust_chol(sym(Q));
  return s;
}

arma::cube predictive_draws(const arma::mat& f, const arma::mat& L, double nu,
                            const arma::mat& Psi, int n_draws, int n_threads) {
  const arma::uword n = f.n_rows, q = f.n_cols;
  arma::cube Y(n, q, static_cast<arma::uword>(std::max(n_draws, 0)), arma::fill::zeros);
  // Each draw writes only its own slice; L and f are shared read-only.
  run_draws(n_draws, n_threads, [&](long long j) {
    Y.slice(j) = predictive_draw(f, L, rinvwishart(nu, Psi));
  });
  return Y;
}

arma::mat predictive_draw(const arma::mat& f, const arma::mat& L, const arma::mat& Sigma) {
  return rmatnorm(f, L, Sigma, f.n_rows, f.n_cols);
}

OneStepMoments predict_and_advance(ModelState& state, const arma::mat& G,
                                   const CandidateModel& model, const arma::mat& K,
                                   const arma::mat& X) {
  OneStepMoments mo = one_step_moments(G, model.rho, model.identity, X, K, model.ratio, state.m,
                                       state.C_bb, state.C_bw, state.C_ww, model.beta);
  state.m = mo.a;
  state.C_bb = mo.R_bb;
  state.C_bw = mo.R_bw;
  state.C_ww = mo.R_ww;
  return mo;
}

PredictResult predict_one_step(const std::string& routine, const std::string& where,
                               const arma::mat& G, double rho, bool identity_evolution,
                               const arma::mat& X, const arma::mat& K, double noise_ratio,
                               const arma::mat& m, const arma::mat& C_bb, const arma::mat& C_bw,
                               const arma::mat& C_ww, double nu, const arma::mat& Psi,
                               int n_draws, int n_threads, double beta) {
  check_threads(routine, n_threads);
  if (!(std::isfinite(beta) && beta >= 0.0)) {
    std::ostringstream s;
    s << "'beta' must be a finite step variance >= 0 of the coefficients, got " << beta;
    fail(routine, s.str());
  }
  check_count(routine, "n_draws", n_draws);
  check_result_memory(routine, "n_draws", n_draws, 8.0 * X.n_rows * m.n_cols);
  if (!identity_evolution) {  // otherwise G serves for its row count only
    check_finite(routine, "G", G);
    check_finite(routine, "rho", rho);
  }
  check_finite(routine, "X", X);
  check_finite(routine, "K", K);
  check_finite(routine, "noise_ratio", noise_ratio);
  check_prediction_state(routine, where, m, C_bb, C_bw, C_ww, nu, Psi);
  return predict_checked(G, rho, identity_evolution, X, K, noise_ratio, m, C_bb, C_bw, C_ww, nu,
                         Psi, n_draws, n_threads, beta);
}

arma::vec weight_column(const arma::mat& W, arma::uword M, long long index) {
  if (index <= 0) return arma::vec(M, arma::fill::value(1.0 / static_cast<double>(M)));
  const long long T = static_cast<long long>(W.n_cols);
  return W.col(static_cast<arma::uword>(std::min(index, T) - 1));
}

arma::vec forecast_step_weights(const arma::mat& W, arma::uword M, long long i, bool from_step) {
  return weight_column(W, M, from_step ? static_cast<long long>(W.n_cols) : i);
}

arma::vec kriging_weights(const arma::mat& W, arma::uword M, long long t) {
  return weight_column(W, M, std::min<long long>(t, static_cast<long long>(W.n_cols) + 1) - 1);
}

arma::vec fit_kriging_weights(const arma::mat& W, arma::uword M, long long t) {
  if (t <= 1 && W.n_cols > 0) return W.col(W.n_cols - 1);
  return kriging_weights(W, M, t);
}

void check_forecast_inputs(const std::string& routine, const arma::mat& G,
                           const ModelSet& models, const arma::mat& D,
                           const arma::cube& X_cube, const arma::mat& W,
                           long long filter_length, int n_ahead, int n_draws, int n_threads,
                           bool from_step) {
  check_threads(routine, n_threads);
  check_count(routine, "n_ahead", n_ahead);
  check_count(routine, "n_draws", n_draws);
  check_finite(routine, "G", G);
  check_rhos(routine, models.rhos());
  check_model_count(routine, models);
  const arma::uword M = models.size(), p = G.n_rows;
  const long long T = from_step ? 0 : static_cast<long long>(W.n_cols);
  if (W.n_cols > 0 && W.n_rows != M)
    fail(routine, "'W' must have one row per model (" + std::to_string(M) + " rows), got " +
                      dims(W.n_rows, W.n_cols));
  if (W.n_cols == 0 && (n_ahead > 0 || from_step))
    fail(routine, "'W' has no column, so the steps after step 0 have no model weights");
  check_weights(routine, W);
  check_square(routine, "D", D);
  check_finite(routine, "D", D);
  const long long S = static_cast<long long>(n_ahead) + T + 1;
  if (X_cube.n_rows != D.n_rows || X_cube.n_cols != p ||
      static_cast<long long>(X_cube.n_slices) < S) {
    std::ostringstream s;
    s << "'X_cube' must be n x p x (at least n_ahead + T + 1) = " << D.n_rows << " x " << p
      << " x " << S << " (n from D, p from G, T = columns of W), got " << X_cube.n_rows << " x "
      << X_cube.n_cols << " x " << X_cube.n_slices;
    fail(routine, s.str());
  }
  check_finite(routine, "X_cube", X_cube);
  // One n x q slice per draw and step, q >= 1, held twice while handed to R,
  // and each draw's state.
  check_result_memory(routine, "n_draws", n_draws,
                      16.0 * (static_cast<double>(D.n_rows) * S + p + D.n_rows));
  if (filter_length < T + 1)
    fail(routine, "'filter_output' must have at least T + 1 = " + std::to_string(T + 1) +
                      " elements (T = columns of W), got " + std::to_string(filter_length));
}

namespace {

// Model k's forecast chain from step T on: the state its step `step` starts
// from (the filtered state at element T for step T, afterwards the prior
// moments of the step before), with nu and Psi of element T.
struct ForecastChain {
  bool started = false;
  long long step = 0;
  ModelState state;
};

}  // namespace

std::vector<arma::cube> temporal_forecast(const arma::mat& G, const ModelSet& models,
                                          const arma::mat& D, const arma::cube& X_cube,
                                          const arma::mat& W,
                                          int n_ahead, int n_draws, int n_threads,
                                          const ForecastSource& source,
                                          const InterruptHook& hook) {
  const std::string& routine = source.routine;
  const arma::uword M = models.size(), p = G.n_rows, n = D.n_rows;
  const long long T = source.from_step ? 0 : static_cast<long long>(W.n_cols);
  const long long S = static_cast<long long>(n_ahead) + T + 1;
  // A model's kernel is built the first time it is drawn and kept: at most
  // one n x n exponential per distinct model, and none for models never used.
  std::vector<arma::mat> kernels(M);
  std::vector<ForecastChain> chains(M);
  // Set once for the call, as predict_ffbs_v2 does for its draws: the
  // moments of several models may run in a region too.
  if (n_threads > 1) omp_set_max_active_levels(1);
  // A step without draws still returns q columns, read once when needed.
  arma::uword q_empty = 0;

  std::vector<arma::cube> Y(static_cast<size_t>(S));
  for (long long i = 0; i < S; ++i) {
    poll(hook);
    const arma::Col<arma::u64> model_of_draw =
        source.draw_models(forecast_step_weights(W, M, i, source.from_step), n_draws);
    // A source of drawn models may give any count per step, at most n_draws.
    if (model_of_draw.n_elem > static_cast<arma::uword>(n_draws))
      throw std::runtime_error(routine + "(): the model draw returned a wrong count");
    const long long count = static_cast<long long>(model_of_draw.n_elem);
    if (model_of_draw.n_elem > 0 && model_of_draw.max() >= M)
      throw std::out_of_range(routine + "(): drawn model index out of range");
    ForecastStep step;
    step.groups = group_by_model(model_of_draw);
    const arma::uword U = step.groups.models.n_elem;
    const bool filtered = i < T;  // else the step follows each model's chain
    const arma::mat& X = X_cube.slice(i);

    // R lists are read here, on the calling thread: the filtered states of
    // this step, or the start of a chain the first time its model is drawn.
    std::vector<ModelState> inputs(filtered ? U : 0);
    step.laws.resize(U);
    for (arma::uword j = 0; j < U; ++j) {
      const arma::uword k = step.groups.models[j];
      const long long element = filtered ? i : T;
      if (filtered || !chains[k].started) {
        ModelState s = source.filtered_state(element, k);
        // Shapes too: a filter output of other locations would otherwise
        // meet the kernel only as a bare "addition" size error.
        check_interpolation_state(routine, element_prefix(element, k), s, p, n);
        if (filtered) {
          inputs[j] = std::move(s);
        } else {
          chains[k].started = true;
          chains[k].step = T;
          chains[k].state = std::move(s);
        }
      }
      const ModelState& src = filtered ? inputs[j] : chains[k].state;
      step.laws[j].nu = src.nu;
      step.laws[j].Psi = src.Psi;
    }
    poll(hook);

    // Moments once per distinct drawn model; the models are independent.
    for_each_parallel(static_cast<long long>(U), n_threads, Schedule::Dynamic, [&](long long j) {
      const arma::uword k = step.groups.models[j];
      const CandidateModel& cand = models[k];
      if (kernels[k].is_empty()) kernels[k] = model_kernel(D, cand);
      const arma::mat& K = kernels[k];
      const double ratio = cand.ratio, rho = cand.rho, beta = cand.beta;
      const bool id = cand.identity;
      OneStepMoments& mo = step.laws[j].moments;
      if (filtered) {
        const ModelState& s = inputs[j];
        mo = one_step_moments(G, rho, id, X, K, ratio, s.m, s.C_bb, s.C_bw, s.C_ww, beta);
        return;
      }
      // Catch the chain up with the steps at which k was not drawn, then
      // predict; the step's prior moments start k's next step.
      ForecastChain& c = chains[k];
      for (; c.step < i; ++c.step) {
        OneStepMoments ev;
        evolve_moments(ev, G, rho, id, K, c.state.m, c.state.C_bb, c.state.C_bw, c.state.C_ww,
                       beta);
        c.state.m = std::move(ev.a);
        c.state.C_bb = std::move(ev.R_bb);
        c.state.C_bw = std::move(ev.R_bw);
        c.state.C_ww = std::move(ev.R_ww);
      }
      mo = predict_and_advance(c.state, G, cand, K, X);
      c.step = i + 1;
    });
    poll(hook);

    // Draw d from the law of its own model; the laws are shared read-only.
    if (U == 0 && q_empty == 0) q_empty = source.filtered_state(0, 0).m.n_cols;
    const arma::uword q = U > 0 ? step.laws[0].moments.f.n_cols : q_empty;
    step.Y.zeros(n, q, static_cast<arma::uword>(count));
    run_draws(count, n_threads, [&](long long d) {
      const ForecastLaw& law = step.laws[step.groups.slot[d]];
      step.Y.slice(d) = predictive_draw(law.moments.f, law.moments.L, rinvwishart(law.nu, law.Psi));
    });
    if (source.on_step) source.on_step(i, step);
    Y[static_cast<size_t>(i)] = std::move(step.Y);
  }
  return Y;
}

void check_interpolation_inputs(const std::string& routine, const arma::mat& G,
                                const ModelSet& models, const arma::mat& X_new,
                                const arma::mat& D_obs, const arma::mat& D_new,
                                const arma::mat& D_cross,
                                long long filter_length, const arma::mat& W, int t, int n_draws,
                                int n_threads) {
  check_threads(routine, n_threads);
  check_count(routine, "n_draws", n_draws);
  if (t < 1) fail(routine, "'t' must be a time index counted from 1, got " + std::to_string(t));
  check_model_count(routine, models);
  const arma::vec rhos = models.rhos();
  check_rhos(routine, rhos);
  for (arma::uword k = 0; k < rhos.n_elem; ++k) {
    // |rho| > 1 grows the variance geometrically; past the doubles it is noise.
    if (!std::isfinite(spatial_variance_factor(rhos[k], t))) {
      std::ostringstream s;
      s << "'rho' = " << rhos[k] << " makes the spatial variance after t = " << t
        << " steps overflow";
      fail(routine, s.str());
    }
  }
  const arma::uword M = models.size();
  if (!(W.n_rows == 0 && W.n_cols == 0) && W.n_rows != M)
    fail(routine, "'W' must have one row per model (" + std::to_string(M) + " rows), got " +
                      dims(W.n_rows, W.n_cols));
  check_weights(routine, W);
  check_square(routine, "D_obs", D_obs);
  check_square(routine, "D_new", D_new);
  const arma::uword n_obs = D_obs.n_rows, n_new = D_new.n_rows, p = G.n_rows;
  check_dims(routine, "D_cross", D_cross, n_new, n_obs, "n_new x n_obs, from D_new and D_obs");
  check_dims(routine, "X_new", X_new, n_new, p, "n_new x p, n_new from D_new, p = rows of G");
  check_finite(routine, "D_obs", D_obs);
  check_finite(routine, "D_new", D_new);
  check_finite(routine, "D_cross", D_cross);
  check_finite(routine, "X_new", X_new);
  // One n_new x q R matrix per draw (q >= 1), with its header and dims, and
  // each draw's state.
  check_result_memory(routine, "n_draws", n_draws,
                      16.0 * static_cast<double>(n_new) + 232.0 + 8.0 * (p + n_obs));
  if (filter_length < 1) fail(routine, "'filter_output' must have at least one element, got none");
  if (t > filter_length) {  // the state is carried forward by the evolution
    check_dims(routine, "G", G, p, p, "p x p evolution of the coefficients, used for t past the "
                                      "filter output");
    check_finite(routine, "G", G);
  }
}

void check_interpolation_state(const std::string& routine, const std::string& where,
                               const ModelState& s, arma::uword p, arma::uword n_obs) {
  const arma::uword q = s.m.n_cols;
  check_dims(routine, where + "m", s.m, p + n_obs, q, "(p + n_obs) x q");
  check_dims(routine, where + "C_bb", s.C_bb, p, p, "p x p");
  check_dims(routine, where + "C_bw", s.C_bw, p, n_obs, "p x n_obs");
  check_dims(routine, where + "C_ww", s.C_ww, n_obs, n_obs, "n_obs x n_obs");
  check_prediction_state(routine, where, s.m, s.C_bb, s.C_bw, s.C_ww, s.nu, s.Psi);
}

double spatial_variance_factor(double rho, long long t) {
  if (t <= 0) return 0.0;
  const double r = std::fabs(rho);
  if (r == 1.0) return static_cast<double>(t);  // the random walk: exactly t
  if (r == 0.0) return 1.0;
  // (rho^(2t) - 1) / (rho^2 - 1) through expm1 and log1p, which keep their
  // precision for rho near 1 (r - 1 is exact there).
  const double l = 2.0 * std::log1p(r - 1.0);
  return std::expm1(static_cast<double>(t) * l) / std::expm1(l);
}

ModelState carry_state(const ModelState& state, const arma::mat& G, double rho,
                       const arma::mat& K, long long h, double beta) {
  const arma::uword p = G.n_rows, N = state.m.n_rows;
  // h steps of the coefficient block, C -> G C G' + beta I, are
  // C -> A C A' + beta S with A = G^h, S = sum_{j<h} G^j G^j'. Binary powering:
  // (B, U) is the pair of 2^b steps; composing h1 then h2 steps gives
  // (A2 A1, A2 S1 A2' + S2).
  arma::mat A = arma::eye(p, p), S(p, p, arma::fill::zeros);
  arma::mat B = G, U = arma::eye(p, p);
  for (long long r = h; r > 0;) {
    if (r & 1) {
      S = sym(B * S * B.t() + U);
      A = B * A;
    }
    r >>= 1;
    if (r > 0) {
      U = sym(B * U * B.t() + U);
      B = B * B;
    }
  }
  // The spatial block is a scalar evolution: rho^h and s(rho, h).
  const double rho_h = std::pow(rho, static_cast<double>(h));
  ModelState out;
  out.m.set_size(N, state.m.n_cols);
  out.m.rows(0, p - 1) = A * state.m.rows(0, p - 1);
  out.m.rows(p, N - 1) = rho_h * state.m.rows(p, N - 1);
  out.C_bb = sym(A * state.C_bb * A.t() + (beta == 1.0 ? S : arma::mat(beta * S)));
  out.C_bw = rho_h * (A * state.C_bw);
  out.C_ww = sym((rho_h * rho_h) * state.C_ww + spatial_variance_factor(rho, h) * K);
  out.nu = state.nu;
  out.Psi = state.Psi;
  return out;
}

KrigingRecord kriging_record(const arma::mat& X_new, const arma::mat& D_obs,
                             const arma::mat& D_new, const arma::mat& D_cross, double alpha,
                             double phi, double nu, double rho, const arma::mat& G,
                             const ModelState& filtered, int t, long long L, double beta) {
  const arma::uword n_new = D_new.n_rows, p = X_new.n_cols;
  const arma::mat K_oo = model_kernel(D_obs, phi, nu);
  const arma::mat K_nn = model_kernel(D_new, phi, nu);
  const arma::mat K_no = model_kernel(D_cross, phi, nu);

  // An indefinite K_oo leaves the inverse empty, and the product below then
  // fails with the library's size error: there are no kriging weights.
  const arma::mat P = K_no * inv_sympd_or_empty(K_oo);
  // Given the path of the observed effects, the new ones at time t are
  // P w_t plus independent noise of covariance s(rho, t) (K_nn - P K_no').
  const arma::mat Cnew = sym(spatial_variance_factor(rho, t) * (K_nn - P * K_no.t()));

  // Past the last filtered time the state follows the model's evolution.
  ModelState carried;
  if (t > L) carried = carry_state(filtered, G, rho, K_oo, t - L, beta);
  const ModelState& state = t > L ? carried : filtered;
  const arma::mat C_full = arma::join_cols(arma::join_rows(state.C_bb, state.C_bw),
                                           arma::join_rows(state.C_bw.t(), state.C_ww));

  // Observations X_new b + w_new and effects w_new, with w_new = P w + noise.
  const arma::mat J = arma::join_cols(arma::join_rows(X_new, P),
                                      arma::join_rows(arma::zeros(n_new, p), P));
  arma::mat V = Cnew;
  V.diag() += noise_ratio(alpha);
  const arma::mat B = arma::join_cols(arma::join_rows(V, Cnew), arma::join_rows(Cnew, Cnew));

  KrigingRecord r;
  r.mean = J * state.m;
  r.row_factor = robust_chol(sym(J * C_full * J.t() + B));
  r.nu = state.nu;
  r.Psi = state.Psi;
  return r;
}

std::vector<KrigingRecord> kriging_records(const arma::mat& X_new, const arma::mat& D_obs,
                                           const arma::mat& D_new, const arma::mat& D_cross,
                                           const ModelSet& set, const arma::mat& G,
                                           const std::vector<arma::uword>& models,
                                           const std::vector<ModelState>& states, int t,
                                           long long L, int n_threads) {
  std::vector<KrigingRecord> records(models.size());
  for_each_parallel(static_cast<long long>(models.size()), n_threads, Schedule::Dynamic,
                    [&](long long k) {
                      const CandidateModel& h = set[models[k]];
                      records[k] = kriging_record(X_new, D_obs, D_new, D_cross, h.alpha, h.phi,
                                                  h.nu, h.rho, G, states[k], t, L, h.beta);
                    });
  return records;
}

std::vector<arma::mat> interpolation_draws(const std::vector<KrigingRecord>& records,
                                           const arma::uvec& record_of_draw, int n_threads) {
  std::vector<arma::mat> out(record_of_draw.n_elem);
  // No serial path of its own: a draw's error leaves through
  // for_each_parallel on every thread count.
  for_each_parallel(record_of_draw.n_elem, n_threads, Schedule::Static, [&](long long d) {
    const KrigingRecord& r = records[record_of_draw[d]];
    out[d] = predictive_draw(r.mean, r.row_factor, rinvwishart(r.nu, r.Psi));
  });
  return out;
}

namespace {

// Draws of a model, their states side by side: a state with no covariance
// whose mean is [theta_1 | theta_2 | ...] carries and observes every draw
// at once, through the moments the routines build for a filtered state.
struct GivenGroups {
  ModelGroups groups;
  std::vector<ModelState> states;  // one per distinct model
  arma::uvec column;               // draw d's first column in its model's mean
};

GivenGroups stack_given(const arma::cube& theta, const arma::Col<arma::u64>& model_of_draw,
                        arma::uword p) {
  GivenGroups g;
  g.groups = group_by_model(model_of_draw);
  const arma::uword U = g.groups.models.n_elem, e = theta.n_rows, q = theta.n_cols;
  const arma::uword n = e - p;
  std::vector<arma::uword> count(U, 0);
  g.column.set_size(model_of_draw.n_elem);
  for (arma::uword d = 0; d < model_of_draw.n_elem; ++d)
    g.column[d] = q * count[g.groups.slot[d]]++;
  g.states.resize(U);
  for (arma::uword j = 0; j < U; ++j) {
    ModelState& s = g.states[j];
    s.m.set_size(e, q * count[j]);
    s.C_bb.zeros(p, p);
    s.C_bw.zeros(p, n);
    s.C_ww.zeros(n, n);
  }
  for (arma::uword d = 0; d < model_of_draw.n_elem; ++d)
    g.states[g.groups.slot[d]].m.cols(g.column[d], g.column[d] + q - 1) = theta.slice(d);
  return g;
}

}  // namespace

std::vector<arma::cube> forecast_from_draws(const arma::mat& G, const ModelSet& set,
                                             const arma::mat& D, const arma::cube& X_cube,
                                             const arma::cube& theta, const arma::cube& Sigma,
                                             const arma::Col<arma::u64>& model_of_draw,
                                             int n_threads, const InterruptHook& hook) {
  const arma::uword n = D.n_rows, q = theta.n_cols, S = model_of_draw.n_elem;
  GivenGroups g = stack_given(theta, model_of_draw, G.n_rows);
  const arma::uword U = g.groups.models.n_elem;
  std::vector<arma::mat> kernels(U);
  std::vector<OneStepMoments> laws(U);
  if (n_threads > 1) omp_set_max_active_levels(1);
  std::vector<arma::cube> Y(X_cube.n_slices);
  for (arma::uword h = 0; h < X_cube.n_slices; ++h) {
    poll(hook);
    for_each_parallel(static_cast<long long>(U), n_threads, Schedule::Dynamic, [&](long long j) {
      const CandidateModel& model = set[g.groups.models[j]];
      if (kernels[j].is_empty()) kernels[j] = model_kernel(D, model);
      laws[j] = predict_and_advance(g.states[j], G, model, kernels[j], X_cube.slice(h));
    });
    poll(hook);
    Y[h].zeros(n, q, S);
    run_draws(static_cast<long long>(S), n_threads, [&](long long d) {
      const OneStepMoments& law = laws[g.groups.slot[d]];
      Y[h].slice(d) =
          predictive_draw(law.f.cols(g.column[d], g.column[d] + q - 1), law.L, Sigma.slice(d));
    });
  }
  return Y;
}

std::vector<arma::mat> krige_from_draws(const arma::mat& X_new, const arma::mat& D_obs,
                                         const arma::mat& D_new, const arma::mat& D_cross,
                                         const ModelSet& set, const arma::mat& G,
                                         const arma::cube& theta, const arma::cube& Sigma,
                                         const arma::Col<arma::u64>& model_of_draw, int t,
                                         long long from, int n_threads) {
  const arma::uword q = theta.n_cols;
  GivenGroups g = stack_given(theta, model_of_draw, G.n_rows);
  const std::vector<arma::uword> models(g.groups.models.begin(), g.groups.models.end());
  const std::vector<KrigingRecord> records =
      kriging_records(X_new, D_obs, D_new, D_cross, set, G, models, g.states, t, from, n_threads);
  g.states.clear();
  std::vector<arma::mat> out(model_of_draw.n_elem);
  for_each_parallel(model_of_draw.n_elem, n_threads, Schedule::Static, [&](long long d) {
    const KrigingRecord& r = records[g.groups.slot[d]];
    out[d] = predictive_draw(r.mean.cols(g.column[d], g.column[d] + q - 1), r.row_factor,
                             Sigma.slice(d));
  });
  return out;
}

}  // namespace tessera
