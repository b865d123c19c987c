/*
 * Turns each model's filtered record into a matrix of log densities, one row per location and one
 * column per model. The first scorer reads the forecast and the column law as the record holds
 * them. The strict one builds temporary records that pair the same forecast with the column law
 * from before the step, then runs them through the first.
 */
#include "density.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "../numerics/chol.h"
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
                        const std::vector<FilteredState>& results, int M, int n, int n_threads,
                        const std::vector<unsigned char>& observed) {
  if (M <= 0 || n <= 0) return;
  const long long n_loc = n;
  const bool gaps = !observed.empty();
  const double na = na_real();
  // Pairs, not models, are split: with few models and many locations each
  // thread still gets an even share.
  for_each_parallel(static_cast<long long>(M) * n_loc, n_threads, Schedule::Static,
                    [&](long long k) {
                      // With n = 3, k = 7 gives model 2 and location 1; each k writes its own
                      // cell, so the threads need no lock.
                      const arma::uword model = static_cast<arma::uword>(k / n_loc);
                      const arma::uword loc = static_cast<arma::uword>(k % n_loc);
                      // Tested before the scale: a gapped step leaves Q_diag NaN at missing rows,
                      // which a <= 0 would let through.
                      if (gaps && !observed[loc]) {
                        density(loc, model) = na;
                        return;
                      }
                      const FilteredState& r = results[model];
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

void evaluate_strict_densities(arma::mat& density, const arma::mat& Y,
                               const std::vector<FilteredState>& results,
                               const std::vector<ModelState>& states, int M, int n,
                               int n_threads, const std::vector<unsigned char>& observed) {
  // Clamped first, as a negative count cast to unsigned would ask for a huge matrix.
  density.zeros(static_cast<arma::uword>(std::max(n, 0)), static_cast<arma::uword>(std::max(M, 0)));
  if (M <= 0 || n <= 0) return;
  // Records that carry the prior column law in place of the updated one; the
  // q x q factors cost nothing beside the step.
  std::vector<FilteredState> prior(static_cast<std::size_t>(M));
  for_each_parallel(M, n_threads, Schedule::Static, [&](long long model) {
    FilteredState& r = prior[model];
    // finish_column_law derives its factor and log-gamma terms from Psi and nu, so both are set
    // before it.
    r.Psi = sym(states[model].Psi);
    r.nu = states[model].nu;
    finish_column_law(r);
    // Views on the buffers of results, which must stay alive and unchanged until the scoring below
    // ends.
    r.Q_diag = arma::vec(const_cast<double*>(results[model].Q_diag.memptr()),
                         results[model].Q_diag.n_elem, false, true);
    r.f = arma::mat(const_cast<double*>(results[model].f.memptr()), results[model].f.n_rows,
                    results[model].f.n_cols, false, true);
  });
  evaluate_densities(density, Y, prior, M, n, n_threads, observed);
}

}  // namespace tessera
