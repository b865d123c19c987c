// Thread counts as a call sees them: 0 asks for the package default, which a
// user sets once with options(tessera.threads = ) and which never exceeds
// OpenMP's thread limit. The scope also caps the BLAS of the calling thread at
// the call's count, so a one-thread call uses one core whatever BLAS R has.
#ifndef TESSERA_REGISTRATION_THREADS_H
#define TESSERA_REGISTRATION_THREADS_H

#include "../parallel.h"

namespace tessera {

// The default count: the option "tessera.threads" when set, else the OpenMP
// runtime's (OMP_NUM_THREADS), in both cases at most OMP_THREAD_LIMIT.
// Reads R's options: calling thread only.
int default_thread_count();

// 0 becomes the default; any other value is left to the routine's own
// check, so a negative count is reported where the argument is named.
int resolve_thread_count(int requested);

class ThreadScope {
 public:
  explicit ThreadScope(int requested)
      : count_(resolve_thread_count(requested)), blas_(count_) {}
  int count() const { return count_; }

 private:
  int count_;
  BlasThreadScope blas_;
};

// What thread_count_v2 returns to R: the count a call with this request runs.
int thread_count_v2(int n_threads);

}  // namespace tessera

#endif
