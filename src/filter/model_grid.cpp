#include "model_grid.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "../checks.h"
#include "../numerics/chol.h"
#include "../parallel.h"

namespace tessera {

namespace {

// The grid's columns by position; nowhere else are they named.
constexpr arma::uword kAlpha = 0, kPhi = 1, kRho = 2, kNu = 3, kBeta = 4;

// The parameters of every row, the identity flags left to the caller.
ModelSet decode_rows(const arma::mat& grid, double rho) {
  ModelSet set;
  set.columns = grid.n_cols;
  set.models.resize(grid.n_rows);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (arma::uword i = 0; i < grid.n_rows; ++i) {
    CandidateModel& m = set.models[i];
    m.alpha = grid.n_cols > kAlpha ? grid(i, kAlpha) : nan;
    m.phi = grid.n_cols > kPhi ? grid(i, kPhi) : nan;
    m.rho = grid.n_cols > kRho ? grid(i, kRho) : rho;
    m.nu = grid.n_cols > kNu ? grid(i, kNu) : 0.5;
    m.beta = grid.n_cols > kBeta ? grid(i, kBeta) : 1.0;
    m.ratio = noise_ratio(m.alpha);
    // Models with the same (phi, nu) share a kernel, keyed by the first.
    m.kernel = set.kernels.size();
    for (arma::uword j = 0; j < set.kernels.size(); ++j)
      if (set.kernels[j].phi == m.phi && set.kernels[j].nu == m.nu) {
        m.kernel = j;
        break;
      }
    if (m.kernel == set.kernels.size()) set.kernels.push_back({m.phi, m.nu, i});
  }
  return set;
}

}  // namespace

arma::vec ModelSet::rhos() const {
  arma::vec r(models.size());
  for (arma::uword k = 0; k < models.size(); ++k) r[k] = models[k].rho;
  return r;
}

bool identity_evolution(const arma::mat& G, double rho) {
  if (rho != 1.0) return false;
  const arma::uword p = G.n_rows;
  if (G.n_cols != p) return false;
  return arma::approx_equal(G, arma::eye(p, p), "absdiff", 1e-12);
}

ModelSet decode_models(const arma::mat& grid, double rho, const arma::mat& G) {
  ModelSet set = decode_rows(grid, rho);
  for (CandidateModel& m : set.models) m.identity = identity_evolution(G, m.rho);
  return set;
}

ModelSet decode_models(const arma::mat& grid, const arma::mat& G) {
  return decode_models(grid, 1.0, G);
}

ModelSet decode_models(const arma::mat& grid, double rho, bool identity_flag) {
  ModelSet set = decode_rows(grid, rho);
  for (CandidateModel& m : set.models)
    m.identity = identity_flag && (grid.n_cols <= kRho || m.rho == 1.0);
  return set;
}

void check_grid(const std::string& routine, const ModelSet& models, const std::string& name) {
  if (!models.empty() && models.columns < 2)
    fail(routine, "'" + name + "' must have at least 2 columns (alpha, phi), got " +
                      std::to_string(models.columns));
  // A fourth column alone may be meant as nu or as beta; columns arrive
  // here without names, so the R layer passes a named (alpha, phi, rho, nu)
  // grid on with beta's default as a fifth column, and a bare one is refused.
  if (models.columns == 4)
    fail(routine, "'" + name + "' has 4 unnamed columns: name them (alpha, phi, rho, nu) or "
                  "give 5 (alpha, phi, rho, nu, beta), since the fourth could be nu or beta");
  for (arma::uword i = 0; i < models.size(); ++i) {
    const CandidateModel& m = models[i];
    std::ostringstream s;
    s << "'" << name << "' row " << (i + 1);
    if (!std::isfinite(m.alpha) || !std::isfinite(m.phi)) {
      s << " must hold finite alpha and phi, got (" << m.alpha << ", " << m.phi << ")";
      fail(routine, s.str());
    }
    if (m.alpha == 0.0) {
      s << " has alpha = 0, which gives an infinite noise ratio (1 - alpha) / alpha";
      fail(routine, s.str());
    }
    if (!(m.alpha > 0.0 && m.alpha <= 1.0)) {
      s << " must have alpha in (0, 1] (the spatial share of the variance), got " << m.alpha;
      fail(routine, s.str());
    }
    if (m.phi < 0.0) {
      s << " must have phi >= 0 (the decay of the spatial kernel), got " << m.phi;
      fail(routine, s.str());
    }
    if (models.columns > kRho && !std::isfinite(m.rho)) {
      s << " must hold a finite rho in its third column, got " << m.rho;
      fail(routine, s.str());
    }
    if (models.columns > kNu && !(m.nu == 0.5 || m.nu == 1.5 || m.nu == 2.5)) {
      s << " must hold a Matern smoothness nu of 0.5, 1.5 or 2.5 in column 4, got " << m.nu;
      fail(routine, s.str());
    }
    // 0: static coefficients.
    if (models.columns > kBeta && !(std::isfinite(m.beta) && m.beta >= 0.0)) {
      s << " must hold a finite beta >= 0 in its fifth column (the coefficients' step "
           "variance), got "
        << m.beta;
      fail(routine, s.str());
    }
  }
}

void check_grid(const std::string& routine, const arma::mat& grid, const std::string& name) {
  check_grid(routine, decode_rows(grid, 1.0), name);
}

arma::mat model_kernel(const arma::mat& D, double phi, double nu) {
  // The exponential keeps its historical expression, so that grids without
  // a smoothness column reproduce earlier results bit for bit.
  if (nu == 0.5) return arma::exp(-phi * D);
  const arma::mat x = phi * D;
  if (nu == 1.5) return (1.0 + x) % arma::exp(-x);
  if (nu == 2.5) return (1.0 + x + (x % x) / 3.0) % arma::exp(-x);
  throw std::invalid_argument("model_kernel(): the Matern smoothness nu must be 0.5, 1.5 or 2.5");
}

void build_model_kernels(std::vector<arma::mat>& kernels, const arma::mat& D,
                         const ModelSet& models, int n_threads) {
  const arma::uword M = models.size();
  kernels.assign(M, arma::mat());
  // Models with the same (phi, nu) share one kernel: the others hold views
  // of it, which saves an n x n matrix per model.
  // Only the symmetric part of a kernel can be a covariance; for a symmetric
  // D this changes nothing.
  for_each_parallel(static_cast<long long>(models.kernels.size()), n_threads, Schedule::Static,
                    [&](long long k) {
                      const KernelKey& key = models.kernels[k];
                      kernels[key.first] = sym(model_kernel(D, key.phi, key.nu));
                    });
  for (arma::uword i = 0; i < M; ++i) {
    const arma::uword first = models.kernels[models[i].kernel].first;
    if (first != i)
      kernels[i] = arma::mat(kernels[first].memptr(), D.n_rows, D.n_cols, false, true);
  }
}

}  // namespace tessera
