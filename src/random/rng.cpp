#include "rng.h"

#include <atomic>
#include <cmath>
#include <sstream>

#include "../checks.h"
#include "../omp_compat.h"

namespace tessera {

namespace {

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

// Written only by seed_rng_v2 on R's main thread, outside any region; the
// drawing path reads the generation with a relaxed load and takes no lock.
std::uint64_t global_seed = kDefaultBaseSeed;
std::atomic<std::uint64_t> seed_generation{0};

// Never drawn from before its first reseed: the generation test always
// fires on a thread's first use.
thread_local std::mt19937_64 thread_rng(0);
thread_local std::uint64_t thread_seed_generation = ~std::uint64_t{0};
thread_local NormalState thread_normal_state;

// Truncation of a x (2^32 - 1) to 64 bits; anything without such a value
// is refused rather than left to an undefined conversion.
std::uint64_t scaled_word(double x, const char* name) {
  const double scaled = x * 4294967295.0;
  if (std::isnan(x) || std::isinf(x) || x < 0 || !(scaled < 18446744073709551616.0)) {
    std::ostringstream s;
    s << "'" << name << "' must be a non-negative finite number whose product with 2^32 - 1 is "
      << "below 2^64 (seeds are taken from [0, 1]), got " << x;
    fail("seed_rng_v2", s.str());
  }
  return static_cast<std::uint64_t>(scaled);
}

}  // namespace

std::uint64_t base_seed(double a, double b) {
  const std::uint64_t hi = scaled_word(a, "a");
  const std::uint64_t lo = scaled_word(b, "b");
  const std::uint64_t x = (hi << 32) ^ lo ^ kGoldenGamma;
  return x == 0 ? 1 : x;
}

std::uint64_t thread_seed(std::uint64_t base, int thread) {
  // t + 1 as a signed 32-bit value widened with its sign, then mod 2^64.
  const std::int64_t t1 = static_cast<std::int32_t>(thread + 1);
  return base ^ (static_cast<std::uint64_t>(t1) * kGoldenGamma);
}

void seed_rng_v2(double a, double b) {
  global_seed = base_seed(a, b);
  seed_generation.fetch_add(1);
}

std::mt19937_64& refresh_thread_rng() {
  const std::uint64_t g = seed_generation.load(std::memory_order_relaxed);
  if (g != thread_seed_generation) {
    thread_rng.seed(thread_seed(global_seed, omp_get_thread_num()));
    // A pending second value of an old polar pair would otherwise come out
    // first, and the same seed would not give the same draws.
    thread_normal_state.has_saved = false;
    thread_normal_state.saved = 0.0;
    thread_seed_generation = g;
  }
  return thread_rng;
}

NormalState& thread_normal() { return thread_normal_state; }

double canonical_uniform(std::mt19937_64& gen) {
  const double u = static_cast<double>(gen()) * (1.0 / 18446744073709551616.0);  // 2^-64
  // Words within 2^10 of 2^64 round up to 2^64.
  return u >= 1.0 ? 0.9999999999999999 : u;
}

double polar_normal(NormalState& state, std::mt19937_64& gen) {
  if (state.has_saved) {
    state.has_saved = false;
    return state.saved * state.sd + state.mean;
  }
  double x, y, r2;
  do {
    x = 2.0 * canonical_uniform(gen) - 1.0;
    y = 2.0 * canonical_uniform(gen) - 1.0;
    r2 = x * x + y * y;
  } while (r2 > 1.0 || r2 == 0.0);
  const double m = std::sqrt(-2.0 * std::log(r2) / r2);
  state.saved = x * m;
  state.has_saved = true;
  return y * m * state.sd + state.mean;
}

arma::mat rnorm_matrix(arma::uword rows, arma::uword cols) {
  arma::mat Z(rows, cols, arma::fill::zeros);
  if (Z.n_elem == 0) return Z;  // draws nothing, leaves the saved value alone
  std::mt19937_64& gen = refresh_thread_rng();
  NormalState& state = thread_normal_state;
  double* z = Z.memptr();
  for (arma::uword k = 0; k < Z.n_elem; ++k) z[k] = polar_normal(state, gen);
  return Z;
}

}  // namespace tessera
