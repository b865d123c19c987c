// The backward cache against the dense formula, the grouping of draws by
// model, and errors carried out of the step's regions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "backward/backward_core.h"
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

TEST(BackwardCache, MatchesTheDenseConditional) {
  const Fixture f = make_fixture();
  const arma::uword p = f.p, n = f.n, e = p + n;
  const arma::mat K = tessera::model_kernel(f.D, f.phi);
  const ModelState st = state_of(f);
  for (bool identity : {true, false}) {
    arma::mat Gt = arma::eye(e, e);
    if (!identity) {
      Gt.submat(0, 0, p - 1, p - 1) = f.G;
      Gt.submat(p, p, e - 1, e - 1) *= f.rho;
    }
    arma::mat W = arma::eye(e, e);
    W.submat(p, p, e - 1, e - 1) = K;
    const arma::mat H = arma::inv(arma::inv(f.C) + Gt.t() * arma::inv(W) * Gt);

    BackwardCache cache;
    tessera::build_backward_cache(cache, st.m, st.C_bb, st.C_bw, st.C_ww, arma::inv(K), f.G, f.rho,
                                  identity);
    EXPECT_EQ(cache.p, static_cast<int>(p));
    EXPECT_EQ(cache.n, static_cast<int>(n));
    EXPECT_LT(arma::abs(cache.H - H).max(), 1e-9 * arma::abs(H).max()) << "identity " << identity;
    EXPECT_LT(arma::abs(cache.L_H * cache.L_H.t() - H).max(), 1e-9 * arma::abs(H).max());
    EXPECT_TRUE(cache.L_H.is_trimatl());
    const arma::mat Cinv_m = arma::solve(f.C, f.m);
    EXPECT_LT(arma::abs(cache.Cinv_m - Cinv_m).max(), 1e-9 * arma::abs(Cinv_m).max());
  }
}

TEST(BackwardStep, GroupsDrawsByModel) {
  const arma::Col<arma::u64> idx = {3, 1, 3, 3, 0};
  const tessera::ModelGroups g = tessera::group_by_model(idx);
  EXPECT_TRUE(arma::all(g.models == arma::uvec({0, 1, 3})));
  EXPECT_TRUE(arma::all(g.counts == arma::uvec({1, 1, 3})));
  EXPECT_TRUE(arma::all(g.slot == arma::uvec({2, 1, 2, 2, 0})));
}

TEST(BackwardStep, OneModelBuildsOneCacheAndEmptyInversesFailCleanly) {
  const Fixture f = make_fixture();
  const arma::uword e = f.p + f.n, S = 40;
  const arma::mat grid = {{0.5, 0.2}, {0.5, f.phi}, {0.5, 4.0}};
  const tessera::ModelGroups g = tessera::group_by_model(arma::Col<arma::u64>(S).fill(1));
  const std::vector<ModelState> states(1, state_of(f));
  const arma::cube theta(e, f.q, S, arma::fill::randn);
  arma::cube Sigma(f.q, f.q, S);
  Sigma.each_slice() = arma::eye(f.q, f.q);
  tessera::seed_rng_v2(0.1, 0.2);

  tessera::KernelInverses kernels(grid.n_rows);
  arma::cube out;
  EXPECT_EQ(tessera::backward_step(out, g, states, kernels, f.D, grid, theta, Sigma, f.G, f.rho,
                                   false, 2),
            1u);
  EXPECT_EQ(out.n_slices, S);
  EXPECT_TRUE(out.is_finite());
  // Only the sampled model's kernel was inverted.
  EXPECT_FALSE(kernels.ready[0]);
  EXPECT_TRUE(kernels.ready[1]);
  EXPECT_FALSE(kernels.ready[2]);

  tessera::KernelInverses failed(grid.n_rows);
  failed.ready[1] = 1;  // an inverse that came back empty
  EXPECT_THROW(tessera::backward_step(out, g, states, failed, f.D, grid, theta, Sigma, f.G, f.rho,
                                      false, 2),
               std::logic_error);
}

}  // namespace
