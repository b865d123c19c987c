// The factorisation fallback chain and the inverse jitter, which R cannot
// reach directly, and the density's size errors.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "numerics/chol.h"
#include "numerics/matrix_t.h"

using tessera::robust_chol;

namespace {

arma::mat rows2(double a, double b, double c, double d) {
  arma::mat A(2, 2);
  A(0, 0) = a; A(0, 1) = b; A(1, 0) = c; A(1, 1) = d;
  return A;
}

void expect_lower_factor_of(const arma::mat& L, const arma::mat& S, double tol) {
  EXPECT_TRUE(arma::approx_equal(arma::trimatl(L), L, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(L * L.t(), S, "absdiff", tol));
}

}  // namespace

TEST(RobustChol, SpdInputGivesItsExactFactor) {
  arma::mat B = arma::randu<arma::mat>(5, 5);  // Armadillo's own RNG: fine off R
  arma::mat S = B * B.t() + 5 * arma::eye(5, 5);
  arma::mat expected;
  ASSERT_TRUE(arma::chol(expected, S, "lower"));
  // S has eigenvalues of at least 5, so plain Cholesky succeeds; zero tolerance shows that no
  // jitter was added.
  EXPECT_TRUE(arma::approx_equal(robust_chol(S), expected, "absdiff", 0.0));
}

TEST(RobustChol, NonSymmetricInputIsSymmetrisedFirst) {
  // The off-diagonal pair 2 and 0 averages to 1, giving [4 1; 1 3]: L(1, 0) = 1 / 2 and L(1, 1)^2
  // = 3 - 0.25. Reading one triangle alone would give 0 or 1 for L(1, 0).
  arma::mat L = robust_chol(rows2(4, 2, 0, 3));
  EXPECT_DOUBLE_EQ(L(0, 0), 2.0);
  EXPECT_DOUBLE_EQ(L(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(L(1, 0), 0.5);
  EXPECT_NEAR(L(1, 1), std::sqrt(2.75), 1e-15);
}

TEST(RobustChol, EmptyInputGivesEmptyFactor) {
  EXPECT_EQ(robust_chol(arma::mat()).n_elem, 0u);
}

TEST(RobustChol, IndefiniteFallsBackToFlooredDiagonal) {
  // Eigenvalues are 1 and -1, and jitter of about 7e-5 cannot lift the -1. The fallback drops the
  // off-diagonal ones and takes the root of a diagonal floored at 1e-10, hence 1e-5.
  arma::mat L = robust_chol(rows2(0, 1, 1, 0));
  EXPECT_TRUE(arma::approx_equal(L, 1e-5 * arma::eye(2, 2), "absdiff", 1e-20));
}

TEST(RobustChol, NegativeDiagonalFallsBackToAbsoluteValues) {
  // Jitter of about 5e-4 leaves -4 negative, so the fallback gives sqrt(|-4|) = 2 and sqrt(9) = 3.
  arma::mat L = robust_chol(rows2(-4, 0, 0, 9));
  EXPECT_TRUE(arma::approx_equal(L, rows2(2, 0, 0, 3), "absdiff", 0.0));
}

TEST(RobustChol, FirstJitterRescuesSemidefinite) {
  // Rank one: plain Cholesky fails, trace * 1e-8 / n on the diagonal is enough.
  arma::vec v = {1.0, 2.0, 3.0};
  arma::mat S = v * v.t();
  arma::mat L = robust_chol(S);
  const double d1 = arma::trace(S) * 1e-8 / 3;
  expect_lower_factor_of(L, S + d1 * arma::eye(3, 3), 1e-12);
}

TEST(RobustChol, NegativeMeanDiagonalUsesTheFloor) {
  // trace < 0: delta1 is floored at 1e-8 instead of going negative.
  arma::mat L = robust_chol(rows2(-1e-9, 0, 0, 0));
  EXPECT_NEAR(L(0, 0) * L(0, 0), -1e-9 + 1e-8, 1e-22);
  EXPECT_NEAR(L(1, 1) * L(1, 1), 1e-8, 1e-22);
}

TEST(RobustChol, SecondJitterAddsToTheFirst) {
  // delta1 = trace * 1e-8 / 2 is too small for the -1e-6 entry;
  // delta2 = 1e-4 * ||A||_F / 2 then comes on top of it.
  arma::mat A = rows2(-1e-6, 0, 0, 1);
  arma::mat L = robust_chol(A);
  // About 5e-9 + 5e-5, which turns -1e-6 into roughly 4.9e-5. The 1e-18 tolerance below would
  // catch a missing first term.
  const double total = (1 - 1e-6) * 1e-8 / 2 + 1e-4 * arma::norm(A, "fro") / 2;
  EXPECT_NEAR(L(0, 0) * L(0, 0), -1e-6 + total, 1e-18);
  EXPECT_NEAR(L(1, 1) * L(1, 1), 1 + total, 1e-14);
}

TEST(RobustChol, NonSquareThrowsAdditionError) {
  try {
    robust_chol(arma::mat(2, 3, arma::fill::ones));
    FAIL() << "expected a size error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("addition"), std::string::npos) << e.what();
  }
}

TEST(InvSympdJitter, SuccessLeavesInputAlone) {
  arma::mat X = rows2(2, 1, 1, 2), X0 = X;
  arma::mat Xi = tessera::inv_sympd_jitter(X, tessera::Jitter::Relative);
  EXPECT_TRUE(arma::approx_equal(Xi * X0, arma::eye(2, 2), "absdiff", 1e-14));
  EXPECT_TRUE(arma::approx_equal(X, X0, "absdiff", 0.0));
}

TEST(InvSympdJitter, AbsoluteJitterRescuesSingularInPlace) {
  arma::mat X = arma::zeros(2, 2);
  // Relative jitter scales with the trace, 0 here, and would add nothing; the absolute kind adds
  // 1e-10. X keeps that change, so the caller holds the jittered matrix afterwards.
  arma::mat Xi = tessera::inv_sympd_jitter(X, tessera::Jitter::Absolute);
  EXPECT_TRUE(arma::approx_equal(X, 1e-10 * arma::eye(2, 2), "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(Xi, 1e10 * arma::eye(2, 2), "reldiff", 1e-12));
}

TEST(InvSympdJitter, RelativeJitterWithNonPositiveTraceGivesEmpty) {
  arma::mat X = rows2(-1, 0, 0, -1);
  arma::mat Xi = tessera::inv_sympd_jitter(X, tessera::Jitter::Relative);
  EXPECT_EQ(Xi.n_elem, 0u);
  EXPECT_DOUBLE_EQ(X(0, 0), -1 - 1e-10);  // delta = 1e-10 * (-2) / 2, added anyway
}

TEST(InvSympdOrEmpty, FailureGivesEmptyAndNonSquareThrows) {
  // Eigenvalues are 3 and -1: an indefinite matrix is reported by an empty result, a wrong shape
  // by an exception.
  EXPECT_EQ(tessera::inv_sympd_or_empty(rows2(1, 2, 2, 1)).n_elem, 0u);
  EXPECT_THROW(tessera::inv_sympd_or_empty(arma::mat(2, 3, arma::fill::ones)), std::logic_error);
}

TEST(MatrixT, EqualRowsLeaveOnlyTheNormalisingTerms) {
  arma::mat y = {{1.0, 2.0, 3.0}};
  arma::mat L = rows2(2, 0, 1, 1);
  // resize keeps the 2x2 block and zeros the new entries, so the diagonal is 2, 1, 1.5 and ld = 2
  // log 3.
  L.resize(3, 3);
  L(2, 2) = 1.5;
  const double a = 0.7, ld = 2 * std::log(2 * 1 * 1.5), ln = 1.3, lden = 0.4;
  // With y equal to the mean the quadratic term vanishes, and the last argument 5.0 with it. One
  // row and three columns put 3 / 2 on log(a) and log(pi).
  const double expected = ln - lden - 1.5 * std::log(a) - 0.5 * ld - 1.5 * tessera::kLogPi;
  EXPECT_NEAR(tessera::log_matrix_t_density_v2(y, y, a, L, ld, ln, lden, 5.0), expected, 1e-13);
}

TEST(MatrixT, SizeErrorsComeBeforeAnySolve) {
  arma::mat y3(1, 3, arma::fill::ones), y2(1, 2, arma::fill::ones);
  EXPECT_THROW(tessera::log_matrix_t_density_v2(y3, y2, 1, arma::eye(2, 2), 0, 0, 0, 3),
               std::logic_error);
  // Both matrices agree in shape and match the 2x2 factor's columns, so the second row is what
  // gets refused.
  arma::mat two(2, 2, arma::fill::ones);
  EXPECT_THROW(tessera::log_matrix_t_density_v2(two, two, 1, arma::eye(2, 2), 0, 0, 0, 3),
               std::logic_error);
}

TEST(LogMultiGamma, MatchesDefinition) {
  EXPECT_NEAR(tessera::log_multi_gamma(1, 3.5), std::lgamma(3.5), 1e-14);
  // p(p - 1) / 4 = 0.5 at p = 2, with the gamma arguments falling by halves: 4, then 3.5. Order 0
  // is an empty sum, hence exactly 0.
  const double expected = 0.5 * tessera::kLogPi + std::lgamma(4.0) + std::lgamma(3.5);
  EXPECT_NEAR(tessera::log_multi_gamma(2, 4.0), expected, 1e-13);
  EXPECT_EQ(tessera::log_multi_gamma(0, 4.0), 0.0);
}
