// The only draws that use R's own uniform stream: calling thread only, inside
// the wrapper's random-number scope, never in a parallel region.
#ifndef TESSERA_RANDOM_R_STREAM_H
#define TESSERA_RANDOM_R_STREAM_H

#include "../registration/rcpp.h"

namespace tessera {

// `size` indices in 0..n-1 drawn with replacement, index i with probability
// proportional to probs[i] (equal weights when probs is empty).
arma::Col<arma::u64> sample_index_v2(const int& n, const int& size, const arma::vec& probs);

// A random permutation of 0..n-1 whose sort keys come from R's stream.
arma::uvec randperm_r(arma::uword n);

}  // namespace tessera

#endif
