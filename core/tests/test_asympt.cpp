// Asymptote and move-limit update: worked values bit for bit, the history
// rule for the first two iterations, zero counts, and the placement
// invariants on random designs.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace asymopt_test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct AsymptCase {
  const char *name;
  int64_t iter;
  double xval, xmin, xmax, xold1, xold2, xlow_in, xupp_in;
  double xlow, xupp, alfa, beta; // expected
};

// Expected values come from an independent evaluation of the update in
// double precision with the single-precision constants widened.
const AsymptCase kCases[] = {
    // Below the box: symmetric asymptotes at (1 + 1e-6 + 1)/0.9; the move
    // limits are raised to xmin and lowered to xmax. Any iteration.
    {"below_box_first_iter", 1, -1, 0, 1, kNaN, kNaN, kNaN, kNaN,
     -3.2222233922021464, 1.2222233922021464, 0, 1},
    {"below_box_later_iter", 3, -1, 0, 1, 0.2, 0.3, -5, 5, -3.2222233922021464,
     1.2222233922021464, 0, 1},
    {"above_box", 1, 3, 0, 1, kNaN, kNaN, kNaN, kNaN, -0.33333453274765068,
     6.3333345327476511, 0, 1},
    // Degenerate box: width floored at 1e-5, asymptotes at +-0.5 * 1e-5.
    {"degenerate_box_at_zero", 1, 0, 0, 0, kNaN, kNaN, kNaN, kNaN,
     -4.999999873689376e-06, 4.999999873689376e-06, 0, 0},
    {"degenerate_box_at_two", 2, 2, 2, 2, kNaN, kNaN, kNaN, kNaN,
     1.9999950000001263, 2.0000049999998737, 2, 2},
    {"box_narrower_than_floor", 1, 0.3, 0.3, 0.3 + 1e-7, kNaN, kNaN, kNaN, kNaN,
     0.2999950000001263, 0.30000499999987368, 0.29999999999999999,
     0.30000009999999999},
    // Within the 1e-6 tolerance of the box the design counts as inside.
    {"just_above_box_counts_inside", 1, 1 + 5e-7, 0, 1, kNaN, kNaN, kNaN, kNaN,
     0.50000050000000007, 1.5000005000000001, 0.55000050074505813, 1},
    {"beyond_box_tolerance", 1, 1 + 2e-6, 0, 1, kNaN, kNaN, kNaN, kNaN,
     -0.11111247387892331, 2.1111164738789236, 0, 1},
    // Later iterations: widen by 1.2, narrow by 0.7, keep on a standstill or
    // a history that is not a number.
    {"same_direction_widens", 3, 0.6, 0, 1, 0.5, 0.4, 0.2, 0.9,
     0.23999998569488523, 1.0800000190734864, 0.27599998766183853, 1},
    {"reversal_narrows", 3, 0.4, 0, 1, 0.5, 0.4, 0.2, 0.9, 0.19000000357627872,
     0.67999999523162846, 0.21100000353157522, 0.65199999529123309},
    {"standstill_keeps", 3, 0.5, 0, 1, 0.5, 0.1, 0.2, 0.9, 0.2, 0.9,
     0.23000000044703484, 0.85999999940395355},
    {"nan_history_keeps", 3, 0.5, 0, 1, 0.45, kNaN, 0.2, 0.9, 0.25, 0.95,
     0.27500000037252903, 0.90499999932944775},
    // Clamps: 50 widths away is pulled in to 10 widths, closer than 0.01
    // widths is pushed out to 0.01 widths.
    {"far_asymptotes_pulled_in", 3, 0.5, 0, 1, 0.5, 0.5, -49.5, 50.5, -9.5,
     10.5, 0, 1},
    {"close_asymptotes_pushed_out", 3, 0.5, 0, 1, 0.5, 0.5, 0.499, 0.501,
     0.49000000022351742, 0.50999999977648258, 0.49100000021606682,
     0.50899999978393318},
    {"wide_box", 3, 7, -10, 30, 6, 2, -3, 20, -3.8000004291534424,
     23.800000667572021, -2.7200003701448434, 22.120000575780868},
};

struct Outputs {
  std::vector<double> xlow, xupp, alfa, beta;
};

// Runs asympt on n variables; m_mma is never read, so it is passed as null.
Outputs run(int64_t iter, const std::vector<double> &xval,
            const std::vector<double> &xmin, const std::vector<double> &xmax,
            const std::vector<double> &xold1, const std::vector<double> &xold2,
            const std::vector<double> &xlow_in,
            const std::vector<double> &xupp_in) {
  const int64_t n = static_cast<int64_t>(xval.size());
  Outputs o{xlow_in, xupp_in, std::vector<double>(n, kNaN),
            std::vector<double>(n, kNaN)};
  asymopt_asympt(&iter, nullptr, &n, xval.data(), xmin.data(), xmax.data(),
                 xold1.data(), xold2.data(), o.xlow.data(), o.xupp.data(),
                 o.alfa.data(), o.beta.data());
  return o;
}

class AsymptWorked : public ::testing::TestWithParam<AsymptCase> {};

TEST_P(AsymptWorked, BitForBit) {
  const AsymptCase &c = GetParam();
  const Outputs o = run(c.iter, {c.xval}, {c.xmin}, {c.xmax}, {c.xold1},
                        {c.xold2}, {c.xlow_in}, {c.xupp_in});
  EXPECT_EQ(bits(o.xlow[0]), bits(c.xlow)) << o.xlow[0];
  EXPECT_EQ(bits(o.xupp[0]), bits(c.xupp)) << o.xupp[0];
  EXPECT_EQ(bits(o.alfa[0]), bits(c.alfa)) << o.alfa[0];
  EXPECT_EQ(bits(o.beta[0]), bits(c.beta)) << o.beta[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, AsymptWorked, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return info.param.name; });

// Variables do not interact: all cases of one iteration class in one call
// give the same bits as one by one.
TEST(Asympt, VariablesAreIndependent) {
  for (const int64_t iter : {int64_t{1}, int64_t{3}}) {
    std::vector<double> xval, xmin, xmax, xold1, xold2, xlow, xupp;
    std::vector<const AsymptCase *> used;
    for (const AsymptCase &c : kCases) {
      if ((c.iter > 2) != (iter > 2)) continue;
      used.push_back(&c);
      xval.push_back(c.xval);
      xmin.push_back(c.xmin);
      xmax.push_back(c.xmax);
      xold1.push_back(c.xold1);
      xold2.push_back(c.xold2);
      xlow.push_back(c.xlow_in);
      xupp.push_back(c.xupp_in);
    }
    const Outputs o = run(iter, xval, xmin, xmax, xold1, xold2, xlow, xupp);
    for (size_t j = 0; j < used.size(); ++j) {
      SCOPED_TRACE(used[j]->name);
      EXPECT_EQ(bits(o.xlow[j]), bits(used[j]->xlow));
      EXPECT_EQ(bits(o.xupp[j]), bits(used[j]->xupp));
      EXPECT_EQ(bits(o.alfa[j]), bits(used[j]->alfa));
      EXPECT_EQ(bits(o.beta[j]), bits(used[j]->beta));
    }
  }
}

// The first two iterations (and any iter <= 2) read no history: sentinel
// history arrays stay untouched and garbage in them changes nothing.
TEST(Asympt, IterAtMostTwoIgnoresHistory) {
  std::mt19937_64 rng(11);
  const int64_t n = 7;
  std::vector<double> xval(n), xmin(n), xmax(n);
  for (int64_t j = 0; j < n; ++j) {
    xmin[j] = uniform(rng, -3, 1);
    xmax[j] = xmin[j] + (j == 0 ? 0.0 : uniform(rng, 0, 4));
    // Some designs outside the box, so every pass is exercised.
    xval[j] = uniform(rng, xmin[j] - 1, xmax[j] + 1);
  }
  const std::vector<double> zeros(n, 0.0);
  const Outputs ref = run(1, xval, xmin, xmax, zeros, zeros, zeros, zeros);
  for (const int64_t iter : {int64_t{1}, int64_t{2}, int64_t{0}, int64_t{-5},
                             std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(iter);
    Guarded<double> xold1(n), xold2(n), xlow(n), xupp(n), alfa(n), beta(n);
    asymopt_asympt(&iter, nullptr, &n, xval.data(), xmin.data(), xmax.data(),
                   xold1.data(), xold2.data(), xlow.data(), xupp.data(),
                   alfa.data(), beta.data());
    EXPECT_TRUE(xold1.untouched());
    EXPECT_TRUE(xold2.untouched());
    EXPECT_TRUE(same_bits(xlow.values(), ref.xlow));
    EXPECT_TRUE(same_bits(xupp.values(), ref.xupp));
    EXPECT_TRUE(same_bits(alfa.values(), ref.alfa));
    EXPECT_TRUE(same_bits(beta.values(), ref.beta));
    for (auto *g : {&xlow, &xupp, &alfa, &beta})
      EXPECT_TRUE(g->guards_intact());
  }
}

// n <= 0: nothing is read or written, whatever the iteration.
TEST(Asympt, NonPositiveCountTouchesNothing) {
  for (const int64_t n : {int64_t{0}, int64_t{-1}, int64_t{-100}}) {
    for (const int64_t iter : {int64_t{1}, int64_t{3}}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " iter=" + std::to_string(iter));
      Guarded<double> xval(2), xmin(2), xmax(2), xold1(2), xold2(2), xlow(2),
          xupp(2), alfa(2), beta(2);
      asymopt_asympt(&iter, nullptr, &n, xval.data(), xmin.data(), xmax.data(),
                     xold1.data(), xold2.data(), xlow.data(), xupp.data(),
                     alfa.data(), beta.data());
      for (auto *g :
           {&xval, &xmin, &xmax, &xold1, &xold2, &xlow, &xupp, &alfa, &beta})
        EXPECT_TRUE(g->untouched());
    }
  }
}

// For designs in their box, over many random histories: the asymptotes end
// between 0.01 and 10 widths from xval (later iterations), and
// xlow < alfa <= beta < xupp with the move limits inside the box, which is
// what the subproblem relies on. Outside the box the whole box lies strictly
// between the asymptotes.
TEST(Asympt, PlacementInvariantsOnRandomHistories) {
  std::mt19937_64 rng(5);
  const int64_t n = 64;
  for (int round = 0; round < 50; ++round) {
    std::vector<double> xval(n), xmin(n), xmax(n), xold1(n), xold2(n), xlow(n),
        xupp(n);
    for (int64_t j = 0; j < n; ++j) {
      xmin[j] = uniform(rng, -5, 5);
      xmax[j] = xmin[j] + (rng() % 10 ? uniform(rng, 0, 3) : 0.0);
      const bool outside = rng() % 8 == 0;
      xval[j] = outside ? xmax[j] + uniform(rng, 0.01, 2)
                        : uniform(rng, xmin[j], xmax[j]);
      xold1[j] = uniform(rng, xmin[j], xmax[j]);
      xold2[j] = rng() % 5 ? uniform(rng, xmin[j], xmax[j]) : xold1[j];
      const double spread = uniform(rng, 0, 100) * (xmax[j] - xmin[j] + 1e-5);
      xlow[j] = xold1[j] - spread * uniform(rng, 0, 1);
      xupp[j] = xold1[j] + spread * uniform(rng, 0, 1);
    }
    const int64_t iter = round % 2 ? 4 : 1;
    const Outputs o = run(iter, xval, xmin, xmax, xold1, xold2, xlow, xupp);
    for (int64_t j = 0; j < n; ++j) {
      SCOPED_TRACE("round " + std::to_string(round) + " j " +
                   std::to_string(j));
      const double w = std::max(xmax[j] - xmin[j], double(1e-5f));
      if (xval[j] > xmax[j] + 1e-6) {
        EXPECT_LT(o.xlow[j], xmin[j]);
        EXPECT_GT(o.xupp[j], xmax[j]);
      } else if (iter > 2) {
        const double tol = 1e-12 * (std::fabs(xval[j]) + w);
        for (const double d : {xval[j] - o.xlow[j], o.xupp[j] - xval[j]}) {
          EXPECT_GE(d, double(0.01f) * w - tol);
          EXPECT_LE(d, 10 * w + tol);
        }
      }
      EXPECT_LT(o.xlow[j], o.alfa[j]);
      EXPECT_LE(o.alfa[j], o.beta[j]);
      EXPECT_LT(o.beta[j], o.xupp[j]);
      EXPECT_GE(o.alfa[j], xmin[j]);
      EXPECT_LE(o.beta[j], xmax[j]);
    }
  }
}

// The library is built without fused multiply-add (a fused result rounds
// once where the update rounds twice). Inputs are searched, with a fixed
// seed, where fusing any one of the four multiply-adds of a later iteration
// (both asymptotes, both move limits) changes the result; asympt must give
// the separately rounded values. This file is compiled without contraction.
TEST(Asympt, SeparateRoundingInEveryMultiplyAdd) {
  struct Step {
    double xlow, xupp, alfa, beta;
    bool operator==(const Step &o) const {
      return same_bits(xlow, o.xlow) && same_bits(xupp, o.xupp) &&
             same_bits(alfa, o.alfa) && same_bits(beta, o.beta);
    }
  };
  double xval = 0, xold1 = 0, xold2 = 0, xlow = 0, xupp = 0;
  const double xmin = -10, xmax = 10, w = 20;
  const double g = 1.2f, tenth = 0.1f;
  // The update with the multiply-add sites in `fused` (bits 0..3) fused. The
  // inputs keep the asymptotes clear of the clamps and the limits clear of
  // the box, so only these four operations decide.
  auto step = [&](unsigned fused) {
    Step s;
    s.xlow = fused & 1 ? std::fma(-(xold1 - xlow), g, xval)
                       : xval - (xold1 - xlow) * g;
    s.xupp =
        fused & 2 ? std::fma(g, xupp - xold1, xval) : g * (xupp - xold1) + xval;
    s.alfa = fused & 4 ? std::fma(xval - s.xlow, tenth, s.xlow)
                       : (xval - s.xlow) * tenth + s.xlow;
    s.beta = fused & 8 ? std::fma(-(s.xupp - xval), tenth, s.xupp)
                       : s.xupp - (s.xupp - xval) * tenth;
    return s;
  };
  std::mt19937_64 rng(2030);
  Step want{};
  ASSERT_TRUE(find_telling_inputs(rng, [&](std::mt19937_64 &r) {
    xold2 = uniform(r, -1, 0);
    xold1 = uniform(r, 0, 1);
    xval = uniform(r, 1, 2); // moving up twice: factor 1.2
    xlow = xold1 - uniform(r, 1, 5);
    xupp = xold1 + uniform(r, 1, 5);
    want = step(0);
    for (const unsigned site : {1u, 2u, 4u, 8u})
      if (step(site) == want) return false;
    return true;
  }));
  const Outputs o =
      run(3, {xval}, {xmin}, {xmax}, {xold1}, {xold2}, {xlow}, {xupp});
  ASSERT_LT(xval - want.xlow, 10 * w);
  EXPECT_EQ(bits(o.xlow[0]), bits(want.xlow));
  EXPECT_EQ(bits(o.xupp[0]), bits(want.xupp));
  EXPECT_EQ(bits(o.alfa[0]), bits(want.alfa));
  EXPECT_EQ(bits(o.beta[0]), bits(want.beta));
}

} // namespace
} // namespace asymopt_test
