// The in-place BLAS and LAPACK wrappers against Armadillo's own dense
// results.
#include <gtest/gtest.h>

#include "numerics/chol.h"
#include "numerics/dense_ops.h"

namespace {

arma::mat spd(arma::uword n, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  const arma::mat B = arma::randn(n, n);
  return B * B.t() / static_cast<double>(n) + 0.5 * arma::eye(n, n);
}

double rel(const arma::mat& a, const arma::mat& b) {
  return arma::abs(a - b).max() / std::max(1.0, arma::abs(b).max());
}

TEST(DenseOps, FactorInverseAndSolvesMatchTheDenseResults) {
  for (arma::uword n : {1u, 5u, 64u, 65u, 150u, 301u}) {
    const arma::mat S = spd(n, 10 + n);
    arma::mat L = S;
    ASSERT_TRUE(tessera::chol_lower_in_place(L)) << n;
    const arma::mat Lt = arma::trimatl(L);
    EXPECT_LT(rel(Lt * Lt.t(), S), 1e-12) << n;

    const arma::mat B = arma::randn(n, 3);
    arma::mat X = B;
    tessera::solve_lower_in_place(L, X);
    EXPECT_LT(rel(Lt * X, B), 1e-12) << n;
    tessera::solve_lower_in_place(L, X, true);
    EXPECT_LT(rel(S * X, B), 1e-10) << n;
    arma::mat P = B;
    tessera::multiply_lower_in_place(L, P);
    EXPECT_LT(rel(P, Lt * B), 1e-12) << n;

  }
}

TEST(DenseOps, InverseByHalvesMatchesTheDenseInverse) {
  // Leaf at 128 rows: sizes below, at and past it, odd halves, two levels.
  for (arma::uword n : {1u, 5u, 128u, 129u, 301u, 600u}) {
    const arma::mat S = spd(n, 20 + n);
    arma::mat Sinv = S;
    if (n > 1) Sinv.elem(arma::trimatu_ind(arma::size(S), 1)).fill(arma::datum::nan);  // never read
    ASSERT_TRUE(tessera::inv_sympd_lower_in_place(Sinv)) << n;
    tessera::mirror_lower(Sinv);
    EXPECT_LT(rel(Sinv, arma::inv_sympd(S)), 1e-10) << n;
    EXPECT_TRUE(Sinv.is_symmetric()) << n;
    const arma::mat B = arma::randn(n, 3);
    EXPECT_LT(rel(tessera::symm_lower_times(Sinv, B), arma::inv_sympd(S) * B), 1e-10) << n;
  }
  // Not positive definite, at a leaf and at a Schur complement.
  for (arma::uword n : {4u, 300u}) {
    arma::mat A = spd(n, 3);
    A(n - 1, n - 1) = -1.0;
    EXPECT_FALSE(tessera::inv_sympd_lower_in_place(A)) << n;
  }
}

TEST(DenseOps, FactorByHalvesMatchesTheDenseFactorAndKeepsTheUpperTriangle) {
  // Leaf at 128 rows: at it, just past it, odd halves, three levels.
  for (arma::uword n : {128u, 129u, 301u, 700u}) {
    const arma::mat S = spd(n, 30 + n);
    arma::mat L = S;
    L.elem(arma::trimatu_ind(arma::size(S), 1)).fill(arma::datum::nan);
    ASSERT_TRUE(tessera::chol_lower_in_place(L)) << n;
    EXPECT_EQ(arma::uvec(arma::find_nan(L)).n_elem, n * (n - 1) / 2) << n;  // upper untouched
    tessera::zero_strict_upper(L);
    EXPECT_LT(rel(L, arma::chol(S, "lower")), 1e-11) << n;
  }
  // Not positive definite at a leaf and in a Schur complement; the robust
  // factor then rebuilds the matrix from its upper triangle, as the dense
  // route does from the whole matrix.
  for (arma::uword n : {4u, 300u}) {
    arma::mat A = spd(n, 4);
    A(n - 1, n - 1) = -1.0;
    arma::mat B = A;
    EXPECT_FALSE(tessera::chol_lower_in_place(B)) << n;
    tessera::robust_chol_in_place(A);
    tessera::zero_strict_upper(A);
    arma::mat want = spd(n, 4);
    want(n - 1, n - 1) = -1.0;
    EXPECT_LT(rel(A, tessera::robust_chol(want)), 1e-11) << n;
  }
}

TEST(DenseOps, RankUpdatesTouchOnlyTheLowerTriangle) {
  const arma::uword n = 70, k = 3;
  const arma::mat C0 = spd(n, 3), A = arma::randn(n, k), B = arma::randn(n, k);
  arma::mat C = C0;
  tessera::syr2k_lower(C, A, B, 0.5, -2.0);
  const arma::mat want = 0.5 * (A * B.t() + B * A.t()) - 2.0 * C0;
  EXPECT_LT(rel(arma::trimatl(C), arma::trimatl(want)), 1e-13);
  EXPECT_EQ(arma::trimatu(C, 1).eval().max(), arma::trimatu(C0, 1).eval().max());

  const arma::mat V = arma::randn(k, n);
  arma::mat D = C0;
  tessera::syrk_lower_t(D, V, -1.0, 1.0);
  EXPECT_LT(rel(arma::trimatl(D), arma::trimatl(arma::mat(C0 - V.t() * V))), 1e-13);
}

TEST(DenseOps, RobustFactorFallsBackOnAnIndefiniteMatrix) {
  arma::mat A = {{0.0, 1.0}, {1.0, 0.0}};
  tessera::robust_chol_in_place(A);
  EXPECT_TRUE(arma::approx_equal(A, 1e-5 * arma::eye(2, 2), "absdiff", 1e-15));
}

}  // namespace
