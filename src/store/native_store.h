// The models' filter outputs of a fit, held in this library's memory: per
// step and model the filtered moments, with the n x n block C_ww kept as its
// lower triangle only (packed by columns), half the bytes of the full
// matrix. Every later stage reads a model's state back through read(),
// which rebuilds the full block in the caller's buffer.
#ifndef TESSERA_STORE_NATIVE_STORE_H
#define TESSERA_STORE_NATIVE_STORE_H

#include <memory>
#include <vector>

#include "../core/types.h"
#include "../tessera_arma.h"

namespace tessera {

// The packed blocks are large and written once: freed with free(), as they
// may come from an aligned allocation.
struct BlockFree {
  void operator()(double* p) const;
};
using PackedBlock = std::unique_ptr<double[], BlockFree>;

struct StoredState {
  arma::mat m;                // (p + n) x q
  arma::mat C_bb;             // p x p
  arma::mat C_bw;             // p x n
  // Lower triangle of the n x n block by columns, n (n + 1) / 2 entries;
  // left uninitialised until the filter packs it, so its pages are touched once.
  // Null for a model that is scored only: then d_ww holds its diagonal.
  PackedBlock C_ww;
  arma::vec d_ww;
  arma::mat Psi;              // q x q
  double nu = 0;
};

class NativeStore {
 public:
  NativeStore(arma::uword p, arma::uword n, arma::uword q, arma::uword n_steps,
              arma::uword n_models);

  arma::uword p() const { return p_; }
  arma::uword n() const { return n_; }
  arma::uword q() const { return q_; }
  arma::uword n_steps() const { return steps_.size(); }
  arma::uword n_models() const { return n_models_; }

  // Model k at step t from a filtered state whose C_ww is symmetric:
  // distinct slots may be filled from distinct threads.
  void put(arma::uword t, arma::uword k, const arma::mat& m, const arma::mat& C_bb,
           const arma::mat& C_bw, const arma::mat& C_ww, const arma::mat& Psi, double nu);
  // The same without the n x n block, of which only the diagonal is kept:
  // enough for the scores and the column law, not for draws.
  void put_scored(arma::uword t, arma::uword k, const arma::mat& m, const arma::mat& C_bb,
                  const arma::mat& C_bw, const arma::mat& C_ww, const arma::mat& Psi, double nu);
  // Whether model k's n x n block is held at step t.
  bool kept(arma::uword t, arma::uword k) const;
  void set_densities(arma::uword t, arma::mat density, arma::mat strict);
  const arma::mat& density(arma::uword t) const { return density_[t]; }
  const arma::mat& strict_density(arma::uword t) const { return strict_[t]; }

  // Model k at step t into `out`; the n x n block is unpacked into out.C_ww,
  // whose memory is reused when it is already n x n. The column law (nu,
  // Psi) is copied only when asked for.
  void read(arma::uword t, arma::uword k, ModelState& out, bool column_law = true) const;

  // Only the column law (nu, Psi) of model k at step t.
  void column_law(arma::uword t, arma::uword k, ModelState& out) const;

  // Model k at step t without its n x n block: m, C_bb, C_bw and the
  // column law into `out` (C_ww left as it is), the diagonal of C_ww into `d`.
  void read_diagonal(arma::uword t, arma::uword k, ModelState& out, arma::vec& d) const;

  // The models of `other` (same steps and sizes) join after this store's,
  // which takes over their memory.
  void append(NativeStore& other);

  // The models of `other`, this store's models `slots` filtered again over
  // its first other.n_steps() steps, give those slots the n x n blocks they
  // hold; a slot `other` scored only keeps what it had. `other` is left empty.
  void adopt(NativeStore& other, const std::vector<arma::uword>& slots);

  // Bytes held for the model outputs.
  double bytes() const;

 private:
  // Model k at step t, or out_of_range.
  const StoredState& slot(arma::uword t, arma::uword k) const;
  // A filled slot, its m, C_bb and C_bw copied into `out`.
  const StoredState& filled(arma::uword t, arma::uword k, ModelState& out) const;

  arma::uword p_, n_, q_, n_models_;
  std::vector<std::vector<StoredState>> steps_;  // [t][k]
  std::vector<arma::mat> density_, strict_;      // n x M per step
};

// The lower triangle of the symmetric n x n A, by columns, into `packed`
// (n (n + 1) / 2 entries), and back (both triangles written).
void pack_lower(const arma::mat& A, double* packed);
void unpack_symmetric(const double* packed, arma::mat& A);

}  // namespace tessera

#endif
