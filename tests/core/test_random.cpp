// Generator streams against an independent polar-normal reference on
// std::mt19937_64, the seed arithmetic, and the laws of the gamma,
// inverse-Wishart and matrix-normal draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "omp_compat.h"
#include "parallel.h"
#include "random/matrix_draws.h"
#include "random/rng.h"

using tessera::base_seed;
using tessera::thread_seed;

namespace {

// Standard normals of one thread's stream, built from scratch: uniform =
// word / 2^64, polar pairs whose y-value comes out first.
std::vector<double> reference_normals(std::uint64_t seed, std::size_t count) {
  std::mt19937_64 gen(seed);
  std::vector<double> out;
  while (out.size() < count) {
    double x, y, r2;
    do {
      x = 2.0 * std::ldexp(static_cast<double>(gen()), -64) - 1.0;
      y = 2.0 * std::ldexp(static_cast<double>(gen()), -64) - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    const double m = std::sqrt(-2.0 * std::log(r2) / r2);
    out.push_back(y * m);
    out.push_back(x * m);
  }
  out.resize(count);
  return out;
}

void expect_message(const std::function<void()>& call, const std::string& needle) {
  try {
    call();
    ADD_FAILURE() << "expected an error naming " << needle;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
  }
}

arma::mat rows2(double a, double b, double c, double d) {
  arma::mat A(2, 2);
  A(0, 0) = a; A(0, 1) = b; A(1, 0) = c; A(1, 1) = d;
  return A;
}

// |estimate - truth| within k standard errors, element by element.
void expect_within_se(const arma::mat& est, const arma::mat& truth, const arma::mat& se, double k,
                      const std::string& what) {
  for (arma::uword i = 0; i < est.n_elem; ++i)
    EXPECT_LE(std::abs(est(i) - truth(i)), k * se(i))
        << what << " element " << i << ": " << est(i) << " vs " << truth(i) << " (se " << se(i)
        << ")";
}

}  // namespace

TEST(Seeds, WorkedExamples) {
  // (hi << 32) ^ lo equal to the golden-ratio constant would give 0; the
  // +0.5 keeps the truncation of a * (2^32 - 1) on the intended word.
  const double hi = 0x9E3779B9, lo = 0x7F4A7C15;
  struct Case { double a, b; std::uint64_t expected; };
  const Case cases[] = {
      {0.5, 0.25, 0xE1C8864640B583EAULL},
      {1.0, 1.0, 0x61C8864680B583EAULL},
      {0.0, 0.0, 0x9E3779B97F4A7C15ULL},
      {(hi + 0.5) / 4294967295.0, (lo + 0.5) / 4294967295.0, 1ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(base_seed(c.a, c.b), c.expected) << c.a << ", " << c.b;
  EXPECT_EQ(thread_seed(tessera::kDefaultBaseSeed, 0), 0x9E3779B97F4A6964ULL);
  EXPECT_EQ(thread_seed(tessera::kDefaultBaseSeed, 1), 0x3C6EF372FE94ED5BULL);
}

TEST(Seeds, ArgumentsWithoutA64BitWordAreRefused) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  struct Case { double a, b; const char* name; };
  const Case cases[] = {{nan, 0.5, "'a'"}, {0.5, nan, "'b'"}, {inf, 0.5, "'a'"},
                        {0.5, -inf, "'b'"}, {-0.1, 0.5, "'a'"}, {0.5, -1e-300, "'b'"},
                        {4294967297.0, 0.5, "'a'"},  // a * (2^32 - 1) >= 2^64
                        {0.5, 1e30, "'b'"}};
  for (const Case& c : cases) {
    expect_message([&] { tessera::seed_rng_v2(c.a, c.b); }, c.name);
    expect_message([&] { base_seed(c.a, c.b); }, "seed_rng_v2");
  }
  // Large but representable: accepted, high bits of hi shifted out.
  EXPECT_NO_THROW(base_seed(4294967296.0, 0.5));
}

TEST(Streams, EachThreadDrawsFromItsOwnSeededTwister) {
  tessera::seed_rng_v2(0.5, 0.25);
  const std::uint64_t base = 0xE1C8864640B583EAULL;
  // Without a new seed_rng_v2 the stream runs on across drawing sites.
  std::mt19937_64 main_ref(thread_seed(base, 0));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(tessera::refresh_thread_rng()(), main_ref());

  tessera::seed_rng_v2(0.5, 0.25);
  std::vector<std::vector<std::uint64_t>> words(2);
  std::vector<int> thread_of(2, -1);
  tessera::for_each_parallel(2, 2, tessera::Schedule::Static, [&](long long item) {
    thread_of[item] = omp_get_thread_num();
    std::mt19937_64& gen = tessera::refresh_thread_rng();
    for (int k = 0; k < 5; ++k) words[item].push_back(gen());
  });
  for (int item = 0; item < 2; ++item) {
    std::mt19937_64 expected(thread_seed(base, thread_of[item]));
    for (int k = 0; k < 5; ++k) EXPECT_EQ(words[item][k], expected()) << "item " << item;
  }
}

TEST(Streams, UniformIsOneWordScaledBy2ToMinus64) {
  std::mt19937_64 a(7), b(7);
  for (int k = 0; k < 100; ++k) {
    const double u = tessera::canonical_uniform(a);
    EXPECT_EQ(u, static_cast<double>(b()) / 18446744073709551616.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(Streams, NormalsCarryTheSavedValueAcrossCalls) {
  tessera::seed_rng_v2(0.3, 0.7);
  const std::vector<double> ref = reference_normals(thread_seed(base_seed(0.3, 0.7), 0), 12);
  // 3 x 3 leaves the pair's second value pending; empty matrices draw
  // nothing; the next call of any site takes the pending value first.
  const arma::mat Z = tessera::rnorm_matrix(3, 3);
  EXPECT_EQ(tessera::rnorm_matrix(0, 4).n_cols, 4u);
  EXPECT_EQ(tessera::rnorm_matrix(4, 0).n_rows, 4u);
  const double next = tessera::polar_normal(tessera::thread_normal(), tessera::refresh_thread_rng());
  const arma::mat Z2 = tessera::rnorm_matrix(2, 1);
  for (int k = 0; k < 9; ++k) EXPECT_DOUBLE_EQ(Z(k), ref[k]) << "column-major element " << k;
  EXPECT_DOUBLE_EQ(next, ref[9]);
  EXPECT_DOUBLE_EQ(Z2(0), ref[10]);
  EXPECT_DOUBLE_EQ(Z2(1), ref[11]);
}

TEST(Streams, PolarNormalUsesTheStateMeanAndSd) {
  tessera::NormalState state;
  state.mean = 3.0;
  state.sd = 0.5;
  std::mt19937_64 gen(11);
  const std::vector<double> ref = reference_normals(11, 4);
  for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(tessera::polar_normal(state, gen), 3.0 + 0.5 * ref[k]);
}

TEST(Streams, SameSeedGivesSameDrawsEvenWithAPendingNormal) {
  tessera::seed_rng_v2(0.125, 0.5);
  const arma::mat first = tessera::rnorm_matrix(5, 1);  // odd: one value left pending
  tessera::seed_rng_v2(0.125, 0.5);
  const arma::mat again = tessera::rnorm_matrix(5, 1);
  EXPECT_TRUE(arma::approx_equal(first, again, "absdiff", 0.0));
  const std::vector<double> ref = reference_normals(thread_seed(base_seed(0.125, 0.5), 0), 1);
  EXPECT_DOUBLE_EQ(again(0), ref[0]);
}

TEST(Gamma, MomentsMatchForShapesAboveAndBelowOne) {
  // Shapes below 1 take the boosted draw times U^(1/shape); a missing or
  // wrong correction moves the mean from shape * scale to (shape + 1) * scale.
  std::mt19937_64 gen(2024);
  const int N = 40000;
  for (double shape : {0.15, 0.6, 1.0, 3.5}) {
    const double scale = 2.0;
    double s1 = 0, s2 = 0;
    for (int k = 0; k < N; ++k) {
      const double g = tessera::gamma_draw(shape, scale, gen);
      ASSERT_GT(g, 0.0);
      s1 += g;
      s2 += g * g;
    }
    const double m1 = shape * scale, m2 = shape * (shape + 1) * scale * scale;
    const double m4 = shape * (shape + 1) * (shape + 2) * (shape + 3) * std::pow(scale, 4);
    EXPECT_NEAR(s1 / N, m1, 5 * std::sqrt((m2 - m1 * m1) / N)) << "mean, shape " << shape;
    EXPECT_NEAR(s2 / N, m2, 5 * std::sqrt((m4 - m2 * m2) / N)) << "second moment, shape " << shape;
  }
}

TEST(InvWishart, OneByOneIsScaleOverOneChiSquare) {
  tessera::seed_rng_v2(0.9, 0.1);
  const arma::mat Sigma = tessera::rinvwishart(5.5, arma::mat(1, 1, arma::fill::value(3.0)));
  tessera::seed_rng_v2(0.9, 0.1);
  const double g = tessera::gamma_draw(5.5 / 2, 2.0, tessera::refresh_thread_rng());
  EXPECT_NEAR(Sigma(0, 0), 3.0 / g, 1e-14 * 3.0 / g);
}

TEST(InvWishart, MeanIsScaleOverNuMinusPMinusOne) {
  // Non-diagonal scales: a factor applied from the wrong side gives the
  // scale L'L (((5, 1), (1, 1)) for the first) instead of S.
  struct Case { arma::mat S; double nu; };
  const std::vector<Case> cases = {
      {rows2(4, 2, 2, 2), 9.0},
      {arma::mat{{2.0, -0.8, 0.5}, {-0.8, 1.0, 0.3}, {0.5, 0.3, 1.5}}, 11.5},
  };
  tessera::seed_rng_v2(0.25, 0.75);
  const int N = 20000;
  for (const Case& c : cases) {
    const arma::uword p = c.S.n_rows;
    arma::mat sum(p, p, arma::fill::zeros);
    for (int k = 0; k < N; ++k) sum += tessera::rinvwishart(c.nu, c.S);
    const double d = c.nu - p;
    const arma::mat mean = c.S / (d - 1);
    // Var(Sigma_ij) = ((d + 1) s_ij^2 + (d - 1) s_ii s_jj) / (d (d - 1)^2 (d - 3)).
    arma::mat se(p, p);
    for (arma::uword i = 0; i < p; ++i)
      for (arma::uword j = 0; j < p; ++j)
        se(i, j) = std::sqrt(((d + 1) * c.S(i, j) * c.S(i, j) + (d - 1) * c.S(i, i) * c.S(j, j)) /
                             (d * (d - 1) * (d - 1) * (d - 3)) / N);
    expect_within_se(sum / N, mean, se, 5, "p = " + std::to_string(p));
  }
}

TEST(InvWishart, InverseIsWishartAlsoWithSmallDegreesOfFreedom) {
  // nu = 3.2, p = 3: the last diagonal is chi-square(1.2), so the Bartlett
  // gamma takes its shape-below-1 branch; Sigma has no mean here, but
  // W = Sigma^-1 ~ Wishart(nu, S^-1) has E W = nu S^-1.
  const arma::mat S = {{2.0, -0.8, 0.5}, {-0.8, 1.0, 0.3}, {0.5, 0.3, 1.5}};
  const arma::mat V = arma::inv_sympd(S);
  tessera::seed_rng_v2(0.6, 0.4);
  const int N = 20000;
  for (double nu : {3.2, 6.0}) {
    arma::mat sum(3, 3, arma::fill::zeros);
    for (int k = 0; k < N; ++k) sum += arma::inv_sympd(tessera::rinvwishart(nu, S));
    arma::mat se(3, 3);  // Var(W_ij) = nu (v_ij^2 + v_ii v_jj)
    for (arma::uword i = 0; i < 3; ++i)
      for (arma::uword j = 0; j < 3; ++j)
        se(i, j) = std::sqrt(nu * (V(i, j) * V(i, j) + V(i, i) * V(j, j)) / N);
    expect_within_se(sum / N, nu * V, se, 5, "nu = " + std::to_string(nu));
  }
}

TEST(InvWishart, RefusesDegreesOfFreedomThatNeverAccept) {
  const arma::mat S = arma::eye(3, 3);
  for (double nu : {std::nan(""), HUGE_VAL, -HUGE_VAL, 2.0, 1.0, -5.0})
    expect_message([&] { tessera::rinvwishart(nu, S); }, "'nu'");
  EXPECT_NO_THROW(tessera::rinvwishart(2.0001, S));
  expect_message([&] { tessera::rinvwishart(4.0, arma::mat(2, 3, arma::fill::ones)); }, "addition");
}

TEST(InvWishart, TwoThreadsRepeatAfterTheSameSeed) {
  const arma::mat S = rows2(4, 2, 2, 2);
  std::vector<int> thread_of(2, -1);
  auto run = [&] {
    tessera::seed_rng_v2(0.42, 0.17);
    std::vector<arma::mat> out(2);
    tessera::for_each_parallel(2, 2, tessera::Schedule::Static, [&](long long item) {
      thread_of[item] = omp_get_thread_num();
      out[item] = tessera::rinvwishart(6.0, S);
      for (int k = 0; k < 50; ++k) out[item] += tessera::rinvwishart(6.0, S);
    });
    return out;
  };
  const std::vector<arma::mat> a = run(), b = run();
  for (int item = 0; item < 2; ++item)
    EXPECT_TRUE(arma::approx_equal(a[item], b[item], "absdiff", 0.0)) << "item " << item;
  if (thread_of[0] != thread_of[1]) {  // two threads: two different streams
    EXPECT_FALSE(arma::approx_equal(a[0], a[1], "absdiff", 1e-12));
  }
}

TEST(MatNorm, MomentsAreMeanAndKroneckerCovariance) {
  // E Theta = M; Cov(Theta_ik, Theta_jl) = (B B')_ij Sigma_kl. The two cases
  // take the two association orders of B Z L'.
  struct Case { arma::mat B; arma::mat Sigma; };
  const std::vector<Case> cases = {
      {arma::mat{{1.0, 0.0, 0.0}, {0.5, 1.2, 0.0}, {-0.3, 0.4, 0.8}}, rows2(2.0, 0.9, 0.9, 1.0)},
      {arma::mat{{1.0, 0.2}, {0.0, 0.7}, {-0.5, 1.0}, {0.3, 0.3}},
       arma::mat{{1.0, 0.3, -0.2}, {0.3, 0.5, 0.1}, {-0.2, 0.1, 2.0}}},
  };
  tessera::seed_rng_v2(0.05, 0.95);
  const int N = 20000;
  for (const Case& c : cases) {
    const arma::uword n = c.B.n_rows, r = c.B.n_cols, q = c.Sigma.n_rows;
    const arma::mat M = arma::linspace<arma::vec>(-1, 1, n) * arma::ones<arma::rowvec>(q);
    const arma::mat U = c.B * c.B.t();
    const arma::mat K = arma::kron(c.Sigma, U);  // covariance of vec(Theta)
    arma::vec s1(n * q, arma::fill::zeros);
    arma::mat s2(n * q, n * q, arma::fill::zeros);
    for (int k = 0; k < N; ++k) {
      const arma::mat Theta = tessera::rmatnorm(M, c.B, c.Sigma, r, q);
      const arma::vec d = arma::vectorise(Theta - M);
      s1 += d;
      s2 += d * d.t();
    }
    const std::string what = std::to_string(n) + " x " + std::to_string(q);
    expect_within_se(s1 / N, arma::zeros(n * q), arma::sqrt(K.diag() / N), 5, what + " mean");
    // Var(x y) = Var x Var y + Cov(x, y)^2 for centred jointly normal x, y.
    const arma::mat se = arma::sqrt((K.diag() * K.diag().t() + K % K) / N);
    expect_within_se(s2 / N, K, se, 5, what + " covariance");
  }
}

TEST(MatNorm, MeanOfTheWrongShapeIsAnAdditionError) {
  expect_message([] { tessera::rmatnorm(arma::zeros(3, 2), arma::eye(2, 2), arma::eye(2, 2), 2, 2); },
                 "addition");
}
