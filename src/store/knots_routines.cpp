#include "knots_routines.h"

#include <memory>

#include "../checks.h"
#include "../filter/knots.h"
#include "../predict/knots_held_out.h"
#include "../numerics/chol.h"
#include "../registration/convert.h"
#include "../registration/interrupt.h"
#include "native_store.h"
#include "routines.h"

namespace tessera {

namespace {

// The prior on the knots, checked and with its symmetric block.
ModelState knots_prior(const std::string& routine, const Rcpp::List& prior, arma::uword p,
                       arma::uword r, arma::uword q) {
  ModelState s0 = read_model_state(prior);
  check_state(routine, "prior", s0, p, r, q);
  s0.m = s0.m.head_rows(p + r);
  s0.C_bb = sym(s0.C_bb);
  s0.C_ww = sym(s0.C_ww);
  return s0;
}

}  // namespace

SEXP store_knots_filter(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D_kk,
                        const arma::mat& D_sk, const arma::mat& grid, const Rcpp::List& prior,
                        const arma::mat& G, double rho, const arma::vec& scale,
                        int n_threads) {
  const std::string routine = "store_knots_filter";
  check_knots_inputs(routine, Y_cube, X_cube, D_kk, D_sk, grid, G, rho, n_threads);
  const arma::uword p = G.n_rows, r = D_kk.n_rows, q = Y_cube.n_cols;
  const ModelState s0 = knots_prior(routine, prior, p, r, q);
  KnotModels models;
  knot_models(models, routine, D_kk, D_sk, grid, G, rho, n_threads, scale);
  std::unique_ptr<NativeStore> store(
      new NativeStore(p, r, q, Y_cube.n_slices, grid.n_rows));
  knots_filter_series(*store, routine, Y_cube, X_cube, models, s0, G, n_threads,
                      r_interrupt_hook(), r_progress_hook());
  return wrap_store(store.release());
}

Rcpp::List knots_held_out(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D_kk,
                          const arma::mat& D_sk, const arma::mat& grid, const Rcpp::List& prior,
                          const arma::mat& G, double rho, const arma::vec& scale,
                          const arma::ivec& folds, int n_threads) {
  const std::string routine = "knots_held_out";
  check_knots_inputs(routine, Y_cube, X_cube, D_kk, D_sk, grid, G, rho, n_threads);
  const arma::uword p = G.n_rows, r = D_kk.n_rows, q = Y_cube.n_cols, n = D_sk.n_rows;
  if (folds.n_elem != n)
    fail(routine, "'folds' must hold one fold per site (n = " + std::to_string(n) + "), got " +
                      std::to_string(folds.n_elem));
  if (folds.min() < 0) fail(routine, "'folds' must hold fold numbers >= 0 (0: never held out)");
  const ModelState s0 = knots_prior(routine, prior, p, r, q);
  KnotModels models;
  knot_models(models, routine, D_kk, D_sk, grid, G, rho, n_threads, scale);
  const std::vector<arma::mat> dens =
      knots_held_out_densities(Y_cube, X_cube, models, s0, G,
                               arma::conv_to<arma::uvec>::from(folds), n_threads,
                               r_interrupt_hook());
  Rcpp::List out(dens.size());
  for (std::size_t t = 0; t < dens.size(); ++t) out[t] = Rcpp::wrap(dens[t]);
  return out;
}

Rcpp::List store_knots_horizon_densities(SEXP ptr, const arma::cube& Y_cube,
                                         const arma::cube& X_cube, const arma::mat& D_kk,
                                         const arma::mat& D_sk, const arma::mat& G,
                                         const arma::mat& grid, const arma::vec& scale, int H,
                                         int n_threads) {
  const std::string routine = "store_knots_horizon_densities";
  const NativeStore& store = store_of(ptr, routine);
  check_knots_inputs(routine, Y_cube, X_cube, D_kk, D_sk, grid, G, 1.0, n_threads);
  if (H < 1) fail(routine, "'H' must be a horizon of at least 1 step, got " + std::to_string(H));
  if (store.p() != G.n_rows || store.n() != D_kk.n_rows || store.q() != Y_cube.n_cols ||
      store.n_steps() != Y_cube.n_slices || store.n_models() != grid.n_rows)
    fail(routine, "the store holds " + std::to_string(store.n_models()) + " models x " +
                      std::to_string(store.n_steps()) + " steps of p = " +
                      std::to_string(store.p()) + ", r = " + std::to_string(store.n()) +
                      ", q = " + std::to_string(store.q()) +
                      "; 'grid', 'Y_cube', 'G' and 'D_kk' must match it");
  KnotModels models;
  knot_models(models, routine, D_kk, D_sk, grid, G, 1.0, n_threads, scale);
  std::vector<std::vector<arma::mat>> dens;
  knots_horizon_densities(dens, store, Y_cube, X_cube, G, models, H, n_threads);
  Rcpp::List out(H);
  for (int h = 0; h < H; ++h) {
    Rcpp::List origins(static_cast<R_xlen_t>(dens[h].size()));
    for (std::size_t j = 0; j < dens[h].size(); ++j) origins[j] = Rcpp::wrap(dens[h][j]);
    out[h] = origins;
  }
  return out;
}

}  // namespace tessera
