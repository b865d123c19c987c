// Checks of a request against the store it reads.
#ifndef TESSERA_STORE_CHECKS_H
#define TESSERA_STORE_CHECKS_H

#include <string>

#include "../checks.h"
#include "native_store.h"

namespace tessera {

// The request's p (rows of G), n (rows of D) and grid must be those the
// store was filtered with.
inline void check_store_shape(const std::string& routine, const NativeStore& store, arma::uword p,
                              arma::uword n, arma::uword M) {
  if (store.p() != p || store.n() != n || store.n_models() != M)
    fail(routine, "the store holds " + std::to_string(store.n_models()) + " models of p = " +
                      std::to_string(store.p()) + " coefficients at n = " +
                      std::to_string(store.n()) + " sites; the request has " +
                      std::to_string(M) + " grid rows, p = " + std::to_string(p) + ", n = " +
                      std::to_string(n));
  if (store.n_steps() == 0) fail(routine, "the store holds no time step");
}

}  // namespace tessera

#endif
