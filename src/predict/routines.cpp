#include "routines.h"

#include <stdexcept>

namespace tessera {

Rcpp::List predict_ffbs_v2(const arma::mat&, double, bool, const arma::mat&, const arma::mat&,
                           double, const arma::mat&, const arma::mat&, const arma::mat&,
                           const arma::mat&, double, const arma::mat&, int, int) {
  throw std::runtime_error("predict_ffbs_v2(): not available yet");
}

Rcpp::List temporal_forecast_v2(const arma::mat&, double, const arma::mat&, const arma::mat&,
                                const Rcpp::List&, const arma::cube&, const arma::mat&, int, int,
                                int) {
  throw std::runtime_error("temporal_forecast_v2(): not available yet");
}

Rcpp::List spatial_interpolation_v2(const arma::mat&, double, const arma::mat&, const arma::mat&,
                                    const arma::mat&, const arma::mat&, const arma::mat&,
                                    const Rcpp::List&, const arma::mat&, int, int, int) {
  throw std::runtime_error("spatial_interpolation_v2(): not available yet");
}

}  // namespace tessera
