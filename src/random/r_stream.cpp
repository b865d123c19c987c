#include "r_stream.h"

#include <RcppArmadilloExtensions/sample.h>

#include "../checks.h"
#include "../omp_compat.h"

namespace tessera {

namespace {

// R's stream is not thread-safe; a draw from a worker would corrupt it.
void require_calling_thread(const std::string& routine) {
  if (omp_in_parallel())
    fail(routine, "draws from R's random stream and must not run inside a parallel region");
}

}  // namespace

arma::Col<arma::u64> sample_index_v2(const int& n, const int& size, const arma::vec& probs) {
  check_count("sample_index_v2", "n", n);
  check_count("sample_index_v2", "size", size);
  // With no candidates the sampler would index an empty column.
  if (n == 0) fail("sample_index_v2", "'n' must be at least 1 (no candidates to draw from), got 0");
  check_result_memory("sample_index_v2", "size", size, 16.0);  // the index column and its R copy
  require_calling_thread("sample_index_v2");
  const arma::Col<arma::u64> x = arma::linspace<arma::Col<arma::u64>>(0, n - 1, n);
  // Weight checks and their messages are RcppArmadillo's.
  return Rcpp::RcppArmadillo::sample(x, size, true, probs);
}

arma::uvec randperm_r(arma::uword n) {
  require_calling_thread("randperm_r");
  // Under RcppArmadillo the sort keys of randperm come from R's unif_rand.
  return arma::randperm<arma::uvec>(n);
}

}  // namespace tessera
