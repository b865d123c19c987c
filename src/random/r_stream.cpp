#include "r_stream.h"

#include <stdexcept>

namespace tessera {

arma::Col<arma::u64> sample_index_v2(const int&, const int&, const arma::vec&) {
  throw std::runtime_error("sample_index_v2(): not available yet");
}

}  // namespace tessera

namespace tessera {

arma::uvec randperm_r(arma::uword) { throw std::runtime_error("randperm_r(): not available yet"); }

}  // namespace tessera
