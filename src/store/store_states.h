// Filtered states read from the native store, R-free: what the backward,
// forecast, kriging and horizon cores read when a fit's store holds its
// states. The store is read in place by its own reader (NativeStore::read).
#ifndef TESSERA_STORE_STORE_STATES_H
#define TESSERA_STORE_STORE_STATES_H

#include <functional>

#include "../core/state_source.h"
#include "native_store.h"

namespace tessera {

// The models asked for at step t, read in one region over models (the store
// was checked when it was filled, so nothing is checked again).
StepReader store_step_reader(const NativeStore& store, arma::uword t, int n_threads);

// A model's state at the store's step step_of(element); thread-safe.
StateAt store_state_at(const NativeStore& store, std::function<arma::uword(long long)> step_of);

}  // namespace tessera

#endif
