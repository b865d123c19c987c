// The two update paths of a filter step: complete data goes to the
// complete-data step untouched, the gapped step agrees with it when told
// every row was observed, a step with nothing observed is a pure evolution,
// and missing rows score NA. (The gapped step against the dense filter that
// drops rows is tested from R, test-missing.R.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "filter/density.h"
#include "filter/filter_step.h"
#include "filter/inverse_update.h"
#include "filter/model_grid.h"
#include "filter/series.h"
#include "numerics/chol.h"
#include "filter/workspace.h"

namespace {

using tessera::FilteredState;
using tessera::ModelState;

struct Data {
  arma::uword n, p = 2, q = 3;
  arma::mat Y, X, D, G;
  double rho = 0.8;
  arma::mat grid;
  std::vector<arma::mat> kernels;
  std::vector<double> ratios;
  std::vector<ModelState> states;
  // Every model at rho, the evolution the identity or not.
  tessera::ModelSet models(bool identity) const {
    return tessera::decode_models(grid, rho, identity);
  }
};

Data make_data(int M = 3, arma::uword n = 6) {
  Data d;
  d.n = n;
  arma::arma_rng::set_seed(17);
  d.Y = arma::randn(d.n, d.q);
  d.X = arma::randn(d.n, d.p);
  const arma::mat xy = arma::randu(d.n, 2);
  d.D.set_size(d.n, d.n);
  for (arma::uword i = 0; i < d.n; ++i)
    for (arma::uword j = 0; j < d.n; ++j) d.D(i, j) = arma::norm(xy.row(i) - xy.row(j));
  d.G = {{0.9, 0.1}, {-0.2, 0.85}};
  arma::mat grid(M, 2);
  for (int i = 0; i < M; ++i) {
    grid(i, 0) = 0.3 + 0.2 * i;
    grid(i, 1) = 1.0 + i;
  }
  d.grid = grid;
  tessera::build_model_kernels(d.kernels, d.D, d.models(false), 1);
  for (const tessera::CandidateModel& m : d.models(false).models) d.ratios.push_back(m.ratio);
  const arma::uword e = d.p + d.n;
  const arma::mat B = arma::randn(e, e);
  const arma::mat C = B * B.t() / e + arma::eye(e, e);
  ModelState s;
  s.m = arma::randn(e, d.q);
  s.C_bb = C.submat(0, 0, d.p - 1, d.p - 1);
  s.C_bw = C.submat(0, d.p, d.p - 1, e - 1);
  s.C_ww = C.submat(d.p, d.p, e - 1, e - 1);
  s.Psi = arma::eye(d.q, d.q) + 0.1;
  s.nu = 5;
  d.states.assign(M, s);
  return d;
}

void expect_near(const arma::mat& a, const arma::mat& b, double tol, const char* what) {
  ASSERT_EQ(a.n_rows, b.n_rows) << what;
  ASSERT_EQ(a.n_cols, b.n_cols) << what;
  EXPECT_LE(arma::abs(a - b).max(), tol * (1.0 + arma::abs(b).max())) << what;
}

bool same_bits(const arma::mat& a, const arma::mat& b) {
  // An empty matrix has no memory to compare (memcmp must not see null).
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         (a.n_elem == 0 || std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0);
}

}  // namespace

TEST(FilterPaths, CompleteDataTakesTheCompleteStepBitForBit) {
  Data d = make_data();
  for (bool identity : {false, true}) {
    std::vector<FilteredState> results;
    arma::mat density;
    tessera::filter_step(results, density, d.Y, d.X, d.G, d.models(identity), d.kernels,
                         d.states, 3, static_cast<int>(d.n), 2);
    for (int i = 0; i < 3; ++i) {
      FilteredState direct;
      tessera::filter_model(direct, d.Y, d.X, d.G, d.rho, identity, d.kernels[i], d.ratios[i],
                            d.states[i]);
      EXPECT_TRUE(same_bits(results[i].m, direct.m));
      EXPECT_TRUE(same_bits(results[i].C_ww, direct.C_ww));
      EXPECT_TRUE(same_bits(results[i].C_bw, direct.C_bw));
      EXPECT_TRUE(same_bits(results[i].Psi, direct.Psi));
      EXPECT_EQ(results[i].nu, direct.nu);
    }
    EXPECT_TRUE(density.is_finite());
  }
}

TEST(FilterPaths, GappedStepWithEveryRowEqualsTheCompleteStep) {
  Data d = make_data(1);
  const arma::uvec all = arma::regspace<arma::uvec>(0, d.n - 1);
  for (bool identity : {false, true}) {
    FilteredState a, b;
    tessera::filter_model(a, d.Y, d.X, d.G, d.rho, identity, d.kernels[0], d.ratios[0],
                          d.states[0]);
    tessera::filter_model_gapped(b, d.Y, d.X, d.G, d.rho, identity, d.kernels[0], d.ratios[0],
                                 d.states[0], all);
    expect_near(b.m, a.m, 1e-12, "m");
    expect_near(b.C_bb, a.C_bb, 1e-12, "C_bb");
    expect_near(b.C_bw, a.C_bw, 1e-12, "C_bw");
    expect_near(b.C_ww, a.C_ww, 1e-12, "C_ww");
    expect_near(b.Psi, a.Psi, 1e-12, "Psi");
    expect_near(b.Q_diag, a.Q_diag, 1e-12, "Q_diag");
    expect_near(b.f, a.f, 1e-12, "f");
    EXPECT_EQ(b.nu, a.nu);
    EXPECT_NEAR(b.log_det_Psi, a.log_det_Psi, 1e-12);
  }
}

TEST(FilterPaths, NothingObservedIsAPureEvolution) {
  Data d = make_data(1);
  d.Y.fill(arma::datum::nan);
  d.X.row(2).fill(arma::datum::nan);  // never read at a missing row
  std::vector<FilteredState> results;
  arma::mat density;
  tessera::filter_step(results, density, d.Y, d.X, d.G, d.models(false), d.kernels,
                       d.states, 1, static_cast<int>(d.n), 1);
  const ModelState& s = d.states[0];
  const FilteredState& r = results[0];
  const arma::uword p = d.p;
  expect_near(r.m.head_rows(p), d.G * s.m.head_rows(p), 1e-14, "m_b");
  expect_near(r.m.tail_rows(d.n), d.rho * s.m.tail_rows(d.n), 1e-14, "m_w");
  const arma::mat R_bb = d.G * s.C_bb * d.G.t() + arma::eye(p, p);
  expect_near(r.C_bb, 0.5 * (R_bb + R_bb.t()), 1e-14, "C_bb");
  expect_near(r.C_bw, d.rho * d.G * s.C_bw, 1e-14, "C_bw");
  const arma::mat R_ww = d.rho * d.rho * s.C_ww + d.kernels[0];
  expect_near(r.C_ww, 0.5 * (R_ww + R_ww.t()), 1e-14, "C_ww");
  EXPECT_EQ(r.nu, s.nu);
  EXPECT_TRUE(r.m.is_finite() && r.C_ww.is_finite());
  ASSERT_EQ(density.n_rows, d.n);
  const double na = tessera::na_real();
  for (arma::uword j = 0; j < d.n; ++j)
    EXPECT_EQ(std::memcmp(&density(j, 0), &na, sizeof na), 0) << "row " << j;
}

TEST(FilterPaths, MissingRowsScoreNaAndLeaveTheRestAlone) {
  Data d = make_data(2);
  d.Y(1, 2) = arma::datum::nan;  // a partially missing row is missing whole
  d.Y(4, 0) = arma::datum::nan;
  d.X(4, 1) = arma::datum::nan;
  std::vector<unsigned char> mask;
  const arma::uvec obs = tessera::observed_rows(d.Y, mask);
  EXPECT_TRUE(arma::all(obs == arma::uvec({0, 2, 3, 5})));
  std::vector<FilteredState> results;
  arma::mat density;
  tessera::filter_step(results, density, d.Y, d.X, d.G, d.models(false), d.kernels,
                       d.states, 2, static_cast<int>(d.n), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].nu, d.states[i].nu + 2.0);
    EXPECT_TRUE(results[i].m.is_finite() && results[i].C_ww.is_finite() &&
                results[i].C_bw.is_finite() && results[i].Psi.is_finite());
    for (arma::uword j = 0; j < d.n; ++j) {
      const bool missing = j == 1 || j == 4;
      EXPECT_EQ(std::isnan(density(j, i)), missing) << "row " << j;
    }
  }
  // R's NA: the NaN whose low word is 1954.
  std::uint64_t bits;
  const double na = tessera::na_real();
  std::memcpy(&bits, &na, sizeof bits);
  EXPECT_EQ(bits & 0xFFFFFFFFULL, 1954u);
  EXPECT_TRUE(std::isnan(na));
}

namespace {

// Every buffer of a pooled workspace larger than any step below needs and
// full of NaN: a step that read a buffer before writing it would carry the
// NaN (or a changed bit) into its result.
void poison_pooled_workspace() {
  tessera::WorkspaceLease lease;
  tessera::FilterWorkspace& ws = *lease;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::uword big = 160;
  for (arma::mat* m : {&ws.a_b, &ws.a_w, &ws.R_bb, &ws.R_bw, &ws.XR, &ws.U, &ws.A, &ws.E, &ws.EU,
                       &ws.QEU, &ws.Qe, &ws.W, &ws.XC, &ws.XC_W, &ws.Q_QEU,
                       &ws.residual, &ws.correction, &ws.Xo, &ws.T1, &ws.T2t, &ws.Q, &ws.Z,
                       &ws.V1, &ws.f_obs}) {
    m->set_size(big, big);
    m->fill(nan);
  }
  for (arma::vec* v : {&ws.R_diag, &ws.Qinv_diag, &ws.xcx, &ws.wx, &ws.Q_obs}) {
    v->set_size(big * big);
    v->fill(nan);
  }
  ws.inverse_scratch.assign(big * big, nan);
}

bool same_record(const FilteredState& a, const FilteredState& b) {
  return same_bits(a.m, b.m) && same_bits(a.C_bb, b.C_bb) && same_bits(a.C_bw, b.C_bw) &&
         same_bits(a.C_ww, b.C_ww) && same_bits(a.Psi, b.Psi) && same_bits(a.f, b.f) &&
         same_bits(a.Q_diag, b.Q_diag) && same_bits(a.L_Psi, b.L_Psi) && a.nu == b.nu &&
         a.log_det_Psi == b.log_det_Psi;
}

// Past 128 locations the inverse works by blocks in its scratch. The noise
// ratios run from 1e8, where the inverse update cancels and the step falls
// back to the factor, to 1e-9; complete, gapped and empty steps.
TEST(FilterWorkspace, StaleBuffersNeverShowInResults) {
  Data d = make_data(1, 140);
  const arma::uvec gapped = arma::regspace<arma::uvec>(0, 3, d.n - 1);
  for (double alpha : {1e-8, 0.3, 0.9, 1 - 1e-9})
    for (int path = 0; path < 3; ++path) {
      const double r = tessera::noise_ratio(alpha);
      const auto step = [&](FilteredState& out) {
        if (path == 0)
          tessera::filter_model(out, d.Y, d.X, d.G, d.rho, false, d.kernels[0], r, d.states[0]);
        else
          tessera::filter_model_gapped(out, d.Y, d.X, d.G, d.rho, false, d.kernels[0], r,
                                       d.states[0], path == 1 ? gapped : arma::uvec());
      };
      tessera::release_filter_workspaces();
      FilteredState fresh, stale;
      step(fresh);
      poison_pooled_workspace();
      step(stale);
      EXPECT_TRUE(fresh.C_ww.is_finite()) << alpha << " path " << path;
      EXPECT_TRUE(same_record(stale, fresh)) << alpha << " path " << path;
    }
}

TEST(FilterWorkspace, PoolKeepsOnePerConcurrentLeaseUntilReleased) {
  tessera::release_filter_workspaces();
  EXPECT_EQ(tessera::pooled_filter_workspaces(), 0u);
  {
    tessera::WorkspaceLease a, b;
    EXPECT_NE(&*a, &*b);
    (*a).Q.set_size(50, 50);
  }
  EXPECT_EQ(tessera::pooled_filter_workspaces(), 2u);
  {
    // The last one given back is handed out first, buffers as they were.
    tessera::WorkspaceLease a;
    EXPECT_EQ((*a).Q.n_rows, 50u);
    EXPECT_EQ(tessera::pooled_filter_workspaces(), 1u);
  }
  tessera::release_filter_workspaces();
  EXPECT_EQ(tessera::pooled_filter_workspaces(), 0u);
}

// Models share a kernel exactly when both phi and nu agree; each kernel
// is its Matern closed form, and the exponential is the historical
// expression bit for bit.
TEST(ModelGrid, KernelsAreSharedByDecayAndSmoothness) {
  const arma::mat D = {{0.0, 0.3, 1.2}, {0.3, 0.0, 0.7}, {1.2, 0.7, 0.0}};
  const arma::mat grid = {{0.5, 2.0, 1.0, 0.5},
                          {0.9, 2.0, 1.0, 1.5},
                          {0.7, 2.0, 0.8, 1.5},
                          {0.7, 3.0, 0.8, 2.5}};
  std::vector<arma::mat> K;
  tessera::build_model_kernels(K, D, tessera::decode_models(grid, 1.0, false), 2);
  ASSERT_EQ(K.size(), 4u);
  EXPECT_NE(K[0].memptr(), K[1].memptr());
  EXPECT_EQ(K[1].memptr(), K[2].memptr());
  const arma::mat exp_old = arma::exp(-2.0 * D);
  EXPECT_EQ(std::memcmp(K[0].memptr(), exp_old.memptr(), sizeof(double) * D.n_elem), 0);
  for (arma::uword i = 0; i < D.n_elem; ++i) {
    const double x2 = 2.0 * D[i], x3 = 3.0 * D[i];
    EXPECT_NEAR(K[1][i], (1 + x2) * std::exp(-x2), 1e-15);
    EXPECT_NEAR(K[3][i], (1 + x3 + x3 * x3 / 3) * std::exp(-x3), 1e-15);
  }
  EXPECT_THROW(tessera::model_kernel(D, 1.0, 1.0), std::invalid_argument);
}

// The decoder is the one reader of the grid's columns: absent columns take
// the scalar rho, nu 0.5 and beta 1; the identity flag follows G (or the
// caller's flag) and each model's own rho; kernels are keyed by (phi, nu).
TEST(ModelGrid, DecodesEachColumnOnceAndChecksWhatItDecoded) {
  const arma::mat two = {{0.5, 2.0}, {0.25, 2.0}};
  const arma::mat five = {{0.5, 2.0, 1.0, 0.5, 0.0}, {0.25, 2.0, 0.9, 1.5, 2.0},
                          {0.5, 3.0, 1.0, 0.5, 1.0}};
  const arma::mat I = arma::eye(2, 2), notI = {{1.0, 0.1}, {0.0, 1.0}};
  struct Case {
    const char* what;
    tessera::ModelSet set;
    std::vector<double> rho, nu, beta;
    std::vector<char> identity;
    std::vector<arma::uword> kernel;
  };
  const std::vector<Case> cases = {
      {"two columns, G = I, rho 1", tessera::decode_models(two, 1.0, I), {1, 1}, {0.5, 0.5},
       {1, 1}, {1, 1}, {0, 0}},
      {"two columns, G = I, rho 0.7", tessera::decode_models(two, 0.7, I), {0.7, 0.7},
       {0.5, 0.5}, {1, 1}, {0, 0}, {0, 0}},
      {"two columns, caller's flag", tessera::decode_models(two, 0.7, true), {0.7, 0.7},
       {0.5, 0.5}, {1, 1}, {1, 1}, {0, 0}},
      {"five columns, G = I", tessera::decode_models(five, 0.3, I), {1, 0.9, 1},
       {0.5, 1.5, 0.5}, {0, 2, 1}, {1, 0, 1}, {0, 1, 2}},
      {"five columns, G not I", tessera::decode_models(five, 0.3, notI), {1, 0.9, 1},
       {0.5, 1.5, 0.5}, {0, 2, 1}, {0, 0, 0}, {0, 1, 2}},
      {"five columns, caller's flag", tessera::decode_models(five, 0.3, true), {1, 0.9, 1},
       {0.5, 1.5, 0.5}, {0, 2, 1}, {1, 0, 1}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.set.size(), c.rho.size()) << c.what;
    for (arma::uword k = 0; k < c.set.size(); ++k) {
      const tessera::CandidateModel& m = c.set[k];
      EXPECT_EQ(m.rho, c.rho[k]) << c.what << ", model " << k;
      EXPECT_EQ(m.nu, c.nu[k]) << c.what << ", model " << k;
      EXPECT_EQ(m.beta, c.beta[k]) << c.what << ", model " << k;
      EXPECT_EQ(m.identity, c.identity[k] != 0) << c.what << ", model " << k;
      EXPECT_EQ(m.kernel, c.kernel[k]) << c.what << ", model " << k;
      EXPECT_EQ(m.ratio, (1.0 - m.alpha) / m.alpha) << c.what << ", model " << k;
      const tessera::KernelKey& key = c.set.kernels[m.kernel];
      EXPECT_TRUE(key.phi == m.phi && key.nu == m.nu && key.first <= k) << c.what;
    }
  }
  // check_grid reads the decoded set: each bad entry names its row.
  const std::vector<std::pair<arma::mat, std::string>> bad = {
      {arma::mat(1, 1, arma::fill::value(0.5)), "at least 2 columns"},
      {arma::mat{{0.5, 1.0, 1.0, 0.5}}, "4 unnamed columns"},
      {arma::mat{{0.0, 1.0}}, "row 1 has alpha = 0"},
      {arma::mat{{0.5, 1.0}, {1.5, 1.0}}, "row 2 must have alpha in (0, 1]"},
      {arma::mat{{0.5, -1.0}}, "phi >= 0"},
      {arma::mat{{0.5, 1.0, arma::datum::nan}}, "finite rho"},
      {arma::mat{{0.5, 1.0, 1.0, 1.0, 1.0}}, "smoothness nu"},
      {arma::mat{{0.5, 1.0, 1.0, 0.5, -1.0}}, "finite beta >= 0"},
  };
  for (const auto& b : bad) {
    try {
      tessera::check_grid("f", b.first);
      ADD_FAILURE() << "no error for: " << b.second;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.second), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(tessera::check_grid("f", five));
  EXPECT_NO_THROW(tessera::check_grid("f", arma::mat(0, 1)));
}

// The core's step loop is the filter of every routine over a series: it
// must give, bit for bit, what a plain loop of filter_step over the steps
// gives, and report progress and stop on an interrupt between steps.
TEST(FilterSeries, StepLoopEqualsStepByStepFilterAndStopsBetweenSteps) {
  Data d = make_data(3);
  const arma::uword T = 4, n = d.n, M = 3;
  arma::cube Y(n, d.q, T, arma::fill::randn), X(n, d.p, T, arma::fill::randn);
  Y(2, 1, 1) = arma::datum::nan;  // a missing row on one step
  const ModelState prior = d.states[0];
  for (bool strict : {false, true}) {
    // Step by step: every model from the prior, its record carried on.
    std::vector<ModelState> states(M, prior);
    for (ModelState& s : states) s.C_ww = tessera::sym(s.C_ww);
    std::vector<arma::mat> want_density, want_strict, want_C_ww;
    std::vector<FilteredState> records;
    for (arma::uword t = 0; t < T; ++t) {
      arma::mat density, sd;
      tessera::filter_step(records, density, Y.slice(t), X.slice(t), d.G, d.models(false),
                           d.kernels, states, M, static_cast<int>(n), 2, strict ? &sd : nullptr);
      want_density.push_back(density);
      want_strict.push_back(sd);
      for (arma::uword k = 0; k < M; ++k) {
        want_C_ww.push_back(records[k].C_ww);
        tessera::carry_record(states[k], records[k]);
      }
    }
    tessera::FilterSetup f;
    tessera::setup_series(f, d.models(false), prior, d.D, 2);
    std::vector<std::vector<arma::mat>> blocks(T, std::vector<arma::mat>(M, arma::mat(n, n)));
    std::vector<int> reported;
    arma::uword seen = 0;
    tessera::filter_steps(
        f, Y, X, d.G, n, 2, strict,
        [&](arma::uword t) {
          std::vector<FilteredState> r(M);
          for (arma::uword k = 0; k < M; ++k)
            r[k].C_ww = arma::mat(blocks[t][k].memptr(), n, n, false, true);
          return r;
        },
        [&](arma::uword t, std::vector<FilteredState>& r, arma::mat& density, arma::mat& sd) {
          EXPECT_TRUE(same_bits(density, want_density[t])) << "step " << t;
          EXPECT_TRUE(same_bits(sd, want_strict[t])) << "step " << t;
          for (arma::uword k = 0; k < M; ++k)
            EXPECT_TRUE(same_bits(r[k].C_ww, want_C_ww[t * M + k])) << "step " << t;
          ++seen;
          return tessera::next_states(r, n, [&](std::size_t k) { return blocks[t][k].memptr(); });
        },
        tessera::InterruptHook(), [&](int done, int total) {
          EXPECT_EQ(total, static_cast<int>(T));
          reported.push_back(done);
        });
    EXPECT_EQ(seen, T);
    EXPECT_EQ(reported, std::vector<int>({1, 2, 3, 4}));
    for (arma::uword k = 0; k < M; ++k) EXPECT_TRUE(same_bits(f.states[k].m, states[k].m));
  }
  // An interrupt before step 3 leaves the loop with steps 1 and 2 done.
  tessera::FilterSetup f;
  tessera::setup_series(f, d.models(false), prior, d.D, 1);
  int polls = 0, kept = 0;
  EXPECT_THROW(tessera::filter_steps(
                   f, Y, X, d.G, n, 1, false,
                   [&](arma::uword) { return std::vector<FilteredState>(); },
                   [&](arma::uword, std::vector<FilteredState>& r, arma::mat&, arma::mat&) {
                     ++kept;
                     std::vector<ModelState> next(r.size());
                     for (std::size_t k = 0; k < r.size(); ++k) tessera::carry_record(next[k], r[k]);
                     return next;
                   },
                   [&]() {
                     if (++polls == 3) throw std::runtime_error("interrupted");
                   },
                   nullptr),
               std::runtime_error);
  EXPECT_EQ(kept, 2);
}

}  // namespace
