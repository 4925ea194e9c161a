// Negative dual Hessian (hessi): finite differences of gradi on the free set,
// the free-flag rules, packed positions, the kinks of its three sources, zero
// counts, and the absence of fused multiply-adds.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace asymopt_test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// hessi is minus the derivative of gradi: on the free set it agrees with
// central differences of gradi wherever the dual is smooth; the rows and
// columns of fixed variables are exactly zero.
TEST(Hessi, MatchesFiniteDifferencesOfGradi) {
  std::mt19937_64 rng(31);
  int checked = 0, inside = 0;
  for (int round = 0; round < 300; ++round) {
    const int64_t m = 1 + rng() % 4, n = 1 + rng() % 6;
    const Subproblem s = random_subproblem(rng, m, n);
    const double h = 1e-6;
    std::vector<double> ulam;
    if (!smooth_dual_point(rng, s, h, ulam)) continue;
    const std::vector<int> piece = smooth_piece(s, ulam);
    inside += static_cast<int>(std::count(piece.begin(), piece.begin() + n, 0));
    const std::vector<double> H = dual_hessian(s, ulam);
    double scale = 1;
    for (const double v : H) scale = std::max(scale, std::fabs(v));
    for (int64_t k = 0; k < m; ++k) {
      for (int64_t i = k; i < m; ++i) {
        const double hik = H[packed(i, k, m)];
        if (s.iyfree[i] == 0 || s.iyfree[k] == 0) {
          EXPECT_EQ(bits(hik), bits(0.0)) << i << "," << k;
          continue;
        }
        const double step = h * (1 + std::fabs(ulam[k]));
        std::vector<double> up = ulam, down = ulam;
        up[k] += step;
        down[k] -= step;
        const double fd =
            -(dual_gradient(s, up)[i] - dual_gradient(s, down)[i]) /
            (up[k] - down[k]);
        EXPECT_NEAR(hik, fd, 1e-6 * scale)
            << "round " << round << " (" << i << "," << k << ")";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 500);
  EXPECT_GT(inside, 100);
}

// Fixed variables count as zero multipliers and drop out of the matrix; any
// non-zero flag is free: the free block is bit for bit that of all flags 1
// with the fixed multipliers zeroed, even when a fixed multiplier exceeds
// its c(i) or would push s above 1.
TEST(Hessi, FreeBlockIsThatOfAllFreeWithFixedZeroed) {
  std::mt19937_64 rng(37);
  for (int round = 0; round < 200; ++round) {
    // A few rounds with many constraints, on both sides of the sizes up to
    // which the routines keep per-constraint values on the stack.
    const int64_t m = round < 3 ? 250 + 30 * round : 1 + rng() % 5;
    const int64_t n = rng() % 6;
    const Subproblem s = random_subproblem(rng, m, n);
    std::vector<double> ulam(m), u0(m);
    for (int64_t i = 0; i < m; ++i) {
      ulam[i] = s.iyfree[i] ? uniform(rng, 0, 4) : uniform(rng, 3, 1e3);
      u0[i] = s.iyfree[i] ? ulam[i] : 0;
    }
    const std::vector<double> H = dual_hessian(s, ulam);
    const std::vector<double> ref =
        dual_hessian(s, u0, std::vector<int64_t>(m, 1));
    for (int64_t k = 0; k < m; ++k)
      for (int64_t i = k; i < m; ++i) {
        const bool free = s.iyfree[i] && s.iyfree[k];
        EXPECT_EQ(bits(H[packed(i, k, m)]),
                  bits(free ? ref[packed(i, k, m)] : 0.0))
            << "round " << round << " (" << i << "," << k << ")";
      }
  }
}

// m = 3, n = 0, a = (1, 2, 3), every multiplier above its c and s > 1: the
// matrix is I + 10 a a^T, and its lower triangle by columns lands at
// positions 1..6 as (1,1), (2,1), (3,1), (2,2), (3,2), (3,3). A fixed second
// variable zeroes its row and column, diagonal included. Nothing beyond
// position 6 is touched.
TEST(Hessi, PackedPositionsForThreeConstraints) {
  const int64_t m = 3, n = 0;
  const double a[3] = {1, 2, 3}, c[3] = {0.5, 0.5, 0.5}, ulam[3] = {1, 1, 1};
  struct Row {
    std::vector<int64_t> iyfree;
    std::vector<double> want;
  };
  const Row rows[] = {{{1, 1, 1}, {11, 20, 30, 41, 60, 91}},
                      {{1, 0, 1}, {11, 0, 30, 0, 0, 91}},
                      {{2, -1, 7}, {11, 20, 30, 41, 60, 91}}};
  for (const Row &r : rows) {
    Guarded<double> hessf(6);
    asymopt_hessi(&m, &n, ulam, hessf.data(), nullptr, nullptr, nullptr,
                  nullptr, a, nullptr, c, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, r.iyfree.data());
    EXPECT_TRUE(same_bits(hessf.values(), r.want));
    EXPECT_TRUE(hessf.guards_intact());
  }
}

// The elastic term needs ulam(i) > c(i) strictly and the extra-variable term
// s > 1 strictly (n = 0 isolates them).
struct KinkCase {
  const char *name;
  std::vector<double> ulam, a, c, want;
};

const double kAboveTwo = 2 + std::ldexp(1.0, -49); // 0.25 * it + 0.5 > 1

const KinkCase kKinks[] = {
    {"ulam_equal_c_no_diagonal", {1, 2}, {0, 0}, {1, 2}, {0, 0, 0}},
    {"ulam_above_c_diagonal_one",
     {std::nextafter(1.0, 2.0), 2},
     {0, 0},
     {1, 2},
     {1, 0, 0}},
    {"s_exactly_one_no_z_term", {1, 2}, {0.5, 0.25}, {5, 5}, {0, 0, 0}},
    {"s_above_one_z_term",
     {1, kAboveTwo},
     {0.5, 0.25},
     {5, 5},
     {2.5, 1.25, 0.625}},
};

class HessiKinks : public ::testing::TestWithParam<KinkCase> {};

TEST_P(HessiKinks, StrictInequalities) {
  const KinkCase &kc = GetParam();
  const int64_t m = 2, n = 0;
  const int64_t iyfree[2] = {1, 1};
  std::vector<double> h(3, kNaN);
  asymopt_hessi(&m, &n, kc.ulam.data(), h.data(), nullptr, nullptr, nullptr,
                nullptr, kc.a.data(), nullptr, kc.c.data(), nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, iyfree);
  EXPECT_TRUE(same_bits(h, kc.want));
}

INSTANTIATE_TEST_SUITE_P(Cases, HessiKinks, ::testing::ValuesIn(kKinks),
                         [](const auto &info) { return info.param.name; });

// A design variable whose unclipped minimiser lies exactly on a move limit
// adds nothing; one ulp inside, it adds its rank-one term.
TEST(Hessi, MinimiserOnAMoveLimitAddsNothing) {
  std::mt19937_64 rng(41);
  int tried = 0;
  for (int round = 0; round < 40; ++round) {
    Subproblem s = random_subproblem(rng, 2, 1);
    // No elastic or extra-variable terms: the design variable is all there is.
    s.iyfree = {1, 1};
    s.a = {0, 0};
    s.c = {10, 10};
    std::vector<double> ulam = {uniform(rng, 0.1, 1), uniform(rng, 0.1, 1)};
    // The minimiser itself, from xyzlam with the limits at the asymptotes.
    Subproblem wide = s;
    wide.alfa = s.xlow;
    wide.beta = s.xupp;
    const double xt = primal_point(wide, ulam).x[0];
    if (!(xt > s.xlow[0] && xt < s.xupp[0])) continue;
    Subproblem none = s;
    none.n = 0;
    const std::vector<double> without = dual_hessian(none, ulam);
    const double below = std::nextafter(xt, -INFINITY);
    const double above = std::nextafter(xt, INFINITY);
    struct Limits {
      double alfa, beta;
      bool contributes;
    };
    for (const Limits &l :
         {Limits{xt, s.xupp[0], false}, Limits{s.xlow[0], xt, false},
          Limits{below, s.xupp[0], true}, Limits{s.xlow[0], above, true}}) {
      // Keep xlow < alfa <= beta < xupp.
      Subproblem t = s;
      t.alfa = {std::max(l.alfa, std::nextafter(s.xlow[0], INFINITY))};
      t.beta = {std::min(l.beta, std::nextafter(s.xupp[0], -INFINITY))};
      const std::vector<double> H = dual_hessian(t, ulam);
      SCOPED_TRACE("round " + std::to_string(round));
      EXPECT_TRUE(same_bits(without, {0, 0, 0}));
      if (l.contributes) {
        EXPECT_GT(H[0], 0);
      } else {
        EXPECT_TRUE(same_bits(H, without));
      }
    }
    ++tried;
  }
  EXPECT_GT(tried, 30);
}

struct Counts {
  int64_t m, n;
};

class HessiCounts : public ::testing::TestWithParam<Counts> {};

// m <= 0: hessf is not touched. n <= 0: only the elastic and extra-variable
// terms, as with n = 0, and the n-sized arrays (sentinel NaNs) are not read.
// Entries beyond m(m+1)/2 are never touched.
TEST_P(HessiCounts, TouchOnlyWhatTheCountsAllow) {
  const int64_t m = GetParam().m, n = GetParam().n;
  const int64_t mm = std::max<int64_t>(m, 0), nn = std::max<int64_t>(n, 0);
  std::mt19937_64 rng(43);
  Subproblem s = random_subproblem(rng, mm, nn);
  std::vector<double> ulam(mm);
  for (auto &u : ulam) u = uniform(rng, 0.5, 3);
  const Guarded<double> gulam(ulam), a(s.a), c(s.c), alfa(s.alfa), beta(s.beta),
      p_mma(s.p_mma), q(s.q), p0(s.p0), q0(s.q0), xlow(s.xlow), xupp(s.xupp);
  const Guarded<int64_t> iyfree(s.iyfree);
  Guarded<double> hessf(packed_size(mm));
  asymopt_hessi(&m, &n, gulam.data(), hessf.data(), nullptr, nullptr,
                alfa.data(), beta.data(), a.data(), nullptr, c.data(),
                p_mma.data(), q.data(), p0.data(), q0.data(), xlow.data(),
                xupp.data(), iyfree.data());
  if (mm == 0) {
    EXPECT_TRUE(hessf.untouched());
    return;
  }
  EXPECT_TRUE(hessf.guards_intact());
  EXPECT_TRUE(same_bits(hessf.values(), dual_hessian(s, ulam)));
}

INSTANTIATE_TEST_SUITE_P(Counts, HessiCounts,
                         ::testing::Values(Counts{0, 3}, Counts{-1, 3},
                                           Counts{3, 0}, Counts{3, -2},
                                           Counts{0, 0}, Counts{3, 4}),
                         [](const auto &info) {
                           auto name = [](int64_t v) {
                             return v < 0 ? "minus" + std::to_string(-v)
                                          : std::to_string(v);
                           };
                           return "m" + name(info.param.m) + "_n" +
                                  name(info.param.n);
                         });

// No fused multiply-add (see test_dual.cpp for the method): the
// extra-variable term (a(k)*10)*a(i) + H and the coefficient sums of P and Q.
TEST(Hessi, SeparateRoundingInTheExtraVariableTerm) {
  std::mt19937_64 rng(2025);
  const int64_t m = 1, n = 0, free_flag = 1;
  double a = 0, ulam = 0, want = 0;
  const double c = 0;
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    a = uniform(r, 0.1, 2);
    ulam = uniform(r, 0.1, 4);
    if (!(ulam * a > 1)) return false;
    want = (a * 10) * a + 1;
    return !same_bits(want, std::fma(a * 10, a, 1.0));
  }));
  double h = kNaN;
  asymopt_hessi(&m, &n, &ulam, &h, nullptr, nullptr, nullptr, nullptr, &a,
                nullptr, &c, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, &free_flag);
  EXPECT_EQ(bits(h), bits(want));
}

TEST(Hessi, SeparateRoundingInTheCoefficientSums) {
  std::mt19937_64 rng(2026);
  const int64_t m = 1, n = 1, free_flag = 1;
  const double a = 0, c = 1e300;
  double xlow, xupp, p0, q0, p, q, lam, want;
  // H for one variable strictly inside its limits, from P and Q.
  auto hess = [&](double P, double Q) {
    const double sp = std::sqrt(P), sq = std::sqrt(Q);
    const double xt = (xupp * sq + xlow * sp) / (sq + sp);
    const double u = xupp - xt, w = xt - xlow;
    const double u2 = u * u, w2 = w * w;
    const double N = (Q + Q) / (w * w2) + (P + P) / (u * u2);
    const double g = p / u2 - q / w2;
    return (g * g) / N + 0.0;
  };
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    xlow = -uniform(r, 0.5, 2);
    xupp = uniform(r, 0.5, 2);
    p0 = uniform(r, 0.1, 1);
    q0 = uniform(r, 0.1, 1);
    p = uniform(r, 0.1, 1);
    q = uniform(r, 0.1, 1);
    lam = uniform(r, 0.1, 2);
    want = hess(p0 + p * lam, q0 + lam * q);
    return !same_bits(want, hess(std::fma(p, lam, p0), std::fma(lam, q, q0)));
  }));
  double h = kNaN;
  asymopt_hessi(&m, &n, &lam, &h, nullptr, nullptr, &xlow, &xupp, &a, nullptr,
                &c, &p, &q, &p0, &q0, &xlow, &xupp, &free_flag);
  EXPECT_EQ(bits(h), bits(want));
}

// The rank-one terms of the design variables are added in ascending j: with
// one constraint and no elastic or extra-variable term, each variable's term
// is hessi of that variable alone, and the whole is ((t1 + t2) + t3), which
// inputs are searched (fixed seed) to tell apart from (t1 + (t2 + t3)).
TEST(Hessi, DesignTermsAddedInAscendingOrder) {
  std::mt19937_64 rng(2033);
  Subproblem s;
  std::vector<double> ulam, t(3);
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    s = random_subproblem(r, 1, 3);
    s.iyfree = {1};
    s.a = {0};
    s.c = {10};
    ulam = {uniform(r, 0.1, 2)};
    // Limits at the asymptotes: every variable contributes.
    s.alfa = s.xlow;
    s.beta = s.xupp;
    for (int64_t j = 0; j < 3; ++j) {
      Subproblem one;
      one.m = 1;
      one.n = 1;
      for (auto [dst, src] : {std::pair{&one.xlow, &s.xlow},
                              {&one.xupp, &s.xupp},
                              {&one.alfa, &s.alfa},
                              {&one.beta, &s.beta},
                              {&one.p0, &s.p0},
                              {&one.q0, &s.q0},
                              {&one.p_mma, &s.p_mma},
                              {&one.q, &s.q}})
        *dst = {(*src)[j]};
      one.a = s.a;
      one.c = s.c;
      one.iyfree = s.iyfree;
      t[j] = dual_hessian(one, ulam)[0];
    }
    return !same_bits((t[0] + t[1]) + t[2], t[0] + (t[1] + t[2]));
  }));
  EXPECT_EQ(bits(dual_hessian(s, ulam)[0]), bits((t[0] + t[1]) + t[2]));
}

} // namespace
} // namespace asymopt_test
