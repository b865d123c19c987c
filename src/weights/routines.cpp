#include "routines.h"

#include <stdexcept>

namespace tessera {

Rcpp::NumericVector optimize_weights_proj_v2(Rcpp::NumericMatrix, double, int) {
  throw std::runtime_error("optimize_weights_proj_v2(): not available yet");
}

Rcpp::NumericMatrix compute_Wt_cpp_v2(Rcpp::List, int, int, double, int, int) {
  throw std::runtime_error("compute_Wt_cpp_v2(): not available yet");
}

}  // namespace tessera
