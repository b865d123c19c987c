/*
 * Carries each model through the series by way of f.states. setup_series has to run first, since
 * it points the states at the prior and builds the kernels that filter_steps hands to filter_step.
 * After each step the caller's keep supplies the next states, which next_states can build from the
 * records.
 */
#include "series.h"

#include <utility>

#include "../numerics/chol.h"
#include "filter_step.h"

namespace tessera {

void setup_series(FilterSetup& f, ModelSet models, ModelState prior, const arma::mat& D,
                  int n_threads) {
  const arma::uword n = D.n_rows;
  f.models = std::move(models);
  const arma::uword M = f.models.size();
  f.states.resize(M);
  if (M > 0) {
    f.s0 = std::move(prior);
    // Done before the views below are taken: reassigning C_ww later could leave them on freed
    // memory. An off-diagonal pair 0.2 and 0.4 becomes 0.3 on both sides.
    f.s0.C_ww = sym(f.s0.C_ww);  // only its symmetric part can be a covariance
    for (ModelState& s : f.states) {
      s.m = arma::mat(f.s0.m.memptr(), f.s0.m.n_rows, f.s0.m.n_cols, false, true);
      s.C_bb = f.s0.C_bb;
      s.C_bw = f.s0.C_bw;
      s.C_ww = arma::mat(f.s0.C_ww.memptr(), n, n, false, true);
      s.Psi = f.s0.Psi;
      s.nu = f.s0.nu;
    }
  }
  build_model_kernels(f.kernels, D, f.models, n_threads);
}

void filter_steps(FilterSetup& f, const arma::cube& Y_cube, const arma::cube& X_cube,
                  const arma::mat& G, arma::uword n, int n_threads, bool strict,
                  const RecordsFor& records_for, const KeepStep& keep,
                  const InterruptHook& interrupted,
                  const std::function<void(int, int)>& progress) {
  const arma::uword T = Y_cube.n_slices;
  const int M = static_cast<int>(f.states.size());
  for (arma::uword t = 0; t < T; ++t) {
    poll(interrupted);
    std::vector<FilteredState> records = records_for(t);
    arma::mat density, strict_density;
    filter_step(records, density, Y_cube.slice(t), X_cube.slice(t), G, f.models, f.kernels,
                f.states, M, static_cast<int>(n), n_threads, strict ? &strict_density : nullptr);
    // Replaces the vector as a whole; assigning matrix by matrix would write through the first
    // step's views into s0.
    f.states = keep(t, records, density, strict_density);
    if (progress) progress(static_cast<int>(t + 1), static_cast<int>(T));
  }
}

// Moves m, C_bb, C_bw and Psi out of the records, so a caller must store those first. The memory
// behind block_of must outlive the returned states.
std::vector<ModelState> next_states(std::vector<FilteredState>& records, arma::uword n,
                                    const std::function<double*(std::size_t)>& block_of) {
  std::vector<ModelState> next(records.size());
  for (std::size_t model = 0; model < records.size(); ++model) {
    FilteredState& r = records[model];
    ModelState& s = next[model];
    s.m = std::move(r.m);
    s.C_bb = std::move(r.C_bb);
    s.C_bw = std::move(r.C_bw);
    s.C_ww = arma::mat(block_of(model), n, n, false, true);
    s.Psi = std::move(r.Psi);
    s.nu = r.nu;
  }
  return next;
}

}  // namespace tessera
