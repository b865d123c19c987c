#ifndef TESSERA_FILTER_ROUTINES_H
#define TESSERA_FILTER_ROUTINES_H

#include <string>

#include "../registration/rcpp.h"
#include "series.h"

namespace tessera {

// Peak memory of a filter, an upper bound from the sizes (bytes): `kept` is
// what it keeps of one model at one step, r_list_step_bytes() as R lists,
// store_step_bytes() in the native store.
double filter_peak_bytes(arma::uword n, arma::uword p, arma::uword q, int M, arma::uword T,
                         double kept, int n_threads);
double r_list_step_bytes(arma::uword n, arma::uword p, arma::uword q);
double store_step_bytes(arma::uword n, arma::uword p, arma::uword q);

Rcpp::List spFF3_v2(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                    const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G, double rho,
                    int n_threads);

// spFF3_v2's list with each step's "strict_density_evaluations" beside its
// densities: the one-step scores under the column law before the step.
Rcpp::List spFF3_strict_v2(const arma::cube& Y_cube, const arma::cube& X_cube,
                           const arma::mat& D, const arma::mat& grid, const Rcpp::List& prior,
                           const arma::mat& G, int n_threads);

// Decodes and checks a series filter's inputs (the memory it will take too,
// `kept_per_model_step` bytes per model and step), reads the prior from its
// R list and sets every model up to start from it. Each model's rho comes
// from the grid; the seed routines' form takes a scalar rho for a grid
// without a rho column.
void setup_filter(FilterSetup& f, const std::string& routine, const arma::cube& Y_cube,
                  const arma::cube& X_cube, const arma::mat& D, const arma::mat& grid,
                  const Rcpp::List& prior, const arma::mat& G, int n_threads,
                  double kept_per_model_step);
void setup_filter(FilterSetup& f, const std::string& routine, const arma::cube& Y_cube,
                  const arma::cube& X_cube, const arma::mat& D, const arma::mat& grid,
                  const Rcpp::List& prior, const arma::mat& G, double rho, int n_threads,
                  double kept_per_model_step);

Rcpp::List unified_parallel_function_v2(const arma::mat& Y_t, const arma::mat& X_t,
                                        const arma::mat& G, double rho, bool identity_evolution,
                                        const arma::mat& D, const arma::mat& grid,
                                        Rcpp::List priors, int n_models, int unused, int n,
                                        int n_threads);

}  // namespace tessera

#endif
