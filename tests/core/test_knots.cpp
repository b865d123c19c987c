// The knots step against two independent computations: with a knot on
// every site (A = I, d = 0) the knots model is the full model, so its step
// must match the full filter's, gaps included; and with more rows than one
// block of the row loop, it must match the dense Kalman update of [B; W*],
// with a noise scale per site and a fold's rows excluded from the
// information the step starts from.
#include <gtest/gtest.h>

#include <vector>

#include "filter/filter_step.h"
#include "filter/knots.h"
#include "filter/model_grid.h"

namespace {

using tessera::FilteredState;
using tessera::KnotBasis;
using tessera::ModelState;

// Euclidean distance between rows, shaped a.n_rows by b.n_rows, so argument order matters:
// distances(xy, kn) below is sites by knots.
arma::mat distances(const arma::mat& a, const arma::mat& b) {
  arma::mat D(a.n_rows, b.n_rows);
  for (arma::uword i = 0; i < a.n_rows; ++i)
    for (arma::uword j = 0; j < b.n_rows; ++j) D(i, j) = arma::norm(a.row(i) - b.row(j));
  return D;
}

ModelState random_state(arma::uword p, arma::uword r, arma::uword q) {
  const arma::uword e = p + r;
  const arma::mat B = arma::randn(e, e);
  const arma::mat C = B * B.t() / e + arma::eye(e, e);
  ModelState s;
  s.m = arma::randn(e, q);
  s.C_bb = C.submat(0, 0, p - 1, p - 1);
  s.C_bw = C.submat(0, p, p - 1, e - 1);
  s.C_ww = C.submat(p, p, e - 1, e - 1);
  // The scalar goes on every entry: q = 2 gives 1.1 on the diagonal and 0.1 off it, with
  // eigenvalues 1 and 1.2.
  s.Psi = arma::eye(q, q) + 0.1;
  s.nu = 5;
  return s;
}

// A failed shape check returns from this helper alone, before a - b could throw; the calling test
// goes on. The bound grows with b: tol 1e-9 and a largest entry of 9 allow 1e-8.
void expect_close(const arma::mat& a, const arma::mat& b, double tol, const char* what) {
  ASSERT_EQ(a.n_rows, b.n_rows) << what;
  ASSERT_EQ(a.n_cols, b.n_cols) << what;
  EXPECT_LE(arma::abs(a - b).max(), tol * (1.0 + arma::abs(b).max())) << what;
}

}  // namespace

TEST(KnotsStep, KnotsOnEverySiteAreTheFullModel) {
  arma::arma_rng::set_seed(5);
  const arma::uword n = 9, p = 2, q = 2;
  const arma::mat xy = arma::randu(n, 2);
  const arma::mat D = distances(xy, xy);
  const arma::mat Y = arma::randn(n, q), X = arma::randn(n, p);
  const arma::mat G = {{0.9, 0.1}, {-0.2, 0.85}};
  const ModelState s = random_state(p, n, q);
  KnotBasis basis;
  tessera::knot_basis(basis, D, D, 3.0, 1.5);
  const arma::mat K = tessera::model_kernel(D, 3.0, 1.5);
  const arma::uvec all = arma::regspace<arma::uvec>(0, n - 1);
  const arma::uvec some = {0, 2, 3, 7};
  tessera::KnotInformation info;
  // The empty vector stands for a noise scale of one at each site, and 0.4 has to equal the ratio
  // given to the full filter below. The information covers all nine sites in both passes, so the
  // step itself must allow for unobserved sites 1, 4, 5, 6 and 8.
  tessera::knot_information(info, basis, 0.4, arma::vec());
  for (const arma::uvec& observed : {all, some}) {
    FilteredState knots, full;
    tessera::knots_filter_model(knots, Y, X, G, 0.8, false, basis, info, s, observed, 0.5);
    tessera::filter_model_dispatch(full, Y, X, G, 0.8, false, K, 0.4, s, observed, 0.5);
    expect_close(knots.m, full.m, 1e-9, "m");
    expect_close(knots.C_bb, full.C_bb, 1e-9, "C_bb");
    expect_close(knots.C_bw, full.C_bw, 1e-9, "C_bw");
    expect_close(knots.C_ww, full.C_ww, 1e-9, "C_ww");
    expect_close(knots.Psi, full.Psi, 1e-9, "Psi");
    expect_close(knots.Q_diag.elem(observed), full.Q_diag.elem(observed), 1e-9, "Q_diag");
    EXPECT_EQ(knots.nu, full.nu);
  }
}

TEST(KnotsStep, RowBlocksMatchTheDenseUpdate) {
  arma::arma_rng::set_seed(8);
  const arma::uword n = 2300, r = 4, p = 1, q = 2;
  const arma::mat xy = arma::randu(n, 2), kn = arma::randu(r, 2);
  KnotBasis basis;
  tessera::knot_basis(basis, distances(kn, kn), distances(xy, kn), 2.0, 0.5);
  const arma::mat Y = arma::randn(n, q), X = arma::ones(n, p);
  const ModelState s = random_state(p, r, q);
  const arma::uvec observed = arma::find(arma::randu(n) > 0.1);
  arma::uvec missing;
  {
    std::vector<unsigned char> seen(n, 0);
    for (arma::uword j : observed) seen[j] = 1;
    std::vector<arma::uword> m;
    for (arma::uword j = 0; j < n; ++j)
      if (!seen[j]) m.push_back(j);
    missing = arma::uvec(m);
  }
  const arma::vec scale = 0.5 + arma::randu(n);
  struct Case {
    const char* name;
    arma::vec scale;
    arma::uvec held;  // excluded from the information: a fold's rows
  };
  // Held rows come from the unobserved ones, as the dense reference uses observed rows only. The
  // other half of the missing rows stays in the information, so the second case has the step face
  // both kinds of gap.
  const std::vector<Case> cases = {
      {"c = 1", arma::vec(), arma::uvec()},
      {"scales, a fold excluded", scale, missing.head(missing.n_elem / 2)}};
  for (const Case& cs : cases) {
    tessera::KnotInformation all, info;
    tessera::knot_information(all, basis, 0.25, cs.scale);
    tessera::knot_information_without(info, all, basis, cs.held);
    FilteredState out;
    tessera::knots_filter_model(out, Y, X, arma::eye(p, p), 1.0, true, basis, info, s, observed,
                                1.0);
    // Dense: R = C + blockdiag(I, K_kk), Q = F R F' + V on the observed rows.
    arma::mat C(p + r, p + r);
    C.submat(0, 0, p - 1, p - 1) = s.C_bb + arma::eye(p, p);
    C.submat(0, p, p - 1, p + r - 1) = s.C_bw;
    C.submat(p, 0, p + r - 1, p - 1) = s.C_bw.t();
    C.submat(p, p, p + r - 1, p + r - 1) = s.C_ww + basis.K_kk;
    const arma::vec c = cs.scale.is_empty() ? arma::vec(arma::ones(n)) : cs.scale;
    const arma::mat F = arma::join_rows(X.rows(observed), basis.A.rows(observed));
    // The scale multiplies 0.25 but not d: a row with c = 1.2 gets 0.3 + d.
    const arma::mat Q =
        F * C * F.t() + arma::diagmat(0.25 * c.elem(observed) + basis.d.elem(observed));
    const arma::mat e = Y.rows(observed) - F * s.m;
    const arma::mat gain = C * F.t() * arma::inv_sympd(Q);
    expect_close(out.m, s.m + gain * e, 1e-8, cs.name);
    const arma::mat C_post = C - gain * F * C;
    expect_close(out.C_ww, C_post.submat(p, p, p + r - 1, p + r - 1), 1e-8, cs.name);
    expect_close(out.Psi, s.Psi + 0.5 * e.t() * arma::solve(Q, e), 1e-8, cs.name);
    expect_close(out.Q_diag.elem(observed), Q.diag(), 1e-8, cs.name);
    // Halves are exact in binary, so equality is fair: 2070 observed rows would give 5 + 1035 =
    // 1040.
    EXPECT_EQ(out.nu, s.nu + 0.5 * observed.n_elem) << cs.name;
  }
}
