// The entries that count the subspace iterations ending on their iteration
// limit instead of printing the warning line: the same bits as the routines
// that print it, a count equal to the number of lines those print, nothing on
// standard output; a null counter prints as before.
#include "fixtures.hpp"
#include "ranks.hpp"
#include "step_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace asymopt_test {
namespace {

// Number of warning lines in captured standard output; any other text fails.
int64_t warning_lines(const std::string &out) {
  const std::string line = " WARNING IN SUBROUTINE SUBSPA\n";
  int64_t count = 0;
  for (size_t at = 0; at < out.size(); at += line.size()) {
    if (out.compare(at, line.size(), line) != 0) return -1;
    ++count;
  }
  return count;
}

template <class Call> std::string printed(Call &&call) {
  ::testing::internal::CaptureStdout();
  call();
  return ::testing::internal::GetCapturedStdout();
}

void expect_same_step(const State &r, const State &s) {
  EXPECT_TRUE(same_bits(r.xmma, s.xmma)) << "xmma";
  EXPECT_TRUE(same_bits(r.ulam, s.ulam)) << "ulam";
  EXPECT_TRUE(same_bits(r.y, s.y)) << "y";
  EXPECT_TRUE(same_bits(r.z, s.z)) << "z";
  EXPECT_TRUE(same_bits(r.gradf, s.gradf)) << "gradf";
  EXPECT_TRUE(same_bits(r.dsrch, s.dsrch)) << "dsrch";
  EXPECT_TRUE(same_bits(r.hessf, s.hessf)) << "hessf";
  EXPECT_TRUE(same_bits(r.uu, s.uu)) << "uu";
  EXPECT_TRUE(same_bits(r.xlow, s.xlow)) << "xlow";
  EXPECT_TRUE(same_bits(r.b, s.b)) << "b";
  EXPECT_EQ(r.iyfree, s.iyfree);
}

struct Case {
  int64_t m, n;
  double geps;
  bool hits; // whether the case is known to reach the limit
};

class LimitHits : public ::testing::TestWithParam<Case> {};

// A tolerance far below the rounding of the gradient keeps the subspace
// iteration going until its limit; a usual one lets it converge.
TEST_P(LimitHits, StepCountsWhatItWouldPrint) {
  const Case c = GetParam();
  std::mt19937_64 rng(900 + c.m * 7 + c.n);
  State start = random_state(rng, c.m, c.n);
  start.geps = c.geps;

  State printing = start;
  const int64_t lines =
      warning_lines(printed([&] { printing.ordered_step(5); }));
  EXPECT_EQ(lines > 0, c.hits) << lines << " lines";

  State counted = start;
  int64_t hits = -7; // the count replaces what was there
  EXPECT_EQ(printed([&] { counted.counted_step(5, &hits); }), "");
  EXPECT_EQ(hits, lines);
  expect_same_step(counted, printing);

  State null_counter = start;
  EXPECT_EQ(
      warning_lines(printed([&] { null_counter.counted_step(5, nullptr); })),
      lines);
  expect_same_step(null_counter, printing);

  // The exact sums: the count equals the lines the same entry prints without
  // a counter, on one process and on every rank of a split run.
  State exact_printing = start;
  const int64_t exact_lines = warning_lines(
      printed([&] { ASSERT_EQ(exact_printing.exact_step(5), 0); }));
  EXPECT_EQ(exact_lines > 0, c.hits) << exact_lines << " lines";
  State exact = start;
  int64_t exact_hits = -7;
  EXPECT_EQ(printed([&] {
              ASSERT_EQ(exact.exact_step(5, nullptr, nullptr, &exact_hits), 0);
            }),
            "");
  EXPECT_EQ(exact_hits, exact_lines);
  expect_same_step(exact, exact_printing);

  const int64_t half = c.n / 2;
  std::vector<State> got = {start.slice(0, half), start.slice(half, c.n)};
  std::vector<int64_t> rank_hits(2, -7);
  Ranks ranks(2);
  const std::string out = printed([&] {
    ranks.run([&](int r) {
      EXPECT_EQ(got[r].exact_step(5, Ranks::reduce, &ranks, &rank_hits[r]), 0);
    });
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(rank_hits[0], exact_lines);
  EXPECT_EQ(rank_hits[1], exact_lines);
}

// The dual solve alone, ordered and exact, on the state's subproblem after
// one ordered step: counted and printing runs agree bit for bit.
TEST_P(LimitHits, MaximCountsWhatItWouldPrint) {
  const Case c = GetParam();
  std::mt19937_64 rng(300 + c.m * 7 + c.n);
  State start = random_state(rng, c.m, c.n);
  start.ordered_step(5); // the subproblem arrays of that step
  start.geps = c.geps;
  auto ordered = [](State &s, int64_t *limit_hits) {
    asymopt_maxim_counted(
        &s.m, &s.n, &s.geps, s.iyfree.data(), s.gradf.data(), s.dsrch.data(),
        s.hessf.data(), s.xmma.data(), s.y.data(), &s.z, s.ulam.data(),
        s.uu.data(), s.xlow.data(), s.xupp.data(), s.alfa.data(), s.beta.data(),
        s.a.data(), s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
        s.p0.data(), s.q0.data(), limit_hits);
  };
  auto exact = [](State &s, int64_t *limit_hits) {
    std::vector<int64_t> work(size_t(asymopt_dist_work_size(&s.m)));
    return asymopt_dist_maxim(
        &s.m, &s.n, &s.geps, s.iyfree.data(), s.gradf.data(), s.dsrch.data(),
        s.hessf.data(), s.xmma.data(), s.y.data(), &s.z, s.ulam.data(),
        s.uu.data(), s.xlow.data(), s.xupp.data(), s.alfa.data(), s.beta.data(),
        s.a.data(), s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
        s.p0.data(), s.q0.data(), limit_hits, work.data(), nullptr, nullptr);
  };

  State printing = start;
  const int64_t lines = warning_lines(printed([&] {
    asymopt_maxim(&printing.m, &printing.n, &printing.geps,
                  printing.iyfree.data(), printing.gradf.data(),
                  printing.dsrch.data(), printing.hessf.data(),
                  printing.xmma.data(), printing.y.data(), &printing.z,
                  printing.ulam.data(), printing.uu.data(),
                  printing.xlow.data(), printing.xupp.data(),
                  printing.alfa.data(), printing.beta.data(), printing.a.data(),
                  printing.b.data(), printing.c.data(), printing.p_mma.data(),
                  printing.q.data(), printing.p0.data(), printing.q0.data());
  }));
  EXPECT_EQ(lines > 0, c.hits) << lines << " lines";
  State counted = start;
  int64_t hits = -7;
  EXPECT_EQ(printed([&] { ordered(counted, &hits); }), "");
  EXPECT_EQ(hits, lines);
  expect_same_step(counted, printing);

  State exact_printing = start;
  const int64_t exact_lines = warning_lines(
      printed([&] { ASSERT_EQ(exact(exact_printing, nullptr), 0); }));
  EXPECT_EQ(exact_lines > 0, c.hits) << exact_lines << " lines";
  State exact_counted = start;
  int64_t exact_hits = -7;
  EXPECT_EQ(printed([&] { ASSERT_EQ(exact(exact_counted, &exact_hits), 0); }),
            "");
  EXPECT_EQ(exact_hits, exact_lines);
  expect_same_step(exact_counted, exact_printing);
}

INSTANTIATE_TEST_SUITE_P(Cases, LimitHits,
                         ::testing::Values(Case{1, 30, 1e-300, true},
                                           Case{3, 40, 1e-300, true},
                                           Case{7, 120, 1e-300, true},
                                           Case{3, 40, 1e-7, false}),
                         [](const auto &info) {
                           return "m" + std::to_string(info.param.m) + "_n" +
                                  std::to_string(info.param.n) +
                                  (info.param.hits ? "_hits" : "_converges");
                         });

} // namespace
} // namespace asymopt_test
