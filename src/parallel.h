// Every parallel loop of the library goes through these helpers, so no
// exception can leave an OpenMP region: the first one thrown by any item is
// kept and rethrown on the calling thread once the region has closed.
#ifndef TESSERA_PARALLEL_H
#define TESSERA_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>

#include "omp_compat.h"

namespace tessera {

// Team size for `count` items: 0 asks the runtime; never more threads than
// items, never fewer than one. Negative requests are rejected by the callers'
// argument checks before any region opens.
inline int threads_for(long long count, int requested) {
  long long t = requested > 0 ? requested : omp_get_max_threads();
  if (count < t) t = count;
  return static_cast<int>(std::max(1LL, t));
}

// Caps the threads a BLAS may start from this thread while the scope lives,
// and restores the previous setting when it ends. An OpenMP BLAS sizes its
// team from the calling thread's OpenMP thread count (so the cap is per
// thread and leaves other R threads alone); a pthread OpenBLAS has one
// process-wide count, reached through its own setter when it is loaded.
// Regions of this library pass num_threads explicitly and are not affected.
// Calling thread only, never inside a region.
class BlasThreadScope {
 public:
  explicit BlasThreadScope(int max_threads);
  ~BlasThreadScope();
  BlasThreadScope(const BlasThreadScope&) = delete;
  BlasThreadScope& operator=(const BlasThreadScope&) = delete;

 private:
  int omp_before_ = 0;
  int openblas_before_ = 0;
  bool active_ = false;
};

enum class Schedule { Static, Dynamic };

namespace detail {
inline void keep_first(std::exception_ptr& first, std::atomic<bool>& failed) {
#pragma omp critical(tessera_first_error)
  {
    if (!first) first = std::current_exception();
  }
  failed.store(true, std::memory_order_relaxed);
}
}  // namespace detail

// Runs body(i) for i in [0, count). Static: contiguous blocks, the first
// count mod T threads one item more (OpenMP's schedule(static)). Dynamic:
// chunks of one, for items of uneven cost.
template <class Body>
void for_each_parallel(long long count, int n_threads, Schedule schedule, Body body) {
  if (count <= 0) return;
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  const int team = threads_for(count, n_threads);
  // A team of one runs without a region: inside even an inactive region an
  // OpenMP BLAS opens nested teams, which the runtime does not pool, and
  // creating threads on every BLAS call made one-thread runs several times
  // slower than two. Same thread, same thread number, same random stream.
  if (team == 1) {
    for (long long i = 0; i < count; ++i) body(i);
    return;
  }
  // An OpenMP BLAS runs serially inside an active region by itself; a
  // pthread OpenBLAS would start its own team in every thread of ours.
  const BlasThreadScope serial_blas(1);
  if (schedule == Schedule::Dynamic) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (long long i = 0; i < count; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;  // no break in omp for
      try { body(i); } catch (...) { detail::keep_first(first, failed); }
    }
  } else {
#pragma omp parallel for schedule(static) num_threads(team)
    for (long long i = 0; i < count; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try { body(i); } catch (...) { detail::keep_first(first, failed); }
    }
  }
  if (first) std::rethrow_exception(first);
}

// Polled between regions on the calling thread; the R layer supplies one
// that throws on a user interrupt, the core tests pass an empty one.
using InterruptHook = std::function<void()>;

inline void poll(const InterruptHook& hook) {
  if (hook) hook();
}

}  // namespace tessera

#endif
