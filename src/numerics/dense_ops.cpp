#include "dense_ops.h"

#include <algorithm>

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
void arma_fortran(dlauum)(const char* uplo, const arma::blas_int* n, double* A,
                          const arma::blas_int* lda, arma::blas_int* info, arma::blas_len);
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
void arma_fortran(dlauum)(const char* uplo, const arma::blas_int* n, double* A,
                          const arma::blas_int* lda, arma::blas_int* info);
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

bool chol_lower_in_place(arma::mat& A) {
  if (A.is_empty()) return true;
  char uplo = 'L';
  blas_int n = as_int(A.n_rows), info = 0;
  arma::lapack::potrf(&uplo, &n, A.memptr(), &n, &info);
  return info == 0;
}

namespace {

// L^-1 in place for the n x n lower-triangular block at A (leading
// dimension lda), by halves: with L = [L11 0; L21 L22] the inverse has
// L22^-1 and L11^-1 on the diagonal and -L22^-1 L21 L11^-1 below, two
// triangular solves with the blocks before they are inverted. All the work
// is in dtrsm; some BLAS builds run dtrtri on matrix-vector kernels instead.
bool invert_lower(double* A, blas_int n, blas_int lda) {
  if (n <= 64) {
    char uplo = 'L', diag = 'N';
    blas_int info = 0;
    arma::lapack::trtri(&uplo, &diag, &n, A, &lda, &info);
    return info == 0;
  }
  const blas_int n1 = n / 2, n2 = n - n1;
  double* A11 = A;
  double* A21 = A + n1;
  double* A22 = A + n1 + static_cast<std::size_t>(n1) * lda;
  const char left = 'L', right = 'R', lower = 'L', no = 'N', non_unit = 'N';
  const double minus_one = -1.0, one = 1.0;
  arma_fortran(dtrsm)(&right, &lower, &no, &non_unit, &n2, &n1, &minus_one, A11, &lda, A21,
                      &lda TESSERA_CHARLEN4);
  arma_fortran(dtrsm)(&left, &lower, &no, &non_unit, &n2, &n1, &one, A22, &lda, A21,
                      &lda TESSERA_CHARLEN4);
  return invert_lower(A11, n1, lda) && invert_lower(A22, n2, lda);
}

}  // namespace

bool inv_from_chol_in_place(arma::mat& A) {
  if (A.is_empty()) return true;
  const blas_int n = as_int(A.n_rows);
  if (!invert_lower(A.memptr(), n, n)) return false;
  // S^-1 = L^-T L^-1 on the lower triangle.
  const char uplo = 'L';
  blas_int info = 0;
  arma_fortran(dlauum)(&uplo, &n, A.memptr(), &n, &info TESSERA_CHARLEN1);
  return info == 0;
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
