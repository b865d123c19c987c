// The filter over a whole series, R-free: every model starts from one prior,
// takes each step's data through filter_step, and hands the step's records
// to the caller, who keeps them where its outputs live (R lists, the native
// store) and returns the states the next step starts from.
#ifndef TESSERA_FILTER_SERIES_H
#define TESSERA_FILTER_SERIES_H

#include <functional>
#include <vector>

#include "../core/types.h"
#include "../parallel.h"
#include "../tessera_arma.h"
#include "model_grid.h"

namespace tessera {

// What every model's filter starts from: views of one prior (no n x n copy
// per model), the decoded models and their kernels. Filled in place: the
// states view s0's memory, so a FilterSetup is never copied or moved.
struct FilterSetup {
  ModelState s0;
  std::vector<ModelState> states;
  ModelSet models;
  std::vector<arma::mat> kernels;
};

// `models` decoded and checked, `prior` checked against (p, n, q): every
// model's state views the prior (its C_ww symmetrised once), and the kernels
// are built from D.
void setup_series(FilterSetup& f, ModelSet models, ModelState prior, const arma::mat& D,
                  int n_threads);

// Step t's records, with C_ww bound to where the step's blocks go.
using RecordsFor = std::function<std::vector<FilteredState>(arma::uword t)>;
// Takes step t's records and densities (strict: empty unless asked for) and
// returns the states of the next step.
using KeepStep = std::function<std::vector<ModelState>(
    arma::uword t, std::vector<FilteredState>& records, arma::mat& density, arma::mat& strict)>;

// The loop over the steps of Y_cube: polls `interrupted` before each step and
// reports (t + 1, T) to `progress` after it, on the calling thread.
void filter_steps(FilterSetup& f, const arma::cube& Y_cube, const arma::cube& X_cube,
                  const arma::mat& G, arma::uword n, int n_threads, bool strict,
                  const RecordsFor& records_for, const KeepStep& keep,
                  const InterruptHook& interrupted,
                  const std::function<void(int, int)>& progress);

// The next step's states from the records: C_ww is read in place where the
// step wrote it (block_of(k): model k's n x n block). The states are fresh:
// the old ones may be strict views, which an assignment would write through.
std::vector<ModelState> next_states(std::vector<FilteredState>& records, arma::uword n,
                                    const std::function<double*(std::size_t)>& block_of);

}  // namespace tessera

#endif
