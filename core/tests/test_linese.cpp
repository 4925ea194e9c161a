// Line search: the evaluation sequence and the result of the generic search
// for chosen slope functions, and the exported linese against that search
// driven by the exported linder on random subproblems.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asymopt.h"
#include "fixtures.hpp"
#include "line_search.hpp"

namespace {

// Used three ways here: as a slope value, as an input the search must not read, and as a fill that
// shows whether an output was written.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using asymopt_test::bits;

// Bit-identical, or both not a number.
bool same(double a, double b) {
  // Comparing bits keeps 0.0 and -0.0 apart, which == would not. NaNs need the second test because
  // two of them may differ in their bits.
  return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

::testing::AssertionResult same_sequence(const std::vector<double> &got,
                                         const std::vector<double> &want) {
  // Sizes are compared first and the loop stops as soon as ok is false, so want is never indexed
  // past its end when the search makes too many or too few evaluations.
  bool ok = got.size() == want.size();
  for (size_t i = 0; ok && i < got.size(); ++i) ok = same(got[i], want[i]);
  if (ok) return ::testing::AssertionSuccess();
  auto show = [](const std::vector<double> &v) {
    std::string s;
    char buf[40];
    for (const double e : v) {
      // Seventeen significant digits identify a double uniquely, so a difference in the last bit
      // is visible in the failure text and a printed value can be pasted back into the table. The
      // longest such number still fits the buffer.
      std::snprintf(buf, sizeof buf, " %.17g", e);
      s += buf;
    }
    return s;
  };
  return ::testing::AssertionFailure()
         << "evaluated at" << show(got) << "\n     expected" << show(want);
}

// One row: a slope function, the search's inputs, and the expected
// evaluation points (in order), step and flag.
struct SearchCase {
  const char *name;
  // A plain function pointer, so a slope here cannot capture state; the test wraps it in a lambda
  // to record the trial points.
  double (*slope)(double);
  double tmax;
  int64_t ihity;
  int64_t itesub;
  // Compared as a sequence, so a change that reaches the same step through other trials still
  // fails the row.
  std::vector<double> evaluations;
  double topt;
  int64_t ihitmx;
};

// With a slope that is never positive the search can find no bracket and runs through all its
// reductions. The constant 1 below does the same for the expansions.
double zero(double) { return 0; }
double one(double) { return 1; }
// A slope c - s changes sign at s = c, so the search brackets c and then narrows the bracket. For
// c = 100 the last bracket is 98.70 to 100.86 and the expected step is its lower end, where the
// slope is still positive.
double falling100(double s) { return 100 - s; }
double falling2_5(double s) { return 2.5 - s; }
double falling1(double s) { return 1 - s; }
double falling0_3(double s) { return 0.3 - s; }
double falling300(double s) { return 300 - s; }
double falling0_001(double s) { return 0.001 - s; }
double falling100_nan_at_4(double s) { return s == 4 ? kNaN : 100 - s; }
double one_nan_at_1(double s) { return s == 1 ? kNaN : 1; }
double falling100_nan_in_refinement(double s) {
  // The constant is the rounded square root of 64 * 128, the first refinement point of the factor
  // 2 search. The equality must hit that double exactly; if the refinement formula rounded
  // differently, the NaN would never be returned and the row would test nothing special.
  return s == 90.509667991878089 ? kNaN : 100 - s;
}

// 1, then 12 reductions by R from 1: 2^-8k for itesub <= 3, 2^-k above.
const std::vector<double> kZeroCoarse{
    1,       0x1p-8,  0x1p-16, 0x1p-24, 0x1p-32, 0x1p-40, 0x1p-48,
    0x1p-56, 0x1p-64, 0x1p-72, 0x1p-80, 0x1p-88, 0x1p-96};
// The slope is never positive along this list, so no refinement follows and the last entry, 2^-12,
// is also the expected step.
const std::vector<double> kZeroFine{1,       0x1p-1,  0x1p-2, 0x1p-3, 0x1p-4,
                                    0x1p-5,  0x1p-6,  0x1p-7, 0x1p-8, 0x1p-9,
                                    0x1p-10, 0x1p-11, 0x1p-12};
// 1, then 10 expansions by G.
const std::vector<double> kRisingCoarse{1,      0x1p8,  0x1p16, 0x1p24,
                                        0x1p32, 0x1p40, 0x1p48, 0x1p56,
                                        0x1p64, 0x1p72, 0x1p80};
// The mirror case: ten doublings from 1 reach 1024 with the slope still positive, and that last
// trial is returned without refinement.
const std::vector<double> kRisingFine{1,  2,   4,   8,   16,  32,
                                      64, 128, 256, 512, 1024};
// 100 - s with factor 2: expansion to 128, refinement of [64, 128].
const std::vector<double> kFalling100{1,
                                      2,
                                      4,
                                      8,
                                      16,
                                      32,
                                      64,
                                      128,
                                      90.509667991878089,
                                      107.63474115247547,
                                      98.701492826108208,
                                      103.07138124475227,
                                      100.86277408690474};
// Reduction to 0.5, then refinement of [0.5, 1] with every slope positive.
const std::vector<double> kHalfToOne{1,
                                     0.5,
                                     0.70710678118654757,
                                     0.84089641525371461,
                                     0.91700404320467122,
                                     0.95760328069857359,
                                     0.97857206208770009};

// Each refinement point is the geometric mean of the bracket, which replaces the lower end if the
// slope there is positive and the upper end otherwise. With bound 3 and slope 2.5 - s, the trials
// 3, 1 and 2 leave the bracket [2, 3], since doubling again would pass the bound. Then sqrt(6) =
// 2.449 has a positive slope and becomes the lower end, while 2.711, 2.577 and 2.512 each lower
// the upper end, so 2.449 is returned. A factor of 256 leaves a wider bracket and so needs more
// refinements than a factor of 2.
const SearchCase kSearchCases[] = {
    {"Falling100Itesub4", falling100, 0, 0, 4, kFalling100, 98.701492826108208,
     0},
    {"Falling100Itesub1",
     falling100,
     0,
     0,
     1,
     {1, 256, 16, 64, 128, 90.509667991878089, 107.63474115247547,
      98.701492826108208, 103.07138124475227, 100.86277408690474},
     98.701492826108208,
     0},
    {"NaNAtExpansionTrialCountsAsPositive", falling100_nan_at_4, 0, 0, 4,
     kFalling100, 98.701492826108208, 0},
    {"NaNInRefinementCountsAsNotPositive",
     falling100_nan_in_refinement,
     0,
     0,
     4,
     {1, 2, 4, 8, 16, 32, 64, 128, 90.509667991878089, 76.109255360174146,
      82.997731497664617, 86.67235500396113, 88.570232445685235},
     88.570232445685235,
     0},
    {"BoundedExpansionStopsBeforeTmax",
     falling2_5,
     3,
     1,
     4,
     {3, 1, 2, 2.4494897427831783, 2.7108060108295344, 2.5768375032589712,
      2.512356868172168},
     2.4494897427831783,
     0},
    {"BoundedExpansionFactor256",
     falling300,
     1000,
     2,
     1,
     {1000, 1, 256, 505.96442562694068, 359.89844812182344, 303.5358343246919,
      278.75647721106162, 290.88241590661943, 297.14177895845904},
     297.14177895845904,
     0},
    {"BoundBelowOneReducesFromTmax",
     falling0_3,
     0.5,
     2,
     4,
     {0.5, 0.25, 0.35355339059327379, 0.29730177875068026, 0.32420988866275241,
      0.310464453018371, 0.30381183999511718},
     0.29730177875068026,
     0},
    {"ReductionFactor256",
     falling0_001,
     0,
     0,
     2,
     {1, 0.00390625, 1.52587890625e-05, 0.000244140625, 0.0009765625,
      0.001953125, 0.0013810679320049757, 0.0011613350732448448,
      0.0010649489576809157, 0.0010197986156517712, 0.00099794643423253577},
     0.00099794643423253577,
     0},
    {"ZeroSlopeItesub1", zero, 0, 0, 1, kZeroCoarse, 0x1p-96, 0},
    {"ZeroSlopeItesub3", zero, 0, 0, 3, kZeroCoarse, 0x1p-96, 0},
    {"ZeroSlopeItesub4", zero, 0, 0, 4, kZeroFine, 0x1p-12, 0},
    {"ZeroSlopeItesub5", zero, 0, 0, 5, kZeroFine, 0x1p-12, 0},
    {"ZeroSlopeItesub6", zero, 0, 0, 6, {1}, 1, 0},
    {"ZeroSlopeItesub40", zero, 0, 0, 40, {1}, 1, 0},
    {"ZeroAtUnitStepItesub6Accepts", falling1, 0, 0, 6, {1}, 1, 0},
    {"ZeroAtUnitStepItesub5Reduces", falling1, 0, 0, 5, kHalfToOne,
     0.97857206208770009, 0},
    {"NaNAtUnitStepItesub6Reduces", one_nan_at_1, 0, 0, 6, kHalfToOne,
     0.97857206208770009, 0},
    {"PositiveAtBoundReturnsTmax", one, 0.7, 1, 4, {0.7}, 0.7, 1},
    {"PositiveAtLargeBoundReturnsTmax", one, 1e20, 3, 1, {1e20}, 1e20, 1},
    {"TmaxZero", zero, 0, 1, 4, std::vector<double>(13, 0.0), 0, 0},
    {"TmaxNaNReducesFromNaN", falling1, kNaN, 1, 4,
     std::vector<double>(13, kNaN), kNaN, 0},
    {"PositiveEverywhereItesub1", one, 0, 0, 1, kRisingCoarse, 0x1p80, 0},
    {"PositiveEverywhereItesub3", one, 0, 0, 3, kRisingCoarse, 0x1p80, 0},
    {"PositiveEverywhereItesub4", one, 0, 0, 4, kRisingFine, 1024, 0},
    {"PositiveEverywhereItesub5", one, 0, 0, 5, kRisingFine, 1024, 0},
    {"PositiveEverywhereItesub6", one, 0, 0, 6, {1}, 1, 0},
};

class LineSearchSequence : public ::testing::TestWithParam<SearchCase> {};

// The recording lambda passes each trial step on unchanged, so the order and number of calls are
// checked along with the result.
TEST_P(LineSearchSequence, EvaluatesAndReturnsAsListed) {
  const SearchCase &tc = GetParam();
  std::vector<double> seen;
  auto slope = [&](double s) {
    seen.push_back(s);
    return tc.slope(s);
  };
  // Neither start value is an expected result in the table, so a search that leaves topt or ihitmx
  // unset fails.
  double topt = -12345;
  int64_t ihitmx = -7;
  asymopt::detail::line_search(slope, tc.tmax, topt, tc.ihity, ihitmx,
                               tc.itesub);
  EXPECT_TRUE(same_sequence(seen, tc.evaluations));
  EXPECT_TRUE(same(topt, tc.topt)) << "topt " << topt;
  EXPECT_EQ(ihitmx, tc.ihitmx);
}

INSTANTIATE_TEST_SUITE_P(Table, LineSearchSequence,
                         ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase> &info) {
                           return std::string(info.param.name);
                         });

// Whatever the slope, one call makes at most 23 evaluations and, unless it
// returns the bound, sets ihitmx to 0.
TEST(LineSearch, RandomSignPatternsStayWithinTheEvaluationLimit) {
  // A fixed seed makes a failing trial repeatable. The signs follow no real function, so the
  // bracket can move in ways a monotone slope would not produce.
  std::mt19937_64 rng(20261215);
  std::bernoulli_distribution positive(0.5);
  for (int trial = 0; trial < 2000; ++trial) {
    // The remainders combine itesub 1 to 8 with bounded and unbounded searches and with a bound
    // below and above 1. Trial 9, for example, gives itesub 2, ihity 1 and tmax 0.25.
    const int64_t itesub = 1 + trial % 8;
    const int64_t ihity = trial % 3 == 0 ? 1 : 0;
    const double tmax = trial % 2 ? 0.25 : 37.0;
    int count = 0;
    auto slope = [&](double) {
      ++count;
      return positive(rng) ? 1.0 : -1.0;
    };
    double topt;
    int64_t ihitmx = -1;
    asymopt::detail::line_search(slope, tmax, topt, ihity, ihitmx, itesub);
    EXPECT_LE(count, 23);
    EXPECT_GE(count, 1);
    // The bound is returned only when the slope there is positive, and it is the first point
    // tried, so exactly one evaluation is allowed.
    if (ihitmx == 1) {
      EXPECT_EQ(count, 1);
      EXPECT_EQ(topt, tmax);
    } else {
      EXPECT_EQ(ihitmx, 0);
    }
    // Without a bound tmax has no meaning for the result, and the step may well exceed it: the
    // search starts at 1, above 0.25.
    if (ihity != 0) {
      EXPECT_LE(topt, tmax);
    }
  }
}

// A random subproblem (built by asympt and gensub) with multipliers, one of
// them fixed, and the free gradient as search direction, as in the gradient
// phase of the subspace iteration.
struct LineProblem {
  asymopt_test::Subproblem s;
  std::vector<double> ulam, dsrch;

  explicit LineProblem(uint64_t seed) {
    std::mt19937_64 rng(seed);
    s = asymopt_test::random_subproblem(rng, 3, 4);
    // The zero marks the second multiplier as the fixed one; its direction entry is cleared below
    // to match.
    s.iyfree = {1, 0, 2};
    ulam = {asymopt_test::uniform(rng, 0.1, 0.5), 0.9, 0.1};
    // The gradient depends on both the subproblem and ulam, so those must be set first. Clearing
    // entry 1 afterwards keeps the fixed multiplier at 0.9 for every step length.
    dsrch = asymopt_test::dual_gradient(s, ulam);
    dsrch[1] = 0;
  }

  // linder at step t; writes x, y, uu and returns the slope.
  double linder(double t, std::vector<double> &x, std::vector<double> &y,
                std::vector<double> &uu) const {
    // Filled in by the exported routine through its pointer. The method is const, so repeated
    // trials start from the same multipliers and direction and differ only in t.
    double dfdt;
    asymopt_linder(&s.m, &s.n, &t, &dfdt, ulam.data(), dsrch.data(), x.data(),
                   y.data(), uu.data(), s.xlow.data(), s.xupp.data(),
                   s.alfa.data(), s.beta.data(), s.a.data(), s.b.data(),
                   s.c.data(), s.p_mma.data(), s.q.data(), s.p0.data(),
                   s.q0.data(), s.iyfree.data());
    return dfdt;
  }
};

// Holds no expected values: the reference result is computed in the test by the generic search.
struct ExportedCase {
  const char *name;
  int64_t ihity;
  double tmax; // read only when ihity != 0
  int64_t itesub;
};

class ExportedLinese : public ::testing::TestWithParam<ExportedCase> {};

// The exported routine is the generic search with linder as its slope: same
// step, same flag, and x, y, uu of the last trial step. ulam and dsrch are
// not written.
TEST_P(ExportedLinese, EqualsTheGenericSearchOverLinder) {
  const ExportedCase &tc = GetParam();
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    // Adds the seed to each failure message, which is enough to rebuild the same problem.
    SCOPED_TRACE(seed);
    LineProblem lp(seed);
    const asymopt_test::Subproblem &sp = lp.s;
    const auto nn = size_t(sp.n), mm = size_t(sp.m);
    // With ihity = 0 tmax is not read at all: the exported routine gets no
    // address for it, the generic search gets garbage.
    const double tmax = tc.ihity != 0 ? tc.tmax : kNaN;
    const double *tmax_arg = tc.ihity != 0 ? &tmax : nullptr;

    // The reference arrays are overwritten at every trial, so after the search they belong to the
    // last trial step. That need not be the returned step: for 100 - s the last trial is 100.86
    // but the step is 98.70.
    std::vector<double> xr(nn, kNaN), yr(mm, kNaN), ur(mm, kNaN);
    std::vector<double> seen;
    auto slope = [&](double s) {
      seen.push_back(s);
      return lp.linder(s, xr, yr, ur);
    };
    double topt_ref;
    int64_t ihitmx_ref;
    asymopt::detail::line_search(slope, tmax, topt_ref, tc.ihity, ihitmx_ref,
                                 tc.itesub);

    // Copies taken before the exported call, so the comparison at the end can show that neither
    // input was changed.
    const std::vector<double> ulam0 = lp.ulam, dsrch0 = lp.dsrch;
    // x and y start from other values than the reference arrays, so an element that one side
    // leaves unwritten shows up as a difference.
    std::vector<double> x(nn, 7e300), y(mm, -3), uu(mm, kNaN);
    double topt = kNaN;
    int64_t ihitmx = 99;
    asymopt_linese(&sp.m, &sp.n, tmax_arg, &topt, lp.ulam.data(),
                   lp.dsrch.data(), x.data(), y.data(), uu.data(),
                   sp.xlow.data(), sp.xupp.data(), sp.alfa.data(),
                   sp.beta.data(), sp.a.data(), sp.b.data(), sp.c.data(),
                   sp.p_mma.data(), sp.q.data(), sp.p0.data(), sp.q0.data(),
                   sp.iyfree.data(), &tc.ihity, &ihitmx, &tc.itesub);

    EXPECT_EQ(bits(topt), bits(topt_ref));
    EXPECT_EQ(ihitmx, ihitmx_ref);
    // Without a single slope evaluation the reference arrays would still hold their NaN fill and
    // the comparisons below would mean nothing.
    ASSERT_FALSE(seen.empty());
    for (size_t j = 0; j < nn; ++j) EXPECT_EQ(bits(x[j]), bits(xr[j]));
    for (size_t i = 0; i < mm; ++i) {
      EXPECT_EQ(bits(y[i]), bits(yr[i]));
      EXPECT_EQ(bits(uu[i]), bits(ur[i]));
      EXPECT_EQ(bits(lp.ulam[i]), bits(ulam0[i]));
      EXPECT_EQ(bits(lp.dsrch[i]), bits(dsrch0[i]));
    }
  }
}

// The bounds lie below and above 1 because the search continues differently after a bound whose
// slope is not positive: from a bound under 1 it reduces directly, while above 1 it tries 1 next.
// The rows also vary itesub, which selects the factor and the test at the first step.
const ExportedCase kExportedCases[] = {
    {"UnboundedItesub1", 0, 0, 1},       {"UnboundedItesub4", 0, 0, 4},
    {"UnboundedItesub6", 0, 0, 6},       {"BoundSmallItesub2", 3, 0.01, 2},
    {"BoundBelowOneItesub4", 1, 0.6, 4}, {"BoundAboveOneItesub5", 2, 3.5, 5},
    {"BoundHugeItesub1", 3, 1e20, 1},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportedLinese, ::testing::ValuesIn(kExportedCases),
    [](const ::testing::TestParamInfo<ExportedCase> &info) {
      // The test framework needs names that are unique within the suite and made of letters,
      // digits or underscores, so new rows must keep to that.
      return std::string(info.param.name);
    });

} // namespace
