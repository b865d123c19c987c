/*
 * Reads filtered model states out of nested R lists into ModelState values. Two factories return
 * closures over a list: the step reader fetches a chosen set of models, then checks their shapes
 * and values, while the other fetches one model of one step and itself tests only the model's
 * position. Both take 0-based positions and report errors in R's 1-based notation, so a message
 * names the element a user would index.
 */
#include "list_states.h"

#include <vector>

#include "../checks.h"
#include "convert.h"

namespace tessera {

std::string nth(const std::string& label, arma::uword i) {
  return label + "[[" + std::to_string(i + 1) + "]]";
}

SEXP element(const char* routine, const Rcpp::List& l, const char* name,
             const std::string& label) {
  if (!l.containsElementNamed(name))
    fail(routine, "'" + label + "' has no element \"" + name + "\"");
  return l[name];
}

arma::mat numeric_matrix(const char* routine, SEXP x, const std::string& label) {
  if (!Rf_isMatrix(x) || !(Rf_isReal(x) || Rf_isInteger(x)))
    fail(routine, "'" + label + "' must be a numeric matrix");
  return Rcpp::as<arma::mat>(x);
}

// When x holds doubles, the result lies over R's own memory without a copy: x must stay alive
// while the view is used, and the strict flag forbids resizing it. Integer matrices take the
// copying route, which also raises the error for anything not numeric.
arma::mat matrix_view(const char* routine, SEXP x, const std::string& label) {
  if (!Rf_isMatrix(x) || !Rf_isReal(x)) return numeric_matrix(routine, x, label);
  return arma::mat(REAL(x), static_cast<arma::uword>(Rf_nrows(x)),
                   static_cast<arma::uword>(Rf_ncols(x)), false, true);
}

namespace {

// The moments of each model asked for. The terminal draws also need the
// column law ("Psi", "nu"); a backward step reads only "m" and C.
std::vector<ModelState> read_states(const char* routine, const Rcpp::List& fr,
                                    const std::string& label, const arma::uvec& models,
                                    bool column_law) {
  std::vector<ModelState> states(models.n_elem);
  for (arma::uword j = 0; j < models.n_elem; ++j) {
    const std::string at = nth(label, models[j]);
    const Rcpp::List l(fr[models[j]]);
    ModelState& st = states[j];
    st.m = matrix_view(routine, element(routine, l, "m", at), at + "$m");
    st.C_bb = matrix_view(routine, element(routine, l, "C_bb", at), at + "$C_bb");
    st.C_bw = matrix_view(routine, element(routine, l, "C_bw", at), at + "$C_bw");
    st.C_ww = matrix_view(routine, element(routine, l, "C_ww", at), at + "$C_ww");
    // Without the column law, Psi and nu stay as constructed, so check_states must get the same
    // flag or it would test values never read.
    if (column_law) {
      st.Psi = numeric_matrix(routine, element(routine, l, "Psi", at), at + "$Psi");
      const Rcpp::NumericVector nu(element(routine, l, "nu", at));
      if (nu.size() != 1) fail(routine, "'" + at + "$nu' must be a single number");
      st.nu = nu[0];
    }
  }
  return states;
}

void check_states(const char* routine, const std::vector<ModelState>& states,
                  const std::string& label, const arma::uvec& models, arma::uword p,
                  arma::uword n, arma::uword q, bool column_law) {
  const arma::uword e = p + n;
  for (arma::uword j = 0; j < states.size(); ++j) {
    // The name comes from models[j], not j: for models = {4, 1}, a bad states[0] is reported as
    // element 5 of the list.
    const std::string at = nth(label, models[j]);
    const ModelState& st = states[j];
    if (st.m.n_rows < e || st.m.n_cols != q)
      fail(routine, "'" + at + "$m' must be " + dims(e, q) + " (p + n rows, q columns), got " +
                        dims(st.m.n_rows, st.m.n_cols));
    check_dims(routine, at + "$C_bb", st.C_bb, p, p, "p x p");
    check_dims(routine, at + "$C_bw", st.C_bw, p, n, "p x n");
    check_dims(routine, at + "$C_ww", st.C_ww, n, n, "n x n");
    check_finite(routine, at + "$m", st.m);
    check_finite(routine, at + "$C_bb", st.C_bb);
    check_finite(routine, at + "$C_bw", st.C_bw);
    check_finite(routine, at + "$C_ww", st.C_ww);
    if (!column_law) continue;
    check_dims(routine, at + "$Psi", st.Psi, q, q, "q x q");
    check_finite(routine, at + "$Psi", st.Psi);
    check_inverse_wishart_df(routine, at + "$nu", st.nu, q);
    check_scale_pd(routine, at + "$Psi", st.Psi);
  }
}

}  // namespace

StepReader list_step_reader(const char* routine, const Rcpp::List& filtered_results,
                            const std::string& label, arma::uword p, arma::uword n) {
  // Captures by value: the list handle keeps the R object alive, but routine is only a pointer, so
  // its characters must outlive the reader.
  return [=](const arma::uvec& models, bool column_law, arma::uword q) {
    std::vector<ModelState> states =
        read_states(routine, filtered_results, label, models, column_law);
    // q = 0 means the caller does not fix the column count; the first model's m then sets it, and
    // the other models must agree.
    if (q == 0 && !states.empty()) q = states[0].m.n_cols;
    check_states(routine, states, label, models, p, n, q, column_law);
    return states;
  };
}

StateAt list_state_at(const std::string& routine, const Rcpp::List& filter_output) {
  return [routine, filter_output](long long element, arma::uword model) {
    const Rcpp::List step(static_cast<SEXP>(filter_output[static_cast<R_xlen_t>(element)]));
    const Rcpp::List models(static_cast<SEXP>(step["filtered_results"]));
    // model counts from 0: with 3 stored models, 3 is refused and reported as model 4.
    if (model >= static_cast<arma::uword>(models.size()))
      fail(routine, "'filter_output[[" + std::to_string(element + 1) +
                        "]]$filtered_results' holds " + std::to_string(models.size()) +
                        " models, but model " + std::to_string(model + 1) +
                        " of the grid was drawn");
    return read_model_state(models[static_cast<R_xlen_t>(model)]);
  };
}

}  // namespace tessera
