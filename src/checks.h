// Argument checks run on the calling thread before any parallel region, so
// that the regions can assume consistent shapes and finite data. Every
// message names the routine and the argument, what was expected and what
// came.
#ifndef TESSERA_CHECKS_H
#define TESSERA_CHECKS_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tessera_arma.h"

#include <cstdlib>
#include <fstream>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tessera {

[[noreturn]] inline void fail(const std::string& routine, const std::string& what) {
  throw std::invalid_argument(routine + "(): " + what);
}

inline std::string dims(arma::uword r, arma::uword c) {
  std::ostringstream s;
  s << r << " x " << c;
  return s.str();
}

inline void check_threads(const std::string& routine, int n_threads,
                          const std::string& name = "n_threads") {
  if (n_threads < 0)
    fail(routine, "'" + name + "' must be 0 (runtime default) or a positive thread count, got " +
                      std::to_string(n_threads));
}

inline void check_count(const std::string& routine, const std::string& name, int value) {
  if (value < 0)
    fail(routine, "'" + name + "' must be a non-negative count, got " + std::to_string(value));
}

inline void check_finite(const std::string& routine, const std::string& name, double x) {
  if (!std::isfinite(x)) {
    std::ostringstream s;
    s << "'" << name << "' must be finite, got " << x;
    fail(routine, s.str());
  }
}

// Shared by matrices and cubes; the position of the first bad element makes
// the message useful on real data with a few missing values.
template <class T>
inline void check_finite(const std::string& routine, const std::string& name, const T& x) {
  const double* mem = x.memptr();
  for (arma::uword k = 0; k < x.n_elem; ++k) {
    if (!std::isfinite(mem[k])) {
      std::ostringstream s;
      s << "'" << name << "' must hold finite values only (missing values are not modelled), found "
        << mem[k] << " at element " << (k + 1) << " (column-major, 1-based)";
      fail(routine, s.str());
    }
  }
}

inline void check_dims(const std::string& routine, const std::string& name, const arma::mat& x,
                       arma::uword rows, arma::uword cols, const std::string& meaning = "") {
  if (x.n_rows != rows || x.n_cols != cols)
    fail(routine, "'" + name + "' must be " + dims(rows, cols) +
                      (meaning.empty() ? "" : " (" + meaning + ")") + ", got " +
                      dims(x.n_rows, x.n_cols));
}

inline void check_square(const std::string& routine, const std::string& name, const arma::mat& x) {
  if (x.n_rows != x.n_cols)
    fail(routine, "'" + name + "' must be square, got " + dims(x.n_rows, x.n_cols));
}

// Degrees of freedom of an inverse-Wishart draw of a q x q matrix: every
// chi-square shape of the Bartlett factor must be positive, or the gamma
// draw never accepts.
inline void check_inverse_wishart_df(const std::string& routine, const std::string& name,
                                     double nu, arma::uword q) {
  const double floor = static_cast<double>(q) - 1.0;
  if (!std::isfinite(nu) || !(nu > floor)) {
    std::ostringstream s;
    s << "'" << name << "' must be finite and above q - 1 = " << floor
      << " (fewer degrees of freedom leave the inverse-Wishart draw undefined), got " << nu;
    fail(routine, s.str());
  }
}

// A column scale that a sampler factors and inverts must be positive definite
// at working precision: every pivot of its Cholesky factor a normal number
// whose square is at least q * eps of the largest (so its inverse exists and
// is finite). Denormal or nearly singular scales would otherwise pass through
// the jittered fallbacks and come out as draws of the wrong size, differently
// under each BLAS. q is small: a plain loop, the same under every BLAS.
inline void check_scale_pd(const std::string& routine, const std::string& name,
                           const arma::mat& S) {
  const arma::uword q = S.n_rows;
  if (S.n_cols != q) return;  // shapes are checked where the name is known
  arma::mat L(q, q, arma::fill::zeros);
  double smallest = arma::datum::inf, largest = 0.0;
  bool ok = true;
  for (arma::uword j = 0; j < q && ok; ++j) {
    double d = S(j, j);
    for (arma::uword k = 0; k < j; ++k) d -= L(j, k) * L(j, k);
    if (!(d > 0.0) || !std::isnormal(d)) {
      ok = false;
      break;
    }
    L(j, j) = std::sqrt(d);
    smallest = std::min(smallest, d);
    largest = std::max(largest, d);
    for (arma::uword i = j + 1; i < q; ++i) {
      double v = 0.5 * (S(i, j) + S(j, i));
      for (arma::uword k = 0; k < j; ++k) v -= L(i, k) * L(j, k);
      L(i, j) = v / L(j, j);
    }
  }
  const double eps = std::numeric_limits<double>::epsilon();
  if (ok && q > 0 && smallest >= static_cast<double>(q) * eps * largest &&
      std::isfinite(1.0 / smallest))
    return;
  std::ostringstream s;
  s << "'" << name << "' must be a symmetric positive definite " << q << " x " << q
    << " scale at working precision (its Cholesky pivots positive, normal and within a factor "
       "of q / eps of each other)";
  fail(routine, s.str());
}

// Physical memory in bytes; 0 where the platform does not tell.
inline double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
  return 0.0;
}

// The cap a caller put on a request's memory, in bytes, through a hook the
// registration layer installs (R: option tessera.max_memory): infinity when
// none is set, NaN when the setting is not one number of bytes > 0.
using MemoryCapHook = double (*)();
inline MemoryCapHook& memory_cap_hook() {
  static MemoryCapHook hook = nullptr;
  return hook;
}

// A "Key: value kB" line of a /proc file, in bytes; -1 when absent.
inline double proc_bytes(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':')
      return 1024.0 * std::strtod(line.c_str() + key.size() + 1, nullptr);
  return -1.0;
}

// What the process may still map under its address-space limit (ulimit -v):
// the limit less the virtual size it has now; infinity without a limit.
// Past it every allocation fails, whatever the machine has free.
inline double address_space_left() {
#if defined(RLIMIT_AS)
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const double size = proc_bytes("/proc/self/status", "VmSize");
    return static_cast<double>(rl.rlim_cur) - std::max(size, 0.0);
  }
#endif
  return std::numeric_limits<double>::infinity();
}

// Memory the system can give without swapping (MemAvailable), else the
// physical memory, else infinity.
inline double memory_available_bytes() {
  const double avail = proc_bytes("/proc/meminfo", "MemAvailable");
  if (avail > 0) return avail;
  const double phys = physical_memory_bytes();
  return phys > 0 ? phys : std::numeric_limits<double>::infinity();
}

// The least of the three limits a request must fit under, and its name.
struct MemoryLimit {
  double bytes;
  const char* source;
};

inline MemoryLimit memory_limit(const std::string& routine) {
  MemoryLimit lim{std::numeric_limits<double>::infinity(), ""};
  const MemoryCapHook hook = memory_cap_hook();
  const double cap = hook ? hook() : std::numeric_limits<double>::infinity();
  if (std::isnan(cap))
    fail(routine, "option 'tessera.max_memory' must be one number of bytes > 0 (or NULL)");
  if (cap < lim.bytes) lim = {cap, "the cap options(tessera.max_memory)"};
  const double as = address_space_left();
  if (as < lim.bytes) lim = {std::max(as, 0.0), "the address space left under the process's limit"};
  const double avail = memory_available_bytes();
  if (avail < lim.bytes) lim = {avail, "the memory available"};
  return lim;
}

inline std::string format_gb(double bytes) {
  std::ostringstream s;
  s.precision(3);
  s << bytes / 1e9 << " GB";
  return s.str();
}

// A request whose peak (`need` bytes, an upper bound the caller computes
// from the sizes alone) would not fit is refused before anything is
// allocated: left to run, it climbs for minutes and ends in bad_alloc, or
// the system kills R. `value` is what the argument `name` was given.
inline void check_request_memory(const std::string& routine, const std::string& name,
                                 double value, double need) {
  const MemoryLimit lim = memory_limit(routine);
  if (!(need > lim.bytes)) return;
  std::ostringstream s;
  s.precision(15);
  s << "'" << name << "' = " << value << " needs about " << format_gb(need)
    << " at its peak, more than the " << format_gb(lim.bytes) << " of " << lim.source;
  fail(routine, s.str());
}

// The same for `count` items of `bytes_per_item` each, plus `fixed` bytes.
inline void check_result_memory(const std::string& routine, const std::string& name,
                                long long count, double bytes_per_item, double fixed = 0.0) {
  check_request_memory(routine, name, static_cast<double>(count),
                       static_cast<double>(count) * bytes_per_item + fixed);
}

}  // namespace tessera

#endif
