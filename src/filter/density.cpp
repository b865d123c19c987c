#include "density.h"

#include <cstdint>
#include <cstring>

#include "../numerics/matrix_t.h"
#include "../parallel.h"

namespace tessera {

double na_real() {
  const std::uint64_t bits = 0x7FF00000000007A2ULL;  // exponent all ones, low word 1954
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

void evaluate_densities(arma::mat& density, const arma::mat& Y,
                        const std::vector<FFResult_v2>& results, int M, int n, int n_threads,
                        const std::vector<unsigned char>& observed) {
  if (M <= 0 || n <= 0) return;
  const long long n_loc = n;
  const bool gaps = !observed.empty();
  const double na = na_real();
  // Pairs, not models, are split: with few models and many locations each
  // thread still gets an even share.
  for_each_parallel(static_cast<long long>(M) * n_loc, n_threads, Schedule::Static,
                    [&](long long k) {
                      const arma::uword model = static_cast<arma::uword>(k / n_loc);
                      const arma::uword loc = static_cast<arma::uword>(k % n_loc);
                      if (gaps && !observed[loc]) {
                        density(loc, model) = na;
                        return;
                      }
                      const FFResult_v2& r = results[model];
                      const double a = r.Q_diag(loc);
                      if (a <= 0) {
                        density(loc, model) = -1e15;
                        return;
                      }
                      density(loc, model) = log_matrix_t_density_unchecked(
                          Y.row(loc), r.f.row(loc), a, r.L_Psi, r.log_det_Psi, r.lgamma_num,
                          r.lgamma_den, r.nu);
                    });
}

}  // namespace tessera
