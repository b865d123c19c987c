// The native store as R holds it: an external pointer that owns the store
// and frees it with its finaliser, and the conversions of its contents to R.
#ifndef TESSERA_STORE_ROUTINES_H
#define TESSERA_STORE_ROUTINES_H

#include <string>

#include "../registration/rcpp.h"
#include "native_store.h"

namespace tessera {

// A new store handed to R, which owns it from then on.
SEXP wrap_store(NativeStore* store);

// The store behind `ptr`, or an R error: not a store, or one whose memory is
// gone (a fit read back from a file keeps only a null pointer).
NativeStore& store_of(SEXP ptr, const std::string& routine);

// Every model filtered into a new store (the strict filter's outputs); each
// model's rho is the grid's (1 without a rho column), as in every routine of
// the store.
SEXP store_filter(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                  const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G,
                  int n_threads);

// The same filter keeping the n x n blocks only where `keep` says: per
// model (a vector) or per step and model (a steps x models matrix); the
// other slots are scored (densities, column laws, the diagonals the horizon
// scores read) and can join later through store_keep.
SEXP store_score(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                 const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G,
                 const Rcpp::LogicalVector& keep, int n_threads);

// The models `models` (from 1) of `ptr`, filtered again into `other` in
// that order over the first steps, give their slots in `ptr` the blocks
// `other` kept.
void store_keep(SEXP ptr, SEXP other, const Rcpp::IntegerVector& models);

// A store from a filter output list (with strict densities); C_ww is
// symmetrised on the way in.
SEXP store_from_outputs(const Rcpp::List& filter_output);

// The models of `other` join `ptr`'s after its own; `other` is left empty.
void store_append(SEXP ptr, SEXP other);

// Per step, the n x M densities: strict (before the step's data) or those
// the filter output reports.
Rcpp::List store_densities(SEXP ptr, bool strict);
Rcpp::List store_column_law(SEXP ptr, int t);
Rcpp::List store_state(SEXP ptr, int model, int t);
// The whole filter output in the layout of spFF3_strict_v2.
Rcpp::List store_outputs(SEXP ptr);
// The h-step-ahead densities of every observed row from every stored step,
// h = 1..H: a list over h of lists over origins of n x M matrices.
Rcpp::List store_horizon_densities(SEXP ptr, const arma::cube& Y_cube, const arma::cube& X_cube,
                                   const arma::mat& G, const arma::mat& grid, int H,
                                   int n_threads);
// p, n, q, steps, models and the bytes held.
Rcpp::NumericVector store_info(SEXP ptr);

}  // namespace tessera

#endif
