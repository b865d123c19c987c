#include "knots_held_out.h"

#include "../filter/density.h"
#include "../filter/filter_step.h"
#include "held_out.h"

namespace tessera {

std::vector<arma::mat> knots_held_out_densities(const arma::cube& Y, const arma::cube& X,
                                                const KnotModels& models,
                                                const ModelState& prior, const arma::mat& G,
                                                const arma::uvec& folds,
                                                const arma::vec& level_factor,
                                                const arma::cube& level_cov, int n_threads,
                                                const InterruptHook& hook) {
  const arma::uword n = Y.n_rows, T = Y.n_slices, M = models.basis_of.size();
  std::vector<arma::mat> out(T);
  for (arma::mat& o : out) {
    o.set_size(n, M);
    o.fill(na_real());
  }
  const arma::uword n_folds = folds.is_empty() ? 0 : folds.max();
  std::vector<FilteredState> records(M);
  for (arma::uword f = 1; f <= n_folds; ++f) {
    const arma::uvec held = arma::find(folds == f);
    if (held.is_empty()) continue;
    // The held sites read the knots as new sites do: their rows of A, and
    // d as the white part of their variance (no growth with t on knots).
    std::vector<KrigingMap> maps(models.bases.size());
    for (std::size_t b = 0; b < maps.size(); ++b) {
      maps[b].Pt = models.bases[b].A.rows(held).t();
      maps[b].residual = models.bases[b].d.elem(held);
      if (!level_factor.is_empty()) maps[b].level_factor = level_factor.elem(held);
    }
    // The fold's A' V^-1 A without its rows, once per (basis, noise ratio):
    // every model and step of the fold starts from it, so a step pays only
    // for the rows missing then.
    std::vector<arma::uword> basis_of_info(models.infos.size(), 0);
    for (arma::uword k = 0; k < M; ++k) basis_of_info[models.info_of[k]] = models.basis_of[k];
    std::vector<KnotInformation> infos(models.infos.size());
    for_each_parallel(static_cast<long long>(infos.size()), n_threads, Schedule::Static,
                      [&](long long i) {
                        knot_information_without(infos[i], models.infos[i],
                                                 models.bases[basis_of_info[i]], held);
                      });
    std::vector<ModelState> states(M, prior);
    for (arma::uword t = 0; t < T; ++t) {
      poll(hook);
      if (!level_factor.is_empty())
        for (KrigingMap& m : maps) m.level_cov = level_cov.slice(t);
      arma::mat Yt = Y.slice(t);
      Yt.rows(held).fill(arma::datum::nan);
      std::vector<unsigned char> mask;
      const arma::uvec observed = observed_rows(Yt, mask);
      for_each_parallel(static_cast<long long>(M), n_threads, Schedule::Dynamic,
                        [&](long long k) {
                          FilteredState& r = records[k];
                          // Only the update: the fold's own rows are not scored.
                          knots_filter_model(r, Yt, X.slice(t), G, models.rhos[k],
                                             models.identity[k] != 0,
                                             models.bases[models.basis_of[k]],
                                             infos[models.info_of[k]], states[k], observed,
                                             models.betas[k], false);
                          ModelState& s = states[k];
                          carry_record(s, r);
                          // t = 1: the variance factor of the residual is then 1,
                          // as d is white noise on knots.
                          score_held_out(out[t], k, Y.slice(t), X.slice(t), held,
                                         maps[models.basis_of[k]], s, models.rhos[k],
                                         models.ratios[k], 1);
                        });
    }
  }
  return out;
}

}  // namespace tessera
