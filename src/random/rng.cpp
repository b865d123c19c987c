#include "rng.h"

#include <stdexcept>

namespace tessera {

void seed_rng_v2(double, double) { throw std::runtime_error("seed_rng_v2(): not available yet"); }

std::mt19937_64& refresh_thread_rng() {
  throw std::runtime_error("refresh_thread_rng(): not available yet");
}

NormalState& thread_normal() { throw std::runtime_error("thread_normal(): not available yet"); }

double canonical_uniform(std::mt19937_64&) {
  throw std::runtime_error("canonical_uniform(): not available yet");
}

double polar_normal(NormalState&, std::mt19937_64&) {
  throw std::runtime_error("polar_normal(): not available yet");
}

arma::mat rnorm_matrix(arma::uword, arma::uword) {
  throw std::runtime_error("rnorm_matrix(): not available yet");
}

}  // namespace tessera
