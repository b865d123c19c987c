#include "density.h"

#include "../numerics/matrix_t.h"
#include "../parallel.h"

namespace tessera {

void evaluate_densities(arma::mat& density, const arma::mat& Y,
                        const std::vector<FFResult_v2>& results, int M, int n, int n_threads) {
  if (M <= 0 || n <= 0) return;
  const long long n_loc = n;
  // Pairs, not models, are split: with few models and many locations each
  // thread still gets an even share.
  for_each_parallel(static_cast<long long>(M) * n_loc, n_threads, Schedule::Static,
                    [&](long long k) {
                      const arma::uword model = static_cast<arma::uword>(k / n_loc);
                      const arma::uword loc = static_cast<arma::uword>(k % n_loc);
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
