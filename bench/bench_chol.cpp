// Cholesky factor of an n x n SPD matrix: LAPACK's dpotrf against the
// package's factor by halves (chol_lower_in_place), beside the dgemm rate of
// the same run as the ceiling. One thread; GFLOP/s count n^3/3 per factor
// and 2 n^3 per product. Usage: bench_chol N REPEATS
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "numerics/dense_ops.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s N REPEATS\n", argv[0]);
    return 2;
  }
  const arma::uword n = std::atoi(argv[1]);
  const int reps = std::atoi(argv[2]);
  arma::arma_rng::set_seed(1);
  const arma::mat B = arma::randn(n, n);
  const arma::mat S = B * B.t() / static_cast<double>(n) + arma::eye(n, n);
  const double N = static_cast<double>(n);

  double t_potrf = 0, t_halves = 0, t_gemm = 0, gap = 0;
  for (int r = 0; r < reps; ++r) {
    arma::mat A = S;
    auto t0 = std::chrono::steady_clock::now();
    char uplo = 'L';
    arma::blas_int nn = static_cast<arma::blas_int>(n), info = 0;
    arma::lapack::potrf(&uplo, &nn, A.memptr(), &nn, &info);
    t_potrf += seconds_since(t0);

    arma::mat C = S;
    t0 = std::chrono::steady_clock::now();
    if (!tessera::chol_lower_in_place(C)) return 1;
    t_halves += seconds_since(t0);
    gap = std::max(gap, arma::abs(arma::trimatl(A) - arma::trimatl(C)).max());

    t0 = std::chrono::steady_clock::now();
    const arma::mat P = B * S;
    t_gemm += seconds_since(t0);
    if (P(0, 0) == 12345.678) std::printf(" ");  // keep the product
  }
  std::printf("n = %4u  dpotrf %6.1f GFLOP/s  by halves %6.1f GFLOP/s  dgemm %6.1f GFLOP/s  "
              "(%.4f s, %.4f s per factor; largest difference %.1e)\n",
              static_cast<unsigned>(n), reps * N * N * N / 3 / t_potrf / 1e9,
              reps * N * N * N / 3 / t_halves / 1e9, reps * 2 * N * N * N / t_gemm / 1e9,
              t_potrf / reps, t_halves / reps, gap);
  return 0;
}
