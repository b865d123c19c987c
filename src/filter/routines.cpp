#include "routines.h"

#include <stdexcept>

namespace tessera {

Rcpp::List spFF3_v2(const arma::cube&, const arma::cube&, const arma::mat&, const arma::mat&,
                    const Rcpp::List&, const arma::mat&, double, int) {
  throw std::runtime_error("spFF3_v2(): not available yet");
}

Rcpp::List unified_parallel_function_v2(const arma::mat&, const arma::mat&, const arma::mat&,
                                        double, bool, const arma::mat&, const arma::mat&,
                                        Rcpp::List, int, int, int, int) {
  throw std::runtime_error("unified_parallel_function_v2(): not available yet");
}

}  // namespace tessera
