// The forecast loop seen from inside: which weights each step hands to the
// model draw, and the moments carried beyond the filtered period, which R
// only sees through the draws.
#include <gtest/gtest.h>

#include <vector>

#include "filter/model_grid.h"
#include "predict/predict_core.h"

namespace {

arma::mat spd(arma::uword k, double ridge) {
  arma::mat A = arma::randn<arma::mat>(k, k);  // Armadillo's own RNG: fine off R
  return A.t() * A / static_cast<double>(k) + ridge * arma::eye(k, k);
}

tessera::ModelState state(arma::uword n, arma::uword p, arma::uword q) {
  const arma::mat C = spd(p + n, 0.5);
  tessera::ModelState s;
  s.m = arma::randn<arma::mat>(p + n, q);
  s.C_bb = C.submat(0, 0, p - 1, p - 1);
  s.C_bw = C.submat(0, p, p - 1, p + n - 1);
  s.C_ww = C.submat(p, p, p + n - 1, p + n - 1);
  s.Psi = spd(q, 1.0);
  s.nu = q + 4.0;
  return s;
}

// The evolution in full state form: E C E' + blockdiag(I_p, K).
struct Dense {
  arma::mat a, R;
};
Dense evolve(const arma::mat& G, double rho, const arma::mat& K, const arma::mat& m,
             const arma::mat& C) {
  const arma::uword p = G.n_rows, n = K.n_rows;
  arma::mat E(p + n, p + n, arma::fill::zeros), Wev(p + n, p + n, arma::fill::zeros);
  E.submat(0, 0, p - 1, p - 1) = G;
  E.submat(p, p, p + n - 1, p + n - 1) = rho * arma::eye(n, n);
  Wev.submat(0, 0, p - 1, p - 1) = arma::eye(p, p);
  Wev.submat(p, p, p + n - 1, p + n - 1) = K;
  return {E * m, E * C * E.t() + Wev};
}

}  // namespace

TEST(TemporalForecast, StepsBeyondTheFilterEvolveTheLastFilteredState) {
  arma::arma_rng::set_seed(7);
  const arma::uword n = 4, p = 2, q = 2, M = 3;
  const int n_ahead = 3;
  const arma::uword T = 2;
  arma::mat D = arma::abs(arma::randn<arma::mat>(n, n));
  D = D + D.t();
  D.diag().zeros();
  arma::mat grid(M, 2);
  grid.col(0) = arma::vec({0.4, 0.6, 0.8});
  grid.col(1) = arma::vec({1.0, 2.0, 3.0});
  const arma::mat G = arma::eye(p, p) + 0.2 * arma::randn<arma::mat>(p, p);
  const double rho = 0.9;
  const arma::cube X_cube = arma::randn<arma::cube>(n, p, T + n_ahead + 1);
  arma::mat W = arma::randu<arma::mat>(M, T);
  std::vector<std::vector<tessera::ModelState>> filtered(T + 1);
  for (auto& step : filtered)
    for (arma::uword k = 0; k < M; ++k) step.push_back(state(n, p, q));

  // The draw cycles through the models, so carried-forward steps mix models.
  std::vector<arma::vec> weights_seen;
  std::vector<arma::uword> models;
  std::vector<tessera::PredictResult> steps;
  tessera::ForecastSource source;
  source.draw_model = [&](const arma::vec& w) {
    weights_seen.push_back(w);
    return static_cast<arma::uword>(weights_seen.size() % M);
  };
  source.filtered_state = [&](long long element, arma::uword model) {
    return filtered[element][model];
  };
  source.on_step = [&](long long, arma::uword h, const tessera::PredictResult& r) {
    models.push_back(h);
    steps.push_back(r);
  };
  const auto Y = tessera::temporal_forecast(G, rho, D, grid, X_cube, W, n_ahead, 0, 1, source,
                                            tessera::InterruptHook());
  ASSERT_EQ(Y.size(), T + n_ahead + 1);
  ASSERT_EQ(steps.size(), Y.size());

  // Weights: uniform at step 0, column i - 1 up to T, the last column after.
  EXPECT_TRUE(arma::approx_equal(weights_seen[0], arma::vec(M, arma::fill::value(1.0 / M)),
                                 "absdiff", 0.0));
  for (arma::uword i = 1; i < weights_seen.size(); ++i)
    EXPECT_TRUE(arma::approx_equal(weights_seen[i], W.col(std::min<arma::uword>(i, T) - 1),
                                   "absdiff", 0.0))
        << "step " << i;

  // Moments: steps up to T start from the drawn model's filtered state,
  // later ones from the previous step's prior, each with its own kernel.
  arma::mat m, C;
  for (arma::uword i = 0; i < steps.size(); ++i) {
    const arma::uword h = models[i];
    if (i <= T) {
      const tessera::ModelState& s = filtered[i][h];
      m = s.m;
      C = arma::join_cols(arma::join_rows(s.C_bb, s.C_bw), arma::join_rows(s.C_bw.t(), s.C_ww));
    }
    const Dense ref = evolve(G, rho, tessera::model_kernel(D, grid(h, 1)), m, C);
    const tessera::PredictResult& r = steps[i];
    const arma::mat R = arma::join_cols(arma::join_rows(r.R_bb, r.R_bw),
                                        arma::join_rows(r.R_bw.t(), r.R_ww));
    EXPECT_TRUE(arma::approx_equal(r.a, ref.a, "absdiff", 1e-10)) << "step " << i;
    EXPECT_TRUE(arma::approx_equal(R, ref.R, "absdiff", 1e-10)) << "step " << i;
    EXPECT_EQ(Y[i].n_slices, 0u);
    m = ref.a;
    C = ref.R;
  }
}

TEST(OneStepMoments, IdentityBranchEqualsGeneralBranchAtTheIdentity) {
  arma::arma_rng::set_seed(8);
  const arma::uword n = 5, p = 3, q = 2;
  const tessera::ModelState s = state(n, p, q);
  const arma::mat X = arma::randn<arma::mat>(n, p), K = spd(n, 1.0);
  const auto a = tessera::one_step_moments(arma::eye(p, p), 1.0, true, X, K, 0.3, s.m, s.C_bb,
                                           s.C_bw, s.C_ww);
  const auto b = tessera::one_step_moments(arma::eye(p, p), 1.0, false, X, K, 0.3, s.m, s.C_bb,
                                           s.C_bw, s.C_ww);
  EXPECT_TRUE(arma::approx_equal(a.R_ww, b.R_ww, "absdiff", 1e-13));
  EXPECT_TRUE(arma::approx_equal(a.f, b.f, "absdiff", 1e-13));
  EXPECT_TRUE(arma::approx_equal(a.L, b.L, "absdiff", 1e-12));
  // L factors the predictive covariance X R_bb X' + X R_bw + R_bw' X' + R_ww + ratio I.
  const arma::mat Q = X * a.R_bb * X.t() + X * a.R_bw + a.R_bw.t() * X.t() + a.R_ww +
                      0.3 * arma::eye(n, n);
  EXPECT_TRUE(arma::approx_equal(a.L * a.L.t(), Q, "absdiff", 1e-10));
}
