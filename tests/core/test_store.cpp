// The native store: packing keeps every entry of a symmetric block, the
// store gives back what was put, across appends, and the cores' readers of
// it (a step's models in one region, one model at a mapped step) give what
// the store's own read gives.
#include <gtest/gtest.h>

#include <vector>

#include "store/native_store.h"
#include "store/store_states.h"

namespace {

arma::mat symmetric(arma::uword n, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  arma::mat A(n, n, arma::fill::randn);
  return A + A.t();
}

TEST(NativeStore, PackingRoundTripsAcrossTheBlockEdges) {
  // Sizes on both sides of the 64-column blocks the unpacking mirrors by.
  for (arma::uword n : {1u, 2u, 63u, 64u, 65u, 130u}) {
    const arma::mat A = symmetric(n, 7 + static_cast<unsigned>(n));
    std::vector<double> packed(n * (n + 1) / 2);
    tessera::pack_lower(A, packed.data());
    arma::mat B(n, n);
    B.fill(arma::datum::nan);  // every entry must be written
    tessera::unpack_symmetric(packed.data(), B);
    EXPECT_TRUE(arma::all(arma::vectorise(A == B))) << "n = " << n;
  }
}

TEST(NativeStore, ReadsBackWhatWasPutAndAppendsModelsAfterItsOwn) {
  const arma::uword p = 2, n = 70, q = 2, T = 3;
  tessera::NativeStore a(p, n, q, T, 2), b(p, n, q, T, 1);
  auto put = [&](tessera::NativeStore& s, arma::uword t, arma::uword k, double tag) {
    const arma::mat m = arma::mat(p + n, q).fill(tag), C_bb = arma::mat(p, p).fill(tag + 1),
                    C_bw = arma::mat(p, n).fill(tag + 2), Psi = arma::eye(q, q) * tag;
    s.put(t, k, m, C_bb, C_bw, symmetric(n, static_cast<unsigned>(tag)), Psi, tag + 0.5);
  };
  for (arma::uword t = 0; t < T; ++t) {
    for (arma::uword k = 0; k < 2; ++k) put(a, t, k, 10.0 * t + k + 1);
    put(b, t, 0, 100.0 + t);
    a.set_densities(t, arma::mat(n, 2, arma::fill::ones), arma::mat(n, 2, arma::fill::zeros));
    b.set_densities(t, arma::mat(n, 1).fill(2.0), arma::mat(n, 1).fill(3.0));
  }
  a.append(b);
  EXPECT_EQ(a.n_models(), 3u);
  EXPECT_EQ(b.n_models(), 0u);
  tessera::ModelState s;
  for (arma::uword t = 0; t < T; ++t) {
    a.read(t, 2, s);
    const double tag = 100.0 + t;
    EXPECT_EQ(s.m(0, 0), tag);
    EXPECT_EQ(s.C_bw(1, n - 1), tag + 2);
    EXPECT_EQ(s.nu, tag + 0.5);
    EXPECT_TRUE(arma::all(arma::vectorise(s.C_ww == symmetric(n, static_cast<unsigned>(tag)))));
    a.read(t, 1, s, false);  // the block is rewritten in the same buffer
    EXPECT_TRUE(arma::all(arma::vectorise(
        s.C_ww == symmetric(n, static_cast<unsigned>(10.0 * t + 2)))));
    EXPECT_EQ(a.density(t).n_cols, 3u);
    EXPECT_EQ(a.strict_density(t)(0, 2), 3.0);
  }
  EXPECT_THROW(a.read(T, 0, s), std::out_of_range);
  tessera::NativeStore other(p, n + 1, q, T, 1);
  EXPECT_THROW(a.append(other), std::invalid_argument);
}

bool same_state(const tessera::ModelState& a, const tessera::ModelState& b) {
  auto eq = [](const arma::mat& x, const arma::mat& y) {
    return x.n_rows == y.n_rows && x.n_cols == y.n_cols && arma::all(arma::vectorise(x == y));
  };
  return eq(a.m, b.m) && eq(a.C_bb, b.C_bb) && eq(a.C_bw, b.C_bw) && eq(a.C_ww, b.C_ww) &&
         eq(a.Psi, b.Psi) && a.nu == b.nu;
}

TEST(StoreStates, TheCoresReadersGiveWhatTheStoreReads) {
  const arma::uword p = 1, n = 9, q = 2, T = 3, M = 4;
  tessera::NativeStore st(p, n, q, T, M);
  for (arma::uword t = 0; t < T; ++t)
    for (arma::uword k = 0; k < M; ++k) {
      const double tag = 10.0 * t + k;
      st.put(t, k, arma::mat(p + n, q).fill(tag), arma::mat(p, p).fill(tag + 1),
             arma::mat(p, n).fill(tag + 2), symmetric(n, static_cast<unsigned>(tag + 3)),
             arma::eye(q, q) * (tag + 1), tag + 4);
    }
  const arma::uvec models = {3, 0, 3, 1};  // repeats and any order
  for (int threads : {1, 2}) {
    for (bool law : {true, false}) {
      const std::vector<tessera::ModelState> got =
          tessera::store_step_reader(st, 1, threads)(models, law, 0);
      ASSERT_EQ(got.size(), models.n_elem);
      for (arma::uword j = 0; j < models.n_elem; ++j) {
        tessera::ModelState ref;
        st.read(1, models[j], ref, law);
        EXPECT_TRUE(same_state(got[j], ref)) << "model " << models[j] << ", law " << law;
      }
    }
  }
  // A forecast from one step maps every element to that step.
  const tessera::StateAt at = tessera::store_state_at(st, [](long long) { return 2u; });
  tessera::ModelState ref;
  st.read(2, 1, ref);
  EXPECT_TRUE(same_state(at(0, 1), ref));
  EXPECT_TRUE(same_state(at(5, 1), ref));
  EXPECT_THROW(at(0, M), std::out_of_range);
}

}  // namespace
