// Thin in-place wrappers over the BLAS and LAPACK kernels that Armadillo's
// expressions do not reach without temporaries: triangular solves and
// products with a factor stored in the lower triangle, symmetric rank-2k
// updates of a lower triangle, and the SPD factor and inverse in place.
// Every routine reads and writes only the lower triangle of its symmetric or
// triangular argument, so the strict upper triangle may hold anything.
#ifndef TESSERA_NUMERICS_DENSE_OPS_H
#define TESSERA_NUMERICS_DENSE_OPS_H

#include <vector>

#include "../tessera_arma.h"

namespace tessera {

// B <- L^-1 B, or L^-T B with `transpose`; L lower-triangular (dtrsm).
void solve_lower_in_place(const arma::mat& L, arma::mat& B, bool transpose = false);

// B <- L B, or L^T B with `transpose` (dtrmm).
void multiply_lower_in_place(const arma::mat& L, arma::mat& B, bool transpose = false);

// Lower triangle of C <- alpha (A B' + B A') + beta C (dsyr2k); A and B are
// n x k with n = rows of C.
void syr2k_lower(arma::mat& C, const arma::mat& A, const arma::mat& B, double alpha, double beta);

// Lower triangle of C <- alpha A' A + beta C (dsyrk, A is k x n).
void syrk_lower_t(arma::mat& C, const arma::mat& A, double alpha, double beta);

// A <- its lower Cholesky factor, from the lower triangle (recursive, in
// dgemm kernels); false if A is not numerically positive definite, in which
// case A's lower triangle is partly overwritten. The strict upper triangle
// is left as it was.
bool chol_lower_in_place(arma::mat& A);

// Zeroes the strict upper triangle, so that a factor left in place by
// chol_lower_in_place can be used as a full triangular matrix.
void zero_strict_upper(arma::mat& A);

// Lower triangle of A <- that of A^-1, for a symmetric positive definite A
// of which only the lower triangle is read; the strict upper triangle is
// left undefined. False when A is not positive definite (A is then
// overwritten).
bool inv_sympd_lower_in_place(arma::mat& A);

// The same with the scratch of the inverse (under n^2 / 3 doubles) in
// `scratch`, grown when too small and otherwise reused.
bool inv_sympd_lower_in_place(arma::mat& A, std::vector<double>& scratch);

// A B for a symmetric A of which the lower triangle is read; B of a few
// columns.
arma::mat symm_lower_times(const arma::mat& A, const arma::mat& B);

// The same product into C (resized; C must not be A or B).
void symm_lower_times(arma::mat& C, const arma::mat& A, const arma::mat& B);

// A <- a lower factor of the symmetric A (full storage on entry): dpotrf in
// place, and robust_chol's jitter and diagonal fallback when that fails.
// The strict upper triangle of the result is zero only on the fallback.
void robust_chol_in_place(arma::mat& A);

// Copies the strict lower triangle onto the upper, in cache-sized tiles.
void mirror_lower(arma::mat& A);

}  // namespace tessera

#endif
