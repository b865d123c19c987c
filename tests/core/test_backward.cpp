// The backward cache against the dense formula, the grouping of draws by
// model, and errors carried out of the step's regions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "backward/backward_core.h"
#include "backward/pass.h"
#include "filter/model_grid.h"
#include "random/rng.h"

namespace {

using tessera::BackwardCache;
using tessera::ModelState;

struct Fixture {
  arma::uword p = 2, n = 3, q = 2;
  arma::mat D, C, m, G;
  double rho = 0.7;
  double phi = 1.3;
};

Fixture make_fixture() {
  Fixture f;
  arma::arma_rng::set_seed(7);
  const arma::uword e = f.p + f.n;
  arma::mat xy = arma::randu(f.n, 2);
  f.D.set_size(f.n, f.n);
  for (arma::uword i = 0; i < f.n; ++i)
    for (arma::uword j = 0; j < f.n; ++j) f.D(i, j) = arma::norm(xy.row(i) - xy.row(j));
  const arma::mat B = arma::randn(e, e);
  f.C = B * B.t() + 0.5 * arma::eye(e, e);
  f.m = arma::randn(e, f.q);
  f.G = {{0.9, -0.3}, {0.2, 0.7}};
  return f;
}

ModelState state_of(const Fixture& f) {
  const arma::uword p = f.p, e = f.p + f.n;
  ModelState st;
  st.m = f.m;
  st.C_bb = f.C.submat(0, 0, p - 1, p - 1);
  st.C_bw = f.C.submat(0, p, p - 1, e - 1);
  st.C_ww = f.C.submat(p, p, e - 1, e - 1);
  return st;
}

// The draw is linear in the normals: with A1 = A2 = 0 it is the conditional
// mean h, and pushing unit normals through it (q = 1, Sigma = 1) gives the
// columns of a factor of the conditional covariance H.
TEST(BackwardCache, MatchesTheDenseConditional) {
  Fixture f = make_fixture();
  f.q = 1;
  f.m = f.m.col(0);
  const arma::uword p = f.p, n = f.n, e = p + n;
  const arma::mat K = tessera::model_kernel(f.D, f.phi, 0.5);
  const ModelState st = state_of(f);
  const arma::vec theta_next = arma::randn(e);
  for (bool identity : {true, false}) {
    arma::mat Gt = arma::eye(e, e);
    if (!identity) {
      Gt.submat(0, 0, p - 1, p - 1) = f.G;
      Gt.submat(p, p, e - 1, e - 1) *= f.rho;
    }
    arma::mat W = arma::eye(e, e);
    W.submat(p, p, e - 1, e - 1) = K;
    const arma::mat H = arma::inv(arma::inv(f.C) + Gt.t() * arma::inv(W) * Gt);
    const arma::vec h = H * (arma::solve(f.C, f.m) + Gt.t() * arma::solve(W, theta_next));

    tessera::BackwardCache cache;
    tessera::build_backward_cache(cache, st, K, f.G, f.rho, identity);
    const arma::mat L_K = arma::chol(K, "lower");
    // Columns 0..2e-1: one unit normal each; column 2e: no noise.
    const arma::uword k = 2 * e + 1;
    arma::mat A1(e, k, arma::fill::zeros), A2(e, k, arma::fill::zeros), theta;
    A1.cols(0, e - 1) = arma::eye(e, e);
    A2.cols(e, 2 * e - 1) = arma::eye(e, e);
    const arma::mat next = arma::repmat(theta_next, 1, k);
    tessera::draw_backward_block(theta, cache, st, L_K, next, A1, A2, f.G, f.rho, identity);
    const arma::vec mean = theta.col(2 * e);
    EXPECT_LT(arma::abs(mean - h).max(), 1e-10 * arma::abs(h).max()) << "identity " << identity;
    const arma::mat map = theta.cols(0, 2 * e - 1).each_col() - mean;
    EXPECT_LT(arma::abs(map * map.t() - H).max(), 1e-10 * arma::abs(H).max())
        << "identity " << identity;
  }
}

TEST(BackwardStep, GroupsDrawsByModel) {
  const arma::Col<arma::u64> idx = {3, 1, 3, 3, 0};
  const tessera::ModelGroups g = tessera::group_by_model(idx);
  EXPECT_TRUE(arma::all(g.models == arma::uvec({0, 1, 3})));
  EXPECT_TRUE(arma::all(g.counts == arma::uvec({1, 1, 3})));
  EXPECT_TRUE(arma::all(g.slot == arma::uvec({2, 1, 2, 2, 0})));
}

TEST(BackwardStep, OnlySampledKernelsAreBuiltAndFailuresLeaveTheRegion) {
  const Fixture f = make_fixture();
  const arma::uword e = f.p + f.n, S = 40;
  const arma::mat grid = {{0.5, 0.2}, {0.5, f.phi}, {0.9, f.phi}, {0.5, 4.0}};
  const tessera::ModelGroups g = tessera::group_by_model(arma::Col<arma::u64>(S).fill(1));
  const std::vector<ModelState> states(1, state_of(f));
  const arma::cube theta(e, f.q, S, arma::fill::randn);
  arma::cube Sigma(f.q, f.q, S);
  Sigma.each_slice() = arma::eye(f.q, f.q);
  tessera::seed_rng_v2(0.1, 0.2);

  tessera::SpatialKernels kernels = tessera::kernels_of_models(tessera::decode_models(grid, f.rho, false));
  ASSERT_EQ(kernels.K.size(), 3u);  // models 1 and 2 share phi
  EXPECT_EQ(kernels.kernel_of[1], kernels.kernel_of[2]);
  // A smoothness column splits an equal phi into one kernel per nu.
  const arma::mat grid_nu = arma::join_rows(grid, arma::vec(grid.n_rows, arma::fill::ones),
                                            arma::vec({0.5, 0.5, 2.5, 0.5}));
  const tessera::SpatialKernels by_nu = tessera::kernels_of_models(tessera::decode_models(grid_nu, f.rho, false));
  EXPECT_EQ(by_nu.K.size(), 4u);
  EXPECT_NE(by_nu.kernel_of[1], by_nu.kernel_of[2]);
  EXPECT_EQ(by_nu.nu[by_nu.kernel_of[2]], 2.5);
  tessera::prepare_kernels(kernels, g.models, f.D, 2);
  EXPECT_FALSE(kernels.ready[kernels.kernel_of[0]]);
  EXPECT_TRUE(kernels.ready[kernels.kernel_of[1]]);
  EXPECT_FALSE(kernels.ready[kernels.kernel_of[3]]);
  arma::cube out;
  tessera::backward_step(out, g, states, kernels, theta, Sigma, f.G,
                         tessera::decode_models(grid, f.rho, false), 2);
  EXPECT_EQ(out.n_slices, S);
  EXPECT_TRUE(out.is_finite());

  // A supplied inverse that is not positive definite, and a column
  // covariance of the wrong size, end in exceptions on the calling thread.
  std::vector<arma::mat> K_inv(grid.n_rows, -arma::eye(f.n, f.n));
  tessera::SpatialKernels bad = tessera::kernels_from_inverses(K_inv);
  EXPECT_THROW(tessera::prepare_kernels(bad, g.models, f.D, 2), std::runtime_error);
  arma::cube Sigma3(3, 3, S);
  Sigma3.each_slice() = arma::eye(3, 3);
  EXPECT_THROW(tessera::backward_step(out, g, states, kernels, theta, Sigma3, f.G,
                         tessera::decode_models(grid, f.rho, false), 2),
               std::logic_error);
}

// The driver's bookkeeping: each path's draw at each step comes from the
// model the rule drew for that path there (the models' laws sit far apart,
// with tiny covariances, so a draw shows its model), the steps reach the
// caller from the last to the first, and an interrupt stops between steps.
TEST(BackwardPass, EachPathDrawsFromTheModelTheRuleGaveIt) {
  const Fixture f = make_fixture();
  const arma::uword p = f.p, n = f.n, e = p + n, q = f.q, M = 3, T = 4;
  const int S = 12;
  const arma::mat grid = {{0.5, 1.0}, {0.7, 2.0}, {0.9, 1.0}};
  const tessera::ModelSet set = tessera::decode_models(grid, 0.9, f.G);
  std::vector<ModelState> law(M);
  for (arma::uword k = 0; k < M; ++k) {
    law[k].m = arma::mat(e, q, arma::fill::value(1000.0 * k));
    law[k].C_bb = 1e-8 * arma::eye(p, p);
    law[k].C_bw = arma::zeros(p, n);
    law[k].C_ww = 1e-8 * arma::eye(n, n);
    law[k].Psi = 1e-6 * arma::eye(q, q);
    law[k].nu = 10;
  }
  const tessera::StepReader reader = [&](const arma::uvec& models, bool, arma::uword) {
    std::vector<ModelState> out;
    for (arma::uword k : models) out.push_back(law[k]);
    return out;
  };
  int calls = 0;
  const tessera::DrawModels rule = [&](const arma::vec& w, int count) {
    EXPECT_EQ(w.n_elem, M);
    arma::Col<arma::u64> idx(count);
    for (int d = 0; d < count; ++d) idx[d] = static_cast<arma::u64>((d * (calls + 1) + calls) % M);
    ++calls;
    return idx;
  };
  // A reversal, so that a path's terminal slot is not its grouped slot.
  const tessera::Permute reverse = [](arma::uword count) {
    return arma::uvec(arma::regspace<arma::uvec>(count - 1, 0));
  };
  const arma::vec weights = arma::ones(M);
  const std::string routine = "test";
  const tessera::BackwardPassArgs args{routine, set, f.G, f.D, weights, 2};
  std::vector<arma::cube> draws(T);
  std::vector<arma::uword> order;
  tessera::PathModels paths;
  tessera::seed_rng_v2(0.3, 0.4);
  tessera::backward_pass(
      args, T, S, [&](arma::uword) { return reader; },
      [](arma::uword) { return std::string("states"); }, rule, reverse,
      [&](arma::uword t, const arma::cube& d) {
        order.push_back(t);
        draws[t] = d;
      },
      tessera::InterruptHook(), &paths);
  EXPECT_EQ(order, std::vector<arma::uword>({3, 2, 1, 0}));
  ASSERT_EQ(paths.models.n_rows, T);
  ASSERT_EQ(paths.models.n_cols, static_cast<arma::uword>(S));
  ASSERT_EQ(paths.Sigma.n_slices, static_cast<arma::uword>(S));
  for (arma::uword t = 0; t < T; ++t) {
    ASSERT_EQ(draws[t].n_rows, e);
    ASSERT_EQ(draws[t].n_slices, static_cast<arma::uword>(S));
    for (int s = 0; s < S; ++s) {
      const double want = 1000.0 * paths.models(t, s);
      EXPECT_LT(arma::abs(draws[t].slice(s) - want).max(), 1.0) << "step " << t << ", path " << s;
    }
  }
  // The rule was asked once for the terminal draws and once per earlier step.
  EXPECT_EQ(calls, static_cast<int>(T));

  int polls = 0;
  EXPECT_THROW(tessera::backward_pass(
                   args, T, S, [&](arma::uword) { return reader; },
                   [](arma::uword) { return std::string("states"); }, rule, reverse,
                   [](arma::uword, const arma::cube&) {},
                   [&]() {
                     if (++polls == 2) throw std::runtime_error("interrupted");
                   }),
               std::runtime_error);
  EXPECT_EQ(polls, 2);
}

}  // namespace
