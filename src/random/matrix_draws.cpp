#include "matrix_draws.h"

#include <stdexcept>

namespace tessera {

arma::mat rinvwishart(double, const arma::mat&) {
  throw std::runtime_error("rinvwishart(): not available yet");
}

arma::mat rmatnorm(const arma::mat&, const arma::mat&, const arma::mat&, arma::uword,
                   arma::uword) {
  throw std::runtime_error("rmatnorm(): not available yet");
}

}  // namespace tessera
