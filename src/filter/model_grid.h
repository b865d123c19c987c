// The grid of candidate models, decoded once, and what each model needs from
// the distances: its spatial kernel (Matern of decay phi and smoothness nu)
// and its observation noise ratio.
//
// The grid arrives from R as a matrix whose columns are models' parameters
// by position (alpha, phi, then optionally rho, nu, beta). This file is the
// only reader of those columns: a routine decodes its grid into a ModelSet
// where it enters and hands the set to the cores, so a new parameter of a
// model is one field and one line of the decoder.
#ifndef TESSERA_FILTER_MODEL_GRID_H
#define TESSERA_FILTER_MODEL_GRID_H

#include <string>
#include <vector>

#include "../tessera_arma.h"

namespace tessera {

// One candidate model.
struct CandidateModel {
  double alpha = 1.0;  // spatial share of the variance
  double phi = 0.0;    // decay of the kernel
  double rho = 1.0;    // factor of the spatial effects per step
  double nu = 0.5;     // Matern smoothness (0.5: exponential)
  double beta = 1.0;   // coefficients' step variance relative to Sigma
  double ratio = 0.0;  // (1 - alpha) / alpha, the observation noise ratio
  bool identity = false;  // the evolution step can be skipped
  arma::uword kernel = 0; // its (phi, nu) in ModelSet::kernels
};

// A distinct kernel of the set and the first model that has it.
struct KernelKey {
  double phi, nu;
  arma::uword first;
};

struct ModelSet {
  std::vector<CandidateModel> models;
  std::vector<KernelKey> kernels;  // distinct (phi, nu) in order of first use
  arma::uword columns = 0;         // of the grid it came from (check_grid's rules)

  arma::uword size() const { return models.size(); }
  bool empty() const { return models.empty(); }
  const CandidateModel& operator[](arma::uword k) const { return models[k]; }
  // One rho per model, for checks that name the model.
  arma::vec rhos() const;
};

// rho == 1 exactly and G within 1e-12 of the identity (a non-square G is
// never the identity): the evolution step can then be skipped.
bool identity_evolution(const arma::mat& G, double rho);

// The decoder. A model's rho is the grid's third column when it has one,
// else `rho`; nu the fourth (0.5 without it), beta the fifth (1 without it:
// to the bit a grid without the column). The identity flag comes from G and
// the model's rho; in the second form from a caller's flag (routines that
// take it as an argument), and for a grid with a rho column also the
// model's rho equal to 1. Decoding does not validate (check_grid does); a
// grid of fewer than two columns decodes to NaN parameters.
ModelSet decode_models(const arma::mat& grid, double rho, const arma::mat& G);
ModelSet decode_models(const arma::mat& grid, double rho, bool identity_flag);
// For the routines without a scalar rho (each model's rho in the grid): a
// grid without a rho column has rho 1.
ModelSet decode_models(const arma::mat& grid, const arma::mat& G);

// The grid's rows are models: column 0 alpha, column 1 phi, and optionally
// column 2 the model's rho, then columns 3 and 4 together, its Matern
// smoothness nu and its coefficients' step variance beta. alpha is the
// spatial share of the variance: outside (0, 1] the noise ratio
// (1 - alpha) / alpha is infinite or negative, and the filter would go on to
// score every location at nonsense densities. A negative phi makes the
// kernel grow with distance, which is no covariance. Only the three
// half-integer smoothnesses have the closed forms the kernel uses.
void check_grid(const std::string& routine, const ModelSet& models,
                const std::string& name = "grid");
void check_grid(const std::string& routine, const arma::mat& grid,
                const std::string& name = "grid");

// The Matern correlation at every distance of D, element by element, with
// x = phi d: exp(-x) (nu = 0.5), (1 + x) exp(-x) (nu = 1.5), (1 + x + x^2/3)
// exp(-x) (nu = 2.5). The one kernel of the library: every routine that needs
// a model's kernel calls this.
arma::mat model_kernel(const arma::mat& D, double phi, double nu);
inline arma::mat model_kernel(const arma::mat& D, const CandidateModel& model) {
  return model_kernel(D, model.phi, model.nu);
}

// (1 - alpha) / alpha: the observation noise relative to the column scale.
inline double noise_ratio(double alpha) { return (1.0 - alpha) / alpha; }

// Every model's kernel (the symmetric part of model_kernel); the distinct
// kernels in one parallel region (static schedule), models with an equal
// (phi, nu) holding views of the first one's kernel. The set must have been
// checked (check_grid) by the caller.
void build_model_kernels(std::vector<arma::mat>& kernels, const arma::mat& D,
                         const ModelSet& models, int n_threads);

}  // namespace tessera

#endif
