// The step with exact sums: the same bits for any split of the design
// variables over simulated ranks, exactly rounded right-hand sides, results
// close to the ordered step, and a failed reduction ending the step.
#include "fixtures.hpp"
#include "ranks.hpp"
#include "step_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace asymopt_test {
namespace {

// What a step leaves that every rank holds alike, and the design slices.
void expect_same_m_results(const State &r, const State &s, const char *who) {
  EXPECT_TRUE(same_bits(r.ulam, s.ulam)) << who << ": ulam";
  EXPECT_TRUE(same_bits(r.y, s.y)) << who << ": y";
  EXPECT_TRUE(same_bits(r.b, s.b)) << who << ": b";
  EXPECT_TRUE(same_bits(r.gradf, s.gradf)) << who << ": gradf";
  EXPECT_TRUE(same_bits(r.z, s.z)) << who << ": z";
  EXPECT_EQ(r.iyfree, s.iyfree) << who;
}

struct Size {
  int64_t m, n;
};

class DistStep : public ::testing::TestWithParam<Size> {};

// Two steps (the first, then one with a history) on one process, then the
// same steps with the variables cut into 1 to 4 slices at random points
// (slices may be empty): every rank ends with the one-process bits.
TEST_P(DistStep, SameBitsForAnySplit) {
  const Size size = GetParam();
  std::mt19937_64 rng(1400 + size.m * 131 + size.n);
  for (int trial = 0; trial < 4; ++trial) {
    const State start = random_state(rng, size.m, size.n);
    State whole = start;
    for (int64_t iter : {1, 5}) {
      ASSERT_EQ(whole.exact_step(iter), 0);
      if (iter == 1) whole.shift();
    }
    const int parts = 1 + trial % 4;
    const auto cuts = random_cuts(rng, size.n, parts);
    Ranks ranks(parts);
    std::vector<State> got;
    for (int r = 0; r < parts; ++r)
      got.push_back(start.slice(cuts[r], cuts[r + 1]));
    std::vector<int> status(parts, -1);
    ranks.run([&](int r) {
      for (int64_t iter : {1, 5}) {
        status[r] = got[r].exact_step(iter, Ranks::reduce, &ranks);
        if (status[r] != 0) return;
        if (iter == 1) got[r].shift();
      }
    });
    const State cut_whole = whole;
    for (int r = 0; r < parts; ++r) {
      const std::string who = "rank " + std::to_string(r) + " of " +
                              std::to_string(parts) + ", trial " +
                              std::to_string(trial);
      ASSERT_EQ(status[r], 0) << who;
      expect_same_m_results(got[r], whole, who.c_str());
      const State mine = whole.slice(cuts[r], cuts[r + 1]);
      EXPECT_TRUE(same_bits(got[r].xmma, mine.xmma)) << who << ": xmma";
      EXPECT_TRUE(same_bits(got[r].xlow, mine.xlow)) << who << ": xlow";
      EXPECT_TRUE(same_bits(got[r].p_mma, mine.p_mma)) << who << ": p_mma";
    }
  }
}

// The exact step and the ordered step solve the same subproblem; their sums
// differ by roundings only, and so do their designs and multipliers.
TEST_P(DistStep, CloseToTheOrderedStep) {
  const Size size = GetParam();
  std::mt19937_64 rng(77 + size.m + size.n);
  for (int trial = 0; trial < 4; ++trial) {
    State ordered = random_state(rng, size.m, size.n);
    State exact = ordered;
    ordered.ordered_step(5);
    ASSERT_EQ(exact.exact_step(5), 0);
    for (size_t j = 0; j < size_t(size.n); ++j) {
      EXPECT_TRUE(same_bits(exact.xlow[j], ordered.xlow[j]));
      EXPECT_NEAR(exact.xmma[j], ordered.xmma[j], 1e-9) << "x(" << j + 1 << ")";
    }
    for (size_t i = 0; i < size_t(size.m); ++i) {
      EXPECT_NEAR(exact.b[i], ordered.b[i], 1e-12 * (1 + size.n));
      EXPECT_NEAR(exact.ulam[i], ordered.ulam[i],
                  1e-7 * (1 + std::fabs(ordered.ulam[i])));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DistStep,
                         ::testing::Values(Size{1, 0}, Size{1, 1}, Size{1, 777},
                                           Size{2, 40}, Size{5, 301},
                                           Size{12, 90}, Size{0, 17},
                                           Size{1, 20000}, Size{3, 17000},
                                           Size{4, 17001}),
                         [](const auto &info) {
                           return "m" + std::to_string(info.param.m) + "_n" +
                                  std::to_string(info.param.n);
                         });

// b(i) and r0 are the correctly rounded sums of fmax(i), -fval(i) and the
// terms p(i,j)/(xupp(j) - xval(j)), q(i,j)/(xval(j) - xlow(j)) (f0val and the
// negated objective terms for r0), whose per-variable values are those of
// the ordered gensub; one reduction.
TEST(DistGensub, RightHandSidesAreRoundedOnce) {
  std::mt19937_64 rng(9);
  const int64_t m = 3, n = 500;
  State s = random_state(rng, m, n);
  for (size_t i = 0; i < size_t(m); ++i) s.fval[i] = uniform(rng, -1, 1);
  State o = s;
  double r0 = 0, r0_ordered = 0;
  asymopt_gensub(&m, &n, o.xval.data(), nullptr, nullptr, &o.f0val,
                 o.df0dx.data(), o.fmax.data(), o.fval.data(), o.dfdx.data(),
                 o.p_mma.data(), o.q.data(), o.b.data(), o.p0.data(),
                 o.q0.data(), &r0_ordered, o.xlow.data(), o.xupp.data());
  std::vector<int64_t> work(size_t(asymopt_dist_work_size(&m)));
  int calls = 0;
  auto count = [](int64_t *, int64_t, void *c) {
    ++*static_cast<int *>(c);
    return 0;
  };
  ASSERT_EQ(asymopt_dist_gensub(&m, &n, s.xval.data(), nullptr, nullptr,
                                &s.f0val, s.df0dx.data(), s.fmax.data(),
                                s.fval.data(), s.dfdx.data(), s.p_mma.data(),
                                s.q.data(), s.b.data(), s.p0.data(),
                                s.q0.data(), &r0, s.xlow.data(), s.xupp.data(),
                                work.data(), count, &calls),
            0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(same_bits(s.p_mma, o.p_mma) && same_bits(s.q0, o.q0));

  // The terms of each sum, one row per sum, padded with zeros.
  const int64_t k = m + 1, cols = 2 * n + 2;
  std::vector<double> terms(size_t(k * cols), 0.0);
  std::vector<double> sums(static_cast<size_t>(k));
  terms[0] = s.f0val;
  for (int64_t i = 0; i < m; ++i) {
    terms[size_t((i + 1) * cols)] = s.fmax[i];
    terms[size_t((i + 1) * cols + 1)] = -s.fval[i];
  }
  for (int64_t j = 0; j < n; ++j) {
    const double ux = s.xupp[j] - s.xval[j], xl = s.xval[j] - s.xlow[j];
    terms[size_t(2 + 2 * j)] = -(o.p0[j] / ux);
    terms[size_t(3 + 2 * j)] = -(o.q0[j] / xl);
    for (int64_t i = 0; i < m; ++i) {
      const size_t row = size_t((i + 1) * cols);
      terms[row + size_t(2 + 2 * j)] = o.p_mma[colmajor(i, j, m)] / ux;
      terms[row + size_t(3 + 2 * j)] = o.q[colmajor(i, j, m)] / xl;
    }
  }
  std::vector<int64_t> sum_work(size_t(k * ASYMOPT_DIST_WORDS));
  ASSERT_EQ(asymopt_dist_sums(&k, &cols, terms.data(), sums.data(),
                              sum_work.data(), nullptr, nullptr),
            0);
  EXPECT_TRUE(same_bits(r0, sums[0]));
  for (int64_t i = 0; i < m; ++i)
    EXPECT_TRUE(same_bits(s.b[i], sums[size_t(i + 1)])) << "b(" << i + 1 << ")";
  EXPECT_NEAR(r0, r0_ordered, 1e-11 * n);
}

// Long sums go through bins, short ones straight into the accumulators; both
// give the same bits, also when some terms are zero or subnormal and
// the fast paths have to fall back to adding them one by one. The dual
// solver runs once on all variables (bins) and once on two halves (no bins).
TEST(DistMaxim, SameBitsWithAndWithoutBins) {
  for (const int64_t m : {4, 5, 10}) {
    std::mt19937_64 rng(4100 + m);
    const int64_t n = 20001;
    State s = random_state(rng, m, n);
    for (size_t j = 0; j < size_t(n); ++j) { // move limits inside the box
      s.alfa[j] = std::max(s.xmin[j], (s.xlow[j] + s.xval[j]) / 2);
      s.beta[j] = std::min(s.xmax[j], (s.xupp[j] + s.xval[j]) / 2);
    }
    double r0 = 0;
    asymopt_gensub(&m, &n, s.xval.data(), nullptr, nullptr, &s.f0val,
                   s.df0dx.data(), s.fmax.data(), s.fval.data(), s.dfdx.data(),
                   s.p_mma.data(), s.q.data(), s.b.data(), s.p0.data(),
                   s.q0.data(), &r0, s.xlow.data(), s.xupp.data());
    // Zero both coefficients of one entry (a zero slope: zero Hessian
    // terms) or make one subnormal, in a few variables.
    for (int k = 0; k < 40; ++k) {
      const size_t at = size_t(rng() % uint64_t(m * n));
      if (k % 2 == 0) {
        s.p_mma[at] = 0.0;
        s.q[at] = 0.0;
      } else {
        s.q[at] = 3 * std::numeric_limits<double>::denorm_min();
      }
    }
    auto solve = [m](State &t, asymopt_reducer reduce, void *context) {
      std::vector<int64_t> work(size_t(asymopt_dist_work_size(&m)));
      return asymopt_dist_maxim(
          &m, &t.n, &t.geps, t.iyfree.data(), t.gradf.data(), t.dsrch.data(),
          t.hessf.data(), t.xmma.data(), t.y.data(), &t.z, t.ulam.data(),
          t.uu.data(), t.xlow.data(), t.xupp.data(), t.alfa.data(),
          t.beta.data(), t.a.data(), t.b.data(), t.c.data(), t.p_mma.data(),
          t.q.data(), t.p0.data(), t.q0.data(), nullptr, work.data(), reduce,
          context);
    };
    State whole = s;
    ASSERT_EQ(solve(whole, nullptr, nullptr), 0);
    const int64_t half = n / 2;
    std::vector<State> got = {s.slice(0, half), s.slice(half, n)};
    Ranks ranks(2);
    std::vector<int> status(2, -1);
    ranks.run([&](int r) { status[r] = solve(got[r], Ranks::reduce, &ranks); });
    for (int r = 0; r < 2; ++r) {
      const std::string who =
          "m = " + std::to_string(m) + ", half " + std::to_string(r);
      ASSERT_EQ(status[r], 0) << who;
      expect_same_m_results(got[r], whole, who.c_str());
      EXPECT_TRUE(same_bits(got[r].hessf, whole.hessf)) << who << ": hessf";
      const State mine = whole.slice(r == 0 ? 0 : half, r == 0 ? half : n);
      EXPECT_TRUE(same_bits(got[r].xmma, mine.xmma)) << who << ": x";
    }
  }
}

// A reducer that fails on its k-th call ends the step there: the status comes
// back and no further reduction is attempted.
TEST(DistStep, FailedReductionEndsTheStep) {
  struct Failing {
    int calls = 0;
    int fail_at;
  };
  auto reduce = [](int64_t *, int64_t, void *c) {
    auto *f = static_cast<Failing *>(c);
    return ++f->calls == f->fail_at ? 42 : 0;
  };
  std::mt19937_64 rng(5);
  const State start = random_state(rng, 3, 60);
  State full = start;
  Failing counter{0, 0};
  ASSERT_EQ(full.exact_step(1, reduce, &counter), 0);
  ASSERT_GT(counter.calls, 3);
  for (const int fail_at : {1, 2, counter.calls}) {
    State s = start;
    Failing f{0, fail_at};
    EXPECT_EQ(s.exact_step(1, reduce, &f), 42);
    EXPECT_EQ(f.calls, fail_at);
  }
}

// The cantilever of n segments: minimise sum x(j) subject to
// sum c(j)/x(j)^3 <= 1; at the optimum x(j) = k c(j)^(1/4) with
// k = (sum c(j)^(1/4))^(1/3). Exact and ordered runs both reach it and stay
// close to each other throughout.
TEST(DistStep, CantileverRunsReachTheOptimum) {
  const int64_t n = 400;
  std::vector<double> cj(n);
  double s4 = 0;
  for (int64_t j = 0; j < n; ++j) {
    cj[j] = 1.0 + double(j % 17);
    s4 += std::pow(cj[j], 0.25);
  }
  const double k = std::cbrt(s4);
  State ordered(1, n);
  for (int64_t j = 0; j < n; ++j) {
    ordered.xmin[j] = 0.5 * k;
    ordered.xmax[j] = 5 * k;
    ordered.xval[j] = 2 * k;
  }
  ordered.fmax[0] = 1;
  ordered.c[0] = 1e7; // above the multiplier, about k^4 / 3
  State exact = ordered;
  auto evaluate = [&](State &s) {
    s.f0val = 0;
    s.fval[0] = 0;
    for (int64_t j = 0; j < n; ++j) {
      const double x = s.xval[j];
      s.f0val += x;
      s.df0dx[j] = 1;
      s.fval[0] += cj[j] / (x * x * x);
      s.dfdx[j] = -3 * cj[j] / (x * x * x * x);
    }
  };
  for (int64_t iter = 1; iter <= 40; ++iter) {
    evaluate(ordered);
    evaluate(exact);
    ordered.ordered_step(iter);
    ASSERT_EQ(exact.exact_step(iter), 0);
    for (int64_t j = 0; j < n; ++j)
      ASSERT_NEAR(exact.xmma[j], ordered.xmma[j], 1e-8 * k) << iter;
    ordered.shift();
    exact.shift();
  }
  for (int64_t j = 0; j < n; ++j)
    EXPECT_NEAR(exact.xval[j], k * std::pow(cj[j], 0.25), 1e-5 * k);
}

} // namespace
} // namespace asymopt_test
