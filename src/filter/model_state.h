// The state of one candidate model: the filtered (or prior) moments that the
// filter carries between steps and that backward sampling and prediction
// read back from R lists.
#ifndef TESSERA_FILTER_MODEL_STATE_H
#define TESSERA_FILTER_MODEL_STATE_H

#include "../tessera_arma.h"

namespace tessera {

struct ModelState {
  arma::mat m;     // (p + n) x q: rows 0..p-1 coefficients, rows p.. spatial effects
  arma::mat C_bb;  // p x p
  arma::mat C_bw;  // p x n
  arma::mat C_ww;  // n x n
  arma::mat Psi;   // q x q column scale
  double nu = 0;   // degrees of freedom of the column covariance
};

}  // namespace tessera

#endif
