// How the cores take the filtered states they read back. R lists or the
// native store stand behind these; the routines build them where they enter
// (registration/list_states.h over R lists, store/store_states.h over the
// store), so that a core reads states one way whatever holds them.
#ifndef TESSERA_CORE_STATE_SOURCE_H
#define TESSERA_CORE_STATE_SOURCE_H

#include <functional>
#include <vector>

#include "../tessera_arma.h"
#include "types.h"

namespace tessera {

// The states of the given models at one step, checked against p, n and q
// (q = 0: that of the first model read); column_law: Psi and nu too.
using StepReader =
    std::function<std::vector<ModelState>(const arma::uvec& models, bool column_law,
                                          arma::uword q)>;

// The state, with its column law, of `model` at element `element` of a
// series of filtered states.
using StateAt = std::function<ModelState(long long element, arma::uword model)>;

}  // namespace tessera

#endif
