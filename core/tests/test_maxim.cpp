// Dual maximization: optimality of its result on random subproblems, its
// quick returns, the release of the lowest index among equal gradients,
// independence from the incoming contents of the arrays it writes, and
// agreement with the driver written out step by step.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "asymopt.h"
#include "fixtures.hpp"

namespace {

using asymopt_test::bits;
using asymopt_test::Guarded;
using asymopt_test::packed_size;
using asymopt_test::Subproblem;

// Everything maxim writes, in guarded arrays; all start as sentinels unless a
// fill value is given.
struct MaximResult {
  Guarded<int64_t> iyfree;
  Guarded<double> gradf, dsrch, hessf, x, y, ulam, uu;
  double z;

  explicit MaximResult(const Subproblem &s)
      : iyfree(size_t(s.m)), gradf(size_t(s.m)), dsrch(size_t(s.m)),
        hessf(packed_size(s.m)), x(size_t(s.n)), y(size_t(s.m)),
        ulam(size_t(s.m)), uu(size_t(s.m)), z(asymopt_test::sentinel(0.0)) {}

  void fill(double v, int64_t flag) {
    for (size_t i = 0; i < iyfree.size(); ++i) iyfree[i] = flag;
    for (auto *g : {&gradf, &dsrch, &hessf, &x, &y, &ulam, &uu})
      for (size_t i = 0; i < g->size(); ++i) (*g)[i] = v;
    z = v;
  }
};

void run_maxim(const Subproblem &s, double geps, MaximResult &r) {
  asymopt_maxim(&s.m, &s.n, &geps, r.iyfree.data(), r.gradf.data(),
                r.dsrch.data(), r.hessf.data(), r.x.data(), r.y.data(), &r.z,
                r.ulam.data(), r.uu.data(), s.xlow.data(), s.xupp.data(),
                s.alfa.data(), s.beta.data(), s.a.data(), s.b.data(),
                s.c.data(), s.p_mma.data(), s.q.data(), s.p0.data(),
                s.q0.data());
}

// The dual optimality conditions within geps, checked against gradi and
// xyzlam evaluated afresh at the returned multipliers and free set.
void expect_dual_optimal(const Subproblem &s, double geps,
                         const MaximResult &r) {
  const std::vector<double> u = r.ulam.values();
  const std::vector<int64_t> f = r.iyfree.values();
  const std::vector<double> g = asymopt_test::dual_gradient(s, u, f);
  const auto p = asymopt_test::primal_point(s, u, f);
  for (int64_t i = 0; i < s.m; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(f[i] == 0 || f[i] == 1) << f[i];
    EXPECT_EQ(bits(r.gradf[i]), bits(g[i])); // the gradient at the result
    EXPECT_EQ(bits(r.y[i]), bits(p.y[i]));
    if (f[i] == 1) {
      EXPECT_GE(u[i], 0.0);
      EXPECT_LE(std::fabs(g[i]), geps);
    } else {
      EXPECT_EQ(bits(u[i]), bits(0.0));
      EXPECT_LE(g[i], geps);
    }
  }
  for (int64_t j = 0; j < s.n; ++j) EXPECT_EQ(bits(r.x[j]), bits(p.x[j]));
  EXPECT_EQ(bits(r.z), bits(p.z));
}

TEST(Maxim, RandomSubproblemsReachTheDualOptimum) {
  std::mt19937_64 rng(21);
  int with_active = 0;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t m = 1 + int64_t(rng() % 7), n = 1 + int64_t(rng() % 10);
    const Subproblem s = asymopt_test::random_subproblem(rng, m, n);
    const double geps = trial % 3 == 0 ? 1e-6 : 1e-9;
    MaximResult r(s);
    run_maxim(s, geps, r);
    expect_dual_optimal(s, geps, r);
    for (const auto *g :
         {&r.gradf, &r.dsrch, &r.hessf, &r.x, &r.y, &r.ulam, &r.uu})
      EXPECT_TRUE(g->guards_intact());
    EXPECT_TRUE(r.iyfree.guards_intact());
    for (int64_t i = 0; i < m; ++i)
      if (r.ulam[i] > 0) {
        ++with_active;
        break;
      }

    // No non-negative multiplier vector gives a larger dual value (the dual
    // is concave): probe around the result and far from it.
    Subproblem all_free = s;
    all_free.iyfree.assign(size_t(m), 1);
    const std::vector<double> u = r.ulam.values();
    const long double best = asymopt_test::dual_value(all_free, u);
    for (int probe = 0; probe < 10; ++probe) {
      std::vector<double> v(u);
      const double scale = probe < 5 ? 1e-3 : 1.0;
      for (auto &e : v)
        e = std::fmax(0.0, e + scale * asymopt_test::uniform(rng, -1, 1));
      EXPECT_LE(double(asymopt_test::dual_value(all_free, v) - best),
                1e-7 * (1 + std::fabs(double(best))));
    }
  }
  EXPECT_GT(with_active, 100); // most problems have an active constraint
}

TEST(Maxim, NoConstraintsTouchesNoDualArray) {
  std::mt19937_64 rng(22);
  const Subproblem s = asymopt_test::random_subproblem(rng, 0, 4);
  MaximResult r(s);
  run_maxim(s, 1e-7, r);
  const auto p = asymopt_test::primal_point(s, {});
  for (size_t j = 0; j < 4; ++j) EXPECT_EQ(bits(r.x[j]), bits(p.x[j]));
  EXPECT_EQ(bits(r.z), bits(0.0));
  EXPECT_TRUE(r.iyfree.untouched());
  for (const auto *g : {&r.gradf, &r.dsrch, &r.hessf, &r.y, &r.ulam, &r.uu})
    EXPECT_TRUE(g->untouched());
}

// geps equal to the largest gradient at zero multipliers: no subspa call, the
// multipliers stay zero, and only the component equal to geps is flagged.
TEST(Maxim, GradientAtZeroWithinToleranceSkipsTheSolver) {
  std::mt19937_64 rng(23);
  for (int found = 0; found < 10;) {
    const Subproblem s = asymopt_test::random_subproblem(rng, 4, 3);
    const std::vector<double> zero(4, 0.0);
    const std::vector<double> g0 = asymopt_test::dual_gradient(s, zero);
    double geps = 0;
    int64_t top = -1;
    for (int64_t i = 0; i < 4; ++i)
      if (g0[i] > geps) {
        geps = g0[i];
        top = i;
      }
    if (top < 0) continue;
    ++found;
    MaximResult r(s);
    run_maxim(s, geps, r);
    for (int64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(bits(r.ulam[i]), bits(0.0));
      EXPECT_EQ(r.iyfree[i], g0[i] == geps ? 1 : 0);
      EXPECT_EQ(bits(r.gradf[i]), bits(g0[i]));
    }
    EXPECT_EQ(r.iyfree[top], 1);
    const auto p = asymopt_test::primal_point(s, zero, r.iyfree.values());
    for (int64_t j = 0; j < 3; ++j) EXPECT_EQ(bits(r.x[j]), bits(p.x[j]));
    EXPECT_EQ(bits(r.z), bits(0.0));
    EXPECT_TRUE(r.dsrch.untouched()); // subspa never ran
    EXPECT_TRUE(r.hessf.untouched());
    EXPECT_TRUE(r.uu.untouched());
  }
}

// Constraint 1 (1/x1 + 1/x2 <= 3.2) is violated at zero multipliers and
// raises x2 when it is enforced; constraints 2 and 3 are one and the same,
// 0.1/(1 - x2) <= 0.1/0.42, satisfied at zero multipliers and violated once
// constraint 1 holds. Their gradients are equal, so the release scan must
// free the lower index, 2, after which 3 is satisfied and stays fixed.
TEST(Maxim, EqualGradientsReleaseTheLowerIndex) {
  Subproblem s;
  s.m = 3;
  s.n = 2;
  s.xlow = {0, 0};
  s.xupp = {1, 1};
  s.alfa = {0.01, 0.01};
  s.beta = {0.99, 0.99};
  s.p0 = {1, 1};
  s.q0 = {1, 1};
  // Column by column: (constraint 1, 2, 3) for x1, then for x2.
  s.p_mma = {0, 0, 0, 0, 0.1, 0.1};
  s.q = {1, 0, 0, 1, 0, 0};
  s.b = {3.2, 0.1 / 0.42, 0.1 / 0.42};
  s.a = {0, 0, 0};
  s.c = {1000, 1000, 1000};
  s.iyfree = {1, 1, 1};
  const std::vector<double> g0 =
      asymopt_test::dual_gradient(s, {0.0, 0.0, 0.0});
  ASSERT_GT(g0[0], 0.0);
  ASSERT_LT(g0[1], 0.0);

  const double geps = 1e-9;
  MaximResult r(s);
  run_maxim(s, geps, r);
  expect_dual_optimal(s, geps, r);
  EXPECT_EQ(r.iyfree[0], 1);
  EXPECT_EQ(r.iyfree[1], 1);
  EXPECT_EQ(r.iyfree[2], 0);
  EXPECT_GT(r.ulam[0], 0.0);
  EXPECT_GT(r.ulam[1], 0.0);
  EXPECT_EQ(bits(r.gradf[1]), bits(r.gradf[2]));
}

// The incoming contents of every array maxim writes, and of z, do not change
// any result.
TEST(Maxim, ResultsDoNotDependOnIncomingContents) {
  std::mt19937_64 rng(24);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t m = 1 + int64_t(rng() % 5), n = 1 + int64_t(rng() % 6);
    const Subproblem s = asymopt_test::random_subproblem(rng, m, n);
    MaximResult r1(s), r2(s);
    r1.fill(nan, 7);
    r2.fill(-1e300, -1);
    run_maxim(s, 1e-8, r1);
    run_maxim(s, 1e-8, r2);
    EXPECT_EQ(r1.iyfree.values(), r2.iyfree.values());
    for (const auto mem : {&MaximResult::gradf, &MaximResult::x,
                           &MaximResult::y, &MaximResult::ulam})
      for (size_t i = 0; i < (r1.*mem).size(); ++i)
        EXPECT_EQ(bits((r1.*mem)[i]), bits((r2.*mem)[i]));
    EXPECT_EQ(bits(r1.z), bits(r2.z));
  }
}

// The driver written out step by step from the exported gradi, subspa and
// xyzlam; counts the subspa calls.
void reference_maxim(const Subproblem &s, double geps, MaximResult &r,
                     int &calls) {
  const int64_t m = s.m, n = s.n;
  auto gradi = [&] {
    asymopt_gradi(&m, &n, r.x.data(), r.y.data(), r.ulam.data(), s.xlow.data(),
                  s.xupp.data(), s.alfa.data(), s.beta.data(), s.a.data(),
                  s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
                  s.p0.data(), s.q0.data(), r.gradf.data(), r.iyfree.data());
  };
  calls = 0;
  for (int64_t i = 0; i < m; ++i) {
    r.ulam[i] = 0;
    r.iyfree[i] = 1;
  }
  gradi();
  double gstar = 0;
  if (m > 0) {
    for (int64_t i = 0; i < m; ++i) r.iyfree[i] = r.gradf[i] >= geps ? 1 : 0;
    gstar = 0 <= r.gradf[0] ? r.gradf[0] : 0;
    for (int64_t i = 1; i < m; ++i)
      if (gstar <= r.gradf[i]) gstar = r.gradf[i];
  }
  if (!(geps >= gstar)) {
    for (int64_t itr = 1; itr <= 3 * m + 10; ++itr) {
      int64_t ihity;
      const double f = 0;
      asymopt_subspa(&itr, &m, &n, &geps, &f, r.iyfree.data(), r.gradf.data(),
                     r.dsrch.data(), r.hessf.data(), r.x.data(), r.y.data(),
                     r.ulam.data(), r.uu.data(), s.xlow.data(), s.xupp.data(),
                     s.alfa.data(), s.beta.data(), s.a.data(), s.b.data(),
                     s.c.data(), s.p_mma.data(), s.q.data(), s.p0.data(),
                     s.q0.data(), &ihity);
      ++calls;
      if (ihity != 0) {
        r.iyfree[ihity - 1] = 0;
        r.ulam[ihity - 1] = 0;
        continue;
      }
      gradi();
      double best = 0;
      int64_t release = 0;
      for (int64_t i = 0; i < m; ++i)
        if (r.iyfree[i] != 1 && !(best >= r.gradf[i])) {
          release = i + 1;
          best = r.gradf[i];
        }
      if (release == 0 || geps >= best) break;
      r.iyfree[release - 1] = 1;
    }
  }
  asymopt_xyzlam(&m, &n, r.x.data(), r.y.data(), &r.z, r.ulam.data(),
                 s.xlow.data(), s.xupp.data(), s.alfa.data(), s.beta.data(),
                 s.a.data(), s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
                 s.p0.data(), s.q0.data(), r.iyfree.data());
}

// maxim agrees bit for bit with the step-by-step driver in everything it
// writes, including the work arrays.
TEST(Maxim, MatchesTheStepByStepDriverBitForBit) {
  std::mt19937_64 rng(25);
  int several = 0;
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t m = 1 + int64_t(rng() % 6), n = int64_t(rng() % 8);
    const Subproblem s = asymopt_test::random_subproblem(rng, m, n);
    const double geps = trial % 3 == 0 ? 1e-5 : 1e-9;
    MaximResult ref(s), r(s);
    int calls;
    reference_maxim(s, geps, ref, calls);
    run_maxim(s, geps, r);
    several += calls > 1;
    EXPECT_EQ(r.iyfree.values(), ref.iyfree.values());
    for (const auto mem :
         {&MaximResult::gradf, &MaximResult::dsrch, &MaximResult::hessf,
          &MaximResult::x, &MaximResult::y, &MaximResult::ulam,
          &MaximResult::uu})
      for (size_t i = 0; i < (r.*mem).size(); ++i)
        EXPECT_EQ(bits((r.*mem)[i]), bits((ref.*mem)[i]));
    EXPECT_EQ(bits(r.z), bits(ref.z));
  }
  EXPECT_GT(several, 30); // the free set changes in many of them
}

} // namespace
