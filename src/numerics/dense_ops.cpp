#include "dense_ops.h"

#include <algorithm>
#include <memory>

#include "chol.h"

// Armadillo declares no dtrsm, dtrmm or dsyr2k; these follow its own
// declarations (name mangling and the hidden lengths of character arguments).
extern "C" {
#if defined(ARMA_USE_FORTRAN_HIDDEN_ARGS)
void arma_fortran(dtrsm)(const char* side, const char* uplo, const char* transa, const char* diag,
                         const arma::blas_int* m, const arma::blas_int* n, const double* alpha,
                         const double* A, const arma::blas_int* lda, double* B,
                         const arma::blas_int* ldb, arma::blas_len, arma::blas_len, arma::blas_len,
                         arma::blas_len);
void arma_fortran(dtrmm)(const char* side, const char* uplo, const char* transa, const char* diag,
                         const arma::blas_int* m, const arma::blas_int* n, const double* alpha,
                         const double* A, const arma::blas_int* lda, double* B,
                         const arma::blas_int* ldb, arma::blas_len, arma::blas_len, arma::blas_len,
                         arma::blas_len);
void arma_fortran(dsyr2k)(const char* uplo, const char* trans, const arma::blas_int* n,
                          const arma::blas_int* k, const double* alpha, const double* A,
                          const arma::blas_int* lda, const double* B, const arma::blas_int* ldb,
                          const double* beta, double* C, const arma::blas_int* ldc, arma::blas_len,
                          arma::blas_len);
void arma_fortran(dsymm)(const char* side, const char* uplo, const arma::blas_int* m,
                         const arma::blas_int* n, const double* alpha, const double* A,
                         const arma::blas_int* lda, const double* B, const arma::blas_int* ldb,
                         const double* beta, double* C, const arma::blas_int* ldc, arma::blas_len,
                         arma::blas_len);
void arma_fortran(dsymv)(const char* uplo, const arma::blas_int* n, const double* alpha,
                         const double* A, const arma::blas_int* lda, const double* x,
                         const arma::blas_int* incx, const double* beta, double* y,
                         const arma::blas_int* incy, arma::blas_len);
#else
void arma_fortran(dtrsm)(const char* side, const char* uplo, const char* transa, const char* diag,
                         const arma::blas_int* m, const arma::blas_int* n, const double* alpha,
                         const double* A, const arma::blas_int* lda, double* B,
                         const arma::blas_int* ldb);
void arma_fortran(dtrmm)(const char* side, const char* uplo, const char* transa, const char* diag,
                         const arma::blas_int* m, const arma::blas_int* n, const double* alpha,
                         const double* A, const arma::blas_int* lda, double* B,
                         const arma::blas_int* ldb);
void arma_fortran(dsyr2k)(const char* uplo, const char* trans, const arma::blas_int* n,
                          const arma::blas_int* k, const double* alpha, const double* A,
                          const arma::blas_int* lda, const double* B, const arma::blas_int* ldb,
                          const double* beta, double* C, const arma::blas_int* ldc);
void arma_fortran(dsymm)(const char* side, const char* uplo, const arma::blas_int* m,
                         const arma::blas_int* n, const double* alpha, const double* A,
                         const arma::blas_int* lda, const double* B, const arma::blas_int* ldb,
                         const double* beta, double* C, const arma::blas_int* ldc);
void arma_fortran(dsymv)(const char* uplo, const arma::blas_int* n, const double* alpha,
                         const double* A, const arma::blas_int* lda, const double* x,
                         const arma::blas_int* incx, const double* beta, double* y,
                         const arma::blas_int* incy);
#endif
}

namespace tessera {

namespace {

using arma::blas_int;

blas_int as_int(arma::uword x) { return static_cast<blas_int>(x); }

#if defined(ARMA_USE_FORTRAN_HIDDEN_ARGS)
#define TESSERA_CHARLEN1 , 1
#define TESSERA_CHARLEN2 , 1, 1
#define TESSERA_CHARLEN4 , 1, 1, 1, 1
#else
#define TESSERA_CHARLEN1
#define TESSERA_CHARLEN2
#define TESSERA_CHARLEN4
#endif

void triangular(bool solve, const arma::mat& L, arma::mat& B, bool transpose) {
  if (B.is_empty()) return;
  const char side = 'L', uplo = 'L', diag = 'N', trans = transpose ? 'T' : 'N';
  const blas_int m = as_int(B.n_rows), n = as_int(B.n_cols), lda = as_int(L.n_rows);
  const double one = 1.0;
  if (solve)
    arma_fortran(dtrsm)(&side, &uplo, &trans, &diag, &m, &n, &one, L.memptr(), &lda, B.memptr(),
                        &m TESSERA_CHARLEN4);
  else
    arma_fortran(dtrmm)(&side, &uplo, &trans, &diag, &m, &n, &one, L.memptr(), &lda, B.memptr(),
                        &m TESSERA_CHARLEN4);
}

}  // namespace

void solve_lower_in_place(const arma::mat& L, arma::mat& B, bool transpose) {
  triangular(true, L, B, transpose);
}

void multiply_lower_in_place(const arma::mat& L, arma::mat& B, bool transpose) {
  triangular(false, L, B, transpose);
}

void syr2k_lower(arma::mat& C, const arma::mat& A, const arma::mat& B, double alpha, double beta) {
  if (C.is_empty()) return;
  const char uplo = 'L', trans = 'N';
  const blas_int n = as_int(C.n_rows), k = as_int(A.n_cols);
  arma_fortran(dsyr2k)(&uplo, &trans, &n, &k, &alpha, A.memptr(), &n, B.memptr(), &n, &beta,
                       C.memptr(), &n TESSERA_CHARLEN2);
}

void syrk_lower_t(arma::mat& C, const arma::mat& A, double alpha, double beta) {
  if (C.is_empty()) return;
  char uplo = 'L', trans = 'T';
  blas_int n = as_int(C.n_rows), k = as_int(A.n_rows);
  arma::blas::syrk<double>(&uplo, &trans, &n, &k, &alpha, A.memptr(), &k, &beta, C.memptr(), &n);
}

namespace {

void gemm(char ta, char tb, blas_int m, blas_int n, blas_int k, double alpha, const double* A,
          blas_int lda, const double* B, blas_int ldb, double beta, double* C, blas_int ldc) {
  arma::blas::gemm<double>(&ta, &tb, &m, &n, &k, &alpha, A, &lda, B, &ldb, &beta, C, &ldc);
}

// C <- alpha A B + beta C (side 'L') or alpha B A + beta C (side 'R') with
// A symmetric, its lower triangle read.
void symm(char side, blas_int m, blas_int n, double alpha, const double* A, blas_int lda,
          const double* B, blas_int ldb, double beta, double* C, blas_int ldc) {
  const char uplo = 'L';
  arma_fortran(dsymm)(&side, &uplo, &m, &n, &alpha, A, &lda, B, &ldb, &beta, C,
                      &ldc TESSERA_CHARLEN2);
}

// The lower triangle of the m x m block C <- C + alpha op(A) op(B), op(A)
// m x k, op(B) k x m, where the product is known to be symmetric: the
// off-diagonal half is one dgemm, the diagonal halves recurse.
void gemm_lower(char ta, char tb, blas_int m, blas_int k, double alpha, const double* A,
                blas_int lda, const double* B, blas_int ldb, double* C, blas_int ldc) {
  if (m <= 128) {
    gemm(ta, tb, m, m, k, alpha, A, lda, B, ldb, 1.0, C, ldc);
    return;
  }
  const blas_int m1 = m / 2, m2 = m - m1;
  // Rows m1.. of op(A) and columns m1.. of op(B).
  const double* A2 = ta == 'N' ? A + m1 : A + static_cast<std::size_t>(m1) * lda;
  const double* B2 = tb == 'N' ? B + static_cast<std::size_t>(m1) * ldb : B + m1;
  gemm(ta, tb, m2, m1, k, alpha, A2, lda, B, ldb, 1.0, C + m1, ldc);
  gemm_lower(ta, tb, m1, k, alpha, A, lda, B, ldb, C, ldc);
  gemm_lower(ta, tb, m2, k, alpha, A2, lda, B2, ldb, C + m1 + static_cast<std::size_t>(m1) * ldc,
             ldc);
}

// Below this size the Cholesky route's unblocked kernels cost less than
// another level of products.
const blas_int kLeaf = 128;

// The inverse of the SPD block at A by its Schur complement: with
// A = [A11 A21'; A21 A22], X = A21 A11^-1 and S = A22 - X A21',
//   A^-1 = [A11^-1 + X' S^-1 X, -(S^-1 X)'; -S^-1 X, S^-1].
// Per level two dsymm products and two half products known to be
// symmetric, n^3 flop in all, every one in dgemm kernels: a Cholesky
// inverse does the same in triangular kernels that many BLAS builds run at
// half the dgemm rate. Small blocks take the Cholesky route. Lower triangle
// in and out; false if a pivot of the Cholesky route is not positive (A is
// not positive definite). `work` holds X of this level and those below.
bool invert_spd(double* A, blas_int n, blas_int lda, double* work) {
  if (n <= kLeaf) {
    char uplo = 'L';
    blas_int info = 0;
    arma::lapack::potrf(&uplo, &n, A, &lda, &info);
    if (info != 0) return false;
    arma::lapack::potri(&uplo, &n, A, &lda, &info);
    return info == 0;
  }
  const blas_int n1 = n / 2, n2 = n - n1;
  double* A11 = A;
  double* A21 = A + n1;
  double* A22 = A + n1 + static_cast<std::size_t>(n1) * lda;
  double* X = work;
  double* below = work + static_cast<std::size_t>(n2) * n1;
  if (!invert_spd(A11, n1, lda, below)) return false;
  symm('R', n2, n1, 1.0, A11, lda, A21, lda, 0.0, X, n2);
  gemm_lower('N', 'T', n2, n1, -1.0, X, n2, A21, lda, A22, lda);
  if (!invert_spd(A22, n2, lda, below)) return false;
  symm('L', n2, n1, -1.0, A22, lda, X, n2, 0.0, A21, lda);
  gemm_lower('T', 'N', n1, n2, -1.0, X, n2, A21, lda, A11, lda);
  return true;
}

// B <- B L^-T for the m x k block B and the k x k lower-triangular L: with
// L = [La 0; Lb Lc], B1 <- B1 La^-T, then B2 <- (B2 - B1 Lb^T) Lc^-T. The
// product takes most of the flops, so they run in dgemm kernels; dtrsm
// only sees the small diagonal blocks.
void solve_right_lower_t(const double* L, blas_int k, blas_int ldl, double* B, blas_int m,
                         blas_int ldb) {
  if (k <= kLeaf) {
    const char side = 'R', uplo = 'L', trans = 'T', diag = 'N';
    const double one = 1.0;
    arma_fortran(dtrsm)(&side, &uplo, &trans, &diag, &m, &k, &one, L, &ldl, B,
                        &ldb TESSERA_CHARLEN4);
    return;
  }
  const blas_int k1 = k / 2, k2 = k - k1;
  const double* Lb = L + k1;
  const double* Lc = L + k1 + static_cast<std::size_t>(k1) * ldl;
  double* B2 = B + static_cast<std::size_t>(k1) * ldb;
  solve_right_lower_t(L, k1, ldl, B, m, ldb);
  gemm('N', 'T', m, k2, k1, -1.0, B, ldb, Lb, ldl, 1.0, B2, ldb);
  solve_right_lower_t(Lc, k2, ldl, B2, m, ldb);
}

// Lower triangle of the m x m block C <- C - A A^T, A m x k: the
// off-diagonal halves in dgemm, the diagonal leaves in dsyrk, so the strict
// upper triangle of C is never written.
void syrk_lower_minus(blas_int m, blas_int k, const double* A, blas_int lda, double* C,
                      blas_int ldc) {
  if (m <= kLeaf) {
    char uplo = 'L', trans = 'N';
    double alpha = -1.0, beta = 1.0;
    arma::blas::syrk<double>(&uplo, &trans, &m, &k, &alpha, A, &lda, &beta, C, &ldc);
    return;
  }
  const blas_int m1 = m / 2, m2 = m - m1;
  gemm('N', 'T', m2, m1, k, -1.0, A + m1, lda, A, lda, 1.0, C + m1, ldc);
  syrk_lower_minus(m1, k, A, lda, C, ldc);
  syrk_lower_minus(m2, k, A + m1, lda, C + m1 + static_cast<std::size_t>(m1) * ldc, ldc);
}

// The lower Cholesky factor of the SPD block at A, by halves: L11 from A11,
// L21 = A21 L11^-T, then L22 from A22 - L21 L21^T. n^3/3 flop, nearly all
// in products: dpotrf spends them in triangular and rank-k kernels that
// many BLAS builds run at a fraction of their dgemm rate. False when a
// pivot is not positive (A is then partly overwritten).
bool chol_spd(double* A, blas_int n, blas_int lda) {
  if (n <= kLeaf) {
    char uplo = 'L';
    blas_int info = 0;
    arma::lapack::potrf(&uplo, &n, A, &lda, &info);
    return info == 0;
  }
  const blas_int n1 = n / 2, n2 = n - n1;
  double* A21 = A + n1;
  double* A22 = A + n1 + static_cast<std::size_t>(n1) * lda;
  if (!chol_spd(A, n1, lda)) return false;
  solve_right_lower_t(A, n1, lda, A21, n2, lda);
  syrk_lower_minus(n2, n1, A21, lda, A22, lda);
  return chol_spd(A22, n2, lda);
}

}  // namespace

bool chol_lower_in_place(arma::mat& A) {
  if (A.is_empty()) return true;
  return chol_spd(A.memptr(), as_int(A.n_rows), as_int(A.n_rows));
}

void zero_strict_upper(arma::mat& A) {
  for (arma::uword j = 1; j < A.n_cols; ++j)
    std::fill(A.colptr(j), A.colptr(j) + std::min(j, A.n_rows), 0.0);
}

namespace {

// X of every level: n^2/4 + n^2/16 + ... < n^2/3, with room for rounding.
std::size_t inverse_scratch_size(blas_int n) {
  return static_cast<std::size_t>(n) * n / 3 + 4 * static_cast<std::size_t>(n);
}

}  // namespace

bool inv_sympd_lower_in_place(arma::mat& A) {
  if (A.is_empty()) return true;
  const blas_int n = as_int(A.n_rows);
  std::unique_ptr<double[]> work(new double[inverse_scratch_size(n)]);
  return invert_spd(A.memptr(), n, n, work.get());
}

bool inv_sympd_lower_in_place(arma::mat& A, std::vector<double>& scratch) {
  if (A.is_empty()) return true;
  const blas_int n = as_int(A.n_rows);
  const std::size_t size = inverse_scratch_size(n);
  if (scratch.size() < size) scratch.resize(size);
  return invert_spd(A.memptr(), n, n, scratch.data());
}

arma::mat symm_lower_times(const arma::mat& A, const arma::mat& B) {
  arma::mat C;
  symm_lower_times(C, A, B);
  return C;
}

void symm_lower_times(arma::mat& C, const arma::mat& A, const arma::mat& B) {
  // Zeroed as a fresh matrix would be: a BLAS may scale C by beta = 0
  // rather than overwrite it, and a NaN left from an earlier use survives
  // that.
  C.zeros(A.n_rows, B.n_cols);
  if (C.is_empty()) return;
  // A few columns: dsymm would pack all of A to use it a few times, so one
  // matrix-vector pass per column reads it instead.
  const char uplo = 'L';
  const blas_int n = as_int(A.n_rows), one = 1;
  const double alpha = 1.0, beta = 0.0;
  for (arma::uword c = 0; c < B.n_cols; ++c)
    arma_fortran(dsymv)(&uplo, &n, &alpha, A.memptr(), &n, B.colptr(c), &one, &beta, C.colptr(c),
                        &one TESSERA_CHARLEN1);
}

void robust_chol_in_place(arma::mat& A) {
  const arma::vec diagonal = A.diag();
  if (chol_lower_in_place(A)) return;
  // dpotrf left the strict upper triangle alone: rebuild A from it.
  for (arma::uword j = 0; j < A.n_cols; ++j)
    for (arma::uword i = j + 1; i < A.n_rows; ++i) A(i, j) = A(j, i);
  A.diag() = diagonal;
  A = robust_chol(A);
}

void mirror_lower(arma::mat& A) {
  const arma::uword n = A.n_rows, tile = 64;
  for (arma::uword j0 = 0; j0 < n; j0 += tile) {
    const arma::uword j1 = std::min(j0 + tile, n);
    for (arma::uword i0 = j0; i0 < n; i0 += tile) {
      const arma::uword i1 = std::min(i0 + tile, n);
      for (arma::uword j = j0; j < j1; ++j)
        for (arma::uword i = std::max(i0, j + 1); i < i1; ++i) A(j, i) = A(i, j);
    }
  }
}

}  // namespace tessera
