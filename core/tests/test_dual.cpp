// The dual of the subproblem: primal point (xyzlam), dual gradient (gradi)
// and directional derivative (linder). Identities on random subproblems,
// the free-flag rules, clipping, zero counts, and the absence of fused
// multiply-adds.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace asymopt_test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> masked(const std::vector<double> &ulam,
                           const std::vector<int64_t> &iyfree) {
  std::vector<double> u(ulam);
  for (size_t i = 0; i < u.size(); ++i)
    if (iyfree[i] == 0) u[i] = 0;
  return u;
}

struct Linder {
  double dfdt = kNaN;
  std::vector<double> x, y, uu;
};

Linder run_linder(const Subproblem &s, double t,
                  const std::vector<double> &ulam,
                  const std::vector<double> &dsrch) {
  Linder r{kNaN, std::vector<double>(s.n, kNaN), std::vector<double>(s.m, kNaN),
           std::vector<double>(s.m, kNaN)};
  asymopt_linder(&s.m, &s.n, &t, &r.dfdt, ulam.data(), dsrch.data(), r.x.data(),
                 r.y.data(), r.uu.data(), s.xlow.data(), s.xupp.data(),
                 s.alfa.data(), s.beta.data(), s.a.data(), s.b.data(),
                 s.c.data(), s.p_mma.data(), s.q.data(), s.p0.data(),
                 s.q0.data(), s.iyfree.data());
  return r;
}

// gradi agrees with central differences of the dual function in every free
// coordinate, at points where the dual is smooth.
TEST(Gradi, MatchesFiniteDifferencesOfTheDual) {
  std::mt19937_64 rng(101);
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    const int64_t m = 1 + rng() % 4, n = 1 + rng() % 6;
    const Subproblem s = random_subproblem(rng, m, n);
    const double h = 1e-6;
    std::vector<double> ulam;
    if (!smooth_dual_point(rng, s, h, ulam)) continue;
    const std::vector<double> g = dual_gradient(s, ulam);
    for (int64_t i = 0; i < m; ++i) {
      if (s.iyfree[i] == 0) continue;
      const double step = h * (1 + std::fabs(ulam[i]));
      std::vector<double> up = ulam, down = ulam;
      up[i] += step;
      down[i] -= step;
      const double fd =
          double((dual_value(s, up) - dual_value(s, down)) / (up[i] - down[i]));
      EXPECT_NEAR(g[i], fd, 1e-6 * (1 + std::fabs(g[i])))
          << "round " << round << " i " << i;
      ++checked;
    }
  }
  EXPECT_GT(checked, 300);
}

// A fixed dual variable counts as if its multiplier were 0, and every
// non-zero flag (1, 2, -1) counts as free: bit for bit the same primal point
// and gradient as all flags 1 with the fixed multipliers zeroed. A fixed i
// keeps y(i) = 0 even when its multiplier exceeds c(i), yet gets its full
// gradient component.
TEST(Dual, FixedActsAsZeroAndAnyNonZeroFlagIsFree) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    // A few rounds with many constraints, on both sides of the sizes up to
    // which the routines keep per-constraint values on the stack.
    const int64_t m = round < 3 ? 250 + 30 * round : 1 + rng() % 5;
    const int64_t n = rng() % 6;
    const Subproblem s = random_subproblem(rng, m, n);
    std::vector<double> ulam(m);
    for (int64_t i = 0; i < m; ++i)
      ulam[i] = s.iyfree[i] ? uniform(rng, 0, 3) : uniform(rng, 3, 1e3);
    const std::vector<int64_t> ones(m, 1);
    const std::vector<double> u0 = masked(ulam, s.iyfree);

    const Primal p = primal_point(s, ulam);
    const Primal ref = primal_point(s, u0, ones);
    SCOPED_TRACE(round);
    EXPECT_TRUE(same_bits(p.x, ref.x));
    EXPECT_TRUE(same_bits(p.y, ref.y));
    EXPECT_EQ(bits(p.z), bits(ref.z));
    EXPECT_TRUE(same_bits(dual_gradient(s, ulam), dual_gradient(s, u0, ones)));
    for (int64_t i = 0; i < m; ++i) {
      if (s.iyfree[i] == 0) {
        EXPECT_EQ(bits(p.y[i]), bits(0.0));
      }
    }
  }
}

// gradi leaves in x and y the primal point it evaluated the gradient at.
TEST(Gradi, LeavesItsPrimalPointInXAndY) {
  std::mt19937_64 rng(8);
  for (int round = 0; round < 50; ++round) {
    const int64_t m = 1 + rng() % 4, n = 1 + rng() % 6;
    const Subproblem s = random_subproblem(rng, m, n);
    std::vector<double> ulam(m);
    for (auto &u : ulam) u = uniform(rng, 0, 3);
    std::vector<double> x(n, kNaN), y(m, kNaN), g(m, kNaN);
    asymopt_gradi(&m, &n, x.data(), y.data(), ulam.data(), s.xlow.data(),
                  s.xupp.data(), s.alfa.data(), s.beta.data(), s.a.data(),
                  s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
                  s.p0.data(), s.q0.data(), g.data(), s.iyfree.data());
    const Primal p = primal_point(s, ulam);
    EXPECT_TRUE(same_bits(x, p.x));
    EXPECT_TRUE(same_bits(y, p.y));
  }
}

// Each x(j) minimises its term of the Lagrangian over [alfa(j), beta(j)]:
// zero slope inside, non-negative slope at alfa, non-positive at beta.
TEST(Xyzlam, DesignMinimisesTheLagrangianOverTheMoveLimits) {
  std::mt19937_64 rng(9);
  int inside = 0, at_limit = 0;
  for (int round = 0; round < 200; ++round) {
    const int64_t m = rng() % 4, n = 1 + rng() % 6;
    const Subproblem s = random_subproblem(rng, m, n);
    std::vector<double> ulam(m);
    for (auto &u : ulam) u = uniform(rng, 0, 4);
    const Primal p = primal_point(s, ulam);
    const std::vector<double> u0 = masked(ulam, s.iyfree);
    for (int64_t j = 0; j < n; ++j) {
      long double P = s.p0[j], Q = s.q0[j];
      for (int64_t i = 0; i < m; ++i) {
        P += static_cast<long double>(u0[i]) * s.p_mma[colmajor(i, j, m)];
        Q += static_cast<long double>(u0[i]) * s.q[colmajor(i, j, m)];
      }
      const long double u = s.xupp[j] - static_cast<long double>(p.x[j]);
      const long double w = p.x[j] - static_cast<long double>(s.xlow[j]);
      const double slope = double(P / (u * u) - Q / (w * w));
      const double scale = double(P / (u * u) + Q / (w * w));
      ASSERT_GE(p.x[j], s.alfa[j]);
      ASSERT_LE(p.x[j], s.beta[j]);
      if (p.x[j] > s.alfa[j] && p.x[j] < s.beta[j]) {
        EXPECT_NEAR(slope, 0, 1e-12 * scale);
        ++inside;
      } else {
        if (p.x[j] == s.alfa[j]) {
          EXPECT_GE(slope, -1e-12 * scale);
        }
        if (p.x[j] == s.beta[j]) {
          EXPECT_LE(slope, 1e-12 * scale);
        }
        ++at_limit;
      }
    }
  }
  EXPECT_GT(inside, 50);
  EXPECT_GT(at_limit, 50);
}

// One design variable, m = 0, p0 = q0: the unclipped minimiser is exactly the
// midpoint of the asymptotes, 1.
struct ClipCase {
  const char *name;
  double alfa, beta, x;
};

const ClipCase kClipCases[] = {
    {"inside", -0.5, 2, 1},
    {"below_alfa", 1.5, 2, 1.5},
    {"above_beta", -0.5, 0.5, 0.5},
    {"exactly_alfa", 1, 2, 1},
    {"exactly_beta", 0, 1, 1},
    {"crossed_limits_beta_prevails", 1.5, 0.5, 0.5},
};

class XyzlamClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(XyzlamClip, LowerLimitFirstThenUpper) {
  Subproblem s;
  s.n = 1;
  s.xlow = {-1};
  s.xupp = {3};
  s.p0 = {0.25};
  s.q0 = {0.25};
  s.alfa = {GetParam().alfa};
  s.beta = {GetParam().beta};
  Guarded<double> y(0);
  double z = kNaN;
  double x = kNaN;
  asymopt_xyzlam(&s.m, &s.n, &x, y.data(), &z, nullptr, s.xlow.data(),
                 s.xupp.data(), s.alfa.data(), s.beta.data(), nullptr, nullptr,
                 nullptr, nullptr, nullptr, s.p0.data(), s.q0.data(), nullptr);
  EXPECT_EQ(bits(x), bits(GetParam().x));
  EXPECT_EQ(bits(z), bits(0.0));
  EXPECT_TRUE(y.untouched());
}

INSTANTIATE_TEST_SUITE_P(Cases, XyzlamClip, ::testing::ValuesIn(kClipCases),
                         [](const auto &info) { return info.param.name; });

// The elastic and extra variables at their kinks, with n = 0: y(i) = 0 at
// ulam(i) = c(i) and positive just above; z = 0 at s = 1 exactly and
// positive just above.
TEST(Xyzlam, KinksOfYAndZ) {
  Subproblem s;
  s.m = 2;
  s.a = {0.5, 0.25};
  s.c = {1, 2};
  s.iyfree = {1, 1};
  // A few ulps above 2, so that 0.5 + 0.25 * above rounds above 1.
  const double above = 2 + std::ldexp(1.0, -49);

  Primal p = primal_point(s, {1, 2}); // s = 0.5 + 0.5 = 1 exactly
  EXPECT_EQ(bits(p.y[0]), bits(0.0));
  EXPECT_EQ(bits(p.y[1]), bits(0.0));
  EXPECT_EQ(bits(p.z), bits(0.0));

  p = primal_point(s, {1, above});
  EXPECT_EQ(p.y[1], above - 2);
  EXPECT_GT(p.y[1], 0);
  EXPECT_GT(p.z, 0);
  EXPECT_EQ(p.z, 10 * ((0.5 + 0.25 * above) - 1));
}

// All dual variables fixed: y = 0, z = 0, and x is the design of the
// objective alone, bit for bit that of the problem without constraints.
TEST(Xyzlam, AllFixedIsTheUnconstrainedDesign) {
  std::mt19937_64 rng(12);
  for (int round = 0; round < 50; ++round) {
    const int64_t m = 1 + rng() % 4, n = 1 + rng() % 6;
    Subproblem s = random_subproblem(rng, m, n);
    s.iyfree.assign(m, 0);
    std::vector<double> ulam(m);
    for (auto &u : ulam) u = uniform(rng, 0, 100);
    const Primal p = primal_point(s, ulam);
    Subproblem none = s;
    none.m = 0;
    const Primal ref = primal_point(none, {});
    EXPECT_TRUE(same_bits(p.x, ref.x));
    EXPECT_TRUE(same_bits(p.y, std::vector<double>(m, 0.0)));
    EXPECT_EQ(bits(p.z), bits(0.0));
    const Linder l = run_linder(s, uniform(rng, 0, 2), ulam, ulam);
    EXPECT_TRUE(same_bits(l.x, ref.x));
    EXPECT_TRUE(same_bits(l.uu, std::vector<double>(m, 0.0)));
    EXPECT_EQ(bits(l.dfdt), bits(0.0));
  }
}

// linder equals gradi at the trial vector: the trial vector is ulam + t*dsrch
// on the free set cut at zero (0 for fixed entries); uu holds gradi's
// components on the free set and 0 elsewhere, x and y the trial primal
// point, and dfdt the ascending sum of uu(i)*dsrch(i) over free i, including
// free entries whose trial value was cut to zero.
TEST(Linder, IsTheFreeGradientAtTheCutTrialVector) {
  std::mt19937_64 rng(13);
  int cut = 0;
  for (int round = 0; round < 300; ++round) {
    // A few rounds with many constraints, on both sides of the sizes up to
    // which the routines keep per-constraint values on the stack.
    const int64_t m = round < 3 ? 250 + 30 * round : 1 + rng() % 4;
    const int64_t n = rng() % 6;
    const Subproblem s = random_subproblem(rng, m, n);
    std::vector<double> ulam(m), dsrch(m);
    for (int64_t i = 0; i < m; ++i) {
      // Mostly valid multipliers, some zero, some negative (cut at t = 0).
      const unsigned kind = rng() % 8;
      ulam[i] = kind > 1 ? uniform(rng, 0, 2)
                : kind   ? 0.0
                         : -uniform(rng, 0, 1);
      dsrch[i] = rng() % 5 ? uniform(rng, -2, 2) : 0.0;
    }
    const double t = rng() % 5 ? uniform(rng, 0, 3) : 0.0;
    const Linder l = run_linder(s, t, ulam, dsrch);

    std::vector<double> trial(m, 0.0);
    for (int64_t i = 0; i < m; ++i) {
      if (s.iyfree[i] == 0) continue;
      const double v = ulam[i] + t * dsrch[i];
      trial[i] = v < 0 ? 0 : v;
      if (v < 0 && dsrch[i] != 0) ++cut;
    }
    const Primal p = primal_point(s, trial);
    const std::vector<double> g = dual_gradient(s, trial);
    double dfdt = 0;
    for (int64_t i = 0; i < m; ++i)
      if (s.iyfree[i]) dfdt = dfdt + g[i] * dsrch[i];

    SCOPED_TRACE(round);
    EXPECT_TRUE(same_bits(l.x, p.x));
    EXPECT_TRUE(same_bits(l.y, p.y));
    for (int64_t i = 0; i < m; ++i)
      EXPECT_EQ(bits(l.uu[i]), bits(s.iyfree[i] ? g[i] : 0.0)) << i;
    EXPECT_EQ(bits(l.dfdt), bits(dfdt));
  }
  EXPECT_GT(cut, 20);
}

// A zero direction gives dfdt = 0 and the gradient at the cut ulam in uu; a
// step that is not a number spreads into the trial point and dfdt instead of
// being cut to zero.
TEST(Linder, ZeroNaNAndInfiniteDirections) {
  std::mt19937_64 rng(14);
  Subproblem s = random_subproblem(rng, 3, 4);
  s.iyfree = {1, 2, -1};
  const std::vector<double> ulam = {0.5, 0.0, 1.5};
  const std::vector<double> zero(3, 0.0);
  Linder l = run_linder(s, 0.7, ulam, zero);
  EXPECT_EQ(bits(l.dfdt), bits(0.0));
  EXPECT_TRUE(same_bits(l.uu, dual_gradient(s, ulam)));

  l = run_linder(s, kNaN, ulam, {1, -1, 1});
  EXPECT_TRUE(std::isnan(l.dfdt));
  for (const double u : l.uu) EXPECT_TRUE(std::isnan(u));

  // A fixed variable contributes nothing, not even 0 * its direction: an
  // infinite or NaN direction there leaves dfdt that of the free ones.
  s.iyfree = {1, 0, 2};
  const std::vector<double> g = dual_gradient(s, {0.5, 0.0, 1.5});
  for (const double d : {kNaN, std::numeric_limits<double>::infinity()}) {
    l = run_linder(s, 0.0, ulam, {0.25, d, -0.5});
    EXPECT_EQ(bits(l.dfdt), bits(g[2] * -0.5 + (g[0] * 0.25 + 0.0)));
    EXPECT_EQ(bits(l.uu[1]), bits(0.0));
  }
}

struct Counts {
  int64_t m, n;
};

std::string counts_name(const ::testing::TestParamInfo<Counts> &info) {
  auto name = [](int64_t v) {
    return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v);
  };
  return "m" + name(info.param.m) + "_n" + name(info.param.n);
}

// The arrays of every routine, each with sentinel guards; arrays whose count
// is zero or less hold nothing but sentinels, so reading them would spread a
// NaN and writing them would show.
struct GuardedDual {
  int64_t m, n;
  Guarded<double> x, y, ulam, dsrch, uu, gradf, xlow, xupp, alfa, beta, a, c, b,
      p_mma, q, p0, q0;
  Guarded<int64_t> iyfree;
  GuardedDual(const Subproblem &s, int64_t m_, int64_t n_,
              const std::vector<double> &u, const std::vector<double> &d)
      : m(m_), n(n_), x(s.n), y(s.m), ulam(u), dsrch(d), uu(s.m), gradf(s.m),
        xlow(s.xlow), xupp(s.xupp), alfa(s.alfa), beta(s.beta), a(s.a), c(s.c),
        b(s.b), p_mma(s.p_mma), q(s.q), p0(s.p0), q0(s.q0), iyfree(s.iyfree) {}
  std::vector<const Guarded<double> *> read_only() const {
    return {&ulam, &dsrch, &xlow,  &xupp, &alfa, &beta, &a,
            &c,    &b,     &p_mma, &q,    &p0,   &q0};
  }
};

class DualCountsTest : public ::testing::TestWithParam<Counts> {};

// With m <= 0: x is still computed (from p0 and q0 alone), z and dfdt are 0,
// and y, gradf, uu are not touched. With n <= 0: x is not touched, and y, z,
// the gradient and dfdt are those of the same multipliers with any design
// variables, since only the sums over j are missing.
TEST_P(DualCountsTest, TouchOnlyWhatTheCountsAllow) {
  const int64_t m = GetParam().m, n = GetParam().n;
  const int64_t mm = std::max<int64_t>(m, 0), nn = std::max<int64_t>(n, 0);
  std::mt19937_64 rng(15);
  Subproblem s = random_subproblem(rng, mm, nn);
  s.iyfree = std::vector<int64_t>(mm, 1);
  if (mm > 1) s.iyfree[1] = 0;
  std::vector<double> ulam(mm), dsrch(mm);
  for (auto &u : ulam) u = uniform(rng, 0.5, 3);
  for (auto &d : dsrch) d = uniform(rng, -1, 1);
  const double t = 0.25;
  // References from the sentinel-free arrays of the same size.
  const Primal ref = primal_point(s, ulam);
  const std::vector<double> gref = dual_gradient(s, ulam);
  const Linder lref = run_linder(s, t, ulam, dsrch);

  auto check = [&](const GuardedDual &g, bool x_written, bool y_written) {
    for (const auto *r : g.read_only()) EXPECT_TRUE(r->guards_intact());
    EXPECT_TRUE(g.iyfree.guards_intact());
    if (x_written) {
      EXPECT_TRUE(g.x.guards_intact());
    } else {
      EXPECT_TRUE(g.x.untouched());
    }
    if (y_written) {
      EXPECT_TRUE(g.y.guards_intact());
    } else {
      EXPECT_TRUE(g.y.untouched());
    }
  };

  {
    SCOPED_TRACE("xyzlam");
    GuardedDual g(s, m, n, ulam, dsrch);
    double z = kNaN;
    asymopt_xyzlam(&g.m, &g.n, g.x.data(), g.y.data(), &z, g.ulam.data(),
                   g.xlow.data(), g.xupp.data(), g.alfa.data(), g.beta.data(),
                   g.a.data(), nullptr, g.c.data(), g.p_mma.data(), g.q.data(),
                   g.p0.data(), g.q0.data(), g.iyfree.data());
    check(g, nn > 0, mm > 0);
    EXPECT_TRUE(same_bits(g.x.values(), ref.x));
    EXPECT_TRUE(same_bits(g.y.values(), ref.y));
    EXPECT_EQ(bits(z), bits(ref.z));
    if (mm == 0) {
      EXPECT_EQ(bits(z), bits(0.0));
    }
  }
  {
    SCOPED_TRACE("gradi");
    GuardedDual g(s, m, n, ulam, dsrch);
    asymopt_gradi(&g.m, &g.n, g.x.data(), g.y.data(), g.ulam.data(),
                  g.xlow.data(), g.xupp.data(), g.alfa.data(), g.beta.data(),
                  g.a.data(), g.b.data(), g.c.data(), g.p_mma.data(),
                  g.q.data(), g.p0.data(), g.q0.data(), g.gradf.data(),
                  g.iyfree.data());
    check(g, nn > 0, mm > 0);
    EXPECT_TRUE(same_bits(g.x.values(), ref.x));
    if (mm == 0) {
      EXPECT_TRUE(g.gradf.untouched());
    } else {
      EXPECT_TRUE(g.gradf.guards_intact());
      EXPECT_TRUE(same_bits(g.gradf.values(), gref));
    }
  }
  {
    SCOPED_TRACE("linder");
    GuardedDual g(s, m, n, ulam, dsrch);
    double dfdt = kNaN;
    asymopt_linder(&g.m, &g.n, &t, &dfdt, g.ulam.data(), g.dsrch.data(),
                   g.x.data(), g.y.data(), g.uu.data(), g.xlow.data(),
                   g.xupp.data(), g.alfa.data(), g.beta.data(), g.a.data(),
                   g.b.data(), g.c.data(), g.p_mma.data(), g.q.data(),
                   g.p0.data(), g.q0.data(), g.iyfree.data());
    check(g, nn > 0, mm > 0);
    EXPECT_TRUE(same_bits(g.x.values(), lref.x));
    EXPECT_EQ(bits(dfdt), bits(lref.dfdt));
    if (mm == 0) {
      EXPECT_EQ(bits(dfdt), bits(0.0));
      EXPECT_TRUE(g.uu.untouched());
    } else {
      EXPECT_TRUE(g.uu.guards_intact());
      EXPECT_TRUE(same_bits(g.uu.values(), lref.uu));
    }
  }
  if (nn == 0 && mm > 0) {
    // No design variables: gradf(i) = (-b(i) - y(i)) - a(i)*z.
    for (int64_t i = 0; i < mm; ++i)
      EXPECT_EQ(bits(gref[i]), bits((-s.b[i] - ref.y[i]) - s.a[i] * ref.z));
    // y and z do not depend on the design variables.
    std::mt19937_64 rng2(15);
    Subproblem with_design = random_subproblem(rng2, mm, 3);
    with_design.a = s.a;
    with_design.c = s.c;
    with_design.iyfree = s.iyfree;
    const Primal p = primal_point(with_design, ulam);
    EXPECT_TRUE(same_bits(p.y, ref.y));
    EXPECT_EQ(bits(p.z), bits(ref.z));
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, DualCountsTest,
                         ::testing::Values(Counts{0, 3}, Counts{-1, 3},
                                           Counts{3, 0}, Counts{3, -2},
                                           Counts{0, 0}, Counts{-4, -4},
                                           Counts{3, 4}),
                         counts_name);

// Results are bit-reproducible: sums run in their stated order and the
// library is built without fused multiply-add. For each multiply-add of these
// routines, and for the order of their sums, inputs are searched
// (deterministically) where the fused evaluation, or the sum in the other
// order, gives a different result than the stated evaluation; the routine
// must give the stated one. This translation unit is itself compiled without
// contraction, so the plain expressions below round twice.
struct RoundingCase {
  const char *name;
  // Draws inputs; returns true when they tell the stated evaluation from the
  // other one. Then runs the routine and stores its result and the stated
  // expectation.
  bool (*draw)(std::mt19937_64 &rng, double &got, double &want);
};

// One variable, one free constraint, move limits at the asymptotes so that x
// is the unclipped minimiser; returns x from xyzlam.
double xyzlam_one(double xlow, double xupp, double p0, double q0, double p,
                  double q, double lam) {
  const int64_t m = 1, n = 1, free_flag = 1;
  double x, y, z;
  const double a = 0, c = 1e300;
  asymopt_xyzlam(&m, &n, &x, &y, &z, &lam, &xlow, &xupp, &xlow, &xupp, &a,
                 nullptr, &c, &p, &q, &p0, &q0, &free_flag);
  return x;
}

double minimiser(double xlow, double xupp, double P, double Q) {
  const double sp = std::sqrt(P), sq = std::sqrt(Q);
  return (xlow * sp + xupp * sq) / (sp + sq);
}

const RoundingCase kRoundingCases[] = {
    {"xyzlam_coefficient_sums",
     [](std::mt19937_64 &rng, double &got, double &want) {
       const double xlow = -uniform(rng, 0.5, 2), xupp = uniform(rng, 0.5, 2);
       const double p0 = uniform(rng, 0.1, 1), q0 = uniform(rng, 0.1, 1);
       const double p = uniform(rng, 0.1, 1), q = uniform(rng, 0.1, 1);
       const double lam = uniform(rng, 0.1, 2);
       want = minimiser(xlow, xupp, p0 + p * lam, q0 + lam * q);
       const double fused =
           minimiser(xlow, xupp, std::fma(p, lam, p0), std::fma(lam, q, q0));
       if (same_bits(want, fused)) return false;
       got = xyzlam_one(xlow, xupp, p0, q0, p, q, lam);
       return true;
     }},
    {"xyzlam_minimiser_numerator",
     [](std::mt19937_64 &rng, double &got, double &want) {
       const double xlow = -uniform(rng, 0.5, 2), xupp = uniform(rng, 0.5, 2);
       const double P = uniform(rng, 0.1, 1), Q = uniform(rng, 0.1, 1);
       const double sp = std::sqrt(P), sq = std::sqrt(Q);
       want = minimiser(xlow, xupp, P, Q);
       const double f1 = std::fma(xlow, sp, xupp * sq) / (sp + sq);
       const double f2 = std::fma(xupp, sq, xlow * sp) / (sp + sq);
       if (same_bits(want, f1) || same_bits(want, f2)) return false;
       got = xyzlam_one(xlow, xupp, P, Q, 0, 0, 0);
       return true;
     }},
    {"xyzlam_sum_for_z",
     [](std::mt19937_64 &rng, double &got, double &want) {
       const int64_t m = 2, n = 0;
       const int64_t iyfree[2] = {1, 1};
       const double a[2] = {uniform(rng, 0.1, 1), uniform(rng, 0.1, 1)};
       const double lam[2] = {uniform(rng, 0.5, 2), uniform(rng, 0.5, 2)};
       const double c[2] = {1e300, 1e300};
       const double s1 = a[0] * lam[0];
       want = 10 * ((s1 + a[1] * lam[1]) - 1);
       const double fused = 10 * (std::fma(a[1], lam[1], s1) - 1);
       if (!(want > 0) || same_bits(want, fused)) return false;
       double y[2];
       asymopt_xyzlam(&m, &n, nullptr, y, &got, lam, nullptr, nullptr, nullptr,
                      nullptr, a, nullptr, c, nullptr, nullptr, nullptr,
                      nullptr, iyfree);
       return true;
     }},
    {"gradi_extra_variable_term",
     [](std::mt19937_64 &rng, double &got, double &want) {
       const int64_t m = 1, n = 0, free_flag = 1;
       const double a = uniform(rng, 0.5, 2), b = uniform(rng, -1, 1);
       const double c = uniform(rng, 0, 1), lam = uniform(rng, 1, 3);
       const double y = lam - c, z = 10 * (a * lam - 1);
       if (!(y > 0 && z > 0)) return false;
       want = (-b - y) - a * z;
       if (same_bits(want, std::fma(-a, z, -b - y))) return false;
       double yy;
       asymopt_gradi(&m, &n, nullptr, &yy, &lam, nullptr, nullptr, nullptr,
                     nullptr, &a, &b, &c, nullptr, nullptr, nullptr, nullptr,
                     &got, &free_flag);
       return true;
     }},
    {"linder_trial_vector",
     [](std::mt19937_64 &rng, double &got, double &want) {
       // m = 1, n = 0, a = 0: the gradient is -b - (trial - c).
       const int64_t m = 1, n = 0, free_flag = 1;
       const double a = 0, b = uniform(rng, -1, 1), c = 0;
       const double lam = uniform(rng, 0.5, 2), t = uniform(rng, 0.1, 2);
       const double d = uniform(rng, 0.1, 2);
       want = (-b - (t * d + lam)) * d + 0.0;
       const double fused = (-b - std::fma(t, d, lam)) * d + 0.0;
       if (same_bits(want, fused)) return false;
       double y, uu;
       asymopt_linder(&m, &n, &t, &got, &lam, &d, nullptr, &y, &uu, nullptr,
                      nullptr, nullptr, nullptr, &a, &b, &c, nullptr, nullptr,
                      nullptr, nullptr, &free_flag);
       return true;
     }},
    {"linder_dfdt_sum",
     [](std::mt19937_64 &rng, double &got, double &want) {
       // m = 2, n = 0, a = 0, c large: uu(i) = -b(i) exactly.
       const int64_t m = 2, n = 0;
       const int64_t iyfree[2] = {1, 1};
       const double a[2] = {0, 0}, c[2] = {1e300, 1e300}, lam[2] = {1, 1};
       const double b[2] = {uniform(rng, -2, 2), uniform(rng, -2, 2)};
       const double d[2] = {uniform(rng, -2, 2), uniform(rng, -2, 2)};
       const double t = 0;
       const double s1 = -b[0] * d[0] + 0.0;
       want = -b[1] * d[1] + s1;
       if (same_bits(want, std::fma(-b[1], d[1], s1))) return false;
       double y[2], uu[2];
       asymopt_linder(&m, &n, &t, &got, lam, d, nullptr, y, uu, nullptr,
                      nullptr, nullptr, nullptr, a, b, c, nullptr, nullptr,
                      nullptr, nullptr, iyfree);
       return true;
     }},
    {"xyzlam_sums_in_ascending_i",
     [](std::mt19937_64 &rng, double &got, double &want) {
       // One variable, three free constraints, limits at the asymptotes.
       const int64_t m = 3, n = 1;
       const int64_t iyfree[3] = {1, 1, 1};
       const double xlow = -uniform(rng, 0.5, 2), xupp = uniform(rng, 0.5, 2);
       const double p0 = uniform(rng, 0.1, 1), q0 = uniform(rng, 0.1, 1);
       double p[3], q[3], lam[3];
       const double a[3] = {0, 0, 0}, c[3] = {1e300, 1e300, 1e300};
       for (int i = 0; i < 3; ++i) {
         p[i] = uniform(rng, 0.1, 1);
         q[i] = uniform(rng, 0.1, 1);
         lam[i] = uniform(rng, 0.1, 2);
       }
       double P = p0, Q = q0, Pr = p0, Qr = q0;
       for (int i = 0; i < 3; ++i) {
         P = P + p[i] * lam[i];
         Q = Q + lam[i] * q[i];
         Pr = Pr + p[2 - i] * lam[2 - i];
         Qr = Qr + lam[2 - i] * q[2 - i];
       }
       want = minimiser(xlow, xupp, P, Q);
       if (same_bits(want, minimiser(xlow, xupp, Pr, Qr))) return false;
       double y[3], z;
       asymopt_xyzlam(&m, &n, &got, y, &z, lam, &xlow, &xupp, &xlow, &xupp, a,
                      nullptr, c, p, q, &p0, &q0, iyfree);
       return true;
     }},
    {"gradi_sum_in_ascending_j",
     [](std::mt19937_64 &rng, double &got, double &want) {
       // One free constraint, three variables; x comes from gradi itself.
       const int64_t m = 1, n = 3, free_flag = 1;
       const double a = 0, b = uniform(rng, -1, 1), c = 1e300, lam = 0.5;
       double xlow[3], xupp[3], p0[3], q0[3], p[3], q[3], x[3];
       for (int j = 0; j < 3; ++j) {
         xlow[j] = -uniform(rng, 0.5, 2);
         xupp[j] = uniform(rng, 0.5, 2);
         p0[j] = uniform(rng, 0.1, 1);
         q0[j] = uniform(rng, 0.1, 1);
         p[j] = uniform(rng, 0.1, 1);
         q[j] = uniform(rng, 0.1, 1);
       }
       double y;
       asymopt_gradi(&m, &n, x, &y, &lam, xlow, xupp, xlow, xupp, &a, &b, &c, p,
                     q, p0, q0, &got, &free_flag);
       auto term = [&](double g, int j) {
         return (g + p[j] / (xupp[j] - x[j])) + q[j] / (x[j] - xlow[j]);
       };
       const double start = (-b - y) - a * 0.0;
       want = term(term(term(start, 0), 1), 2);
       return !same_bits(want, term(term(term(start, 2), 1), 0));
     }},
};

class DualRounding : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(DualRounding, StatedOrderAndSeparateRounding) {
  std::mt19937_64 rng(2024);
  double got = kNaN, want = kNaN;
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    return GetParam().draw(r, got, want);
  })) << "no inputs found that tell the evaluations apart";
  EXPECT_EQ(bits(got), bits(want)) << got << " vs " << want;
}

INSTANTIATE_TEST_SUITE_P(Sites, DualRounding,
                         ::testing::ValuesIn(kRoundingCases),
                         [](const auto &info) { return info.param.name; });

} // namespace
} // namespace asymopt_test
