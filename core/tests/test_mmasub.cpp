// The MMA step: whole optimizations of small problems with known optima,
// driven by the caller's outer loop; the step as the composition of its three
// stages; the cases without constraints or without variables; and the
// independence of its results from history it must ignore and from the
// incoming contents of the arrays it writes.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "asymopt.h"
#include "fixtures.hpp"

namespace {

using asymopt_test::bits;
using asymopt_test::packed_size;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// f0, its gradient, the constraint values and their gradients (m x n by
// columns) at x.
using Evaluate = std::function<void(
    const std::vector<double> &x, double &f0, std::vector<double> &df0dx,
    std::vector<double> &fval, std::vector<double> &dfdx)>;

// Every argument of one MMA step, sized for m constraints and n variables.
struct MmaArrays {
  int64_t m, n;
  double geps = 1e-7, z = 0, f0val = 0;
  std::vector<double> xval, xmma, xmin, xmax, xold1, xold2, xlow, xupp, alfa,
      beta, a, b, c, y, ulam, fval, fmax, df0dx, dfdx, p_mma, q, p0, q0, uu,
      gradf, dsrch, hessf;
  std::vector<int64_t> iyfree;

  MmaArrays(int64_t m_, int64_t n_)
      : m(m_), n(n_), xval(N()), xmma(N()), xmin(N()), xmax(N()), xold1(N()),
        xold2(N()), xlow(N()), xupp(N()), alfa(N()), beta(N()), a(M(), 0.0),
        b(M()), c(M(), 1000.0), y(M()), ulam(M()), fval(M()), fmax(M()),
        df0dx(N()), dfdx(M() * N()), p_mma(M() * N()), q(M() * N()), p0(N()),
        q0(N()), uu(M()), gradf(M()), dsrch(M()), hessf(packed_size(m)),
        iyfree(M()) {}
  size_t N() const { return size_t(n); }
  size_t M() const { return size_t(m); }

  void step(int64_t iter) {
    asymopt_mmasub(&iter, &m, &n, &geps, iyfree.data(), xval.data(),
                   xmma.data(), xmin.data(), xmax.data(), xold1.data(),
                   xold2.data(), xlow.data(), xupp.data(), alfa.data(),
                   beta.data(), a.data(), b.data(), c.data(), y.data(), &z,
                   ulam.data(), &f0val, fval.data(), fmax.data(), df0dx.data(),
                   dfdx.data(), p_mma.data(), q.data(), p0.data(), q0.data(),
                   uu.data(), gradf.data(), dsrch.data(), hessf.data());
  }

  // Garbage in every array the step writes, and in z.
  void fill_written(double v, int64_t flag) {
    for (auto *w : {&xmma, &alfa, &beta, &b, &y, &ulam, &p_mma, &q, &p0, &q0,
                    &uu, &gradf, &dsrch, &hessf})
      w->assign(w->size(), v);
    iyfree.assign(iyfree.size(), flag);
    z = v;
  }
};

::testing::AssertionResult same_bits(const std::vector<double> &u,
                                     const std::vector<double> &v,
                                     const char *what) {
  if (u.size() != v.size())
    return ::testing::AssertionFailure() << what << ": sizes differ";
  for (size_t i = 0; i < u.size(); ++i)
    if (bits(u[i]) != bits(v[i]))
      return ::testing::AssertionFailure()
             << what << "(" << i + 1 << "): " << u[i] << " vs " << v[i];
  return ::testing::AssertionSuccess();
}

// The results of a step: the new design, the subproblem's solution, the
// asymptotes, move limits and subproblem, and the dual solver's free set and
// gradient.
void expect_same_results(const MmaArrays &r, const MmaArrays &s) {
  EXPECT_TRUE(same_bits(r.xmma, s.xmma, "xmma"));
  EXPECT_TRUE(same_bits(r.y, s.y, "y"));
  EXPECT_EQ(bits(r.z), bits(s.z)) << "z";
  EXPECT_TRUE(same_bits(r.ulam, s.ulam, "ulam"));
  EXPECT_TRUE(same_bits(r.xlow, s.xlow, "xlow"));
  EXPECT_TRUE(same_bits(r.xupp, s.xupp, "xupp"));
  EXPECT_TRUE(same_bits(r.alfa, s.alfa, "alfa"));
  EXPECT_TRUE(same_bits(r.beta, s.beta, "beta"));
  EXPECT_TRUE(same_bits(r.p0, s.p0, "p0"));
  EXPECT_TRUE(same_bits(r.q0, s.q0, "q0"));
  EXPECT_TRUE(same_bits(r.p_mma, s.p_mma, "p_mma"));
  EXPECT_TRUE(same_bits(r.q, s.q, "q"));
  EXPECT_TRUE(same_bits(r.b, s.b, "b"));
  EXPECT_TRUE(same_bits(r.gradf, s.gradf, "gradf"));
  EXPECT_EQ(r.iyfree, s.iyfree);
}

// A problem with a known optimum, and the outer loop that solves it.
struct Problem {
  const char *name;
  int64_t m, n;
  std::vector<double> x0, xmin, xmax, fmax;
  Evaluate evaluate;
  std::vector<double> xopt;
  double fopt;
  std::vector<double> ulam_opt; // the problem's Lagrange multipliers there
};

void PrintTo(const Problem &p, std::ostream *os) { *os << p.name; }

// The caller's loop: evaluate at xval, step, then shift the history
// (xold1 -> xold2, xval -> xold1, xmma -> xval); xlow and xupp stay as the
// step left them. Stops once the design no longer moves.
MmaArrays optimize(const Problem &pb, int max_iter, int &iterations) {
  MmaArrays s(pb.m, pb.n);
  s.xval = pb.x0;
  s.xmin = pb.xmin;
  s.xmax = pb.xmax;
  s.fmax = pb.fmax;
  iterations = 0;
  for (int64_t iter = 1; iter <= max_iter; ++iter) {
    pb.evaluate(s.xval, s.f0val, s.df0dx, s.fval, s.dfdx);
    s.step(iter);
    double change = 0;
    for (size_t j = 0; j < s.N(); ++j)
      change = std::fmax(change, std::fabs(s.xmma[j] - s.xval[j]));
    s.xold2 = s.xold1;
    s.xold1 = s.xval;
    s.xval = s.xmma;
    iterations = int(iter);
    if (change < 1e-9) break;
  }
  pb.evaluate(s.xval, s.f0val, s.df0dx, s.fval, s.dfdx);
  return s;
}

// Five-segment cantilever: minimise the weight 0.0624 (x1 + ... + x5) under
// a tip-displacement limit 61/x1^3 + 37/x2^3 + 19/x3^3 + 7/x4^3 + 1/x5^3 <= 1.
// At the optimum x(j) = k c(j)^(1/4) with k = (sum c(j)^(1/4))^(1/3), and the
// weight is 0.0624 (sum c(j)^(1/4))^(4/3), about 1.33996.
const double kCantileverC[5] = {61, 37, 19, 7, 1};

Problem cantilever() {
  double s = 0;
  for (const double cj : kCantileverC) s += std::pow(cj, 0.25);
  const double k = std::cbrt(s);
  std::vector<double> xopt;
  for (const double cj : kCantileverC) xopt.push_back(k * std::pow(cj, 0.25));
  return {"Cantilever",
          1,
          5,
          std::vector<double>(5, 5.0),
          std::vector<double>(5, 1.0),
          std::vector<double>(5, 10.0),
          {1.0},
          [](const std::vector<double> &x, double &f0,
             std::vector<double> &df0dx, std::vector<double> &fval,
             std::vector<double> &dfdx) {
            f0 = 0;
            fval[0] = 0;
            for (size_t j = 0; j < 5; ++j) {
              f0 += 0.0624 * x[j];
              df0dx[j] = 0.0624;
              fval[0] += kCantileverC[j] / (x[j] * x[j] * x[j]);
              dfdx[j] = -3 * kCantileverC[j] / std::pow(x[j], 4);
            }
          },
          xopt,
          0.0624 * std::pow(s, 4.0 / 3.0),
          {0.0624 / 3 * std::pow(k, 4)}};
}

// minimise (x1 - 2)^2 + (x2 - 1)^2 subject to x1^2 - x2 <= 0 and
// x1 + x2 <= 2: both constraints active at (1, 1), multipliers 2/3 each.
Problem parabola_and_line() {
  return {"ParabolaAndLine",
          2,
          2,
          {0.5, 0.5},
          {-2, -2},
          {3, 3},
          {0, 2},
          [](const std::vector<double> &x, double &f0,
             std::vector<double> &df0dx, std::vector<double> &fval,
             std::vector<double> &dfdx) {
            f0 = (x[0] - 2) * (x[0] - 2) + (x[1] - 1) * (x[1] - 1);
            df0dx = {2 * (x[0] - 2), 2 * (x[1] - 1)};
            fval = {x[0] * x[0] - x[1], x[0] + x[1]};
            // Column by column: d/dx1 of both constraints, then d/dx2.
            dfdx = {2 * x[0], 1, -1, 1};
          },
          {1, 1},
          1,
          {2.0 / 3, 2.0 / 3}};
}

// A constraint that is not active at the optimum: minimise
// (x1 - 5)^2 + (x2 + 1)^2 over [0, 4]^2 subject to x1 + x2 <= 6. The
// optimum is the corner (4, 0) with multiplier 0.
Problem inactive_constraint() {
  return {"InactiveConstraint",
          1,
          2,
          {1.5, 2.5},
          {0, 0},
          {4, 4},
          {6},
          [](const std::vector<double> &x, double &f0,
             std::vector<double> &df0dx, std::vector<double> &fval,
             std::vector<double> &dfdx) {
            f0 = (x[0] - 5) * (x[0] - 5) + (x[1] + 1) * (x[1] + 1);
            df0dx = {2 * (x[0] - 5), 2 * (x[1] + 1)};
            fval = {x[0] + x[1]};
            dfdx = {1, 1};
          },
          {4, 0},
          2,
          {0}};
}

// No constraints: a separable quadratic whose minimiser lies outside the
// box in every variable, so the optimum is a corner of the box. (An optimum
// strictly inside the box is not a fixed point of this method: the
// asymptotes cannot come closer than a hundredth of the box width, and the
// iterates cycle around such an optimum.)
Problem box_only() {
  return {"BoxOnlyNoConstraints",
          0,
          3,
          {1, 1, 1},
          {0, 0, 0},
          {2, 2, 2},
          {},
          [](const std::vector<double> &x, double &f0,
             std::vector<double> &df0dx, std::vector<double> &,
             std::vector<double> &) {
            const double t[3] = {-0.5, 2.5, 3};
            f0 = 0;
            for (size_t j = 0; j < 3; ++j) {
              f0 += (x[j] - t[j]) * (x[j] - t[j]);
              df0dx[j] = 2 * (x[j] - t[j]);
            }
          },
          {0, 2, 2},
          0.25 + 0.25 + 1,
          {}};
}

class MmaOptimization : public ::testing::TestWithParam<Problem> {};

TEST_P(MmaOptimization, ReachesTheKnownOptimum) {
  const Problem &pb = GetParam();
  int iterations = 0;
  const MmaArrays s = optimize(pb, 300, iterations);
  EXPECT_LT(iterations, 300) << "the design still moves";
  EXPECT_NEAR(s.f0val, pb.fopt, 1e-6 * (1 + std::fabs(pb.fopt)));
  for (size_t j = 0; j < s.N(); ++j) {
    EXPECT_NEAR(s.xval[j], pb.xopt[j], 1e-4) << "x(" << j + 1 << ")";
    EXPECT_GE(s.xval[j], pb.xmin[j]);
    EXPECT_LE(s.xval[j], pb.xmax[j]);
  }
  for (size_t i = 0; i < s.M(); ++i) {
    EXPECT_LE(s.fval[i], pb.fmax[i] + 1e-7) << "constraint " << i + 1;
    EXPECT_NEAR(s.ulam[i], pb.ulam_opt[i], 1e-4 * (1 + pb.ulam_opt[i]))
        << "multiplier " << i + 1;
    EXPECT_LE(s.y[i], 1e-7) << "elastic variable " << i + 1;
  }
  EXPECT_EQ(s.z, 0.0); // a = 0: the extra variable is never used
}

INSTANTIATE_TEST_SUITE_P(Table, MmaOptimization,
                         ::testing::Values(cantilever(), parabola_and_line(),
                                           inactive_constraint(), box_only()),
                         [](const ::testing::TestParamInfo<Problem> &info) {
                           return std::string(info.param.name);
                         });

// A step in the middle of a cantilever run: the state after k outer
// iterations, ready for step k + 1 (history, asymptotes and evaluation at
// xval in place).
MmaArrays cantilever_state(int k) {
  const Problem pb = cantilever();
  MmaArrays s(pb.m, pb.n);
  s.xval = pb.x0;
  s.xmin = pb.xmin;
  s.xmax = pb.xmax;
  s.fmax = pb.fmax;
  for (int64_t iter = 1; iter <= k; ++iter) {
    pb.evaluate(s.xval, s.f0val, s.df0dx, s.fval, s.dfdx);
    s.step(iter);
    s.xold2 = s.xold1;
    s.xold1 = s.xval;
    s.xval = s.xmma;
  }
  pb.evaluate(s.xval, s.f0val, s.df0dx, s.fval, s.dfdx);
  return s;
}

// A random problem state: design inside its box, history, asymptotes of an
// earlier step, random function values and gradients.
MmaArrays random_state(std::mt19937_64 &rng, int64_t m, int64_t n) {
  MmaArrays s(m, n);
  auto u = [&](double lo, double hi) {
    return asymopt_test::uniform(rng, lo, hi);
  };
  for (size_t j = 0; j < s.N(); ++j) {
    s.xmin[j] = u(-2, 1);
    s.xmax[j] = s.xmin[j] + u(0.1, 3);
    s.xval[j] = u(s.xmin[j], s.xmax[j]);
    s.xold1[j] = u(s.xmin[j], s.xmax[j]);
    s.xold2[j] = u(s.xmin[j], s.xmax[j]);
    const double w = s.xmax[j] - s.xmin[j];
    s.xlow[j] = s.xold1[j] - u(0.05, 2) * w;
    s.xupp[j] = s.xold1[j] + u(0.05, 2) * w;
    s.df0dx[j] = u(-2, 2);
  }
  s.f0val = u(-3, 3);
  for (size_t i = 0; i < s.M(); ++i) {
    s.fval[i] = u(-1, 1);
    s.fmax[i] = u(-1, 1);
    s.a[i] = rng() % 3 ? 0.0 : u(0, 1);
    s.c[i] = u(1, 100);
  }
  for (auto &v : s.dfdx) v = u(-2, 2);
  s.geps = 1e-8;
  return s;
}

// mmasub is asympt, then gensub on its asymptotes, then maxim on that
// subproblem, bit for bit, whatever the iteration number.
TEST(Mmasub, IsAsymptThenGensubThenMaxim) {
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t iter = trial % 4 == 0 ? 1 : trial % 4 == 1 ? 2 : 3 + trial;
    MmaArrays s =
        random_state(rng, 1 + int64_t(rng() % 5), 1 + int64_t(rng() % 8));
    MmaArrays r = s;

    s.step(iter);

    asymopt_asympt(&iter, &r.m, &r.n, r.xval.data(), r.xmin.data(),
                   r.xmax.data(), r.xold1.data(), r.xold2.data(), r.xlow.data(),
                   r.xupp.data(), r.alfa.data(), r.beta.data());
    double r0;
    asymopt_gensub(&r.m, &r.n, r.xval.data(), r.xmin.data(), r.xmax.data(),
                   &r.f0val, r.df0dx.data(), r.fmax.data(), r.fval.data(),
                   r.dfdx.data(), r.p_mma.data(), r.q.data(), r.b.data(),
                   r.p0.data(), r.q0.data(), &r0, r.xlow.data(), r.xupp.data());
    asymopt_maxim(&r.m, &r.n, &r.geps, r.iyfree.data(), r.gradf.data(),
                  r.dsrch.data(), r.hessf.data(), r.xmma.data(), r.y.data(),
                  &r.z, r.ulam.data(), r.uu.data(), r.xlow.data(),
                  r.xupp.data(), r.alfa.data(), r.beta.data(), r.a.data(),
                  r.b.data(), r.c.data(), r.p_mma.data(), r.q.data(),
                  r.p0.data(), r.q0.data());
    expect_same_results(r, s);
    EXPECT_TRUE(same_bits(r.dsrch, s.dsrch, "dsrch"));
    EXPECT_TRUE(same_bits(r.uu, s.uu, "uu"));
  }
}

// Two runs of the same step whose written arrays start out with different
// garbage (not-a-number and huge values, odd flags) give identical results,
// for random states and for the steps of a real optimization. Each entry of
// the work arrays uu, dsrch and hessf is either written alike in both runs
// or left holding its incoming value in both.
TEST(Mmasub, ResultsDoNotDependOnIncomingContents) {
  std::mt19937_64 rng(32);
  std::vector<std::pair<MmaArrays, int64_t>> states;
  for (const int k : {0, 1, 2, 5, 12})
    states.emplace_back(cantilever_state(k), k + 1);
  for (int trial = 0; trial < 30; ++trial)
    states.emplace_back(
        random_state(rng, 1 + int64_t(rng() % 5), 1 + int64_t(rng() % 8)),
        1 + trial % 4);
  int untouched = 0;
  for (size_t t = 0; t < states.size(); ++t) {
    SCOPED_TRACE(t);
    const int64_t iter = states[t].second;
    MmaArrays r = states[t].first, s = states[t].first;
    r.fill_written(kNaN, 3);
    s.fill_written(-1e300, -1);
    r.step(iter);
    s.step(iter);
    expect_same_results(r, s);
    for (const auto mem :
         {&MmaArrays::uu, &MmaArrays::dsrch, &MmaArrays::hessf})
      for (size_t i = 0; i < (r.*mem).size(); ++i) {
        const double u = (r.*mem)[i], v = (s.*mem)[i];
        if (std::isnan(u) && v == -1e300) {
          ++untouched;
        } else {
          EXPECT_EQ(bits(u), bits(v));
        }
      }
  }
  EXPECT_GT(untouched, 0); // some steps leave part of the work space unused
}

// While iter <= 2 the step reads neither the history nor the incoming
// asymptotes: iterations 1 and 2 agree whatever those arrays hold.
TEST(Mmasub, FirstTwoIterationsIgnoreTheHistory) {
  std::mt19937_64 rng(33);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    MmaArrays base =
        random_state(rng, 1 + int64_t(rng() % 4), 1 + int64_t(rng() % 6));
    MmaArrays r = base, s = base;
    for (auto *h : {&s.xold1, &s.xold2, &s.xlow, &s.xupp})
      h->assign(h->size(), kNaN);
    r.step(1);
    s.step(2);
    expect_same_results(r, s);
  }
}

// Without constraints every new variable is the minimiser of the objective's
// approximation, (xlow sqrt(p0) + xupp sqrt(q0)) / (sqrt(q0) + sqrt(p0)),
// raised to alfa and lowered to beta; z = 0 and no m-sized array is touched.
TEST(Mmasub, NoConstraintsGivesTheClippedMinimiser) {
  std::mt19937_64 rng(34);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    MmaArrays s = random_state(rng, 0, 1 + int64_t(rng() % 6));
    asymopt_test::Guarded<double> dual(0);
    asymopt_test::Guarded<int64_t> flags(0);
    const int64_t iter = 1 + trial % 4;
    s.z = kNaN;
    asymopt_mmasub(&iter, &s.m, &s.n, &s.geps, flags.data(), s.xval.data(),
                   s.xmma.data(), s.xmin.data(), s.xmax.data(), s.xold1.data(),
                   s.xold2.data(), s.xlow.data(), s.xupp.data(), s.alfa.data(),
                   s.beta.data(), dual.data(), dual.data(), dual.data(),
                   dual.data(), &s.z, dual.data(), &s.f0val, dual.data(),
                   dual.data(), s.df0dx.data(), dual.data(), dual.data(),
                   dual.data(), s.p0.data(), s.q0.data(), dual.data(),
                   dual.data(), dual.data(), dual.data());
    EXPECT_TRUE(dual.untouched());
    EXPECT_TRUE(flags.untouched());
    EXPECT_EQ(bits(s.z), bits(0.0));
    for (size_t j = 0; j < s.N(); ++j) {
      const double sp = std::sqrt(s.p0[j]), sq = std::sqrt(s.q0[j]);
      double x = (s.xlow[j] * sp + s.xupp[j] * sq) / (sq + sp);
      if (s.alfa[j] > x) x = s.alfa[j];
      if (s.beta[j] < x) x = s.beta[j];
      EXPECT_EQ(bits(s.xmma[j]), bits(x)) << "x(" << j + 1 << ")";
    }
  }
}

// Without variables the subproblem's right-hand sides are fmax - fval and no
// n-sized array is touched.
TEST(Mmasub, NoVariablesTouchesNoDesignArray) {
  MmaArrays s(2, 0);
  s.fval = {0.25, 3};
  s.fmax = {1, 1};
  asymopt_test::Guarded<double> design(0);
  const int64_t iter = 4;
  asymopt_mmasub(&iter, &s.m, &s.n, &s.geps, s.iyfree.data(), design.data(),
                 design.data(), design.data(), design.data(), design.data(),
                 design.data(), design.data(), design.data(), design.data(),
                 design.data(), s.a.data(), s.b.data(), s.c.data(), s.y.data(),
                 &s.z, s.ulam.data(), &s.f0val, s.fval.data(), s.fmax.data(),
                 design.data(), s.dfdx.data(), s.p_mma.data(), s.q.data(),
                 design.data(), design.data(), s.uu.data(), s.gradf.data(),
                 s.dsrch.data(), s.hessf.data());
  EXPECT_TRUE(design.untouched());
  EXPECT_EQ(bits(s.b[0]), bits(1 - 0.25));
  EXPECT_EQ(bits(s.b[1]), bits(1 - 3.0));
  // The dual gradient is -b - y: constraint 1 holds with multiplier 0, and
  // constraint 2 is met only by the elastic variable y(2) = 2, reached at
  // ulam(2) = c(2) + 2.
  EXPECT_EQ(bits(s.ulam[0]), bits(0.0));
  EXPECT_NEAR(s.y[1], 2.0, s.geps);
  EXPECT_NEAR(s.ulam[1], 1002.0, s.geps);
}

} // namespace
