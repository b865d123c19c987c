// Argument checks run on the calling thread before any parallel region, so
// that the regions can assume consistent shapes and finite data. Every
// message names the routine and the argument, what was expected and what
// came.
#ifndef TESSERA_CHECKS_H
#define TESSERA_CHECKS_H

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tessera_arma.h"

#if defined(__unix__) || defined(__APPLE__)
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

// The grid's rows are models: column 0 alpha, column 1 phi. alpha is the
// spatial share of the variance: outside (0, 1] the noise ratio
// (1 - alpha) / alpha is infinite or negative, and the filter would go on to
// score every location at nonsense densities. A negative phi makes the
// kernel grow with distance, which is no covariance.
inline void check_grid(const std::string& routine, const arma::mat& grid,
                       const std::string& name = "grid") {
  if (grid.n_rows > 0 && grid.n_cols < 2)
    fail(routine, "'" + name + "' must have at least 2 columns (alpha, phi), got " +
                      std::to_string(grid.n_cols));
  for (arma::uword i = 0; i < grid.n_rows; ++i) {
    const double alpha = grid(i, 0), phi = grid(i, 1);
    std::ostringstream s;
    s << "'" << name << "' row " << (i + 1);
    if (!std::isfinite(alpha) || !std::isfinite(phi)) {
      s << " must hold finite alpha and phi, got (" << alpha << ", " << phi << ")";
      fail(routine, s.str());
    }
    if (alpha == 0.0) {
      s << " has alpha = 0, which gives an infinite noise ratio (1 - alpha) / alpha";
      fail(routine, s.str());
    }
    if (!(alpha > 0.0 && alpha <= 1.0)) {
      s << " must have alpha in (0, 1] (the spatial share of the variance), got " << alpha;
      fail(routine, s.str());
    }
    if (phi < 0.0) {
      s << " must have phi >= 0 (a decay of the kernel exp(-phi * D)), got " << phi;
      fail(routine, s.str());
    }
  }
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

// Physical memory in bytes; 0 where the platform does not tell.
inline double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
  return 0.0;
}

// A count whose results cannot fit in this machine's memory is refused up
// front: left to run, it ends in bad_alloc at best, and at worst gigabytes
// are written before the system kills R.
inline void check_result_memory(const std::string& routine, const std::string& name,
                                long long count, double bytes_per_item) {
  const double need = static_cast<double>(count) * bytes_per_item;
  const double have = physical_memory_bytes();
  if (have > 0 && need > have) {
    std::ostringstream s;
    s.precision(3);
    s << "'" << name << "' = " << count << " would need at least " << need / 1e9
      << " GB for its results, more than the " << have / 1e9 << " GB of memory of this machine";
    fail(routine, s.str());
  }
}

}  // namespace tessera

#endif
