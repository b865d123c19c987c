// Conversions shared by the R-facing routines.
#ifndef TESSERA_REGISTRATION_CONVERT_H
#define TESSERA_REGISTRATION_CONVERT_H

#include "rcpp.h"

#include <string>
#include <vector>

#include "../checks.h"
#include "../core/types.h"

namespace tessera {

// A column of 0-based indices as R sees it: a double matrix of size x 1.
inline SEXP index_column_to_r(const arma::Col<arma::u64>& idx) {
  Rcpp::NumericMatrix out(static_cast<int>(idx.n_elem), 1);
  for (arma::uword k = 0; k < idx.n_elem; ++k) out[k] = static_cast<double>(idx[k]);
  return out;
}

// Indices from 1 to `count` that R drew before the call, as 0-based
// indices; an entry out of range or NA is an error saying that `label` must
// hold `what` from 1 to count.
inline arma::Col<arma::u64> indices_from_r(const std::string& routine, const std::string& label,
                                           const Rcpp::IntegerVector& v, arma::uword count,
                                           const std::string& what) {
  arma::Col<arma::u64> idx(v.size());
  for (R_xlen_t s = 0; s < v.size(); ++s) {
    const int k = v[s];
    if (k == NA_INTEGER || k < 1 || static_cast<arma::uword>(k) > count)
      fail(routine, "'" + label + "' must hold " + what + " from 1 to " + std::to_string(count));
    idx[s] = static_cast<arma::u64>(k - 1);
  }
  return idx;
}

// Reads a model state by name ("m", "C_bb", "C_bw", "C_ww", "Psi", "nu"),
// in that order, with Rcpp's messages for a missing name, a list without
// names, a non-matrix or a "nu" that is not one number. Anything that is
// not a list is first turned into one by R's as.list.
inline ModelState read_model_state(SEXP x) {
  const Rcpp::List l(x);
  ModelState s;
  s.m = Rcpp::as<arma::mat>(l["m"]);
  s.C_bb = Rcpp::as<arma::mat>(l["C_bb"]);
  s.C_bw = Rcpp::as<arma::mat>(l["C_bw"]);
  s.C_ww = Rcpp::as<arma::mat>(l["C_ww"]);
  s.Psi = Rcpp::as<arma::mat>(l["Psi"]);
  s.nu = Rcpp::as<double>(l["nu"]);
  return s;
}

// The per-model result layout: "nu" comes before "Psi".
inline Rcpp::List model_state_to_list(const arma::mat& m, const arma::mat& C_bb,
                                      const arma::mat& C_bw, const arma::mat& C_ww, double nu,
                                      const arma::mat& Psi) {
  return Rcpp::List::create(Rcpp::Named("m") = m, Rcpp::Named("C_bb") = C_bb,
                            Rcpp::Named("C_bw") = C_bw, Rcpp::Named("C_ww") = C_ww,
                            Rcpp::Named("nu") = nu, Rcpp::Named("Psi") = Psi);
}

// Horizon scores as R takes them: a list over horizons, each a list over
// origins of one matrix.
inline Rcpp::List horizon_list_to_r(const std::vector<std::vector<arma::mat>>& dens) {
  Rcpp::List out(static_cast<R_xlen_t>(dens.size()));
  for (std::size_t h = 0; h < dens.size(); ++h) {
    Rcpp::List origins(static_cast<R_xlen_t>(dens[h].size()));
    for (std::size_t j = 0; j < dens[h].size(); ++j) origins[j] = Rcpp::wrap(dens[h][j]);
    out[h] = origins;
  }
  return out;
}

}  // namespace tessera

#endif
