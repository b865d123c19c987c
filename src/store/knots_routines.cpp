/*
 * Runs the knots filter over a series into a new native store, and computes multi-step densities
 * from such a store. Both entry points check their inputs first, then build the per-model
 * quantities from the grid and the knot distances, so a bad argument stops the call before any
 * filtering. Filtering hands each step's states to the store through a callback; the horizon
 * routine goes the other way and reads the states back through an accessor.
 */
#include "knots_routines.h"

#include <memory>

#include "../checks.h"
#include "../filter/knots.h"
#include "../numerics/chol.h"
#include "../registration/convert.h"
#include "../registration/interrupt.h"
#include "native_store.h"
#include "routines.h"
#include "store_states.h"

namespace tessera {

// The state is checked before it is trimmed. Rows of m past p + r are dropped, and C_bb and C_ww
// pass through sym, since NativeStore and the later stages work with symmetric blocks.
ModelState knots_prior(const std::string& routine, const Rcpp::List& prior, arma::uword p,
                       arma::uword r, arma::uword q) {
  ModelState s0 = read_model_state(prior);
  check_state(routine, "prior", s0, p, r, q);
  s0.m = s0.m.head_rows(p + r);
  s0.C_bb = sym(s0.C_bb);
  s0.C_ww = sym(s0.C_ww);
  return s0;
}

SEXP store_knots_filter(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D_kk,
                        const arma::mat& D_sk, const arma::mat& grid, const Rcpp::List& prior,
                        const arma::mat& G, const arma::vec& scale, int n_threads) {
  const std::string routine = "store_knots_filter";
  check_knots_inputs(routine, Y_cube, X_cube, D_kk, D_sk, grid, G, n_threads);
  const arma::uword p = G.n_rows, r = D_kk.n_rows, q = Y_cube.n_cols;
  const ModelState s0 = knots_prior(routine, prior, p, r, q);
  KnotModels models;
  knot_models(models, routine, D_kk, D_sk, decode_models(grid, G), n_threads, scale);
  // Every slot exists before filtering starts, so the threads below never resize a shared vector.
  // The unique_ptr frees the store if the filter throws.
  std::unique_ptr<NativeStore> store(
      new NativeStore(p, r, q, Y_cube.n_slices, grid.n_rows));
  NativeStore& into = *store;
  knots_filter_series(
      [&](arma::uword t, const std::vector<FilteredState>& results, arma::mat& density,
          arma::mat& strict) {
        // Each k writes its own slot (t, k), so the loop needs no lock. The densities are moved in
        // once, after the loop.
        for_each_parallel(static_cast<long long>(results.size()), n_threads, Schedule::Static,
                          [&](long long k) {
                            const FilteredState& res = results[k];
                            into.put(t, k, res.m, res.C_bb, res.C_bw, res.C_ww, res.Psi, res.nu);
                          });
        into.set_densities(t, std::move(density), std::move(strict));
      },
      Y_cube, X_cube, models, s0, G, n_threads, r_interrupt_hook(), r_progress_hook());
  return wrap_store(store.release());
}

Rcpp::List store_knots_horizon_densities(SEXP ptr, const arma::cube& Y_cube,
                                         const arma::cube& X_cube, const arma::mat& D_kk,
                                         const arma::mat& D_sk, const arma::mat& G,
                                         const arma::mat& grid, const arma::vec& scale, int H,
                                         int n_threads) {
  const std::string routine = "store_knots_horizon_densities";
  const NativeStore& store = store_of(ptr, routine);
  check_knots_inputs(routine, Y_cube, X_cube, D_kk, D_sk, grid, G, n_threads);
  if (H < 1) fail(routine, "'H' must be a horizon of at least 1 step, got " + std::to_string(H));
  // The store's n is the number of knots, so it is compared with D_kk and not with the rows of
  // Y_cube.
  if (store.p() != G.n_rows || store.n() != D_kk.n_rows || store.q() != Y_cube.n_cols ||
      store.n_steps() != Y_cube.n_slices || store.n_models() != grid.n_rows)
    fail(routine, "the store holds " + std::to_string(store.n_models()) + " models x " +
                      std::to_string(store.n_steps()) + " steps of p = " +
                      std::to_string(store.p()) + ", r = " + std::to_string(store.n()) +
                      ", q = " + std::to_string(store.q()) +
                      "; 'grid', 'Y_cube', 'G' and 'D_kk' must match it");
  KnotModels models;
  knot_models(models, routine, D_kk, D_sk, decode_models(grid, G), n_threads, scale);
  std::vector<std::vector<arma::mat>> dens;
  // Index j passes through unchanged: grid row j has to describe stored model j, in the order used
  // when filtering.
  const StateAt state_at =
      store_state_at(store, [](long long j) { return static_cast<arma::uword>(j); });
  knots_horizon_densities(dens, state_at, store.p(), store.n(), store.n_steps(), Y_cube, X_cube,
                          G, models, H, n_threads);
  return horizon_list_to_r(dens);
}

}  // namespace tessera
