// Matrix-variate draws on the calling thread's generator: safe to run
// concurrently on different threads.
#ifndef TESSERA_RANDOM_MATRIX_DRAWS_H
#define TESSERA_RANDOM_MATRIX_DRAWS_H

#include <random>

#include "../tessera_arma.h"

namespace tessera {

// One gamma draw with the given shape (> 0) and scale by Marsaglia and
// Tsang's method, on `gen` with a normal state of its own (shape below 1 is
// boosted by one and corrected with a uniform power).
double gamma_draw(double shape, double scale, std::mt19937_64& gen);

// Sigma ~ inverse-Wishart(nu, S), p x p, by the Bartlett construction; the
// empty matrix if the final inversion fails even after its jitter. Throws
// std::invalid_argument when nu is not finite or not above p - 1 (the gamma
// draw would never accept).
arma::mat rinvwishart(double nu, const arma::mat& S);

// M + B Z L_Sigma', Z an r x c standard normal matrix: a matrix-normal draw
// with mean M, row covariance B B' and column covariance Sigma.
arma::mat rmatnorm(const arma::mat& M, const arma::mat& B, const arma::mat& Sigma, arma::uword r,
                   arma::uword c);

}  // namespace tessera

#endif
