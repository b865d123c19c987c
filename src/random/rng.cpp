#include "rng.h"

#include <stdexcept>

namespace tessera {

void seed_rng_v2(double, double) { throw std::runtime_error("seed_rng_v2(): not available yet"); }

}  // namespace tessera
