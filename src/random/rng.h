#ifndef TESSERA_RANDOM_RNG_H
#define TESSERA_RANDOM_RNG_H

namespace tessera {

// Sets the process-wide base seed from two numbers in [0, 1]; every thread
// reseeds its own generator from it at its next draw.
void seed_rng_v2(double a, double b);

}  // namespace tessera

#endif
