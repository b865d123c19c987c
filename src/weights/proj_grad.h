// Mixture weights on the probability simplex that raise the average log
// score (1/n) sum_r log(sum_k w_k P(r, k)) by projected gradient ascent.
#ifndef TESSERA_WEIGHTS_PROJ_GRAD_H
#define TESSERA_WEIGHTS_PROJ_GRAD_H

#include "../parallel.h"
#include "../tessera_arma.h"

namespace tessera {

// Euclidean projection of w onto {w >= 0, sum w = 1}, in place. `sorted` is
// scratch of w's length, so a caller iterating this allocates nothing.
void project_to_simplex(arma::vec& w, arma::vec& sorted);

// n_iter fixed steps from the uniform point (none when n_iter <= 0); once a
// step leaves the weights exactly as they were, the rest would too, and the
// loop ends there. P is n x K: rows are observations, columns models,
// entries densities. Rows whose mixture density is not positive add nothing
// to the gradient but still count in n; with no rows there is no score to
// raise and the uniform point is returned. `interrupted` is polled every few
// thousand steps; callers inside a parallel region pass none.
// Pure: safe to call from many threads at once on different matrices.
arma::vec proj_grad_weights(const arma::mat& P, double step_size, int n_iter,
                            const InterruptHook& interrupted = InterruptHook());

}  // namespace tessera

#endif
