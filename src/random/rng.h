// Per-thread random generators: one 64-bit Mersenne Twister per operating-
// system thread, reseeded lazily from one process-wide base seed and the
// thread's OpenMP number. No lock on the drawing path.
#ifndef TESSERA_RANDOM_RNG_H
#define TESSERA_RANDOM_RNG_H

#include <cstdint>
#include <random>

#include "../tessera_arma.h"

namespace tessera {

// Sets the process-wide base seed from two numbers in [0, 1]; every thread
// reseeds its own generator from it at its next draw. Throws
// std::invalid_argument naming "a" or "b" for a NaN, infinite or negative
// argument, or one whose scaled value does not fit 64 bits.
void seed_rng_v2(double a, double b);

// Base seed in force before any seed_rng_v2 call.
constexpr std::uint64_t kDefaultBaseSeed = 5489;

// The base seed that seed_rng_v2(a, b) installs (same checks, no side effect).
std::uint64_t base_seed(double a, double b);

// Seed of the generator of OpenMP thread `thread` under base seed `base`.
std::uint64_t thread_seed(std::uint64_t base, int thread);

// Normal distribution state with the saved second value of a polar pair.
struct NormalState {
  double mean = 0.0;
  double sd = 1.0;
  double saved = 0.0;
  bool has_saved = false;
};

// The calling thread's generator, reseeded first if seed_rng_v2 was called
// since this thread last drew.
std::mt19937_64& refresh_thread_rng();

// The calling thread's normal state (saved value of the last polar pair).
NormalState& thread_normal();

// One uniform in [0, 1) from one generator output.
double canonical_uniform(std::mt19937_64& gen);

// Marsaglia's polar method with one saved value.
double polar_normal(NormalState& state, std::mt19937_64& gen);

// rows x cols independent standard normals from the calling thread's
// generator, column-major order.
arma::mat rnorm_matrix(arma::uword rows, arma::uword cols);

}  // namespace tessera

#endif
