// The records the core subsystems share: a model's state, and the same state
// after a filter step with its one-step predictive law. They sit below filter,
// backward, predict, weights and store, so that each of those, and the
// conversions of registration/, reads them without reaching into another
// subsystem.
#ifndef TESSERA_CORE_TYPES_H
#define TESSERA_CORE_TYPES_H

#include "../tessera_arma.h"

namespace tessera {

// The state of one candidate model: the filtered (or prior) moments that the
// filter carries between steps and that backward sampling and prediction
// read back.
struct ModelState {
  arma::mat m;     // (p + n) x q: rows 0..p-1 coefficients, rows p.. spatial effects
  arma::mat C_bb;  // p x p
  arma::mat C_bw;  // p x n
  arma::mat C_ww;  // n x n
  arma::mat Psi;   // q x q column scale
  double nu = 0;   // degrees of freedom of the column covariance
};

// A model's state after one filter step: its filtered moments, which are
// the next step's state, and what its one-step predictive density needs.
//
// A caller may bind C_ww to storage it owns (an n x n matrix constructed
// over auxiliary memory, moved into a default record) so that the largest
// result is written where it is finally kept; the step writes C_ww in place
// and never resizes it.
struct FilteredState : ModelState {
  // (The inherited C_bb, C_ww and Psi are symmetrised.)
  arma::vec Q_diag;  // diagonal of the one-step forecast row covariance
  arma::mat f;       // n x q forecast mean
  arma::mat L_Psi;   // lower factor of Psi
  double log_det_Psi = 0;
  double lgamma_num = 0;  // log Gamma_q((q + nu) / 2)
  double lgamma_den = 0;  // log Gamma_q((q + nu - 1) / 2)
};

}  // namespace tessera

#endif
