#include "horizons.h"

#include <cmath>

#include "../filter/density.h"
#include "../filter/filter_step.h"
#include "../numerics/chol.h"
#include "../numerics/matrix_t.h"
#include "../parallel.h"

namespace tessera {

namespace {

// The column law's factor and log-gamma terms of a stored state, as the
// one-step scores compute them.
void origin_column_law(FilteredState& law, const ModelState& s) {
  law.Psi = sym(s.Psi);
  law.nu = s.nu;
  finish_column_law(law);
}

// One model from every origin: the evolution is iterated h times on the
// p-row blocks and on the diagonal of the spatial block only, which is all
// the row-wise scale needs: Q_ii = x_i' R_bb x_i + 2 x_i' R_bw[, i] +
// R_ww[i, i] + ratio.
void model_horizons(std::vector<std::vector<arma::mat>>& out, const NativeStore& store,
                    const arma::cube& Y, const arma::cube& X, const arma::mat& G,
                    const HorizonModel& model, arma::uword k, int H) {
  const arma::uword p = store.p(), n = store.n(), T = store.n_steps();
  const double na = na_real();
  ModelState s;
  FilteredState law;
  arma::vec d_ww;
  arma::mat a_b, a_w, R_bb, R_bw, f;
  for (arma::uword j = 0; j + 1 < T; ++j) {
    store.read_diagonal(j, k, s, d_ww);
    origin_column_law(law, s);
    a_b = s.m.head_rows(p);
    a_w = s.m.tail_rows(n);
    R_bb = s.C_bb;
    R_bw = s.C_bw;
    for (int h = 1; h <= H && j + h < T; ++h) {
      if (!model.identity) {
        a_b = G * a_b;
        a_w *= model.rho;
        R_bb = G * R_bb * G.t();
        R_bw = model.rho * (G * R_bw);
        d_ww *= model.rho * model.rho;
      }
      R_bb.diag() += model.beta;
      d_ww += model.k0;
      const arma::uword target = j + static_cast<arma::uword>(h);
      const arma::mat& Xt = X.slice(target);
      const arma::mat& Yt = Y.slice(target);
      arma::mat& dens = out[h - 1][j];
      f = Xt * a_b + a_w;
      const arma::mat XR = Xt * R_bb;  // n x p
      for (arma::uword i = 0; i < n; ++i) {
        if (!Yt.row(i).is_finite()) {
          dens(i, k) = na;
          continue;
        }
        const double scale = arma::dot(XR.row(i), Xt.row(i)) +
                             2.0 * arma::dot(Xt.row(i), R_bw.col(i)) + d_ww[i] + model.ratio;
        dens(i, k) = scale > 0 ? log_matrix_t_density_unchecked(
                                     Yt.row(i), f.row(i), scale, law.L_Psi, law.log_det_Psi,
                                     law.lgamma_num, law.lgamma_den, law.nu)
                               : -1e15;
      }
    }
  }
}

}  // namespace

void horizon_densities(std::vector<std::vector<arma::mat>>& out, const NativeStore& store,
                       const arma::cube& Y, const arma::cube& X, const arma::mat& G,
                       const std::vector<HorizonModel>& models, int H, int n_threads) {
  const arma::uword n = store.n(), T = store.n_steps(), M = models.size();
  out.assign(static_cast<std::size_t>(H), {});
  for (int h = 1; h <= H; ++h) {
    const arma::uword count = T > static_cast<arma::uword>(h) ? T - h : 0;
    out[h - 1].assign(count, arma::mat(n, M));
  }
  for_each_parallel(static_cast<long long>(M), n_threads, Schedule::Dynamic,
                    [&](long long k) {
                      model_horizons(out, store, Y, X, G, models[k], static_cast<arma::uword>(k),
                                     H);
                    });
}

}  // namespace tessera
