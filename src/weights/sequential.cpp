#include "sequential.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "proj_grad.h"

namespace tessera {

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// Mixture densities s = Pt' w and their mean log; -Inf as soon as one
// observation has no positive mixture density (the line search then backs
// off). Only the models with weight enter: with a warm start that is a few
// of the grid. The products here and below are plain loops over the
// contiguous columns of Pt: they are thin (K rows), and a threaded BLAS
// spends more on waking its threads than on the arithmetic, badly so on a
// busy machine.
double mean_log_score(const arma::mat& Pt, const arma::vec& w, arma::vec& s) {
  const arma::uword K = Pt.n_rows, N = Pt.n_cols;
  std::vector<arma::uword> on;
  for (arma::uword k = 0; k < K; ++k)
    if (w[k] != 0.0) on.push_back(k);
  s.set_size(N);
  double acc = 0.0;
  bool positive = true;
  for (arma::uword r = 0; r < N; ++r) {
    const double* p = Pt.colptr(r);
    double v = 0.0;
    for (arma::uword k : on) v += w[k] * p[k];
    s[r] = v;
    if (!(v > 0.0)) positive = false;
    else acc += std::log(v);
  }
  return positive ? acc / static_cast<double>(N) : kMinusInf;
}

// F(w + dw) - F(w) = (1/N) sum_r log1p((Pt' dw)_r / s_r), computed as such:
// near the optimum the gain of a step is far below the round-off of F
// itself, and a difference of two sums of N logs would drown it. Fills
// s_next = s + Pt' dw; -Inf when a mixture density would not be positive.
double mean_log_gain(const arma::mat& Pt, const arma::vec& dw, const arma::vec& s,
                     arma::vec& s_next) {
  const arma::uword K = Pt.n_rows, N = Pt.n_cols;
  std::vector<arma::uword> on;
  for (arma::uword k = 0; k < K; ++k)
    if (dw[k] != 0.0) on.push_back(k);
  s_next.set_size(N);
  double acc = 0.0;
  for (arma::uword r = 0; r < N; ++r) {
    const double* p = Pt.colptr(r);
    double ds = 0.0;
    for (arma::uword k : on) ds += dw[k] * p[k];
    s_next[r] = s[r] + ds;
    if (!(s_next[r] > 0.0)) return kMinusInf;
    acc += std::log1p(ds / s[r]);
  }
  return acc / static_cast<double>(N);
}

// g = (1/N) sum_r p_r / s_r.
void mean_gradient(const arma::mat& Pt, const arma::vec& inv, double inv_N, arma::vec& g) {
  const arma::uword K = Pt.n_rows, N = Pt.n_cols;
  g.zeros(K);
  for (arma::uword r = 0; r < N; ++r) {
    const double* p = Pt.colptr(r);
    const double c = inv[r];
    for (arma::uword k = 0; k < K; ++k) g[k] += c * p[k];
  }
  g *= inv_N;
}

double fw_gap(const arma::vec& g, const arma::vec& w) { return g.max() - arma::dot(g, w); }

// Columns of A = -Hessian = (1/N) sum_r p_r p_r' / s_r^2, computed when the
// Newton solve first touches them: only models in the support of the weights
// (or entering it) are ever needed, and with a warm start the support is a
// few models of the grid, so this costs K |support| N flop instead of K^2 N.
struct LazyHessian {
  const arma::mat& Pt;         // K x N densities
  arma::vec inv2;              // 1 / s_r^2
  arma::mat A;                 // K x K, filled by column on demand
  std::vector<bool> have;
  double inv_N;
  void column(arma::uword j) {
    if (have[j]) return;
    const arma::uword K = Pt.n_rows, N = Pt.n_cols;
    double* a = A.colptr(j);
    std::fill(a, a + K, 0.0);
    for (arma::uword r = 0; r < N; ++r) {
      const double* p = Pt.colptr(r);
      const double c = p[j] * inv2[r];
      if (c == 0.0) continue;
      for (arma::uword k = 0; k < K; ++k) a[k] += c * p[k];
    }
    for (arma::uword k = 0; k < K; ++k) a[k] *= inv_N;
    have[j] = true;
  }
};

// The Newton model of F around w: m(v) = g'd - 0.5 d'A d with d = v - w,
// maximised exactly over the simplex by a primal active-set method. K is the
// grid's size, so each pass is a small dense solve, and the set of models at
// zero changes only a few times. A tiny ridge keeps the face systems
// solvable when two models predict alike (A then has a null direction).
arma::vec newton_target(LazyHessian& H, const arma::vec& g, const arma::vec& w) {
  // Start on the face of the models that carry weight: a warm start's
  // support. Models with a trace of weight start at zero (feasible, as the
  // face point is renormalised); they return if their multiplier asks.
  const arma::uword K = w.n_elem;
  const double floor = 1e-3 * w.max();
  std::vector<bool> free_(K);
  arma::vec v(K, arma::fill::zeros);
  for (arma::uword k = 0; k < K; ++k) {
    free_[k] = w[k] > floor;
    if (free_[k]) {
      v[k] = w[k];
      H.column(k);
    }
  }
  v /= arma::accu(v);
  for (arma::uword pass = 0; pass < 4 * K + 10; ++pass) {
    std::vector<arma::uword> f, moved;  // face; models with v != w
    for (arma::uword k = 0; k < K; ++k) {
      if (free_[k]) f.push_back(k);
      if (free_[k] || w[k] != 0.0) moved.push_back(k);
    }
    const arma::uvec F(f), S(moved);
    // Stationary point of the model on the face {v_Z = 0, sum v_F = 1}:
    // A_FF d_F = g_F - A_FZ d_Z + mu 1 with d_Z = -w_Z, mu set by the sum.
    arma::mat AFF = H.A.submat(F, F);
    const double ridge = 1e-12 * std::max(arma::mean(AFF.diag()), 1e-300);
    AFF.diag() += ridge;
    arma::vec rhs_g = g.elem(F);
    for (arma::uword k : moved)
      if (!free_[k]) rhs_g += H.A.submat(F, arma::uvec{k}) * w[k];
    const arma::mat rhs = arma::join_rows(rhs_g, arma::vec(F.n_elem, arma::fill::ones));
    arma::mat X;
    if (!arma::solve(X, AFF, rhs, arma::solve_opts::likely_sympd + arma::solve_opts::fast +
                                      arma::solve_opts::no_approx))
      X = arma::pinv(AFF) * rhs;
    const arma::vec wF = w.elem(F);
    const double mu = (1.0 - arma::accu(wF) - arma::accu(X.col(0))) / arma::accu(X.col(1));
    const arma::vec target = wF + X.col(0) + mu * X.col(1);

    // Walk from v towards the face optimum; the first coordinate that would
    // turn negative stops the walk and leaves the face.
    double step = 1.0;
    arma::uword blocking = K;
    for (arma::uword j = 0; j < F.n_elem; ++j) {
      const double now = v[F[j]], to = target[j];
      if (to < 0.0 && now - to > 0.0) {
        const double a = now / (now - to);
        if (a < step) { step = a; blocking = F[j]; }
      }
    }
    for (arma::uword j = 0; j < F.n_elem; ++j) v[F[j]] += step * (target[j] - v[F[j]]);
    if (blocking < K) {
      v[blocking] = 0.0;
      free_[blocking] = false;
      continue;
    }
    // At the face optimum: a model at zero whose model gradient beats the
    // face's multiplier would raise m(v), so it joins the face.
    const arma::vec grad = g - H.A.cols(S) * (v.elem(S) - w.elem(S));
    double best = 1e-15 * (1.0 + std::fabs(mu)), gain;
    arma::uword enter = K;
    for (arma::uword k = 0; k < K; ++k)
      if (!free_[k] && (gain = grad[k] - mu) > best) { best = gain; enter = k; }
    if (enter == K) break;
    free_[enter] = true;
    H.column(enter);
  }
  return v;
}

// Keeps w on the simplex against round-off of the convex combination.
void clean_simplex(arma::vec& w) {
  w.transform([](double x) { return x < 0.0 ? 0.0 : x; });
  const double total = arma::accu(w);
  if (total > 0.0) w /= total;
}

}  // namespace

StackingResult stack_weights(const arma::mat& Pt, const arma::vec& w0, double tol,
                             int max_iter) {
  const arma::uword K = Pt.n_rows, N = Pt.n_cols;
  StackingResult res;
  res.w = w0;
  if (K == 0 || N == 0) {
    res.score = N == 0 ? std::numeric_limits<double>::quiet_NaN() : 0.0;
    return res;
  }
  arma::vec s, s_next, inv(N), g(K);
  double F = mean_log_score(Pt, res.w, s);
  if (!std::isfinite(F)) {
    // A warm start with zeros can leave a new observation unexplained; a
    // little uniform mass makes every mixture density positive again.
    res.w = 0.999 * res.w + 0.001 / static_cast<double>(K);
    F = mean_log_score(Pt, res.w, s);
  }
  const double inv_N = 1.0 / static_cast<double>(N);
  auto gradient = [&]() {
    inv = 1.0 / s;
    mean_gradient(Pt, inv, inv_N, g);
  };
  gradient();
  res.gap = fw_gap(g, res.w);
  // Ascent along `to - w` (to on the simplex) with Armijo backtracking on
  // the exactly computed gain; false when no step length gains.
  arma::vec w_next;
  auto ascend = [&](const arma::vec& to) {
    const arma::vec d = to - res.w;
    const double slope = arma::dot(g, d);
    if (!(slope > 0.0)) return false;
    double a = 1.0;
    for (int halving = 0; halving < 60; ++halving, a *= 0.5) {
      w_next = res.w + a * d;
      clean_simplex(w_next);
      const double gain = mean_log_gain(Pt, w_next - res.w, s, s_next);
      if (gain >= 1e-4 * a * slope) {
        res.w = w_next;
        s = s_next;
        F += gain;
        return true;
      }
    }
    return false;
  };
  arma::vec sorted(K);
  while (res.gap > tol && res.iterations < max_iter) {
    LazyHessian H{Pt, inv % inv, arma::mat(K, K, arma::fill::zeros), std::vector<bool>(K, false),
                  inv_N};
    bool moved = ascend(newton_target(H, g, res.w));
    if (!moved) {
      // The Newton model can mislead where two models predict almost alike
      // (A nearly singular); a projected gradient step still ascends.
      arma::vec to = res.w + g / std::max(arma::max(H.A.diag()), 1e-300);
      project_to_simplex(to, sorted);
      moved = ascend(to);
    }
    if (!moved) break;
    ++res.iterations;
    gradient();
    res.gap = fw_gap(g, res.w);
  }
  res.score = mean_log_score(Pt, res.w, s);  // afresh, free of summed gains
  return res;
}

StackingSequence stack_weights_over_time(const arma::mat& Pt, const std::vector<arma::uword>& ends,
                                         double tol, int max_iter,
                                         const InterruptHook& interrupted) {
  const arma::uword K = Pt.n_rows, steps = ends.size();
  StackingSequence out;
  out.W.set_size(K, steps);
  out.gap.zeros(steps);
  out.score.zeros(steps);
  out.iterations.zeros(steps);
  arma::vec w(K);
  w.fill(K > 0 ? 1.0 / static_cast<double>(K) : 0.0);
  for (arma::uword step = 0; step < steps; ++step) {
    poll(interrupted);
    // The first ends[step] observations, as a view: nothing is copied.
    const arma::mat upto(const_cast<double*>(Pt.memptr()), K, ends[step], false, true);
    const StackingResult r = stack_weights(upto, w, tol, max_iter);
    w = r.w;
    out.W.col(step) = w;
    out.gap[step] = r.gap;
    out.score[step] = r.score;
    out.iterations[step] = r.iterations;
  }
  return out;
}

}  // namespace tessera
