// The forecast loop seen from inside: which weights each step hands to the
// model draws, each drawn model's moments (its own chain beyond the filtered
// period), which R only sees through the draws; and kriging's moments against
// the dense conditional of the generative model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "filter/model_grid.h"
#include "numerics/chol.h"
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

// A distance matrix of k random points in the unit square.
arma::mat distances(arma::uword k) {
  const arma::mat pts = arma::randu<arma::mat>(k, 2);
  arma::mat D(k, k);
  for (arma::uword i = 0; i < k; ++i)
    for (arma::uword j = 0; j < k; ++j) D(i, j) = arma::norm(pts.row(i) - pts.row(j));
  return D;
}

arma::mat joint(const tessera::ModelState& s) {
  return arma::join_cols(arma::join_rows(s.C_bb, s.C_bw), arma::join_rows(s.C_bw.t(), s.C_ww));
}

}  // namespace

TEST(TemporalForecast, EveryDrawTakesItsModelAndEachModelFollowsItsOwnChain) {
  arma::arma_rng::set_seed(7);
  const arma::uword n = 4, p = 2, q = 2, M = 3, T = 2;
  const int n_ahead = 4, n_draws = 6;
  const arma::mat D = distances(n);
  arma::mat grid(M, 2);
  grid.col(0) = arma::vec({0.4, 0.6, 0.8});
  grid.col(1) = arma::vec({1.0, 2.0, 3.0});
  const arma::mat G = arma::eye(p, p) + 0.2 * arma::randn<arma::mat>(p, p);
  const arma::vec rhos = {0.9, 1.0, 0.7};  // one rho per model
  const arma::cube X_cube = arma::randn<arma::cube>(n, p, T + n_ahead + 1);
  const arma::mat W = arma::randu<arma::mat>(M, T);
  // Model k's states sit near 1000 k, so a draw shows which law it came from.
  std::vector<std::vector<tessera::ModelState>> filtered(T + 1);
  for (auto& step : filtered)
    for (arma::uword k = 0; k < M; ++k) {
      step.push_back(state(n, p, q));
      step.back().m += 1000.0 * k;
    }
  // Model 2 is left out of steps T and T + 1, so its chain has to catch up
  // over steps it was not drawn at.
  auto pattern = [&](long long i) {
    arma::Col<arma::u64> idx(n_draws);
    for (int d = 0; d < n_draws; ++d)
      idx[d] = (i == static_cast<long long>(T) || i == static_cast<long long>(T) + 1)
                   ? static_cast<arma::u64>(d % 2)
                   : static_cast<arma::u64>((d + i) % M);
    return idx;
  };

  std::vector<arma::vec> weights_seen;
  std::vector<tessera::ForecastStep> steps;
  tessera::ForecastSource source;
  source.draw_models = [&](const arma::vec& w, int count) {
    EXPECT_EQ(count, n_draws);
    weights_seen.push_back(w);
    return pattern(static_cast<long long>(weights_seen.size()) - 1);
  };
  source.filtered_state = [&](long long element, arma::uword model) {
    return filtered[element][model];
  };
  source.on_step = [&](long long, const tessera::ForecastStep& s) { steps.push_back(s); };
  for (int threads : {1, 2}) {
    weights_seen.clear();
    steps.clear();
    const auto Y = tessera::temporal_forecast(G, tessera::decode_models(arma::join_rows(grid, rhos), 1.0, G),
                                              D, X_cube, W, n_ahead, n_draws, threads, source,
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

    // Each model's moments: before T from its filtered state at the step;
    // from T on along its own chain from its filtered state at T.
    std::vector<arma::mat> chain_m(M), chain_C(M);
    for (arma::uword k = 0; k < M; ++k) {
      chain_m[k] = filtered[T][k].m;
      chain_C[k] = joint(filtered[T][k]);
    }
    for (arma::uword i = 0; i < steps.size(); ++i) {
      const tessera::ForecastStep& st = steps[i];
      const arma::Col<arma::u64> idx = pattern(static_cast<long long>(i));
      ASSERT_EQ(st.groups.slot.n_elem, static_cast<arma::uword>(n_draws));
      for (int d = 0; d < n_draws; ++d) EXPECT_EQ(st.groups.models[st.groups.slot[d]], idx[d]);
      ASSERT_EQ(st.laws.size(), st.groups.models.n_elem);
      std::vector<Dense> next(M);
      for (arma::uword k = 0; k < M; ++k) {
        const arma::mat K = tessera::model_kernel(D, grid(k, 1), 0.5);
        const tessera::ModelState& f = filtered[std::min<arma::uword>(i, T)][k];
        const Dense ref = i < T ? evolve(G, rhos[k], K, f.m, joint(f))
                                : evolve(G, rhos[k], K, chain_m[k], chain_C[k]);
        next[k] = ref;
        const arma::uvec where = arma::find(st.groups.models == k);
        if (where.is_empty()) continue;
        const tessera::ForecastLaw& law = st.laws[where[0]];
        const tessera::OneStepMoments& mo = law.moments;
        const arma::mat R = arma::join_cols(arma::join_rows(mo.R_bb, mo.R_bw),
                                            arma::join_rows(mo.R_bw.t(), mo.R_ww));
        const arma::mat& X = X_cube.slice(i);
        arma::mat F = arma::join_rows(X, arma::eye(n, n));
        const arma::mat Q = F * ref.R * F.t() + tessera::noise_ratio(grid(k, 0)) * arma::eye(n, n);
        EXPECT_TRUE(arma::approx_equal(mo.a, ref.a, "reldiff", 1e-10)) << "step " << i << " model " << k;
        EXPECT_TRUE(arma::approx_equal(R, ref.R, "absdiff", 1e-9)) << "step " << i << " model " << k;
        EXPECT_TRUE(arma::approx_equal(mo.f, F * ref.a, "reldiff", 1e-10)) << "step " << i;
        EXPECT_TRUE(arma::approx_equal(mo.L * mo.L.t(), Q, "absdiff", 1e-8)) << "step " << i;
        EXPECT_EQ(law.nu, f.nu);
        EXPECT_TRUE(arma::approx_equal(law.Psi, f.Psi, "absdiff", 0.0));
      }
      if (i >= T)
        for (arma::uword k = 0; k < M; ++k) {
          chain_m[k] = next[k].a;
          chain_C[k] = next[k].R;
        }
      // Draw d lies nearest to the predictive mean of its own model.
      ASSERT_EQ(Y[i].n_slices, static_cast<arma::uword>(n_draws));
      for (int d = 0; d < n_draws; ++d) {
        double best = arma::datum::inf;
        arma::uword arg = 0;
        for (arma::uword j = 0; j < st.laws.size(); ++j) {
          const double dist = arma::norm(Y[i].slice(d) - st.laws[j].moments.f, "fro");
          if (dist < best) { best = dist; arg = j; }
        }
        EXPECT_EQ(arg, st.groups.slot[d]) << "step " << i << " draw " << d;
      }
    }
  }
}

TEST(TemporalForecast, NoDrawsGivesEmptyArraysWithQColumns) {
  arma::arma_rng::set_seed(9);
  const arma::uword n = 3, p = 1, q = 2, T = 1;
  const arma::mat D = distances(n);
  const arma::mat grid = {{0.5, 1.0}};
  std::vector<tessera::ModelState> filtered = {state(n, p, q), state(n, p, q)};
  tessera::ForecastSource source;
  source.draw_models = [](const arma::vec&, int count) { return arma::Col<arma::u64>(count); };
  source.filtered_state = [&](long long e, arma::uword) { return filtered[e]; };
  const auto Y = tessera::temporal_forecast(arma::eye(p, p),
                                            tessera::decode_models(grid, 1.0, arma::eye(p, p)), D,
                                            arma::randn<arma::cube>(n, p, 4), arma::mat(1, T, arma::fill::ones),
                                            2, 0, 1, source, tessera::InterruptHook());
  ASSERT_EQ(Y.size(), 4u);
  for (const auto& y : Y) {
    EXPECT_EQ(y.n_rows, n);
    EXPECT_EQ(y.n_cols, q);
    EXPECT_EQ(y.n_slices, 0u);
  }
}

TEST(Kriging, SpatialVarianceFactorIsTheGeometricSum) {
  EXPECT_EQ(tessera::spatial_variance_factor(1.0, 25), 25.0);  // exactly t at rho = 1
  EXPECT_EQ(tessera::spatial_variance_factor(-1.0, 7), 7.0);
  EXPECT_EQ(tessera::spatial_variance_factor(0.0, 5), 1.0);
  EXPECT_EQ(tessera::spatial_variance_factor(0.9, 0), 0.0);
  for (double rho : {0.9, -0.5, 0.3, 1.0 - 1e-9, 1.05})
    for (long long t : {1LL, 2LL, 25LL, 200LL}) {
      double sum = 0.0, term = 1.0;
      for (long long j = 0; j < t; ++j, term *= rho * rho) sum += term;
      EXPECT_NEAR(tessera::spatial_variance_factor(rho, t) / sum, 1.0, 1e-12)
          << "rho " << rho << " t " << t;
    }
  // At t = 25, rho = 0.9 the new effects carry 5.2 kernels of variance, not 25.
  EXPECT_NEAR(tessera::spatial_variance_factor(0.9, 25), (1 - std::pow(0.9, 50)) / 0.19, 1e-12);
}

TEST(Kriging, CarriedStateIsHStepsOfTheEvolution) {
  arma::arma_rng::set_seed(10);
  const arma::uword n = 4, p = 3, q = 2;
  const tessera::ModelState s = state(n, p, q);
  const arma::mat K = spd(n, 0.5);
  const arma::mat G = arma::eye(p, p) + 0.3 * arma::randn<arma::mat>(p, p);
  for (double rho : {0.9, 1.0, -0.6}) {
    arma::mat m = s.m, C = joint(s);
    for (long long h = 0; h <= 13; ++h) {
      const tessera::ModelState c = tessera::carry_state(s, G, rho, K, h);
      EXPECT_TRUE(arma::approx_equal(c.m, m, "reldiff", 1e-11)) << "rho " << rho << " h " << h;
      EXPECT_TRUE(arma::approx_equal(joint(c), C, "reldiff", 1e-11)) << "rho " << rho << " h " << h;
      EXPECT_EQ(c.nu, s.nu);
      const Dense next = evolve(G, rho, K, m, C);
      m = next.a;
      C = next.R;
    }
  }
  // At the identity: C_ww + h K and C_bb + h I, m unchanged, exactly.
  const tessera::ModelState c = tessera::carry_state(s, arma::eye(p, p), 1.0, K, 6);
  EXPECT_TRUE(arma::approx_equal(c.m, s.m, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(c.C_ww, tessera::sym(s.C_ww + 6.0 * K), "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(c.C_bb, tessera::sym(s.C_bb + 6.0 * arma::eye(p, p)), "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(c.C_bw, s.C_bw, "absdiff", 0.0));
}

// The generative model, densely: b_0 ~ N(m0, C0) and w_0 = 0 at every site,
// b_t = G b_{t-1} + N(0, I_p), w_t = rho w_{t-1} + N(0, K_all) over observed
// and new sites, y_t = X_t b_t + w_t(obs) + N(0, ratio I) at the observed
// sites for t = 1..L. Everything is a linear map of independent innovations,
// so any conditional is a dense Gaussian conditional (column scale 1, q = 1).
struct Generative {
  arma::uword p, n_obs, n_new, L, tau;
  arma::mat G, K_all, m0, C0;
  double rho, ratio;
  std::vector<arma::mat> X;  // X[t - 1], t = 1..L
  arma::mat X_new;

  // Innovations: b_0, then per step t = 1..tau omega_t (p) and eta_t (n_all),
  // then eps_t (n_obs) for t = 1..L, then eps_new (n_new).
  arma::uword n_all() const { return n_obs + n_new; }
  arma::uword dim() const { return p + tau * (p + n_all()) + L * n_obs + n_new; }
  arma::uword omega(arma::uword t) const { return p + (t - 1) * (p + n_all()); }
  arma::uword eta(arma::uword t) const { return omega(t) + p; }
  arma::uword eps(arma::uword t) const { return p + tau * (p + n_all()) + (t - 1) * n_obs; }
  arma::uword eps_new() const { return p + tau * (p + n_all()) + L * n_obs; }

  arma::mat innovation_cov() const {
    arma::mat V(dim(), dim(), arma::fill::zeros);
    V.submat(0, 0, p - 1, p - 1) = C0;
    for (arma::uword t = 1; t <= tau; ++t) {
      V.submat(omega(t), omega(t), omega(t) + p - 1, omega(t) + p - 1) = arma::eye(p, p);
      V.submat(eta(t), eta(t), eta(t) + n_all() - 1, eta(t) + n_all() - 1) = K_all;
    }
    for (arma::uword t = 1; t <= L; ++t)
      V.submat(eps(t), eps(t), eps(t) + n_obs - 1, eps(t) + n_obs - 1) = ratio * arma::eye(n_obs, n_obs);
    V.submat(eps_new(), eps_new(), dim() - 1, dim() - 1) = ratio * arma::eye(n_new, n_new);
    return V;
  }
  arma::vec innovation_mean() const {
    arma::vec mu(dim(), arma::fill::zeros);
    mu.head(p) = m0;
    return mu;
  }
  // Rows of the maps u -> b_t and u -> w_t (all sites).
  arma::mat b_map(arma::uword t) const {
    arma::mat B(p, dim(), arma::fill::zeros);
    B.cols(0, p - 1) = arma::eye(p, p);
    for (arma::uword j = 1; j <= t; ++j) {
      B = G * B;
      B.cols(omega(j), omega(j) + p - 1) += arma::eye(p, p);
    }
    return B;
  }
  arma::mat w_map(arma::uword t) const {
    arma::mat Wm(n_all(), dim(), arma::fill::zeros);
    for (arma::uword j = 1; j <= t; ++j) {
      Wm = rho * Wm;
      Wm.cols(eta(j), eta(j) + n_all() - 1) += arma::eye(n_all(), n_all());
    }
    return Wm;
  }
  arma::mat y_map(arma::uword t) const {
    arma::mat Y = X[t - 1] * b_map(t) + w_map(t).rows(0, n_obs - 1);
    Y.cols(eps(t), eps(t) + n_obs - 1) += arma::eye(n_obs, n_obs);
    return Y;
  }
};

TEST(Kriging, RecordMatchesTheDenseConditionalOfTheGenerativeModel) {
  arma::arma_rng::set_seed(11);
  Generative g;
  g.p = 2; g.n_obs = 4; g.n_new = 2; g.L = 3; g.tau = 6;
  g.G = {{0.8, 0.2}, {-0.1, 0.9}};
  g.rho = 0.9;
  const double alpha = 0.7, phi = 2.0;
  g.ratio = tessera::noise_ratio(alpha);
  const arma::mat D_all = distances(g.n_all());
  const arma::uvec o = arma::regspace<arma::uvec>(0, g.n_obs - 1);
  const arma::uvec w = arma::regspace<arma::uvec>(g.n_obs, g.n_all() - 1);
  const arma::mat D_obs = D_all.submat(o, o), D_new = D_all.submat(w, w), D_cross = D_all.submat(w, o);
  g.K_all = tessera::model_kernel(D_all, phi, 0.5);
  g.m0 = arma::randn<arma::vec>(g.p);
  g.C0 = spd(g.p, 1.0);
  for (arma::uword t = 0; t < g.L; ++t) g.X.push_back(arma::randn<arma::mat>(g.n_obs, g.p));
  g.X_new = arma::randn<arma::mat>(g.n_new, g.p);
  const arma::mat V = g.innovation_cov();
  const arma::vec mu = g.innovation_mean();
  // One data set from the model.
  const arma::vec u = mu + arma::chol(V, "lower") * arma::randn<arma::vec>(g.dim());

  for (int t : {2, 3, 5}) {  // before, at and past the last filtered time L = 3
    const arma::uword tf = std::min<arma::uword>(t, g.L);
    arma::mat Ymap;  // observed data y_1..y_tf
    for (arma::uword j = 1; j <= tf; ++j) Ymap = arma::join_cols(Ymap, g.y_map(j));
    const arma::vec y = Ymap * u;
    // Gaussian conditioning of Z = A u on Ymap u = y.
    auto conditional = [&](const arma::mat& A, arma::vec& mean, arma::mat& cov) {
      const arma::mat Syy = Ymap * V * Ymap.t(), Szy = A * V * Ymap.t();
      const arma::mat gain = Szy * arma::inv_sympd(Syy);
      mean = A * mu + gain * (y - Ymap * mu);
      cov = A * V * A.t() - gain * Szy.t();
    };
    // The filtered state at tf: (b, w_obs) given y_1..y_tf.
    arma::vec ms;
    arma::mat Cs;
    conditional(arma::join_cols(g.b_map(tf), g.w_map(tf).rows(0, g.n_obs - 1)), ms, Cs);
    tessera::ModelState s;
    s.m = ms;
    s.C_bb = Cs.submat(0, 0, g.p - 1, g.p - 1);
    s.C_bw = Cs.submat(0, g.p, g.p - 1, g.p + g.n_obs - 1);
    s.C_ww = Cs.submat(g.p, g.p, g.p + g.n_obs - 1, g.p + g.n_obs - 1);
    s.nu = 5;
    s.Psi = arma::eye(1, 1);
    // The target at t: y_new = X_new b_t + w_t(new) + eps_new and w_t(new).
    arma::mat A_w = g.w_map(t).rows(w);
    arma::mat A_y = g.X_new * g.b_map(t) + A_w;
    A_y.cols(g.eps_new(), g.dim() - 1) += arma::eye(g.n_new, g.n_new);
    arma::vec mt;
    arma::mat Ct;
    conditional(arma::join_cols(A_y, A_w), mt, Ct);

    const tessera::KrigingRecord r = tessera::kriging_record(
        g.X_new, D_obs, D_new, D_cross, alpha, phi, 0.5, g.rho, g.G, s, t, g.L);
    EXPECT_TRUE(arma::approx_equal(r.mean, mt, "absdiff", 1e-8)) << "t " << t;
    EXPECT_TRUE(arma::approx_equal(r.row_factor * r.row_factor.t(), Ct, "absdiff", 1e-8))
        << "t " << t << "\n" << r.row_factor * r.row_factor.t() << Ct;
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
