/*
 * Adapts the native store to the two callbacks through which states are read; both closures hold
 * the store by reference, so it must outlive them.
 */
#include "store_states.h"

#include <utility>
#include <vector>

#include "../parallel.h"

namespace tessera {

StepReader store_step_reader(const NativeStore& store, arma::uword t, int n_threads) {
  return [&store, t, n_threads](const arma::uvec& models, bool column_law, arma::uword) {
    std::vector<ModelState> states(models.n_elem);
    // Each task fills only states[j], so the result follows the order of `models` whatever the
    // thread count.
    for_each_parallel(static_cast<long long>(models.n_elem), n_threads, Schedule::Static,
                      [&](long long j) { store.read(t, models[j], states[j], column_law); });
    return states;
  };
}

StateAt store_state_at(const NativeStore& store, std::function<arma::uword(long long)> step_of) {
  return [&store, step_of](long long element, arma::uword model) {
    ModelState s;
    store.read(step_of(element), model, s);
    return s;
  };
}

}  // namespace tessera
