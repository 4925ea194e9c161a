// Exact sums: correct rounding against independent references on adversarial
// sets, the rules for NaN and infinities, and the same bits for any split of
// the terms over simulated ranks.
#include "exact_sum.hpp"
#include "fixtures.hpp"
#include "ranks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace asymopt_test {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kMax = std::numeric_limits<double>::max();
const double kTiny = std::numeric_limits<double>::denorm_min();

// A signed 128-bit integer in two's complement, in two 64-bit halves: the
// exact reference for sums of a few thousand terms spanning 113 bits.
struct Int128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
};

// a += m * 2^shift for |m| < 2^63, 0 <= shift < 64 and no overflow of a.
void add(Int128 &a, int64_t m, int shift) {
  const uint64_t lo = static_cast<uint64_t>(m) << shift;
  const uint64_t hi =
      shift == 0 ? (m < 0 ? ~uint64_t{0} : 0)
                 : static_cast<uint64_t>(m >> (64 - shift)); // sign-extending
  a.lo += lo;
  a.hi += hi + (a.lo < lo ? 1 : 0);
}

// a rounded to nearest even: the top 64 bits of |a| with every bit below
// them folded into the last one, which then decides only ties and is far
// below the rounding position, converted by the hardware.
double to_double(Int128 a) {
  const bool negative = (a.hi >> 63) != 0;
  if (negative) {
    a.lo = ~a.lo + 1;
    a.hi = ~a.hi + (a.lo == 0 ? 1 : 0);
  }
  int s = 0;
  while (s < 64 && (a.hi >> s) != 0) ++s;
  double v = static_cast<double>(a.lo);
  if (s > 0) {
    const uint64_t top = (a.hi << (64 - s)) | (a.lo >> s);
    const uint64_t sticky = (a.lo << (64 - s)) != 0 ? 1 : 0;
    v = std::ldexp(static_cast<double>(top | sticky), s);
  }
  return negative ? -v : v;
}

// Row sums of `rows` rows of terms on one process.
std::vector<double> row_sums(const std::vector<std::vector<double>> &rows,
                             asymopt_reducer reduce = nullptr,
                             void *context = nullptr, int *status = nullptr) {
  const int64_t k = static_cast<int64_t>(rows.size());
  const int64_t n = k > 0 ? static_cast<int64_t>(rows[0].size()) : 0;
  std::vector<double> terms;
  for (const auto &r : rows) terms.insert(terms.end(), r.begin(), r.end());
  std::vector<int64_t> work(static_cast<size_t>(k * ASYMOPT_DIST_WORDS) + 1);
  std::vector<double> sums(static_cast<size_t>(k), kNaN);
  const int s = asymopt_dist_sums(&k, &n, terms.data(), sums.data(),
                                  work.data(), reduce, context);
  if (status) *status = s;
  return sums;
}

double sum(const std::vector<double> &terms) { return row_sums({terms})[0]; }

struct Case {
  const char *name;
  std::vector<double> terms;
  double expected;
};

// Sums whose correctly rounded value is known in closed form.
const Case kCases[] = {
    {"empty", {}, 0.0},
    {"cancellation", {1e100, 1.0, -1e100}, 1.0},
    {"cancellation_to_zero", {0.1, 0.2, -0.1, -0.2}, 0.0},
    {"range_2_1000",
     {std::ldexp(1, 1000), std::ldexp(1, -1000), -std::ldexp(1, 1000)},
     std::ldexp(1, -1000)},
    {"extremes", {kMax, kTiny, -kMax}, kTiny},
    {"subnormals", {kTiny, kTiny, kTiny}, 3 * kTiny},
    {"subnormal_from_normals",
     {std::ldexp(1, -1022), -std::ldexp(1.5, -1022)},
     -std::ldexp(1, -1023)},
    {"tie_to_even_down", {1.0, std::ldexp(1, -53)}, 1.0},
    {"tie_to_even_up",
     {1.0 + std::ldexp(1, -52), std::ldexp(1, -53)},
     1.0 + std::ldexp(1, -51)},
    {"tie_broken_far_below",
     {1.0, std::ldexp(1, -53), kTiny},
     1.0 + std::ldexp(1, -52)},
    {"below_half", {1.0, std::ldexp(1, -53), -kTiny}, 1.0},
    {"negative_tie", {-1.0, -std::ldexp(1, -53)}, -1.0},
    {"overflow_at_half_ulp", {kMax, std::ldexp(1, 970)}, kInf},
    {"below_overflow", {kMax, std::ldexp(1, 969)}, kMax},
    {"negative_overflow", {-kMax, -kMax}, -kInf},
    {"intermediate_overflow", {kMax, kMax, -kMax}, kMax},
    {"nan", {1.0, kNaN}, kNaN},
    {"both_infinities", {kInf, 1.0, -kInf}, kNaN},
    {"plus_infinity", {kInf, -kMax, kInf}, kInf},
    {"minus_infinity", {-kInf, kMax}, -kInf},
    {"negative_zeros", {-0.0, -0.0}, 0.0},
};

class ExactSumCase : public ::testing::TestWithParam<Case> {};

TEST_P(ExactSumCase, RoundsTheExactSum) {
  const Case &c = GetParam();
  EXPECT_TRUE(same_bits(sum(c.terms), c.expected))
      << sum(c.terms) << " != " << c.expected;
}

INSTANTIATE_TEST_SUITE_P(Table, ExactSumCase, ::testing::ValuesIn(kCases),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

// Terms m * 2^e with random signed 53-bit m and e in a window of 60 bits
// above emin: the exact sum is an integer times 2^emin, held exactly in 128
// bits, and its conversion to double rounds to nearest even. emin keeps the
// result normal, so the scaling by 2^emin is exact.
TEST(ExactSum, MatchesIntegerReferenceOnRandomWindows) {
  std::mt19937_64 rng(14);
  for (int trial = 0; trial < 300; ++trial) {
    const int emin = static_cast<int>(rng() % 1800) - 1000;
    const int count = 1 + static_cast<int>(rng() % 3000);
    std::vector<double> terms;
    Int128 exact;
    for (int t = 0; t < count; ++t) {
      const int64_t m =
          static_cast<int64_t>(rng() >> 11) * (rng() % 2 ? 1 : -1);
      const int shift = static_cast<int>(rng() % 60);
      terms.push_back(std::ldexp(static_cast<double>(m), emin + shift));
      add(exact, m, shift);
    }
    const double expected = std::ldexp(to_double(exact), emin);
    ASSERT_TRUE(same_bits(sum(terms), expected))
        << "trial " << trial << ": " << sum(terms) << " != " << expected;
  }
}

// Millions of equal terms, far more than fit between two carry passes, with
// the largest significand: k copies of x are exactly k * M * 2^e.
TEST(ExactSum, HugeCountsOfLargeTerms) {
  for (const double x :
       {kMax, -std::ldexp(0x1fffffffffffffp0, 500), 0.1, 3 * kTiny}) {
    const int64_t count = 3'000'001;
    int e;
    const double M = std::ldexp(std::frexp(x, &e), 53);
    // M * count from the two halves of M, each product below 2^63.
    const int64_t m = static_cast<int64_t>(M);
    const int64_t m_hi = m / (int64_t{1} << 26);
    Int128 exact;
    add(exact, m_hi * count, 26);
    add(exact, (m - m_hi * (int64_t{1} << 26)) * count, 0);
    const double expected =
        x == kMax ? kInf : std::ldexp(to_double(exact), e - 53);
    EXPECT_TRUE(same_bits(sum(std::vector<double>(count, x)), expected)) << x;
  }
}

TEST(ExactSum, RowsAreIndependent) {
  const auto sums =
      row_sums({{1.0, kNaN, 2.0}, {1e300, 1.0, -1e300}, {kInf, 0.0, 0.0}});
  EXPECT_TRUE(std::isnan(sums[0]));
  EXPECT_EQ(sums[1], 1.0);
  EXPECT_EQ(sums[2], kInf);
}

// Every split of the terms over 1 to 4 ranks gives every rank the bits of the
// one-process sum, NaN and infinity counters included.
TEST(ExactSum, SameBitsForAnySplit) {
  std::mt19937_64 rng(41);
  const std::vector<std::vector<double>> pools = {
      {1e100, 1.0, -1e100, std::ldexp(1, -1000), kTiny, -0.1, 0.3},
      {kMax, kMax, -kMax, 1.0, -1.0},
      {kInf, 1.0, 2.0},
      {kInf, -kInf, 3.0},
      {kNaN, 1.0},
  };
  for (int trial = 0; trial < 60; ++trial) {
    const int k = 1 + trial % 3;
    const int64_t n = static_cast<int64_t>(rng() % 40);
    std::vector<std::vector<double>> rows(k, std::vector<double>(n));
    for (auto &row : rows) {
      const auto &pool = pools[rng() % pools.size()];
      for (double &v : row)
        v = rng() % 3 ? pool[rng() % pool.size()]
                      : std::ldexp(uniform(rng, -1, 1),
                                   static_cast<int>(rng() % 2000) - 1000);
    }
    const std::vector<double> whole = row_sums(rows);
    const int parts = 1 + static_cast<int>(rng() % 4);
    const auto cuts = random_cuts(rng, n, parts);
    Ranks ranks(parts);
    std::vector<std::vector<double>> got(parts);
    std::vector<int> status(parts, -1);
    ranks.run([&](int r) {
      std::vector<std::vector<double>> slice;
      for (const auto &row : rows)
        slice.emplace_back(row.begin() + cuts[r], row.begin() + cuts[r + 1]);
      got[r] = row_sums(slice, Ranks::reduce, &ranks, &status[r]);
    });
    EXPECT_EQ(ranks.reductions(), 1);
    for (int r = 0; r < parts; ++r) {
      EXPECT_EQ(status[r], 0);
      EXPECT_TRUE(same_bits(got[r], whole))
          << "trial " << trial << " rank " << r << " of " << parts;
    }
  }
}

TEST(ExactSum, ReducerFailureIsReturnedAndNothingIsWritten) {
  auto failing = [](int64_t *, int64_t, void *) { return 7; };
  int status = 0;
  const auto sums = row_sums({{1.0, 2.0}}, failing, nullptr, &status);
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(std::isnan(sums[0]));
}

// Terms added through the bins (one integer addition per term, spilled when a
// bin fills up and at the end) give the bits of the plain accumulator: mixed
// signs and exponents, zeros, subnormals, infinities, and one bin filled far
// past its spill point. The bins are interleaved by exponent with those of
// two more sums, which stay empty.
TEST(ExactSum, BinsGiveTheAccumulatorsBits) {
  namespace ex = asymopt::exact;
  std::mt19937_64 rng(3);
  std::vector<double> terms(9000, std::ldexp(0x1fffffffffffffp0, 40));
  for (int k = 0; k < 20000; ++k)
    terms.push_back(
        std::ldexp(uniform(rng, -1, 1), static_cast<int>(rng() % 2075) - 1075));
  for (const double v : {0.0, -0.0, kTiny, -3 * kTiny, kMax, -kMax})
    terms.push_back(v);
  std::shuffle(terms.begin(), terms.end(), rng);
  for (const bool with_infinity : {false, true}) {
    if (with_infinity) terms.push_back(-kInf);
    std::vector<int64_t> plain(ex::words, 0), binned(ex::words, 0);
    constexpr int64_t step = 3;
    std::vector<uint64_t> bins(ex::bin_count * step, 0);
    for (size_t t = 0; t < terms.size(); ++t) {
      ex::add(plain.data(), terms[t]);
      ex::add_binned(bins.data() + 1, step, binned.data(), terms[t]);
      if (t % 512 == 511) {
        ex::carry(plain.data());
        ex::carry(binned.data());
      }
    }
    ex::spill_bins(bins.data() + 1, step, 1, binned.data());
    EXPECT_TRUE(std::all_of(bins.begin(), bins.end(),
                            [](uint64_t v) { return v == 0; }));
    EXPECT_TRUE(same_bits(ex::round(binned.data()), ex::round(plain.data())));
    EXPECT_EQ(with_infinity, std::isinf(ex::round(binned.data())));
  }
}

} // namespace
} // namespace asymopt_test
