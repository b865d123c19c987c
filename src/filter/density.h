// Scores every candidate model on one step's data: the one-step predictive
// log density of each location's observed row under each model.
#ifndef TESSERA_FILTER_DENSITY_H
#define TESSERA_FILTER_DENSITY_H

#include <vector>

#include "../tessera_arma.h"
#include "filter_step.h"

namespace tessera {

// R's NA_real_: a NaN whose low word is 1954, which R tells apart from
// other NaNs (is.na() but not is.nan()). The density of a row that was not
// observed; never a number that would be scored.
double na_real();

// Fills density(j, i) for j < n and i < M from record i and row j of Y; the
// matrix must already be at least n x M. A non-positive forecast scale
// scores -1e15. n must not exceed the rows of Y or of any record's f.
// `observed` is empty when every row was observed; otherwise observed[j] == 0
// marks a missing row j, whose densities are na_real() under every model.
void evaluate_densities(arma::mat& density, const arma::mat& Y,
                        const std::vector<FilteredState>& results, int M, int n, int n_threads,
                        const std::vector<unsigned char>& observed = {});

// The same pairs scored strictly out of sample: record i's f and Q_diag
// under the column law (nu, Psi) of states[i], the law before the step's
// observations were taken in. Sizes density to n x M itself.
void evaluate_strict_densities(arma::mat& density, const arma::mat& Y,
                               const std::vector<FilteredState>& results,
                               const std::vector<ModelState>& states, int M, int n,
                               int n_threads, const std::vector<unsigned char>& observed = {});

}  // namespace tessera

#endif
