/*
 * Saves and lowers two thread counts on construction, OpenMP's and that of an OpenBLAS found by
 * symbol lookup, and puts them back on destruction. Nested scopes must end in reverse order, since
 * each restores the counts it found.
 */
#include "parallel.h"

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#define TESSERA_HAVE_DLSYM 1
#endif

namespace tessera {

namespace {

using SetThreads = void (*)(int);
using GetThreads = int (*)();

// A pthread OpenBLAS ignores OpenMP's settings; its own setter is looked up
// once, by name, among the libraries already loaded into R.
struct OpenblasThreads {
  SetThreads set = nullptr;
  GetThreads get = nullptr;
};

const OpenblasThreads& openblas_threads() {
  static const OpenblasThreads found = [] {
    OpenblasThreads f;
#ifdef TESSERA_HAVE_DLSYM
    f.set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    f.get = reinterpret_cast<GetThreads>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    // Half a pair is dropped: without the getter, the old count could not be saved for the
    // destructor.
    if (!f.set || !f.get) f = OpenblasThreads();
#endif
    return f;
  }();
  return found;
}

}  // namespace

BlasThreadScope::BlasThreadScope(int max_threads) {
  // A cap below 1 leaves active_ false, so the destructor restores nothing.
  if (max_threads < 1) return;
  active_ = true;
  omp_before_ = omp_get_max_threads();
  // The cap can only lower the count: 4 over a current 2 changes nothing.
  if (max_threads < omp_before_) omp_set_num_threads(max_threads);
  const OpenblasThreads& ob = openblas_threads();
  if (ob.set) {
    openblas_before_ = ob.get();
    if (max_threads < openblas_before_) ob.set(max_threads);
  }
}

BlasThreadScope::~BlasThreadScope() {
  if (!active_) return;
  if (omp_get_max_threads() != omp_before_) omp_set_num_threads(omp_before_);
  const OpenblasThreads& ob = openblas_threads();
  if (ob.set && ob.get() != openblas_before_) ob.set(openblas_before_);
}

}  // namespace tessera
