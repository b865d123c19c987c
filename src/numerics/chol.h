// Factorisation and inversion that never report a numerical failure: the
// Cholesky factor always exists (jitter, then a diagonal fallback) and an SPD
// inverse is either returned or replaced by the empty matrix. Size errors
// (a non-square input) do throw. All three are reentrant and are called from
// worker threads.
#ifndef TESSERA_NUMERICS_CHOL_H
#define TESSERA_NUMERICS_CHOL_H

#include "../tessera_arma.h"

namespace tessera {

// 0.5 (A + A'): applied after every update of a symmetric matrix, so that
// round-off never leaves it unsymmetric.
inline arma::mat sym(const arma::mat& A) { return 0.5 * (A + A.t()); }

// Lower factor L with L L' = sym(A) + jitter, or the diagonal fallback.
arma::mat robust_chol(const arma::mat& A);

enum class Jitter { Absolute, Relative };

// SPD inverse of X; on failure adds a jitter to X's diagonal *in place*
// (1e-10, or 1e-10 * trace(X) / n) and tries once more; the empty matrix if
// that fails too. Sites that must keep X pass a copy.
arma::mat inv_sympd_jitter(arma::mat& X, Jitter mode);

// SPD inverse of X, or the empty matrix; no retry.
arma::mat inv_sympd_or_empty(const arma::mat& X);

}  // namespace tessera

#endif
