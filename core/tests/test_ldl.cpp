// Packed LDL^T factorization with pivot floor (ldlfac) and its solve
// (ldlsol): reconstruction and solve on random matrices of several kinds,
// exact pivot rules, zero rows, zero counts, and no fused multiply-add.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace asymopt_test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Dense = std::vector<std::vector<double>>;

std::vector<double> pack(const Dense &A) {
  const int64_t k = static_cast<int64_t>(A.size());
  std::vector<double> p(packed_size(k));
  for (int64_t j = 0; j < k; ++j)
    for (int64_t i = j; i < k; ++i) p[packed(i, j, k)] = A[i][j];
  return p;
}

// Reads the factors of a packed result: D(j) at (j,j), L(i,j) below.
struct Factors {
  int64_t k;
  const std::vector<double> &f;
  double D(int64_t j) const { return f[packed(j, j, k)]; }
  double L(int64_t i, int64_t j) const {
    return i == j ? 1.0 : i < j ? 0.0 : f[packed(i, j, k)];
  }
  // Entry (i,r) of L D L^T and of |L| D |L|^T, the scale of its rounding.
  void product(int64_t i, int64_t r, long double &v, long double &mag) const {
    v = mag = 0;
    for (int64_t h = 0; h <= std::min(i, r); ++h) {
      const long double t = static_cast<long double>(L(i, h)) * D(h) * L(r, h);
      v += t;
      mag += std::fabs(t);
    }
  }
};

enum class Kind { PositiveDefinite, Semidefinite, Indefinite, DualHessian };

struct KindCase {
  const char *name;
  Kind kind;
};

// A random symmetric matrix of order k of the given kind. Semidefinite ones
// and dual Hessians have zero rows and columns, as hessi leaves for fixed
// dual variables; `zero` flags them.
Dense random_matrix(std::mt19937_64 &rng, Kind kind, int64_t k,
                    std::vector<bool> &zero) {
  Dense A(k, std::vector<double>(k, 0.0));
  zero.assign(k, false);
  if (kind == Kind::DualHessian) {
    const Subproblem s = random_subproblem(rng, k, 1 + rng() % 6);
    std::vector<double> ulam(k);
    for (auto &u : ulam) u = uniform(rng, 0, 3);
    const std::vector<double> h = dual_hessian(s, ulam);
    for (int64_t j = 0; j < k; ++j) {
      zero[j] = s.iyfree[j] == 0;
      for (int64_t i = j; i < k; ++i) A[i][j] = A[j][i] = h[packed(i, j, k)];
    }
    return A;
  }
  if (kind == Kind::Indefinite) {
    for (int64_t j = 0; j < k; ++j)
      for (int64_t i = j; i < k; ++i) A[i][j] = A[j][i] = uniform(rng, -2, 2);
    return A;
  }
  // B B^T, plus 0.5 I when positive definite; rank below k and zero rows
  // when semidefinite.
  const int64_t r = kind == Kind::Semidefinite ? 1 + rng() % k : k;
  Dense B(k, std::vector<double>(r));
  for (int64_t i = 0; i < k; ++i) {
    if (kind == Kind::Semidefinite) zero[i] = rng() % 3 == 0;
    for (auto &v : B[i]) v = zero[i] ? 0.0 : uniform(rng, -1, 1);
  }
  for (int64_t i = 0; i < k; ++i)
    for (int64_t j = 0; j < k; ++j) {
      for (int64_t h = 0; h < r; ++h) A[i][j] += B[i][h] * B[j][h];
      if (kind == Kind::PositiveDefinite && i == j) A[i][j] += 0.5;
    }
  return A;
}

class LdlRandom : public ::testing::TestWithParam<KindCase> {};

// L D L^T = A + diag(e) up to rounding, every pivot at least eps, e >= 0 and
// non-zero only where the pivot was raised to eps exactly; no correction for
// a well-conditioned positive definite matrix; zero rows give the pivot eps,
// e(j) = eps and zero multipliers; ldlsol solves (A + diag(e)) x = b and
// modifies neither b nor the factors. Nothing outside the packed triangle
// and the k entries of e is touched.
TEST_P(LdlRandom, ReconstructsAndSolves) {
  const Kind kind = GetParam().kind;
  std::mt19937_64 rng(53 + static_cast<int>(kind));
  int corrected = 0, zero_rows = 0;
  for (int round = 0; round < 300; ++round) {
    // Pivots raised to a tiny eps make the multipliers of an indefinite
    // matrix grow like 1/eps per column; keep those factors finite.
    const bool indefinite = kind == Kind::Indefinite;
    const int64_t k = 1 + rng() % (indefinite ? 5 : 8);
    const double eps =
        indefinite ? std::vector<double>{1e-3, 0.1, 1}[rng() % 3]
                   : std::vector<double>{1e-10, 1e-6, 1e-3, 0.1}[rng() % 4];
    std::vector<bool> zero;
    const Dense A = random_matrix(rng, kind, k, zero);
    Guarded<double> adl(pack(A)), e(k);
    asymopt_ldlfac(&k, &eps, adl.data(), e.data());
    ASSERT_TRUE(adl.guards_intact());
    ASSERT_TRUE(e.guards_intact());
    const std::vector<double> f = adl.values();
    const Factors F{k, f};
    SCOPED_TRACE("round " + std::to_string(round) + " k " + std::to_string(k));

    for (int64_t j = 0; j < k; ++j) {
      EXPECT_GE(F.D(j), eps);
      EXPECT_GE(e[j], 0);
      if (e[j] != 0) {
        EXPECT_EQ(bits(F.D(j)), bits(eps));
        ++corrected;
      }
      if (kind == Kind::PositiveDefinite) {
        EXPECT_EQ(bits(e[j]), bits(0.0));
      }
      if (zero[j]) {
        ++zero_rows;
        EXPECT_EQ(bits(F.D(j)), bits(eps));
        EXPECT_EQ(bits(e[j]), bits(eps));
        for (int64_t i = j + 1; i < k; ++i) EXPECT_EQ(F.L(i, j), 0.0);
        for (int64_t h = 0; h < j; ++h) EXPECT_EQ(F.L(j, h), 0.0);
      }
    }
    for (int64_t r = 0; r < k; ++r)
      for (int64_t i = r; i < k; ++i) {
        long double v, mag;
        F.product(i, r, v, mag);
        // e(i) = eps - d is rounded relative to the pivot d it corrects.
        const long double want =
            static_cast<long double>(A[i][r]) + (i == r ? e[i] : 0.0);
        const double scale =
            double(mag) + std::fabs(A[i][r]) + (i == r ? std::fabs(e[i]) : 0.0);
        ASSERT_TRUE(std::isfinite(double(v)));
        EXPECT_LE(std::fabs(double(v - want)), 1e-13 * scale)
            << "(" << i << "," << r << ")";
      }

    std::vector<double> bvec(k);
    for (auto &v : bvec) v = uniform(rng, -1, 1);
    const Guarded<double> b(bvec), dl(f);
    Guarded<double> x(k);
    asymopt_ldlsol(&k, b.data(), dl.data(), x.data());
    EXPECT_TRUE(same_bits(b.values(), bvec));
    EXPECT_TRUE(same_bits(dl.values(), f));
    EXPECT_TRUE(x.guards_intact());
    // Residual of (L D L^T) x = b against the scale |L| D |L|^T |x| + |b|.
    for (int64_t i = 0; i < k; ++i) {
      long double res = -static_cast<long double>(bvec[i]);
      long double scale = std::fabs(bvec[i]);
      for (int64_t r = 0; r < k; ++r) {
        long double v, mag;
        F.product(i, r, v, mag);
        res += v * x[r];
        scale += mag * std::fabs(x[r]);
      }
      EXPECT_LE(std::fabs(double(res)), 1e-12 * double(scale)) << i;
    }
  }
  if (kind == Kind::Indefinite) {
    EXPECT_GT(corrected, 100);
  }
  if (kind == Kind::Semidefinite || kind == Kind::DualHessian) {
    EXPECT_GT(zero_rows, 100);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LdlRandom,
    ::testing::Values(KindCase{"positive_definite", Kind::PositiveDefinite},
                      KindCase{"semidefinite_with_zero_rows",
                               Kind::Semidefinite},
                      KindCase{"indefinite", Kind::Indefinite},
                      KindCase{"dual_hessian", Kind::DualHessian}),
    [](const auto &info) { return info.param.name; });

// The pivot rule on small matrices, exactly: a pivot at or above eps is kept
// (one equal to eps too), below it or not a number it is replaced by eps and
// e records eps - d. Order 2 shows the replaced pivot feeding the next column.
struct PivotCase {
  const char *name;
  std::vector<double> adl; // packed, order 1 or 2
  double eps;
  std::vector<double> factors, e;
};

const PivotCase kPivots[] = {
    {"accepted", {2}, 0.25, {2}, {0}},
    {"equal_to_eps_kept", {0.25}, 0.25, {0.25}, {0}},
    {"below_eps", {0.125}, 0.25, {0.25}, {0.125}},
    {"zero", {0}, 0.25, {0.25}, {0.25}},
    {"negative", {-3}, 0.25, {0.25}, {3.25}},
    {"not_a_number", {kNaN}, 0.25, {0.25}, {kNaN}},
    // L21 = 1/0.25 = 4, next pivot 2 - 4*(0.25*4) = -2, replaced.
    {"nan_then_negative", {kNaN, 1, 2}, 0.25, {0.25, 4, 0.25}, {kNaN, 2.25}},
    // L21 = 3/2, next pivot 5 - 1.5*(2*1.5) = 0.5, kept.
    {"order_two_definite", {2, 3, 5}, 0.25, {2, 1.5, 0.5}, {0, 0}},
};

class LdlPivots : public ::testing::TestWithParam<PivotCase> {};

TEST_P(LdlPivots, Exactly) {
  const PivotCase &pc = GetParam();
  const int64_t k = static_cast<int64_t>(pc.e.size());
  std::vector<double> adl = pc.adl, e(k, -1.0);
  asymopt_ldlfac(&k, &pc.eps, adl.data(), e.data());
  EXPECT_TRUE(same_bits(adl, pc.factors));
  for (int64_t j = 0; j < k; ++j) {
    if (std::isnan(pc.e[j])) {
      EXPECT_TRUE(std::isnan(e[j]));
    } else {
      EXPECT_EQ(bits(e[j]), bits(pc.e[j])) << j;
    }
  }
  // Order 1: x = b / D.
  if (k == 1) {
    const double b = 0.75;
    double x = kNaN;
    asymopt_ldlsol(&k, &b, adl.data(), &x);
    EXPECT_EQ(bits(x), bits(0.75 / pc.factors[0]));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LdlPivots, ::testing::ValuesIn(kPivots),
                         [](const auto &info) { return info.param.name; });

// k <= 0: neither routine reads or writes anything.
TEST(Ldl, NonPositiveOrderTouchesNothing) {
  for (const int64_t k : {int64_t{0}, int64_t{-1}, int64_t{-7}}) {
    SCOPED_TRACE(k);
    const double eps = 0.1;
    Guarded<double> adl(3), e(2), b(2), dl(3), x(2);
    asymopt_ldlfac(&k, &eps, adl.data(), e.data());
    asymopt_ldlsol(&k, b.data(), dl.data(), x.data());
    for (auto *g : {&adl, &e, &b, &dl, &x}) EXPECT_TRUE(g->untouched());
  }
}

// No fused multiply-add in the updates of ldlfac or the substitutions of
// ldlsol (see test_dual.cpp for the method).
TEST(Ldl, SeparateRoundingInThePivotUpdate) {
  std::mt19937_64 rng(2027);
  const int64_t k = 2;
  const double eps = 1e-12;
  std::vector<double> adl(3);
  double want = 0;
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    adl = {uniform(r, 0.5, 2), uniform(r, -1, 1), uniform(r, 1, 2)};
    const double l21 = adl[1] / adl[0];
    want = adl[2] - l21 * (adl[0] * l21);
    return want >= eps &&
           !same_bits(want, std::fma(-l21, adl[0] * l21, adl[2]));
  }));
  std::vector<double> e(2);
  asymopt_ldlfac(&k, &eps, adl.data(), e.data());
  EXPECT_EQ(bits(adl[2]), bits(want));
}

TEST(Ldl, SeparateRoundingInTheColumnUpdate) {
  std::mt19937_64 rng(2028);
  const int64_t k = 3;
  const double eps = 1e-12;
  std::vector<double> adl(6);
  double want = 0;
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    // Packed order 3: (1,1) (2,1) (3,1) (2,2) (3,2) (3,3).
    adl = {uniform(r, 0.5, 2), uniform(r, -1, 1), uniform(r, -1, 1),
           uniform(r, 2, 3),   uniform(r, -1, 1), uniform(r, 3, 4)};
    const double d1 = adl[0], l21 = adl[1] / d1, l31 = adl[2] / d1;
    const double d2 = adl[3] - l21 * (d1 * l21);
    want = (adl[4] - (d1 * l31) * l21) / d2;
    return !same_bits(want, std::fma(-(d1 * l31), l21, adl[4]) / d2);
  }));
  std::vector<double> e(3);
  asymopt_ldlfac(&k, &eps, adl.data(), e.data());
  EXPECT_EQ(bits(adl[4]), bits(want));
}

TEST(Ldl, SeparateRoundingInTheSubstitutions) {
  std::mt19937_64 rng(2029);
  const int64_t k = 2;
  std::vector<double> dl(3), b(2), want(2);
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    dl = {uniform(r, 0.5, 2), uniform(r, -2, 2), uniform(r, 0.5, 2)};
    b = {uniform(r, -1, 1), uniform(r, -1, 1)};
    const double l = dl[1];
    auto solve = [&](bool fuse_forward, bool fuse_backward) {
      const double y2 =
          fuse_forward ? std::fma(-l, b[0], b[1]) : b[1] - l * b[0];
      const double x2 = y2 / dl[2];
      const double x1 = b[0] / dl[0];
      return std::vector<double>{
          fuse_backward ? std::fma(-l, x2, x1) : x1 - l * x2, x2};
    };
    want = solve(false, false);
    return !same_bits(want, solve(true, false)) &&
           !same_bits(want, solve(false, true));
  }));
  std::vector<double> x(2, kNaN);
  asymopt_ldlsol(&k, b.data(), dl.data(), x.data());
  EXPECT_TRUE(same_bits(x, want)) << x[0] << " " << x[1];
}

// The inner sums run in their stated order: in the factorization over h from
// j-1 down to 1 (columns) and from j down to 1 (pivots), in the solve over j
// from i-1 down to 1 (forward) and from r+1 up to k (backward). Inputs are
// searched (fixed seed) where reversing any one of these four sums changes
// the result; the routines must give the stated order.
std::vector<double> factor_reference(int64_t k, double eps,
                                     const std::vector<double> &adl,
                                     bool reverse_columns,
                                     bool reverse_pivots) {
  std::vector<double> f = adl;
  auto A = [&](int64_t i, int64_t j) -> double & { return f[packed(i, j, k)]; };
  auto order = [&](bool reversed, int64_t top, auto body) {
    for (int64_t c = 0; c <= top; ++c) body(reversed ? c : top - c);
  };
  double d = A(0, 0);
  for (int64_t j = 0;; ++j) {
    if (!(d >= eps)) A(j, j) = d = eps;
    if (j == k - 1) break;
    for (int64_t i = j + 1; i < k; ++i) {
      double v = A(i, j);
      order(reverse_columns, j - 1,
            [&](int64_t h) { v = v - (A(h, h) * A(i, h)) * A(j, h); });
      A(i, j) = v / A(j, j);
    }
    double v = A(j + 1, j + 1);
    order(reverse_pivots, j,
          [&](int64_t h) { v = v - A(j + 1, h) * (A(h, h) * A(j + 1, h)); });
    A(j + 1, j + 1) = d = v;
  }
  return f;
}

std::vector<double> solve_reference(int64_t k, const std::vector<double> &b,
                                    const std::vector<double> &dl,
                                    bool reverse_forward,
                                    bool reverse_backward) {
  auto L = [&](int64_t i, int64_t j) { return dl[packed(i, j, k)]; };
  std::vector<double> x(b);
  for (int64_t i = 1; i < k; ++i)
    for (int64_t c = 0; c < i; ++c) {
      const int64_t j = reverse_forward ? c : i - 1 - c;
      x[i] = x[i] - L(i, j) * x[j];
    }
  for (int64_t i = 0; i < k; ++i) x[i] = x[i] / L(i, i);
  for (int64_t r = k - 2; r >= 0; --r)
    for (int64_t c = r + 1; c < k; ++c) {
      const int64_t j = reverse_backward ? k + r - c : c;
      x[r] = x[r] - L(j, r) * x[j];
    }
  return x;
}

TEST(Ldl, InnerSumsInTheirStatedOrder) {
  std::mt19937_64 rng(2034);
  const int64_t k = 4;
  const double eps = 1e-12;
  std::vector<double> adl, want, b, want_x;
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    std::vector<bool> zero;
    adl = pack(random_matrix(r, Kind::PositiveDefinite, k, zero));
    want = factor_reference(k, eps, adl, false, false);
    b = {uniform(r, -1, 1), uniform(r, -1, 1), uniform(r, -1, 1),
         uniform(r, -1, 1)};
    want_x = solve_reference(k, b, want, false, false);
    return !same_bits(want, factor_reference(k, eps, adl, true, false)) &&
           !same_bits(want, factor_reference(k, eps, adl, false, true)) &&
           !same_bits(want_x, solve_reference(k, b, want, true, false)) &&
           !same_bits(want_x, solve_reference(k, b, want, false, true));
  }));
  std::vector<double> e(k), x(k);
  asymopt_ldlfac(&k, &eps, adl.data(), e.data());
  EXPECT_TRUE(same_bits(adl, want));
  asymopt_ldlsol(&k, b.data(), want.data(), x.data());
  EXPECT_TRUE(same_bits(x, want_x));
}

} // namespace
} // namespace asymopt_test
