// The R-facing files include this first: RcppArmadillo must see Armadillo
// before any other header includes it, and the core's configuration header
// then agrees with it.
#ifndef TESSERA_REGISTRATION_RCPP_H
#define TESSERA_REGISTRATION_RCPP_H

#include <RcppArmadillo.h>

#include "../tessera_arma.h"

#endif
