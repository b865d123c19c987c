/*
 * Runs the spatial filter for R over a grid of candidate models, either along a whole series or
 * for a single step with one prior per model. Input checks and a bound on peak memory come first,
 * and the priors are read only after them. The n x n state covariances are written straight into R
 * matrices through Armadillo views made by bind_records, and step_list puts those same matrices
 * into the result. Over a series, one step's matrices also feed the next step's states, so the
 * list being built has to keep them alive.
 */
#include "routines.h"

#include <string>
#include <vector>

#include "../checks.h"
#include "../numerics/chol.h"
#include "../parallel.h"
#include "../registration/convert.h"
#include "../registration/interrupt.h"
#include "filter_step.h"
#include "workspace.h"
#include "model_grid.h"
#include "series.h"

namespace tessera {

// An upper bound of a filter's peak in bytes, from the sizes alone: what it
// keeps of each model at each step (`kept`, by the caller's layout), each
// model's kernel and the two sets of n x n blocks a step reads and writes,
// and each thread's work buffers (the forecast covariance and a few more
// n x n products at most).
double filter_peak_bytes(arma::uword n, arma::uword p, arma::uword q, int M, arma::uword T,
                         double kept, int n_threads) {
  // Converted before multiplying, so the product is formed in double and a large n cannot overflow
  // an integer.
  const double nn = static_cast<double>(n) * n;
  // 3 nn is the kernel and two C_ww blocks; (p + n)(p + q) covers m, C_bb and C_bw together, and q
  // * q is Psi.
  const double per_model = 8.0 * (3.0 * nn + static_cast<double>(p + n) * (p + q) + q * q);
  // Buffers are counted for at most one thread per model and at least one thread: 8 threads with 3
  // models count 3, and n_threads = 0 counts 1.
  const int threads = std::max(1, std::min(n_threads > 0 ? n_threads : 1, std::max(M, 1)));
  return static_cast<double>(M) * T * kept + M * per_model + threads * 8.0 * 4.0 * nn;
}

// Bytes of one model's step as an R list (n x n C_ww, the smaller blocks,
// its densities, and R's headers and names) or in the native store (the
// lower triangle of C_ww only).
double r_list_step_bytes(arma::uword n, arma::uword p, arma::uword q) {
  // In order: C_ww, m, C_bb, C_bw, Psi, then 3n + 2 further doubles and a fixed allowance. With n
  // = 1000, p = 2, q = 3 that is 1,008,021 doubles, about 8.07 MB.
  return 8.0 * (static_cast<double>(n) * n + static_cast<double>(p + n) * q + p * p +
                static_cast<double>(p) * n + q * q + 3.0 * n + 2.0) + 1024.0;
}
double store_step_bytes(arma::uword n, arma::uword p, arma::uword q) {
  // The triangle includes the diagonal, so n = 1000 takes 500,500 doubles for C_ww instead of
  // 1,000,000, which about halves the step.
  return 8.0 * (static_cast<double>(n) * (n + 1) / 2.0 + static_cast<double>(p + n) * q +
                p * p + static_cast<double>(p) * n + q * q + 3.0 * n + 2.0) + 256.0;
}

namespace {

// One step's records with C_ww bound to fresh R matrices, so the n x n
// results are written once, where the returned list keeps them.
std::vector<FilteredState> bind_records(int M, arma::uword n,
                                      std::vector<Rcpp::NumericMatrix>& C_ww_r) {
  std::vector<FilteredState> records(M);
  // Lets go of the previous step's matrices; in a series they survive because the output list
  // already holds them.
  C_ww_r.clear();
  C_ww_r.reserve(M);
  for (int model = 0; model < M; ++model) {
    // no_init leaves the entries undefined, so the filter must write the whole matrix before
    // anything reads it.
    C_ww_r.push_back(Rcpp::NumericMatrix(Rcpp::no_init(n, n)));
    // The view neither copies nor owns the memory and cannot change size. The matrix in C_ww_r
    // must therefore outlive the record, and results must be n x n.
    records[model].C_ww = arma::mat(C_ww_r.back().begin(), n, n, false, true);
  }
  return records;
}

Rcpp::List record_to_list(const FilteredState& r, const Rcpp::NumericMatrix& C_ww) {
  // An empty matrix stands in for C_ww, so the n x n block is not converted a second time.
  Rcpp::List l = model_state_to_list(r.m, r.C_bb, r.C_bw, arma::mat(), r.nu, r.Psi);
  l["C_ww"] = C_ww;  // already holds the values
  return l;
}

// Pairs records and C_ww_r by index, so both must come from the same bind_records call. The strict
// densities become a third element only when a pointer is given.
Rcpp::List step_list(const std::vector<FilteredState>& records,
                     const std::vector<Rcpp::NumericMatrix>& C_ww_r, const arma::mat& density,
                     const arma::mat* strict = nullptr) {
  Rcpp::List filtered(records.size());
  for (std::size_t model = 0; model < records.size(); ++model)
    filtered[model] = record_to_list(records[model], C_ww_r[model]);
  if (strict)
    return Rcpp::List::create(Rcpp::Named("filtered_results") = filtered,
                              Rcpp::Named("density_evaluations") = density,
                              Rcpp::Named("strict_density_evaluations") = *strict);
  return Rcpp::List::create(Rcpp::Named("filtered_results") = filtered,
                            Rcpp::Named("density_evaluations") = density);
}

}  // namespace

namespace {

// After the inputs' checks: the memory, the prior, every model's start.
void start_series(FilterSetup& f, const std::string& routine, ModelSet models,
                  const arma::cube& Y_cube, const arma::mat& D, const Rcpp::List& prior,
                  const arma::mat& G, int n_threads, double kept_per_model_step) {
  const arma::uword n = D.n_rows, p = G.n_rows, q = Y_cube.n_cols;
  const int M = static_cast<int>(models.size());
  // Done before the prior is read and setup_series runs, while only the inputs and the decoded
  // grid are held.
  check_request_memory(routine, "grid", M,
                       filter_peak_bytes(n, p, q, M, Y_cube.n_slices, kept_per_model_step,
                                         n_threads));
  ModelState s0;
  // With an empty grid the prior is neither read nor checked, and s0 stays at its defaults.
  if (M > 0) {
    s0 = read_model_state(prior);
    check_state(routine, "prior", s0, p, n, q);
  }
  setup_series(f, std::move(models), std::move(s0), D, n_threads);
}

}  // namespace

// For callers without a scalar rho: a grid lacking a third column gets rho = 1 for its models.
void setup_filter(FilterSetup& f, const std::string& routine, const arma::cube& Y_cube,
                  const arma::cube& X_cube, const arma::mat& D, const arma::mat& grid,
                  const Rcpp::List& prior, const arma::mat& G, int n_threads,
                  double kept_per_model_step) {
  ModelSet models = decode_models(grid, G);
  // Decoding accepts bad values, so this has to come before start_series uses the set.
  check_series_inputs(routine, Y_cube, X_cube, D, models, G, n_threads);
  start_series(f, routine, std::move(models), Y_cube, D, prior, G, n_threads,
               kept_per_model_step);
}

// Same sequence with a scalar rho, which applies only when the grid has no rho column; the scalar
// is also passed to the input checks.
void setup_filter(FilterSetup& f, const std::string& routine, const arma::cube& Y_cube,
                  const arma::cube& X_cube, const arma::mat& D, const arma::mat& grid,
                  const Rcpp::List& prior, const arma::mat& G, double rho, int n_threads,
                  double kept_per_model_step) {
  ModelSet models = decode_models(grid, rho, G);
  check_series_inputs(routine, Y_cube, X_cube, D, models, G, rho, n_threads);
  start_series(f, routine, std::move(models), Y_cube, D, prior, G, n_threads,
               kept_per_model_step);
}

namespace {

// The filter over the series into R lists, from a set-up filter.
Rcpp::List forward_filter(FilterSetup& f, const arma::cube& Y_cube, const arma::cube& X_cube,
                          const arma::mat& D, const arma::mat& grid, const arma::mat& G,
                          int n_threads, bool strict) {
  const arma::uword n = D.n_rows;
  const int M = static_cast<int>(grid.n_rows);
  Rcpp::List out(Y_cube.n_slices);
  std::vector<Rcpp::NumericMatrix> C_ww_r;
  // The two callbacks share C_ww_r: the first refills it before a step, the second reads it after
  // that step. Changing that order would pair records with another step's matrices.
  filter_steps(f, Y_cube, X_cube, G, n, n_threads, strict,
               [&](arma::uword) { return bind_records(M, n, C_ww_r); },
               [&](arma::uword t, std::vector<FilteredState>& records, arma::mat& density,
                   arma::mat& strict_density) {
                 // Storing the list comes first because it protects the R matrices; the pointers
                 // passed to next_states below stay valid after bind_records clears C_ww_r.
                 out[t] = step_list(records, C_ww_r, density, strict ? &strict_density : nullptr);
                 return next_states(records, n,
                                    [&](std::size_t k) { return C_ww_r[k].begin(); });
               },
               r_interrupt_hook(), r_progress_hook());
  // The steps' work buffers go back to the system with the series.
  release_filter_workspaces();
  return out;
}

}  // namespace

// Filters the series without the strict densities, so each step's list has two elements.
Rcpp::List spFF3_v2(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                    const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G, double rho,
                    int n_threads) {
  FilterSetup f;
  setup_filter(f, "spFF3_v2", Y_cube, X_cube, D, grid, prior, G, rho, n_threads,
               r_list_step_bytes(D.n_rows, G.n_rows, Y_cube.n_cols));
  return forward_filter(f, Y_cube, X_cube, D, grid, G, n_threads, false);
}

// Also returns the strict densities at each step. It takes no scalar rho, so models differ from
// rho = 1 only through the grid's third column.
Rcpp::List spFF3_strict_v2(const arma::cube& Y_cube, const arma::cube& X_cube,
                           const arma::mat& D, const arma::mat& grid, const Rcpp::List& prior,
                           const arma::mat& G, int n_threads) {
  FilterSetup f;
  setup_filter(f, "spFF3_strict_v2", Y_cube, X_cube, D, grid, prior, G, n_threads,
               r_list_step_bytes(D.n_rows, G.n_rows, Y_cube.n_cols));
  return forward_filter(f, Y_cube, X_cube, D, grid, G, n_threads, true);
}

// Advances each model by one step from its own prior. Grid rows and priors beyond n_models are
// ignored.
Rcpp::List unified_parallel_function_v2(const arma::mat& Y_t, const arma::mat& X_t,
                                        const arma::mat& G, double rho, bool identity_evolution,
                                        const arma::mat& D, const arma::mat& grid,
                                        Rcpp::List priors, int n_models, int /*unused*/, int n,
                                        int n_threads) {
  const std::string routine = "unified_parallel_function_v2";
  check_model_inputs(routine, D, G, rho, n_threads);
  check_count(routine, "n_models", n_models);
  check_count(routine, "n", n);
  const int M = n_models;
  // Without this, head_rows(M) below would ask for rows the grid does not have.
  if (grid.n_rows < static_cast<arma::uword>(M))
    fail(routine, "'grid' must have a row for each of the n_models = " + std::to_string(M) +
                      " models, got " + std::to_string(grid.n_rows));
  // The caller's flag decides whether evolution is skipped, and G is not compared with the
  // identity here. With a rho column the model's rho must also be 1: a row with rho = 0.9 still
  // evolves when the flag is true.
  const ModelSet models = decode_models(grid.head_rows(M), rho, identity_evolution);
  check_grid(routine, models);
  const arma::uword n_loc = D.n_rows, p = G.n_rows, q = Y_t.n_cols;
  check_step_data(routine, "Y_t", Y_t, "X_t", X_t, n_loc, p, q);
  if (static_cast<arma::uword>(n) > Y_t.n_rows)
    fail(routine, "'n' (" + std::to_string(n) + ") must not exceed the " +
                      std::to_string(Y_t.n_rows) + " rows of 'Y_t'");
  if (priors.size() < M)
    fail(routine, "'priors' must hold one prior per model, n_models = " + std::to_string(M) +
                      ", got " + std::to_string(priors.size()));
  // T = 1, since a single step's results are kept.
  check_request_memory(routine, "n_models", M,
                       filter_peak_bytes(n_loc, p, q, M, 1, r_list_step_bytes(n_loc, p, q),
                                         n_threads));

  std::vector<ModelState> states(M);
  for (int model = 0; model < M; ++model) {
    states[model] = read_model_state(priors[model]);
    // The label counts from 1 as R does, so an error about model 0 names priors[[1]].
    check_state(routine, "priors[[" + std::to_string(model + 1) + "]]", states[model], p, n_loc,
                q);
    // Keeps only the symmetric part of the caller's matrix: mirrored entries 0.5 and 0.7 both
    // become 0.6.
    states[model].C_ww = sym(states[model].C_ww);
  }

  std::vector<arma::mat> kernels;
  // Needs the set already checked by check_grid. Models with equal (phi, nu) get views into the
  // first one's matrix, so `kernels` must stay intact until the step is done.
  build_model_kernels(kernels, D, models, n_threads);

  std::vector<Rcpp::NumericMatrix> C_ww_r;
  // Sized by n_loc, the sites in D, and not by the argument n, which may be smaller and is only
  // handed to filter_step.
  std::vector<FilteredState> records = bind_records(M, n_loc, C_ww_r);
  arma::mat density;
  filter_step(records, density, Y_t, X_t, G, models, kernels, states, M, n, n_threads);
  return step_list(records, C_ww_r, density);
}

}  // namespace tessera
