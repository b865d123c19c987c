/*
 * Holds filtered states by step and model, with the large symmetric block packed to its lower
 * triangle. A slot starts empty and is then filled in one of two ways: with the packed block, or
 * with only that block's diagonal. A null C_ww is what tells the two apart, and the readers branch
 * on it: the full read refuses such a slot, while the diagonal read accepts either form. Two
 * stores can be combined by moving slots, which empties the source.
 */
#include "native_store.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tessera {

void BlockFree::operator()(double* p) const { std::free(p); }

namespace {

// A block's pages are first touched when the filter packs into it, and on
// this library's hosts a fresh page costs more than the copy itself; where
// the kernel offers transparent huge pages on request, a block of 2 MiB or
// more asks for them (aligned, so whole huge pages fit in it).
PackedBlock allocate_block(std::size_t count) {
  // The huge-page branch starts at 2 MiB, or 262144 doubles. A packed triangle reaches that at n =
  // 724 (262450 entries), while n = 723 gives 261726 and uses malloc.
  const std::size_t bytes = count * sizeof(double);
  void* p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t huge = std::size_t(2) << 20;
  if (bytes >= huge) {
    if (posix_memalign(&p, huge, bytes) != 0) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
    return PackedBlock(static_cast<double*>(p));
  }
#endif
  // malloc(0) may return null, which would look like a failed allocation, so at least one byte is
  // requested.
  p = std::malloc(bytes > 0 ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return PackedBlock(static_cast<double*>(p));
}

}  // namespace

// Column j contributes n - j entries starting at its diagonal. For n = 3 the order is (0,0),
// (1,0), (2,0), (1,1), (2,1), (2,2). The length comes from A, so `packed` must have room for A's
// size.
void pack_lower(const arma::mat& A, double* packed) {
  const arma::uword n = A.n_rows;
  for (arma::uword j = 0; j < n; ++j) {
    const double* col = A.colptr(j) + j;
    const arma::uword len = n - j;
    std::copy(col, col + len, packed);
    packed += len;
  }
}

void unpack_symmetric(const double* packed, arma::mat& A) {
  const arma::uword n = A.n_rows;
  // Columns of the lower triangle first, then the upper one by blocks of
  // columns, so the transposed reads stay within cache.
  for (arma::uword j = 0; j < n; ++j) {
    const arma::uword len = n - j;
    std::copy(packed, packed + len, A.colptr(j) + j);
    packed += len;
  }
  const arma::uword B = 64;
  for (arma::uword jb = 0; jb < n; jb += B)
    for (arma::uword ib = 0; ib <= jb; ib += B) {
      const arma::uword j_end = std::min(n, jb + B), i_end = std::min(n, ib + B);
      // Only entries above the diagonal are written, each read from the lower triangle that the
      // first loop completed. The bound min(i_end, j) matters in blocks on the diagonal, where i
      // would otherwise run past j.
      for (arma::uword j = jb; j < j_end; ++j)
        for (arma::uword i = ib; i < std::min(i_end, j); ++i) A(i, j) = A(j, i);
    }
}

NativeStore::NativeStore(arma::uword p, arma::uword n, arma::uword q, arma::uword n_steps,
                         arma::uword n_models)
    : p_(p), n_(n), q_(q), n_models_(n_models), steps_(n_steps),
      density_(n_steps), strict_(n_steps) {
  // StoredState owns a unique_ptr and cannot be copied, so each step is resized in place instead
  // of being filled from a prototype. New slots have a null C_ww and an empty d_ww, which
  // read_diagonal recognises as never filled.
  for (auto& step : steps_) step.resize(n_models);
}

void NativeStore::put(arma::uword t, arma::uword k, const arma::mat& m, const arma::mat& C_bb,
                      const arma::mat& C_bw, const arma::mat& C_ww, const arma::mat& Psi,
                      double nu) {
  StoredState& s = steps_[t][k];
  s.m = m;
  s.C_bb = C_bb;
  s.C_bw = C_bw;
  s.Psi = Psi;
  s.nu = nu;
  // The block is allocated on the first put and reused by later ones. Its size uses the store's n_
  // while pack_lower uses C_ww's own, so C_ww must be n_ x n_.
  if (!s.C_ww) s.C_ww = allocate_block(static_cast<std::size_t>(n_) * (n_ + 1) / 2);
  pack_lower(C_ww, s.C_ww.get());
}

void NativeStore::put_scored(arma::uword t, arma::uword k, const arma::mat& m,
                             const arma::mat& C_bb, const arma::mat& C_bw, const arma::mat& C_ww,
                             const arma::mat& Psi, double nu) {
  StoredState& s = steps_[t][k];
  s.m = m;
  s.C_bb = C_bb;
  s.C_bw = C_bw;
  s.Psi = Psi;
  s.nu = nu;
  // Dropping the block marks the slot as scored only, even if an earlier put had filled it.
  s.C_ww.reset();
  s.d_ww = C_ww.diag();
}

bool NativeStore::kept(arma::uword t, arma::uword k) const {
  // The range tests come first, so an index outside the store gives false instead of an invalid
  // access.
  return t < steps_.size() && k < n_models_ && static_cast<bool>(steps_[t][k].C_ww);
}

void NativeStore::set_densities(arma::uword t, arma::mat density, arma::mat strict) {
  density_[t] = std::move(density);
  strict_[t] = std::move(strict);
}

// Indices are zero-based here, but the message counts from 1 as R does.
const StoredState& NativeStore::slot(arma::uword t, arma::uword k) const {
  if (t >= steps_.size() || k >= n_models_)
    throw std::out_of_range("model " + std::to_string(k + 1) + " at step " +
                            std::to_string(t + 1) + " is not in the store");
  return steps_[t][k];
}

const StoredState& NativeStore::filled(arma::uword t, arma::uword k, ModelState& out) const {
  const StoredState& s = slot(t, k);
  // Tested before anything is copied, so a refused read leaves `out` unchanged.
  if (!s.C_ww)
    throw std::logic_error("model " + std::to_string(k + 1) + " at step " +
                           std::to_string(t + 1) + " is scored only: its covariances were "
                           "not kept");
  out.m = s.m;
  out.C_bb = s.C_bb;
  out.C_bw = s.C_bw;
  return s;
}

void NativeStore::read(arma::uword t, arma::uword k, ModelState& out, bool column_law) const {
  const StoredState& s = filled(t, k, out);
  if (out.C_ww.n_rows != n_ || out.C_ww.n_cols != n_) out.C_ww.set_size(n_, n_);
  // Writes both triangles, so the buffer needs no clearing between models.
  unpack_symmetric(s.C_ww.get(), out.C_ww);
  if (column_law) {
    out.Psi = s.Psi;
    out.nu = s.nu;
  }
}

void NativeStore::column_law(arma::uword t, arma::uword k, ModelState& out) const {
  const StoredState& s = slot(t, k);
  out.Psi = s.Psi;
  out.nu = s.nu;
}

void NativeStore::read_diagonal(arma::uword t, arma::uword k, ModelState& out,
                                arma::vec& d) const {
  const StoredState& s = slot(t, k);
  // A scored slot has n_ diagonal entries; neither those nor a block means that nothing was ever
  // put there.
  if (!s.C_ww && s.d_ww.n_elem != n_)
    throw std::logic_error("model " + std::to_string(k + 1) + " at step " +
                           std::to_string(t + 1) + " was never filled");
  out.m = s.m;
  out.C_bb = s.C_bb;
  out.C_bw = s.C_bw;
  out.Psi = s.Psi;
  out.nu = s.nu;
  if (!s.C_ww) {
    d = s.d_ww;
    return;
  }
  d.set_size(n_);
  // Column j of the packed lower triangle starts with its diagonal entry.
  const double* packed = s.C_ww.get();
  // Diagonal offsets grow by the shrinking column lengths: for n = 4 they are 0, 4, 7 and 9 of the
  // 10 entries.
  for (arma::uword j = 0; j < n_; ++j) {
    d[j] = *packed;
    packed += n_ - j;
  }
}

void NativeStore::append(NativeStore& other) {
  if (other.steps_.size() != steps_.size() || other.p_ != p_ || other.n_ != n_ ||
      other.q_ != q_)
    throw std::invalid_argument("the models to append cover " +
                                std::to_string(other.steps_.size()) + " steps of other sizes "
                                "than the store's " + std::to_string(steps_.size()));
  for (arma::uword t = 0; t < steps_.size(); ++t) {
    // Model j of `other` becomes model n_models_ + j: with 3 models here and 2 there, the new ones
    // are 3 and 4. The density columns are joined in the same order, so column k still belongs to
    // model k.
    for (StoredState& s : other.steps_[t]) steps_[t].push_back(std::move(s));
    density_[t] = arma::join_rows(density_[t], other.density_[t]);
    strict_[t] = arma::join_rows(strict_[t], other.strict_[t]);
  }
  n_models_ += other.n_models_;
  other.steps_.clear();
  other.n_models_ = 0;
}

void NativeStore::adopt(NativeStore& other, const std::vector<arma::uword>& slots) {
  if (other.steps_.empty() || other.steps_.size() > steps_.size() || other.p_ != p_ ||
      other.n_ != n_ || other.q_ != q_ || other.n_models_ != slots.size())
    throw std::invalid_argument("the models to keep must cover 1 to " +
                                std::to_string(steps_.size()) + " of the store's steps with "
                                "its sizes, one model per slot");
  // All slots are checked before the first move, so an exception leaves both stores as they were.
  for (arma::uword j = 0; j < slots.size(); ++j)
    if (slots[j] >= n_models_)
      throw std::invalid_argument("slot " + std::to_string(slots[j] + 1) + " is not in the store");
  // Entry j goes to slots[j]: with slots {2, 0}, model 0 of `other` replaces model 2 here and
  // model 1 replaces model 0. The whole state moves, so the moments and the block come from the
  // same run. If a slot is listed twice, the later entry that has a block wins. This store's
  // densities are not touched.
  for (arma::uword t = 0; t < other.steps_.size(); ++t)
    for (arma::uword j = 0; j < slots.size(); ++j)
      if (other.steps_[t][j].C_ww) steps_[t][slots[j]] = std::move(other.steps_[t][j]);
  other.steps_.clear();
  other.n_models_ = 0;
}

double NativeStore::bytes() const {
  double b = 0;
  for (arma::uword t = 0; t < steps_.size(); ++t) {
    // The 1 counts nu. A packed block takes 8 n (n + 1) / 2 bytes, or 4004000 for n = 1000; the
    // product is formed in double.
    for (const StoredState& s : steps_[t])
      b += 8.0 * (s.m.n_elem + s.C_bb.n_elem + s.C_bw.n_elem + s.Psi.n_elem + s.d_ww.n_elem + 1) +
           (s.C_ww ? 4.0 * static_cast<double>(n_) * (n_ + 1) : 0.0);
    b += 8.0 * (density_[t].n_elem + strict_[t].n_elem);
  }
  return b;
}

}  // namespace tessera
