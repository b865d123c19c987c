// The simplex projection on inputs R cannot pass in (NaN and infinite
// weights), and the optimiser's entry from many threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "parallel.h"
#include "weights/over_time.h"
#include "weights/proj_grad.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(SimplexProjection, IsTheClosestSimplexPoint) {
  // Against the closed form for two coordinates: clamp((a - b + 1) / 2) on
  // the first, the rest on the second.
  const double pts[][2] = {{0.3, 0.2}, {2.5, 0.5}, {-1.0, 4.0}, {0.5, 0.5}, {7.0, 7.0}};
  for (const auto& p : pts) {
    arma::vec w = {p[0], p[1]}, scratch(2);
    tessera::project_to_simplex(w, scratch);
    const double a = std::min(1.0, std::max(0.0, (p[0] - p[1] + 1.0) / 2.0));
    EXPECT_NEAR(w[0], a, 1e-15) << p[0] << ", " << p[1];
    EXPECT_NEAR(w[1], 1.0 - a, 1e-15) << p[0] << ", " << p[1];
  }
}

TEST(SimplexProjection, NonFiniteWeightsDoNotUpsetTheSort) {
  // NaN among numbers breaks a plain '>' ordering; the projection must still
  // keep to its buffer and leave NaN where it was.
  arma::vec w = {0.2, kNaN, 0.9, kNaN, -0.3, 0.4}, scratch(w.n_elem);
  tessera::project_to_simplex(w, scratch);
  EXPECT_TRUE(std::isnan(w[1]));
  EXPECT_TRUE(std::isnan(w[3]));
  EXPECT_NEAR(w[0] + w[2] + w[4] + w[5], 1.0, 1e-15);
  // Nothing qualifies with +Inf on top: theta = -1 shifts every weight up.
  arma::vec v = {kInf, 0.5};
  scratch.set_size(2);
  tessera::project_to_simplex(v, scratch);
  EXPECT_EQ(v[0], kInf);
  EXPECT_DOUBLE_EQ(v[1], 1.5);
}

TEST(DensitiesFromLog, ScalesRowsAndKeepsTheFloorAtZero) {
  arma::mat L = {{-1.0, -3.0, -1e15}, {-1e15, -1e15, -1e15}, {-900.0, -901.0, -arma::datum::inf}};
  const arma::mat E = tessera::densities_from_log(L);
  EXPECT_DOUBLE_EQ(E(0, 0), 1.0);
  EXPECT_NEAR(E(0, 1), std::exp(-2.0), 1e-16);
  EXPECT_EQ(E(0, 2), 0.0);
  EXPECT_TRUE(arma::all(E.row(1) == 0.0));
  EXPECT_DOUBLE_EQ(E(2, 0), 1.0);
  EXPECT_NEAR(E(2, 1), std::exp(-1.0), 1e-16);
  EXPECT_EQ(E(2, 2), 0.0);
}

TEST(WeightsOverTime, ThreadCountDoesNotChangeTheWeights) {
  arma::arma_rng::set_seed(7);
  std::vector<arma::mat> dens(9);
  for (auto& E : dens) E = arma::randu<arma::mat>(50, 6);
  const arma::mat one = tessera::weights_over_time(dens, 50, 6, 0.3, 200, 1);
  for (int threads : {2, 3, 0}) {
    const arma::mat many = tessera::weights_over_time(dens, 50, 6, 0.3, 200, threads);
    EXPECT_TRUE(arma::approx_equal(one, many, "absdiff", 0.0)) << threads << " threads";
  }
  for (arma::uword loc = 0; loc < 50; loc += 7) {
    arma::mat P(9, 6);
    for (arma::uword s = 0; s < 9; ++s) P.row(s) = dens[s].row(loc);
    EXPECT_TRUE(arma::approx_equal(one.row(loc), tessera::proj_grad_weights(P, 0.3, 200).t(),
                                   "absdiff", 0.0));
  }
}
