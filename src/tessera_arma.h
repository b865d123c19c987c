// The one way the numerical core includes Armadillo.
//
// The R-facing files include <RcppArmadillo.h> first (registration/rcpp.h);
// this header repeats RcppArmadillo's configuration so that every translation
// unit, with or without R, agrees on Mat's layout and on the inline code it
// instantiates. The core test program builds the same files with this header.
#ifndef TESSERA_ARMA_H
#define TESSERA_ARMA_H

// Worker threads must never print: Armadillo's warnings go to R's console
// under RcppArmadillo, and R's API is not thread-safe.
#ifndef ARMA_WARN_LEVEL
#define ARMA_WARN_LEVEL 0
#endif
#ifndef ARMA_USE_LAPACK
#define ARMA_USE_LAPACK
#endif
#ifndef ARMA_USE_BLAS
#define ARMA_USE_BLAS
#endif
#ifndef ARMA_DONT_USE_WRAPPER
#define ARMA_DONT_USE_WRAPPER
#endif
#ifndef ARMA_IGNORE_DEPRECATED_MARKER
#define ARMA_IGNORE_DEPRECATED_MARKER
#endif
#if !defined(ARMA_64BIT_WORD) && !defined(ARMA_32BIT_WORD)
#define ARMA_32BIT_WORD 1
#endif
#if defined(_OPENMP) && !defined(ARMA_USE_OPENMP)
#define ARMA_USE_OPENMP 1
#endif
#ifndef ARMA_DONT_PRINT_OPENMP_WARNING
#define ARMA_DONT_PRINT_OPENMP_WARNING 1
#endif

#include <armadillo>

#endif
