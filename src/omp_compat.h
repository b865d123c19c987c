// Stands in for <omp.h> when the compiler has no OpenMP: one thread, thread 0.
#ifndef TESSERA_OMP_COMPAT_H
#define TESSERA_OMP_COMPAT_H

#ifdef _OPENMP
#include <omp.h>
#else
inline int omp_get_max_threads() { return 1; }
inline int omp_get_thread_num() { return 0; }
inline int omp_get_num_threads() { return 1; }
inline void omp_set_max_active_levels(int) {}
inline int omp_in_parallel() { return 0; }
inline void omp_set_num_threads(int) {}
inline int omp_get_thread_limit() { return 1; }
#endif

#endif
