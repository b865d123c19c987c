// Work buffers of one model's filter step. A step needs several n x n and
// n x p temporaries; allocated afresh every step, each large one is a new
// mapping whose pages the kernel faults in and zeroes before the arithmetic
// touches them. Kept between steps instead, a buffer of the right size is
// reused as it stands (set_size and assignment of an equal or smaller size
// keep Armadillo's storage), so a series allocates them once per thread.
#ifndef TESSERA_FILTER_WORKSPACE_H
#define TESSERA_FILTER_WORKSPACE_H

#include <memory>
#include <vector>

#include "../tessera_arma.h"

namespace tessera {

// No buffer carries a value from one use to the next: every one is written
// in full before it is read, so which workspace a step gets never shows in
// its results.
struct FilterWorkspace {
  // The evolved mean and the coefficients' rows of the prior covariance.
  arma::mat a_b, a_w, R_bb, R_bw;
  // The forecast covariance: the factor-and-solve and gapped updates factor
  // it in place; the inverse update, whose inverse overwrites the result's
  // C_ww, rebuilds it here when it refines. The largest buffer, so shared.
  arma::mat Q;
  // The inverse update: n x p and n x q products, the diagonals it checks,
  // the refinement's products, and the Schur-complement inverse's scratch.
  arma::mat XR, U, A, E, EU, QEU, Qe, W, XC, XC_W, Q_QEU, residual, correction;
  arma::vec R_diag, Qinv_diag, xcx, wx;
  std::vector<double> inverse_scratch;
  // The factor-and-solve and gapped updates: the observed rows' covariates,
  // the blocks' covariances with the forecast, errors and forecasts of the
  // observed rows.
  arma::mat Xo, T1, T2t, Z, V1, f_obs;
  arma::vec Q_obs;
  // Held-out scores on knots: L' P' of the held-out rows.
  arma::mat held_scale;
};

// One workspace for the life of the lease, taken from a process-wide pool
// (or made, when every pooled one is in use) and given back at the end:
// each thread that runs model steps holds one at a time, so the pool grows
// to the largest number of threads that ever ran steps at once. Safe from
// any thread.
class WorkspaceLease {
 public:
  WorkspaceLease();
  ~WorkspaceLease();
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
  FilterWorkspace& operator*() { return *ws_; }

 private:
  std::unique_ptr<FilterWorkspace> ws_;
};

// Frees the pooled workspaces (those out on lease are kept). A routine may
// call it on the calling thread once its last step is done, to give the
// buffers' memory back rather than keep it for the next filter.
void release_filter_workspaces();

// Pooled workspaces, for tests.
std::size_t pooled_filter_workspaces();

}  // namespace tessera

#endif
