// Draw rate of one joint (Sigma, Theta) draw, rinvwishart then rmatnorm,
// as the samplers make it per draw, with each thread on its own stream.
// Usage: bench_random E Q DRAWS_PER_THREAD THREADS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "numerics/chol.h"
#include "parallel.h"
#include "random/matrix_draws.h"
#include "random/rng.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s E Q DRAWS_PER_THREAD THREADS\n", argv[0]);
    return 2;
  }
  const arma::uword e = std::atoi(argv[1]), q = std::atoi(argv[2]);
  const long long per_thread = std::atoll(argv[3]);
  const int threads = std::atoi(argv[4]);

  // Fixture: a non-diagonal column scale and a dense row factor, as a
  // backward step would hand over.
  arma::arma_rng::set_seed(1);
  const arma::mat Gs = arma::randn(q, q), Gr = arma::randn(e, e);
  const arma::mat S = Gs * Gs.t() + q * arma::eye(q, q);
  const arma::mat B = tessera::robust_chol(Gr * Gr.t() / e + arma::eye(e, e));
  const arma::mat M = arma::zeros(e, q);
  const double nu = q + 5.0;

  tessera::seed_rng_v2(0.5, 0.25);
  const long long count = per_thread * threads;
  std::vector<double> check(count);
  const auto t0 = std::chrono::steady_clock::now();
  tessera::for_each_parallel(count, threads, tessera::Schedule::Static, [&](long long draw) {
    const arma::mat Sigma = tessera::rinvwishart(nu, S);
    const arma::mat Theta = tessera::rmatnorm(M, B, Sigma, e, q);
    check[draw] = Theta(0, 0);
  });
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double sum = 0;
  for (double c : check) sum += c;
  std::printf("e=%llu q=%llu threads=%d draws=%lld time=%.3fs rate=%.0f/s per_thread=%.0f/s (checksum %.3g)\n",
              (unsigned long long)e, (unsigned long long)q, threads, count, secs, count / secs,
              count / secs / threads, sum);
  return 0;
}
