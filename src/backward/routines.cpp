#include "routines.h"

#include <stdexcept>

namespace tessera {

arma::cube weighted_backward_sample_v2(const arma::mat&, double, bool, const arma::mat&,
                                       const Rcpp::List&, const arma::cube&, const arma::cube&,
                                       const arma::mat&, const arma::vec&, int, SEXP) {
  throw std::runtime_error("weighted_backward_sample_v2(): not available yet");
}

Rcpp::List weighted_backward_sample_T_v2(const arma::mat&, double, const arma::mat&,
                                         const Rcpp::List&, int, const arma::mat&,
                                         const arma::vec&, int) {
  throw std::runtime_error("weighted_backward_sample_T_v2(): not available yet");
}

}  // namespace tessera
