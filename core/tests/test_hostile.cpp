// Inputs outside the invariants: a tolerance geps of zero, negative, infinite
// or NaN, and counts no array can follow. The calls must end (the number of
// subspace calls stays within the driver's limit, which the warning lines
// bound from outside) and keep the results the driver always guarantees:
// free flags 0 or 1, multipliers not negative, fixed ones exactly 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "asymopt.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A subproblem with 2 constraints and 3 variables, made by the library's own
// asymptote and subproblem stages from a design inside its box.
struct Subproblem {
  static constexpr int64_t m = 2, n = 3;
  std::vector<double> xlow = std::vector<double>(n), xupp = xlow, alfa = xlow,
                      beta = xlow, p0 = xlow, q0 = xlow;
  std::vector<double> p_mma = std::vector<double>(m * n), q = p_mma;
  std::vector<double> b = std::vector<double>(m);
  // The constraints bind at ulam = 0, so the dual solver has work to do.
  std::vector<double> a{1.0, 0.0}, c{1000.0, 1000.0};

  Subproblem() {
    const int64_t iter = 1;
    const std::vector<double> xval{0.5, 0.25, 0.75}, xmin(n, 0.0), xmax(n, 1.0),
        df0dx{1.0, -2.0, 0.5}, fval{3.0, 2.0}, fmax{1.0, 1.0},
        dfdx{1.0, 0.5, -1.0, 2.0, 0.25, 1.0};
    const double f0val = 1.0;
    double r0;
    asymopt_asympt(&iter, &m, &n, xval.data(), xmin.data(), xmax.data(),
                   nullptr, nullptr, xlow.data(), xupp.data(), alfa.data(),
                   beta.data());
    asymopt_gensub(&m, &n, xval.data(), xmin.data(), xmax.data(), &f0val,
                   df0dx.data(), fmax.data(), fval.data(), dfdx.data(),
                   p_mma.data(), q.data(), b.data(), p0.data(), q0.data(), &r0,
                   xlow.data(), xupp.data());
  }
};

// Number of subspace warning lines in captured standard output.
int warnings(const std::string &out) {
  int count = 0;
  const std::string line = " WARNING IN SUBROUTINE SUBSPA\n";
  for (auto at = out.find(line); at != std::string::npos;
       at = out.find(line, at + line.size()))
    ++count;
  return count;
}

class TolerancesOutsideTheInvariants : public ::testing::TestWithParam<double> {
};

TEST_P(TolerancesOutsideTheInvariants, MaximEndsWithAFeasibleDualPoint) {
  Subproblem sp;
  const int64_t m = sp.m, n = sp.n;
  const double geps = GetParam();
  std::vector<int64_t> iyfree(m, 7);
  std::vector<double> gradf(m), dsrch(m), hessf(m * (m + 1) / 2), x(n), y(m),
      ulam(m), uu(m);
  double z = kNaN;

  ::testing::internal::CaptureStdout();
  asymopt_maxim(&m, &n, &geps, iyfree.data(), gradf.data(), dsrch.data(),
                hessf.data(), x.data(), y.data(), &z, ulam.data(), uu.data(),
                sp.xlow.data(), sp.xupp.data(), sp.alfa.data(), sp.beta.data(),
                sp.a.data(), sp.b.data(), sp.c.data(), sp.p_mma.data(),
                sp.q.data(), sp.p0.data(), sp.q0.data());
  const std::string out = ::testing::internal::GetCapturedStdout();

  // At most one warning per subspace call, and at most 3m + 10 calls.
  EXPECT_LE(warnings(out), 3 * m + 10);
  for (int64_t i = 0; i < m; ++i) {
    EXPECT_TRUE(iyfree[i] == 0 || iyfree[i] == 1) << "i = " << i;
    EXPECT_GE(ulam[i], 0.0) << "i = " << i; // false for NaN too
    if (iyfree[i] == 0) {
      EXPECT_EQ(ulam[i], 0.0) << "i = " << i;
    }
  }
  // The primal point of those multipliers lies within the move limits.
  for (int64_t j = 0; j < n; ++j) {
    EXPECT_GE(x[j], sp.alfa[j]) << "j = " << j;
    EXPECT_LE(x[j], sp.beta[j]) << "j = " << j;
  }
  EXPECT_GE(z, 0.0);
}

std::string geps_name(const ::testing::TestParamInfo<double> &info) {
  static const char *const names[] = {"zero",      "minus_zero", "minus_1e_5",
                                      "minus_one", "minus_inf",  "nan",
                                      "inf",       "subnormal"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Geps, TolerancesOutsideTheInvariants,
    ::testing::Values(0.0, -0.0, -1e-5, -1.0, -kInf, kNaN, kInf,
                      std::numeric_limits<double>::denorm_min()),
    geps_name);

// With geps <= 0 the gradient test passes only on NaN components and the
// pivot floor is gone: a subspace call still ends, with at most one warning,
// a blocking index within 0..m and every free multiplier not negative.
TEST(TolerancesOutsideTheInvariants, SubspaEndsWithMultipliersNotNegative) {
  Subproblem sp;
  const int64_t m = sp.m, n = sp.n, itr = 0;
  const double geps = -1.0, f = 0.0;
  const std::vector<int64_t> iyfree{1, 1};
  std::vector<double> gradf(m), dsrch(m), hessf(3), x(n), y(m), ulam(m, 0.0),
      uu(m);
  int64_t ihity = -1;

  ::testing::internal::CaptureStdout();
  asymopt_subspa(&itr, &m, &n, &geps, &f, iyfree.data(), gradf.data(),
                 dsrch.data(), hessf.data(), x.data(), y.data(), ulam.data(),
                 uu.data(), sp.xlow.data(), sp.xupp.data(), sp.alfa.data(),
                 sp.beta.data(), sp.a.data(), sp.b.data(), sp.c.data(),
                 sp.p_mma.data(), sp.q.data(), sp.p0.data(), sp.q0.data(),
                 &ihity);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_LE(warnings(out), 1);
  EXPECT_GE(ihity, 0);
  EXPECT_LE(ihity, m);
  for (int64_t i = 0; i < m; ++i) EXPECT_GE(ulam[i], 0.0) << "i = " << i;
}

// A count of zero or less leaves every m-sized array alone, whatever geps:
// null pointers stand for them here. A negative geps sends the driver into
// its loop of subspace calls, whose limit 3m + 10 must not be formed from the
// most negative counts (signed overflow, reported under the sanitizers).
class CountsNoArrayCanFollow : public ::testing::TestWithParam<int64_t> {};

TEST_P(CountsNoArrayCanFollow, MaximAndMmasubTouchOnlyTheDesign) {
  Subproblem sp;
  const int64_t m = GetParam(), n = sp.n, iter = 1;
  for (const double geps : {-1.0, kNaN, 1e-5}) {
    std::vector<double> x(n, kNaN);
    double z = kNaN;
    asymopt_maxim(&m, &n, &geps, nullptr, nullptr, nullptr, nullptr, x.data(),
                  nullptr, &z, nullptr, nullptr, sp.xlow.data(), sp.xupp.data(),
                  sp.alfa.data(), sp.beta.data(), nullptr, nullptr, nullptr,
                  nullptr, nullptr, sp.p0.data(), sp.q0.data());
    EXPECT_EQ(z, 0.0) << "geps = " << geps;
    for (int64_t j = 0; j < n; ++j) {
      EXPECT_GE(x[j], sp.alfa[j]) << "geps = " << geps << ", j = " << j;
      EXPECT_LE(x[j], sp.beta[j]) << "geps = " << geps << ", j = " << j;
    }

    const std::vector<double> xval{0.5, 0.25, 0.75}, xmin(n, 0.0), xmax(n, 1.0),
        df0dx{1.0, -2.0, 0.5};
    const double f0val = 1.0;
    std::vector<double> xmma(n), xlow(n), xupp(n), alfa(n), beta(n), p0(n),
        q0(n);
    z = kNaN;
    asymopt_mmasub(&iter, &m, &n, &geps, nullptr, xval.data(), xmma.data(),
                   xmin.data(), xmax.data(), nullptr, nullptr, xlow.data(),
                   xupp.data(), alfa.data(), beta.data(), nullptr, nullptr,
                   nullptr, nullptr, &z, nullptr, &f0val, nullptr, nullptr,
                   df0dx.data(), nullptr, nullptr, nullptr, p0.data(),
                   q0.data(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(z, 0.0) << "geps = " << geps;
    for (int64_t j = 0; j < n; ++j) {
      EXPECT_GE(xmma[j], alfa[j]) << "geps = " << geps << ", j = " << j;
      EXPECT_LE(xmma[j], beta[j]) << "geps = " << geps << ", j = " << j;
    }
  }
}

std::string count_name(const ::testing::TestParamInfo<int64_t> &info) {
  static const char *const names[] = {"zero", "minus_3", "minus_5",
                                      "most_negative", "most_negative_plus_1"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(M, CountsNoArrayCanFollow,
                         ::testing::Values(int64_t{0}, int64_t{-3}, int64_t{-5},
                                           std::numeric_limits<int64_t>::min(),
                                           std::numeric_limits<int64_t>::min() +
                                               1),
                         count_name);

} // namespace
