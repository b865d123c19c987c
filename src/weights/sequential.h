// Stacking weights solved to a stated optimality gap, and their sequence over
// time with each step's optimum warm-started from the one before.
//
// The objective is the average log score F(w) = (1/N) sum_r log(p_r' w) over
// the simplex, with p_r a row of densities. F is concave, and its gradient g
// gives the Frank-Wolfe gap max_k g_k - w'g = max_{v in simplex} g'(v - w),
// which is >= F(w*) - F(w) and is 0 exactly at the optimum: it is both the
// stopping rule and the figure reported to the user.
#ifndef TESSERA_WEIGHTS_SEQUENTIAL_H
#define TESSERA_WEIGHTS_SEQUENTIAL_H

#include <vector>

#include "../parallel.h"
#include "../tessera_arma.h"

namespace tessera {

struct StackingResult {
  arma::vec w;            // weights on the simplex
  double gap = 0.0;       // Frank-Wolfe gap at w
  int iterations = 0;     // Newton steps taken
  double score = 0.0;     // mean log score of the rows, in the rows' own scale
};

// Pt is K x N: column r holds the densities of observation r under the K
// models (columns are contiguous, so the first N_t observations are a view).
// Rows with no positive density must have been dropped by the caller. Starts
// from w0 (moved slightly towards uniform when some observation would have a
// zero mixture density). Pure: safe from many threads on different inputs.
StackingResult stack_weights(const arma::mat& Pt, const arma::vec& w0, double tol,
                             int max_iter);

// Observations of step s are columns [ends[s-1], ends[s]) of Pt. Column s of
// the result solves the problem over steps 0..s, started from column s-1's
// optimum. A step that adds no observation repeats the previous column.
struct StackingSequence {
  arma::mat W;              // K x steps
  arma::vec gap, score;     // per step
  arma::ivec iterations;    // per step
};
StackingSequence stack_weights_over_time(const arma::mat& Pt, const std::vector<arma::uword>& ends,
                                         double tol, int max_iter,
                                         const InterruptHook& interrupted = InterruptHook());

}  // namespace tessera

#endif
