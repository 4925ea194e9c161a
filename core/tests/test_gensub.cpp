// Subproblem generation: the worked example bit for bit, the coefficient rule,
// the column-major layout, the first-order match at xval, and zero counts.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace asymopt_test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The weights 1.001 and 0.001 are single-precision values widened to double;
// their difference is 1 + 4.7e-8, so the approximation reproduces a gradient
// to that relative accuracy, not to the last bit.
const double kSlopeTol = 1e-7;

struct Problem {
  int64_t m = 0, n = 0;
  double f0val = 0;
  std::vector<double> xval, xlow, xupp, df0dx, fmax, fval, dfdx;
};

struct Approximation {
  std::vector<double> p_mma, q, b, p0, q0;
  double r0 = kNaN;
};

// gensub with xmin and xmax passed as null: it must not read them.
Approximation generate(const Problem &pr) {
  Approximation ap{std::vector<double>(pr.m * pr.n, kNaN),
                   std::vector<double>(pr.m * pr.n, kNaN),
                   std::vector<double>(pr.m, kNaN),
                   std::vector<double>(pr.n, kNaN),
                   std::vector<double>(pr.n, kNaN),
                   kNaN};
  asymopt_gensub(&pr.m, &pr.n, pr.xval.data(), nullptr, nullptr, &pr.f0val,
                 pr.df0dx.data(), pr.fmax.data(), pr.fval.data(),
                 pr.dfdx.data(), ap.p_mma.data(), ap.q.data(), ap.b.data(),
                 ap.p0.data(), ap.q0.data(), &ap.r0, pr.xlow.data(),
                 pr.xupp.data());
  return ap;
}

Problem random_problem(std::mt19937_64 &rng, int64_t m, int64_t n) {
  Problem pr;
  pr.m = m;
  pr.n = n;
  pr.f0val = uniform(rng, -3, 3);
  for (int64_t j = 0; j < n; ++j) {
    pr.xval.push_back(uniform(rng, -2, 2));
    pr.xlow.push_back(pr.xval[j] - uniform(rng, 0.01, 3));
    pr.xupp.push_back(pr.xval[j] + uniform(rng, 0.01, 3));
    pr.df0dx.push_back(rng() % 6 ? uniform(rng, -5, 5) : 0.0);
  }
  for (int64_t i = 0; i < m; ++i) {
    pr.fmax.push_back(uniform(rng, -1, 1));
    pr.fval.push_back(uniform(rng, -1, 1));
  }
  for (int64_t k = 0; k < m * n; ++k)
    pr.dfdx.push_back(rng() % 6 ? uniform(rng, -5, 5) : 0.0);
  return pr;
}

// m = n = 1, xval = 0 between asymptotes -1 and 1.
TEST(Gensub, WorkedExampleBitForBit) {
  Problem pr;
  pr.m = pr.n = 1;
  pr.f0val = 1;
  pr.xval = {0};
  pr.xlow = {-1};
  pr.xupp = {1};
  pr.df0dx = {2};
  pr.fval = {0.5};
  pr.fmax = {1};
  pr.dfdx = {-1};
  const Approximation ap = generate(pr);
  EXPECT_EQ(bits(ap.p0[0]), bits(2.0020003434600824));
  EXPECT_EQ(bits(ap.q0[0]), bits(0.0020002500949942714));
  EXPECT_EQ(bits(ap.r0), bits(-1.0040005935550766));
  EXPECT_EQ(bits(ap.p_mma[0]), bits(0.0010002500474968201));
  EXPECT_EQ(bits(ap.q[0]), bits(1.0010002967300409));
  EXPECT_EQ(bits(ap.b[0]), bits(1.5020005467775377));
}

// xmin and xmax are part of the argument list only: NaN in them changes
// nothing, and sentinel arrays stay untouched.
TEST(Gensub, DoesNotUseTheBox) {
  std::mt19937_64 rng(3);
  const Problem pr = random_problem(rng, 2, 3);
  const Approximation ref = generate(pr);
  Guarded<double> xmin(3), xmax(3);
  Approximation ap = ref;
  asymopt_gensub(&pr.m, &pr.n, pr.xval.data(), xmin.data(), xmax.data(),
                 &pr.f0val, pr.df0dx.data(), pr.fmax.data(), pr.fval.data(),
                 pr.dfdx.data(), ap.p_mma.data(), ap.q.data(), ap.b.data(),
                 ap.p0.data(), ap.q0.data(), &ap.r0, pr.xlow.data(),
                 pr.xupp.data());
  EXPECT_TRUE(xmin.untouched());
  EXPECT_TRUE(xmax.untouched());
  EXPECT_TRUE(same_bits(ap.p_mma, ref.p_mma));
  EXPECT_TRUE(same_bits(ap.b, ref.b));
  EXPECT_TRUE(same_bits(ap.p0, ref.p0));
  EXPECT_EQ(bits(ap.r0), bits(ref.r0));
}

struct GradientCase {
  const char *name;
  double g;
};

const GradientCase kGradients[] = {
    {"positive", 0.75},         {"negative", -0.75}, {"large", 3e5},
    {"tiny_negative", -1e-300}, {"zero", 0.0},       {"negative_zero", -0.0},
    {"not_a_number", kNaN},
};

class GensubCoefficients : public ::testing::TestWithParam<GradientCase> {};

// The objective and every constraint follow the same rule; both
// coefficients are strictly positive; they reproduce the gradient at xval;
// zero of either sign and NaN give the pure regularisation.
TEST_P(GensubCoefficients, Rule) {
  const double g = GetParam().g;
  Problem pr;
  pr.m = 2;
  pr.n = 1;
  pr.xval = {0.3};
  pr.xlow = {-0.9};
  pr.xupp = {2.5};
  pr.df0dx = {g};
  pr.fmax = {0, 0};
  pr.fval = {0, 0};
  pr.dfdx = {g, 1.0};
  const Approximation ap = generate(pr);
  EXPECT_EQ(bits(ap.p0[0]), bits(ap.p_mma[0]));
  EXPECT_EQ(bits(ap.q0[0]), bits(ap.q[0]));
  EXPECT_GT(ap.p0[0], 0);
  EXPECT_GT(ap.q0[0], 0);
  const double ux = 2.5 - 0.3, xl = 0.3 + 0.9;
  if (g == 0 || std::isnan(g)) {
    pr.df0dx = {0.0};
    const Approximation zero = generate(pr);
    EXPECT_EQ(bits(ap.p0[0]), bits(zero.p0[0]));
    EXPECT_EQ(bits(ap.q0[0]), bits(zero.q0[0]));
    const double eps = double(5e-7f) / (2.5 + 0.9);
    EXPECT_DOUBLE_EQ(ap.p0[0], eps * ux * ux);
    EXPECT_DOUBLE_EQ(ap.q0[0], eps * xl * xl);
  } else {
    const double slope = ap.p0[0] / (ux * ux) - ap.q0[0] / (xl * xl);
    EXPECT_NEAR(slope, g, kSlopeTol * std::fabs(g) + 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Gradients, GensubCoefficients,
                         ::testing::ValuesIn(kGradients),
                         [](const auto &info) { return info.param.name; });

// The approximation matches value and gradient of every function at xval.
TEST(Gensub, FirstOrderMatchAtXval) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 20; ++round) {
    const int64_t m = rng() % 5, n = 1 + rng() % 6;
    const Problem pr = random_problem(rng, m, n);
    const Approximation ap = generate(pr);
    long double f0 = ap.r0;
    std::vector<long double> fi(m, 0);
    for (int64_t j = 0; j < n; ++j) {
      const long double ux = pr.xupp[j] - pr.xval[j];
      const long double xl = pr.xval[j] - pr.xlow[j];
      f0 += ap.p0[j] / ux + ap.q0[j] / xl;
      EXPECT_NEAR(double(ap.p0[j] / (ux * ux) - ap.q0[j] / (xl * xl)),
                  pr.df0dx[j], kSlopeTol * std::fabs(pr.df0dx[j]) + 1e-12);
      for (int64_t i = 0; i < m; ++i) {
        const size_t ij = colmajor(i, j, m);
        EXPECT_GT(ap.p_mma[ij], 0);
        EXPECT_GT(ap.q[ij], 0);
        fi[i] += ap.p_mma[ij] / ux + ap.q[ij] / xl;
        EXPECT_NEAR(double(ap.p_mma[ij] / (ux * ux) - ap.q[ij] / (xl * xl)),
                    pr.dfdx[ij], kSlopeTol * std::fabs(pr.dfdx[ij]) + 1e-12);
      }
    }
    EXPECT_NEAR(double(f0), pr.f0val, 1e-9);
    // Constraint i of the subproblem, sum <= b(i), is f_i <= fmax(i).
    for (int64_t i = 0; i < m; ++i)
      EXPECT_NEAR(double(fi[i] - ap.b[i]), pr.fval[i] - pr.fmax[i], 1e-9);
  }
}

// Column-major layout: each row of the m x n result is the result of the
// one-constraint problem made of that row, bit for bit, and p0, q0, r0 are
// those of the problem without constraints.
TEST(Gensub, RowsAreIndependentInColumnMajorLayout) {
  std::mt19937_64 rng(23);
  const int64_t m = 3, n = 4;
  const Problem pr = random_problem(rng, m, n);
  const Approximation ap = generate(pr);

  Problem none = pr;
  none.m = 0;
  none.fmax.clear();
  none.fval.clear();
  none.dfdx.clear();
  const Approximation obj = generate(none);
  EXPECT_TRUE(same_bits(ap.p0, obj.p0));
  EXPECT_TRUE(same_bits(ap.q0, obj.q0));
  EXPECT_EQ(bits(ap.r0), bits(obj.r0));

  for (int64_t i = 0; i < m; ++i) {
    SCOPED_TRACE(i);
    Problem row = pr;
    row.m = 1;
    row.fmax = {pr.fmax[i]};
    row.fval = {pr.fval[i]};
    row.dfdx.clear();
    for (int64_t j = 0; j < n; ++j)
      row.dfdx.push_back(pr.dfdx[colmajor(i, j, m)]);
    const Approximation one = generate(row);
    EXPECT_EQ(bits(ap.b[i]), bits(one.b[0]));
    for (int64_t j = 0; j < n; ++j) {
      EXPECT_EQ(bits(ap.p_mma[colmajor(i, j, m)]), bits(one.p_mma[j]));
      EXPECT_EQ(bits(ap.q[colmajor(i, j, m)]), bits(one.q[j]));
    }
  }
}

struct Counts {
  int64_t m, n;
};

class GensubCounts : public ::testing::TestWithParam<Counts> {};

// A count of zero or less: the arrays of that length are neither read (they
// hold NaN sentinels, which would spread into the results) nor written.
// r0 is always written, b whenever m >= 1.
TEST_P(GensubCounts, TouchOnlyWhatTheCountsAllow) {
  const int64_t m = GetParam().m, n = GetParam().n;
  const size_t mm = std::max<int64_t>(m, 0), nn = std::max<int64_t>(n, 0);
  std::mt19937_64 rng(29);
  const Problem pr = random_problem(rng, mm, nn);
  const Guarded<double> xval(pr.xval), xlow(pr.xlow), xupp(pr.xupp),
      df0dx(pr.df0dx), fmax(pr.fmax), fval(pr.fval), dfdx(pr.dfdx);
  Guarded<double> p_mma(mm * nn), q(mm * nn), b(mm), p0(nn), q0(nn), r0(1);
  asymopt_gensub(&m, &n, xval.data(), nullptr, nullptr, &pr.f0val, df0dx.data(),
                 fmax.data(), fval.data(), dfdx.data(), p_mma.data(), q.data(),
                 b.data(), p0.data(), q0.data(), r0.data(), xlow.data(),
                 xupp.data());

  Problem full = pr;
  full.m = mm;
  full.n = nn;
  const Approximation ref = generate(full);
  EXPECT_EQ(bits(r0[0]), bits(ref.r0));
  if (nn == 0) {
    EXPECT_EQ(bits(r0[0]), bits(pr.f0val));
  }
  EXPECT_TRUE(r0.guards_intact());
  if (mm == 0) {
    EXPECT_TRUE(b.untouched());
  } else {
    EXPECT_TRUE(same_bits(b.values(), ref.b));
    EXPECT_TRUE(b.guards_intact());
    if (nn == 0) {
      for (size_t i = 0; i < mm; ++i)
        EXPECT_EQ(bits(b[i]), bits(pr.fmax[i] - pr.fval[i]));
    }
  }
  if (nn == 0) {
    EXPECT_TRUE(p0.untouched());
    EXPECT_TRUE(q0.untouched());
  } else {
    EXPECT_TRUE(same_bits(p0.values(), ref.p0));
    EXPECT_TRUE(same_bits(q0.values(), ref.q0));
    EXPECT_TRUE(p0.guards_intact() && q0.guards_intact());
  }
  if (mm * nn == 0) {
    EXPECT_TRUE(p_mma.untouched());
    EXPECT_TRUE(q.untouched());
  } else {
    EXPECT_TRUE(same_bits(p_mma.values(), ref.p_mma));
    EXPECT_TRUE(same_bits(q.values(), ref.q));
    EXPECT_TRUE(p_mma.guards_intact() && q.guards_intact());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, GensubCounts,
    ::testing::Values(Counts{0, 3}, Counts{-2, 3}, Counts{2, 0}, Counts{2, -1},
                      Counts{0, 0}, Counts{-1, -1}, Counts{2, 3}),
    [](const auto &info) {
      auto name = [](int64_t v) {
        return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v);
      };
      return "m" + name(info.param.m) + "_n" + name(info.param.n);
    });

// No fused multiply-add in the coefficient rule: for a positive and a
// negative gradient, inputs are searched (fixed seed) where fusing the
// multiply-add of P or of Q changes p0 or q0; gensub must give the separately
// rounded values. This file is compiled without contraction.
TEST(Gensub, SeparateRoundingInTheCoefficientRule) {
  const double heavy = 1.001f, light = 0.001f;
  for (const double sign : {1.0, -1.0}) {
    SCOPED_TRACE(sign);
    Problem pr;
    pr.n = 1;
    pr.f0val = 0;
    double want_p0 = 0, want_q0 = 0;
    std::mt19937_64 rng(2031);
    ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
      const double g = sign * uniform(r, 1e-7, 1e-5);
      pr.xval = {uniform(r, -1, 1)};
      pr.xlow = {pr.xval[0] - uniform(r, 0.1, 2)};
      pr.xupp = {pr.xval[0] + uniform(r, 0.1, 2)};
      pr.df0dx = {g};
      const double ux = pr.xupp[0] - pr.xval[0], xl = pr.xval[0] - pr.xlow[0];
      const double eps = double(5e-7f) / (pr.xupp[0] - pr.xlow[0]);
      double P, Q, Pf, Qf;
      if (g > 0) {
        P = heavy * g + eps;
        Q = light * g + eps;
        Pf = std::fma(heavy, g, eps);
        Qf = std::fma(light, g, eps);
      } else {
        P = eps - g * light;
        Q = eps - heavy * g;
        Pf = std::fma(-g, light, eps);
        Qf = std::fma(-heavy, g, eps);
      }
      want_p0 = P * (ux * ux);
      want_q0 = Q * (xl * xl);
      return !same_bits(want_p0, Pf * (ux * ux)) &&
             !same_bits(want_q0, Qf * (xl * xl));
    }));
    const Approximation ap = generate(pr);
    EXPECT_EQ(bits(ap.p0[0]), bits(want_p0));
    EXPECT_EQ(bits(ap.q0[0]), bits(want_q0));
  }
}

// r0 and b(i) are summed over the variables in ascending order: inputs are
// searched (fixed seed) where the descending sum rounds differently, and the
// routine must give the ascending one (from its own p0, q0, p_mma, q).
TEST(Gensub, SumsInAscendingVariableOrder) {
  std::mt19937_64 rng(2032);
  Problem pr;
  Approximation ap;
  double want_r0 = 0, want_b = 0;
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    pr = random_problem(r, 1, 3);
    ap = generate(pr);
    double r0 = pr.f0val, r0_down = pr.f0val;
    double b = pr.fmax[0] - pr.fval[0], b_down = b;
    for (int64_t k = 0; k < 3; ++k) {
      const int64_t j = k, d = 2 - k;
      auto ux = [&](int64_t v) { return pr.xupp[v] - pr.xval[v]; };
      auto xl = [&](int64_t v) { return pr.xval[v] - pr.xlow[v]; };
      r0 = r0 - ap.p0[j] / ux(j);
      r0 = r0 - ap.q0[j] / xl(j);
      r0_down = r0_down - ap.p0[d] / ux(d);
      r0_down = r0_down - ap.q0[d] / xl(d);
      b = (ap.p_mma[j] / ux(j) + b) + ap.q[j] / xl(j);
      b_down = (ap.p_mma[d] / ux(d) + b_down) + ap.q[d] / xl(d);
    }
    want_r0 = r0;
    want_b = b;
    return !same_bits(r0, r0_down) && !same_bits(b, b_down);
  }));
  EXPECT_EQ(bits(ap.r0), bits(want_r0));
  EXPECT_EQ(bits(ap.b[0]), bits(want_b));
}

} // namespace
} // namespace asymopt_test
