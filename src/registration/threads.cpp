/*
 * Works out thread counts afresh on every request and keeps no state, so a changed option takes
 * effect the next time a call asks for 0.
 */
#include "rcpp.h"

#include "threads.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "../checks.h"

namespace tessera {

int default_thread_count() {
  int count = omp_get_max_threads();
  SEXP opt = Rf_GetOption1(Rf_install("tessera.threads"));
  if (!Rf_isNull(opt)) {
    // Type and length are tested before the value is read, so TRUE and c(2, 4) are refused just
    // like 2.5.
    const bool number = (Rf_isReal(opt) || Rf_isInteger(opt)) && Rf_length(opt) == 1;
    const double v = number ? Rf_asReal(opt) : NA_REAL;
    if (!number || !std::isfinite(v) || v < 1 || v != std::floor(v) || v > 1e6)
      throw std::invalid_argument(
          "option 'tessera.threads' must be a single positive whole number of threads "
          "(or NULL for the OpenMP default)");
    count = static_cast<int>(v);
  }
  const int limit = omp_get_thread_limit();
  // An option of 16 under a limit of 4 gives 4.
  if (limit > 0) count = std::min(count, limit);
  return std::max(count, 1);
}

int resolve_thread_count(int requested) {
  return requested == 0 ? default_thread_count() : requested;
}

int thread_count_v2(int n_threads) {
  check_threads("thread_count_v2", n_threads);
  return resolve_thread_count(n_threads);
}

}  // namespace tessera
