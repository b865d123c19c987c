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

// A = -Hessian = (1/N) sum_r p_r p_r' / s_r^2 = (1/N) Pt diag(1/s^2) Pt'.
// Its products with a vector go through Pt (2 K N flop), so the Newton
// step never forms A beyond the face it solves on; the face's columns are
// computed when the face first takes a model, and kept by slot: a warm
// start's face is a few models of the grid, and a K x K matrix would cost
// more to clear per iteration than the whole step.
struct LazyHessian {
  const arma::mat& Pt;         // K x N densities
  arma::vec inv2;              // 1 / s_r^2
  double inv_N;
  arma::mat cols;              // K x (models held), column j of A per slot
  std::vector<int> slot;       // model -> its column in `cols`, or -1
  arma::vec u;                 // scratch of length N

  LazyHessian(const arma::mat& P, arma::vec w2, double iN)
      : Pt(P), inv2(std::move(w2)), inv_N(iN), slot(P.n_rows, -1), u(P.n_cols) {}

  const double* column(arma::uword j) {
    if (slot[j] < 0) {
      const arma::uword K = Pt.n_rows, N = Pt.n_cols;
      slot[j] = static_cast<int>(cols.n_cols);
      cols.resize(K, cols.n_cols + 1);
      double* a = cols.colptr(cols.n_cols - 1);
      std::fill(a, a + K, 0.0);
      for (arma::uword r = 0; r < N; ++r) {
        const double* p = Pt.colptr(r);
        const double c = p[j] * inv2[r];
        if (c == 0.0) continue;
        for (arma::uword k = 0; k < K; ++k) a[k] += c * p[k];
      }
      for (arma::uword k = 0; k < K; ++k) a[k] *= inv_N;
    }
    return cols.colptr(static_cast<arma::uword>(slot[j]));
  }

  // A x, reading only the nonzero entries of x.
  arma::vec times(const arma::vec& x) {
    const arma::uword K = Pt.n_rows, N = Pt.n_cols;
    std::vector<arma::uword> on;
    for (arma::uword k = 0; k < K; ++k)
      if (x[k] != 0.0) on.push_back(k);
    for (arma::uword r = 0; r < N; ++r) {
      const double* p = Pt.colptr(r);
      double v = 0.0;
      for (arma::uword k : on) v += p[k] * x[k];
      u[r] = v * inv2[r];
    }
    arma::vec y(K, arma::fill::zeros);
    for (arma::uword r = 0; r < N; ++r) {
      const double* p = Pt.colptr(r);
      const double c = u[r];
      if (c == 0.0) continue;
      for (arma::uword k = 0; k < K; ++k) y[k] += c * p[k];
    }
    return y * inv_N;
  }

  arma::vec diagonal() const {
    const arma::uword K = Pt.n_rows, N = Pt.n_cols;
    arma::vec d(K, arma::fill::zeros);
    for (arma::uword r = 0; r < N; ++r) {
      const double* p = Pt.colptr(r);
      for (arma::uword k = 0; k < K; ++k) d[k] += p[k] * p[k] * inv2[r];
    }
    return d * inv_N;
  }

  arma::mat face(const std::vector<arma::uword>& F) {
    arma::mat AFF(F.size(), F.size());
    for (std::size_t b = 0; b < F.size(); ++b) {
      const double* a = column(F[b]);
      for (std::size_t c = 0; c < F.size(); ++c) AFF(c, b) = a[F[c]];
    }
    return AFF;
  }
};

// The face a Newton step starts on: the models that carry weight. A is a
// sum of N rank-one terms, so on a face of more than N + 1 models the step
// is decided by the ridge alone and the active-set walk below would leave
// the face one model per dense solve, K^4 work from a cold start on a large
// grid. Such a face keeps the N + 1 models of largest gradient (the best
// ascent directions); the others return if their multiplier asks.
std::vector<bool> starting_face(const arma::vec& g, const arma::vec& w, arma::uword N) {
  const arma::uword K = w.n_elem;
  const double floor = 1e-3 * w.max();
  std::vector<bool> free_(K);
  std::vector<arma::uword> on;
  for (arma::uword k = 0; k < K; ++k)
    if ((free_[k] = w[k] > floor)) on.push_back(k);
  const arma::uword cap = N + 1;
  if (on.size() <= cap) return free_;
  std::stable_sort(on.begin(), on.end(), [&](arma::uword a, arma::uword b) { return g[a] > g[b]; });
  for (arma::uword j = cap; j < on.size(); ++j) free_[on[j]] = false;
  return free_;
}

// The Newton model of F around w: m(v) = g'd - 0.5 d'A d with d = v - w,
// maximised over the simplex by a primal active-set method. Each pass is a
// small dense solve on the face, and the set of models at zero changes
// only a few times. A tiny ridge keeps the face systems solvable when two
// models predict alike (A then has a null direction).
arma::vec newton_target(LazyHessian& H, const arma::vec& g, const arma::vec& w) {
  // Start on the face of the models that carry weight: a warm start's
  // support. Models with a trace of weight start at zero (feasible, as the
  // face point is renormalised); they return if their multiplier asks.
  const arma::uword K = w.n_elem;
  std::vector<bool> free_ = starting_face(g, w, H.Pt.n_cols);
  arma::vec v(K, arma::fill::zeros);
  for (arma::uword k = 0; k < K; ++k)
    if (free_[k]) v[k] = w[k];
  v /= arma::accu(v);
  arma::vec dZ(K);
  // A model the walk drops stays out for the rest of this step, so the
  // passes end (every model leaves at most once) even where models predict
  // nearly alike and the ridge decides the face optimum. The step is only a
  // direction for the line search; the next step starts afresh.
  std::vector<bool> dropped(K, false);
  for (arma::uword pass = 0; pass < 4 * K + 10; ++pass) {
    std::vector<arma::uword> f;  // face
    for (arma::uword k = 0; k < K; ++k) {
      if (free_[k]) f.push_back(k);
      dZ[k] = free_[k] ? 0.0 : -w[k];
    }
    const arma::uvec F(f);
    // Stationary point of the model on the face {v_Z = 0, sum v_F = 1}:
    // A_FF d_F = g_F - A_FZ d_Z + mu 1 with d_Z = -w_Z, mu set by the sum.
    arma::mat AFF = H.face(f);
    const double ridge = 1e-12 * std::max(arma::mean(AFF.diag()), 1e-300);
    AFF.diag() += ridge;
    arma::vec rhs_g = g.elem(F);
    if (arma::any(dZ != 0.0)) rhs_g -= H.times(dZ).eval().elem(F);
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
      dropped[blocking] = true;
      continue;
    }
    // At the face optimum the model gradient on the face is -mu (the
    // stationarity above); a model at zero whose model gradient beats it
    // would raise m(v), so it joins the face.
    const arma::vec grad = g - H.times(v - w);
    double best = 1e-15 * (1.0 + std::fabs(mu)), gain;
    arma::uword enter = K;
    for (arma::uword k = 0; k < K; ++k)
      if (!free_[k] && !dropped[k] && (gain = grad[k] + mu) > best) { best = gain; enter = k; }
    if (enter == K) break;
    free_[enter] = true;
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
    LazyHessian H(Pt, inv % inv, inv_N);
    bool moved = ascend(newton_target(H, g, res.w));
    if (!moved) {
      // The Newton model can mislead where two models predict almost alike
      // (A nearly singular); a projected gradient step still ascends.
      arma::vec to = res.w + g / std::max(H.diagonal().max(), 1e-300);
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
