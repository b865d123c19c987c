// Filtered states read from R lists (a filter output, or one step's
// "filtered_results"), for every routine that takes them as lists. The
// lists outlive the calls, so large blocks are read in place.
#ifndef TESSERA_REGISTRATION_LIST_STATES_H
#define TESSERA_REGISTRATION_LIST_STATES_H

#include "rcpp.h"

#include <string>

#include "../core/state_source.h"

namespace tessera {

// label[[i + 1]], as errors name a list's element i.
std::string nth(const std::string& label, arma::uword i);

// A named element of a list, or an error naming the list it is missing from.
SEXP element(const char* routine, const Rcpp::List& l, const char* name,
             const std::string& label);

// A numeric matrix copied, or an error naming it.
arma::mat numeric_matrix(const char* routine, SEXP x, const std::string& label);

// A double matrix read in place (an integer one copied): a filter output
// holds an n x n C_ww per model and step, and copying them cost as much
// memory traffic as the factors that read them.
arma::mat matrix_view(const char* routine, SEXP x, const std::string& label);

// The models of one step's "filtered_results" (named `label` in errors),
// read on the calling thread and checked against p and n, so that the
// regions can trust every shape.
StepReader list_step_reader(const char* routine, const Rcpp::List& filtered_results,
                            const std::string& label, arma::uword p, arma::uword n);

// A model's state at an element of a filter output, read on the calling
// thread; a model past the end of "filtered_results" means the grid and the
// filter output disagree.
StateAt list_state_at(const std::string& routine, const Rcpp::List& filter_output);

}  // namespace tessera

#endif
