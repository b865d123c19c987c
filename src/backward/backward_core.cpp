#include "backward_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "../filter/model_grid.h"
#include "../numerics/chol.h"
#include "../numerics/dense_ops.h"
#include "../omp_compat.h"
#include "../parallel.h"
#include "../random/matrix_draws.h"
#include "../random/rng.h"

namespace tessera {

namespace {

// Copies the lower triangle of the n x n block `src` (scaled by c, plus the
// lower triangle of `add` if given) into A at offset (p, p); the whole block
// when `full`.
void fill_w_block(arma::mat& A, arma::uword p, const arma::mat& src, double c,
                  const arma::mat* add, bool full) {
  const arma::uword n = src.n_rows;
  for (arma::uword j = 0; j < n; ++j) {
    const arma::uword i0 = full ? 0 : j;
    double* dst = A.colptr(p + j) + p;
    const double* s = src.colptr(j);
    if (add == nullptr && c == 1.0) {
      std::memcpy(dst + i0, s + i0, (n - i0) * sizeof(double));
    } else {
      const double* a = add ? add->colptr(j) : nullptr;
      for (arma::uword i = i0; i < n; ++i) dst[i] = c * s[i] + (a ? a[i] : 0.0);
    }
  }
}

// C = [C_bb C_bw; C_bw' C_ww] into A (lower triangle, or all of it).
void fill_filtered(arma::mat& A, const ModelState& st, bool full) {
  const arma::uword p = st.C_bb.n_rows, e = p + st.C_ww.n_rows;
  A.set_size(e, e);
  A.submat(0, 0, p - 1, p - 1) = st.C_bb;
  A.submat(p, 0, e - 1, p - 1) = st.C_bw.t();
  if (full) A.submat(0, p, p - 1, e - 1) = st.C_bw;
  fill_w_block(A, p, st.C_ww, 1.0, nullptr, full);
}

// R = Gt C Gt' + W into A (lower triangle, or all of it).
void fill_prior_next(arma::mat& A, const ModelState& st, const arma::mat& K, const arma::mat& G,
                     double rho, bool identity_evolution, double beta, bool full) {
  const arma::uword p = st.C_bb.n_rows, e = p + st.C_ww.n_rows;
  A.set_size(e, e);
  arma::mat R_bb = identity_evolution ? st.C_bb : arma::mat(G * st.C_bb * G.t());
  R_bb.diag() += beta;
  const arma::mat R_bw = identity_evolution ? st.C_bw : arma::mat(rho * (G * st.C_bw));
  A.submat(0, 0, p - 1, p - 1) = R_bb;
  A.submat(p, 0, e - 1, p - 1) = R_bw.t();
  if (full) A.submat(0, p, p - 1, e - 1) = R_bw;
  fill_w_block(A, p, st.C_ww, identity_evolution ? 1.0 : rho * rho, &K, full);
}

// Factor from the lower triangle; only a failed dpotrf pays for the full
// matrix that robust_chol's symmetrisation and jitter need.
template <class Fill>
void factor(arma::mat& A, Fill fill) {
  fill(A, false);
  if (chol_lower_in_place(A)) return;
  fill(A, true);
  A = robust_chol(A);
}

// Offsets of each model's draws in a grouped order, and that order.
struct DrawOrder {
  std::vector<arma::uword> first;  // U + 1 offsets
  std::vector<arma::uword> draws;  // draw indices grouped by model
};

DrawOrder order_by_model(const ModelGroups& groups) {
  const arma::uword U = groups.models.n_elem;
  DrawOrder o;
  o.first.assign(U + 1, 0);
  for (arma::uword j = 0; j < U; ++j) o.first[j + 1] = o.first[j] + groups.counts[j];
  o.draws.resize(groups.slot.n_elem);
  std::vector<arma::uword> next(o.first.begin(), o.first.end() - 1);
  for (arma::uword s = 0; s < groups.slot.n_elem; ++s) o.draws[next[groups.slot[s]]++] = s;
  return o;
}

}  // namespace

void build_backward_cache(BackwardCache& cache, const ModelState& st, const arma::mat& K,
                          const arma::mat& G, double rho, bool identity_evolution, double beta) {
  factor(cache.L_C, [&](arma::mat& A, bool full) { fill_filtered(A, st, full); });
  factor(cache.L_R, [&](arma::mat& A, bool full) {
    fill_prior_next(A, st, K, G, rho, identity_evolution, beta, full);
  });
}

void draw_backward_block(arma::mat& theta, const BackwardCache& cache, const ModelState& st,
                         const arma::mat& L_K, const arma::mat& theta_next, arma::mat& A1,
                         arma::mat& A2, const arma::mat& G, double rho, bool identity_evolution,
                         double beta) {
  const arma::uword p = st.C_bb.n_rows, e = cache.L_C.n_rows, k = A1.n_cols;
  const arma::uword q = st.m.n_cols;
  // theta* = m + L_C A1 and nu* = blockdiag(sqrt(beta) I, L_K) A2.
  multiply_lower_in_place(cache.L_C, A1);
  for (arma::uword c0 = 0; c0 < k; c0 += q) A1.cols(c0, c0 + q - 1) += st.m.head_rows(e);
  arma::mat nu_w = A2.tail_rows(e - p);
  multiply_lower_in_place(L_K, nu_w);
  if (beta != 1.0) A2.head_rows(p) *= std::sqrt(beta);

  // x = R^-1 (theta_next - Gt theta* - nu*), then y = Gt' x.
  arma::mat x(e, k);
  if (identity_evolution) {
    x.head_rows(p) = theta_next.head_rows(p) - A1.head_rows(p) - A2.head_rows(p);
    x.tail_rows(e - p) = theta_next.rows(p, e - 1) - A1.tail_rows(e - p) - nu_w;
  } else {
    x.head_rows(p) = theta_next.head_rows(p) - G * A1.head_rows(p) - A2.head_rows(p);
    x.tail_rows(e - p) = theta_next.rows(p, e - 1) - rho * A1.tail_rows(e - p) - nu_w;
  }
  solve_lower_in_place(cache.L_R, x);
  solve_lower_in_place(cache.L_R, x, true);
  arma::mat y_b = x.head_rows(p), y_w = x.tail_rows(e - p);
  if (!identity_evolution) {
    y_b = G.t() * y_b;
    y_w *= rho;
  }

  // theta = theta* + C y, with C read from the filtered blocks themselves.
  theta = std::move(A1);
  theta.head_rows(p) += st.C_bb * y_b + st.C_bw * y_w;
  theta.tail_rows(e - p) += st.C_bw.t() * y_b + st.C_ww * y_w;
}

ModelGroups group_by_model(const arma::Col<arma::u64>& idx) {
  ModelGroups g;
  const arma::Col<arma::u64> u = arma::unique(idx);
  g.models = arma::conv_to<arma::uvec>::from(u);
  g.counts.zeros(u.n_elem);
  g.slot.set_size(idx.n_elem);
  // u is sorted, so a binary search finds each draw's slot without a map.
  for (arma::uword s = 0; s < idx.n_elem; ++s) {
    const auto it = std::lower_bound(u.begin(), u.end(), idx[s]);
    const arma::uword j = static_cast<arma::uword>(it - u.begin());
    g.slot[s] = j;
    ++g.counts[j];
  }
  return g;
}

SpatialKernels kernels_of_models(const ModelSet& models) {
  SpatialKernels k;
  for (const KernelKey& key : models.kernels) {
    k.phi.push_back(key.phi);
    k.nu.push_back(key.nu);
  }
  for (const CandidateModel& m : models.models) k.kernel_of.push_back(m.kernel);
  const std::size_t count = k.phi.size();
  k.K_inv.assign(count, nullptr);
  k.K.resize(count);
  k.L_K.resize(count);
  k.ready.assign(count, 0);
  return k;
}

SpatialKernels kernels_from_inverses(const std::vector<arma::mat>& K_inv) {
  SpatialKernels k;
  const std::size_t M = K_inv.size();
  for (std::size_t i = 0; i < M; ++i) {
    k.kernel_of.push_back(i);
    k.K_inv.push_back(&K_inv[i]);
  }
  k.phi.assign(M, 0.0);
  k.nu.assign(M, 0.5);
  k.K.resize(M);
  k.L_K.resize(M);
  k.ready.assign(M, 0);
  return k;
}

void prepare_kernels(SpatialKernels& kernels, const arma::uvec& models, const arma::mat& D,
                     int n_threads) {
  std::vector<arma::uword> todo;
  for (arma::uword model : models) {
    const arma::uword kern = kernels.kernel_of[model];
    if (!kernels.ready[kern] && std::find(todo.begin(), todo.end(), kern) == todo.end())
      todo.push_back(kern);
  }
  for_each_parallel(static_cast<long long>(todo.size()), n_threads, Schedule::Dynamic,
                    [&](long long item) {
                      const arma::uword kern = todo[item];
                      arma::mat& K = kernels.K[kern];
                      if (kernels.K_inv[kern] != nullptr) {
                        K = inv_sympd_or_empty(*kernels.K_inv[kern]);
                        if (K.is_empty())
                          throw std::runtime_error(
                              "the supplied inverse kernel of model " + std::to_string(kern + 1) +
                              " is not symmetric positive definite");
                      } else {
                        K = model_kernel(D, kernels.phi[kern], kernels.nu[kern]);
                      }
                      // Only the symmetric part of a kernel can be a covariance.
                      K = sym(K);
                      kernels.L_K[kern] = K;
                      robust_chol_in_place(kernels.L_K[kern]);
                      kernels.ready[kern] = 1;
                    });
}

void backward_step(arma::cube& out, const ModelGroups& groups,
                   const std::vector<ModelState>& states, const SpatialKernels& kernels,
                   const arma::cube& theta_next, const arma::cube& Sigma_draws, const arma::mat& G,
                   const ModelSet& models, int n_threads) {
  const arma::uword q = theta_next.n_cols, S = theta_next.n_slices;
  const arma::uword U = groups.models.n_elem;
  const arma::uword e = U > 0 ? states[0].C_bb.n_rows + states[0].C_ww.n_rows : 0;
  out.zeros(e, q, S);
  if (S == 0) return;

  // Normals times each draw's column factor, on the draw's static thread.
  arma::cube N1(e, q, S), N2(e, q, S);
  for_each_parallel(S, n_threads, Schedule::Static, [&](long long s) {
    const arma::mat L_Sigma = robust_chol(Sigma_draws.slice(s));
    N1.slice(s) = rnorm_matrix(e, q) * L_Sigma.t();
    N2.slice(s) = rnorm_matrix(e, q) * L_Sigma.t();
  });

  // A model that most draws picked would keep one thread busy while the
  // others wait. So, unless the draws are spread over many models, models go
  // in waves of one per thread, the most drawn first: their factors are built
  // side by side, then their draws are cut in chunks that any thread takes.
  // Either way one factor pair per thread is held at a time.
  const DrawOrder order = order_by_model(groups);
  // Draws first .. first + c - 1 of model slot j, given its factors.
  const auto draw_model_draws = [&](const BackwardCache& cache, arma::uword j, arma::uword first,
                                    arma::uword c) {
    const ModelState& st = states[j];
    const arma::uword model = groups.models[j];
    const arma::uword base = order.first[j] + first;
    arma::mat next(e, q * c), A1(e, q * c), A2(e, q * c), theta;
    for (arma::uword d = 0; d < c; ++d) {
      const arma::uword s = order.draws[base + d];
      next.cols(d * q, d * q + q - 1) = theta_next.slice(s).head_rows(e);
      A1.cols(d * q, d * q + q - 1) = N1.slice(s);
      A2.cols(d * q, d * q + q - 1) = N2.slice(s);
    }
    draw_backward_block(theta, cache, st, kernels.L_K[kernels.kernel_of[model]], next, A1, A2, G,
                        models[model].rho, models[model].identity, models[model].beta);
    for (arma::uword d = 0; d < c; ++d)
      out.slice(order.draws[base + d]) = theta.cols(d * q, d * q + q - 1);
  };
  std::vector<arma::uword> by_count(U);
  for (arma::uword j = 0; j < U; ++j) by_count[j] = j;
  std::stable_sort(by_count.begin(), by_count.end(), [&](arma::uword a, arma::uword b) {
    return groups.counts[a] > groups.counts[b];
  });
  const arma::uword team = static_cast<arma::uword>(std::max(1, n_threads));
  // Many models, none with more than a thread's share of the draws: one item
  // per model (factor and all its draws) balances as well, without waves.
  if (U >= 2 * team && groups.counts.max() * team <= S) {
    for_each_parallel(static_cast<long long>(U), n_threads, Schedule::Dynamic, [&](long long j) {
      const arma::uword model = groups.models[j];
      BackwardCache cache;
      build_backward_cache(cache, states[j], kernels.K[kernels.kernel_of[model]], G,
                           models[model].rho, models[model].identity, models[model].beta);
      draw_model_draws(cache, j, 0, groups.counts[j]);
    });
    return;
  }
  struct Chunk {
    arma::uword slot, first, count;  // wave slot, first draw within the model, draws
  };
  for (arma::uword w0 = 0; w0 < U; w0 += team) {
    const arma::uword w1 = std::min(U, w0 + team);
    std::vector<BackwardCache> caches(w1 - w0);
    for_each_parallel(static_cast<long long>(w1 - w0), n_threads, Schedule::Dynamic,
                      [&](long long i) {
                        const arma::uword j = by_count[w0 + i];
                        const arma::uword model = groups.models[j];
                        build_backward_cache(caches[i], states[j],
                                             kernels.K[kernels.kernel_of[model]], G,
                                             models[model].rho, models[model].identity,
                                             models[model].beta);
                      });
    std::vector<Chunk> chunks;
    for (arma::uword i = 0; i < w1 - w0; ++i) {
      const arma::uword c = groups.counts[by_count[w0 + i]];
      for (arma::uword d0 = 0; d0 < c; d0 += kDrawChunk)
        chunks.push_back({i, d0, std::min(kDrawChunk, c - d0)});
    }
    for_each_parallel(static_cast<long long>(chunks.size()), n_threads, Schedule::Dynamic,
                      [&](long long item) {
                        const Chunk& ch = chunks[item];
                        draw_model_draws(caches[ch.slot], by_count[w0 + ch.slot], ch.first,
                                         ch.count);
                      });
  }
}

void terminal_draws(arma::cube& Theta, arma::cube& Sigma, const std::vector<ModelState>& states,
                    const arma::uvec& counts, arma::uword e, arma::uword q, int n_threads) {
  const arma::uword U = states.size();
  const arma::uword S = arma::accu(counts);
  Theta.zeros(e, q, S);
  Sigma.zeros(q, q, S);
  std::vector<arma::uword> first(U + 1, 0);
  for (arma::uword j = 0; j < U; ++j) first[j + 1] = first[j] + counts[j];

  // Draws run on the calling thread unless two or more threads are asked
  // for. With a team, nested regions (a threaded BLAS, say) are kept off:
  // inner threads would reuse thread numbers and so repeat each other's
  // random streams. Slice k of Theta holds Z L_Sigma' until its model's
  // factor multiplies it.
  const int team = n_threads >= 2 ? n_threads : 1;
  if (team >= 2) omp_set_max_active_levels(1);
  for_each_parallel(S, team, Schedule::Static, [&](long long k) {
    const arma::uword j = static_cast<arma::uword>(
        std::upper_bound(first.begin(), first.end(), static_cast<arma::uword>(k)) -
        first.begin() - 1);
    const ModelState& st = states[j];
    const arma::mat Sig = rinvwishart(st.nu, st.Psi);
    const arma::mat L_Sigma = robust_chol(Sig);
    Theta.slice(k) = rnorm_matrix(e, q) * L_Sigma.t();
    Sigma.slice(k) = Sig;
  });

  // A model's slices are adjacent, so its draws are one e x (q c_j) block
  // of Theta: one factor of C and one triangular product per model.
  for_each_parallel(U, n_threads, Schedule::Dynamic, [&](long long j) {
    if (counts[j] == 0) return;
    arma::mat L_C;
    factor(L_C, [&](arma::mat& A, bool full) { fill_filtered(A, states[j], full); });
    arma::mat block(Theta.slice_memptr(first[j]), e, q * counts[j], false, true);
    multiply_lower_in_place(L_C, block);
    for (arma::uword c0 = 0; c0 < block.n_cols; c0 += q)
      block.cols(c0, c0 + q - 1) += states[j].m.head_rows(e);
  });
}

arma::cube permute_slices(const arma::cube& x, const arma::uvec& perm) {
  arma::cube y(x.n_rows, x.n_cols, perm.n_elem);
  for (arma::uword s = 0; s < perm.n_elem; ++s) y.slice(s) = x.slice(perm[s]);
  return y;
}

}  // namespace tessera
