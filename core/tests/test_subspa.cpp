// Subspace Newton iteration: its quick returns, its results on random
// subproblems, the blocking index, the finishing clip, the warning line on
// standard output, the reduced, shifted Newton matrix left in hessf, and
// agreement with the iteration written out step by step.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asymopt.h"
#include "fixtures.hpp"

namespace {

using asymopt_test::bits;
using asymopt_test::Guarded;
using asymopt_test::packed;
using asymopt_test::packed_size;
using asymopt_test::Subproblem;

const char kWarning[] = " WARNING IN SUBROUTINE SUBSPA\n";

// Redirects the process's standard output (file descriptor 1) into a
// temporary file for its lifetime; text() returns what was written there.
class CapturedStdout {
public:
  CapturedStdout() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  ~CapturedStdout() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string s;
    std::rewind(file_);
    for (int ch; (ch = std::fgetc(file_)) != EOF;) s += char(ch);
    return s;
  }

private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::FILE *file_;
  int saved_ = -1;
};

// Everything subspa writes, in guarded arrays, and its blocking index.
struct SubspaResult {
  Guarded<double> gradf, dsrch, hessf, x, y, ulam, uu;
  int64_t ihity = -99;

  SubspaResult(const Subproblem &s, const std::vector<double> &ulam0)
      : gradf(size_t(s.m)), dsrch(size_t(s.m)), hessf(packed_size(s.m)),
        x(size_t(s.n)), y(size_t(s.m)), ulam(ulam0), uu(size_t(s.m)) {}
};

// Runs subspa on s with its own free flags from ulam0, all written arrays
// starting as sentinels. The unused arguments itr and f are left pointing at
// nothing.
SubspaResult run_subspa(const Subproblem &s, const std::vector<double> &ulam0,
                        double geps) {
  SubspaResult r(s, ulam0);
  asymopt_subspa(nullptr, &s.m, &s.n, &geps, nullptr, s.iyfree.data(),
                 r.gradf.data(), r.dsrch.data(), r.hessf.data(), r.x.data(),
                 r.y.data(), r.ulam.data(), r.uu.data(), s.xlow.data(),
                 s.xupp.data(), s.alfa.data(), s.beta.data(), s.a.data(),
                 s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
                 s.p0.data(), s.q0.data(), &r.ihity);
  return r;
}

// A subproblem without design variables: the dual gradient is
// -b(i) - y(i) - a(i) z, and the dual is piecewise quadratic.
Subproblem no_design_variables(std::vector<double> a, std::vector<double> b,
                               std::vector<double> c,
                               std::vector<int64_t> iyfree) {
  Subproblem s;
  s.m = int64_t(a.size());
  s.n = 0;
  s.a = std::move(a);
  s.b = std::move(b);
  s.c = std::move(c);
  s.iyfree = std::move(iyfree);
  return s;
}

bool is_free(const Subproblem &s, int64_t i) { return s.iyfree[i] != 0; }

TEST(Subspa, NoConstraintsFormsOnlyThePrimalPoint) {
  std::mt19937_64 rng(11);
  Subproblem s = asymopt_test::random_subproblem(rng, 0, 3);
  CapturedStdout out;
  const SubspaResult r = run_subspa(s, {}, 1e-7);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(r.ihity, 0);
  const auto expected = asymopt_test::primal_point(s, {});
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(bits(r.x[j]), bits(expected.x[j]));
  EXPECT_TRUE(r.x.guards_intact());
  for (const auto *g : {&r.gradf, &r.dsrch, &r.hessf, &r.y, &r.ulam, &r.uu})
    EXPECT_TRUE(g->untouched());
}

TEST(Subspa, AllFixedFillsTheGradientAndMovesNothing) {
  std::mt19937_64 rng(12);
  Subproblem s = asymopt_test::random_subproblem(rng, 4, 3);
  s.iyfree.assign(4, 0);
  // Fixed multipliers may hold anything, negative values included.
  const std::vector<double> ulam0{-3, 0.25, 1e300, -0.0};
  const SubspaResult r = run_subspa(s, ulam0, 1e-7);
  const auto g = asymopt_test::dual_gradient(s, ulam0);
  EXPECT_EQ(r.ihity, 0);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bits(r.gradf[i]), bits(g[i]));
    EXPECT_EQ(bits(r.dsrch[i]), bits(0.0));
    EXPECT_EQ(bits(r.ulam[i]), bits(ulam0[i]));
  }
  EXPECT_TRUE(r.uu.untouched()); // no line search
  EXPECT_TRUE(r.hessf.untouched());
}

// p = q = 0, a = 0, b = 0 and every free multiplier below its c: the free
// gradient is exactly zero, the direction does not ascend, and the call ends
// without a line search.
TEST(Subspa, ExactlyZeroFreeGradientEndsWithoutLineSearch) {
  std::mt19937_64 rng(13);
  Subproblem s = asymopt_test::random_subproblem(rng, 3, 4);
  s.iyfree = {1, 0, 2};
  std::fill(s.p_mma.begin(), s.p_mma.end(), 0.0);
  std::fill(s.q.begin(), s.q.end(), 0.0);
  s.a.assign(3, 0.0);
  s.b.assign(3, 0.0);
  s.c.assign(3, 1.0);
  const std::vector<double> ulam0{0.5, 4.0, 0.75};
  const SubspaResult r = run_subspa(s, ulam0, 1e-7);
  EXPECT_EQ(r.ihity, 0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.gradf[i], 0.0);
    EXPECT_EQ(bits(r.ulam[i]), bits(ulam0[i]));
  }
  EXPECT_TRUE(r.uu.untouched());
  EXPECT_TRUE(r.hessf.untouched());
}

// From zero multipliers on random subproblems: fixed entries untouched, free
// ones non-negative, the direction zero on fixed entries, the gradient and
// primal point those of the final multipliers (when none needed the clip),
// and either a blocking free variable at zero or a free gradient within geps.
TEST(Subspa, RandomSubproblemsEndConvergedOrBlocked) {
  std::mt19937_64 rng(14);
  int converged = 0, blocked = 0;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t m = 1 + int64_t(rng() % 6), n = 1 + int64_t(rng() % 8);
    const Subproblem s = asymopt_test::random_subproblem(rng, m, n);
    const double geps = trial % 2 ? 1e-6 : 1e-9;
    std::vector<double> ulam0(size_t(m), 0.0);
    for (int64_t i = 0; i < m; ++i)
      if (!is_free(s, i)) ulam0[i] = -0.5 + 0.25 * double(i);

    CapturedStdout out;
    const SubspaResult r = run_subspa(s, ulam0, geps);
    EXPECT_EQ(out.text(), "");

    bool clipped = false;
    for (int64_t i = 0; i < m; ++i) {
      if (is_free(s, i)) {
        EXPECT_GE(r.ulam[i], 0.0);
        if (r.ulam[i] == 0) clipped = true;
      } else {
        EXPECT_EQ(bits(r.ulam[i]), bits(ulam0[i]));
        EXPECT_EQ(bits(r.dsrch[i]), bits(0.0));
      }
    }
    if (!clipped) {
      const std::vector<double> u = r.ulam.values();
      const auto g = asymopt_test::dual_gradient(s, u);
      const auto p = asymopt_test::primal_point(s, u);
      for (int64_t i = 0; i < m; ++i) {
        EXPECT_EQ(bits(r.gradf[i]), bits(g[i]));
        EXPECT_EQ(bits(r.y[i]), bits(p.y[i]));
      }
      for (int64_t j = 0; j < n; ++j) EXPECT_EQ(bits(r.x[j]), bits(p.x[j]));
    }
    if (r.ihity != 0) {
      ++blocked;
      ASSERT_GE(r.ihity, 1);
      ASSERT_LE(r.ihity, m);
      EXPECT_TRUE(is_free(s, r.ihity - 1));
      EXPECT_LE(r.ulam[r.ihity - 1], 1e-12);
    } else {
      ++converged;
      for (int64_t i = 0; i < m; ++i) {
        if (is_free(s, i)) {
          EXPECT_LE(std::fabs(r.gradf[i]), geps);
        }
      }
    }
    for (const auto *g :
         {&r.gradf, &r.dsrch, &r.hessf, &r.x, &r.y, &r.ulam, &r.uu})
      EXPECT_TRUE(g->guards_intact());
  }
  // Both kinds of ending occur among the trials.
  EXPECT_GT(converged, 50);
  EXPECT_GT(blocked, 50);
}

struct BlockingCase {
  const char *name;
  std::vector<double> b;     // the constant free gradient is -b
  std::vector<double> ulam0; // index 1 is fixed
  int64_t ihity;
};

void PrintTo(const BlockingCase &c, std::ostream *os) { *os << c.name; }

class SubspaBlocking : public ::testing::TestWithParam<BlockingCase> {};

// Constant gradient (no design variables, a = 0, multipliers below c): the
// first gradient step is bounded where the first decreasing multiplier
// reaches zero, the dual still rises there, and that index is returned.
TEST_P(SubspaBlocking, ReturnsTheFirstMultiplierToReachZero) {
  const BlockingCase &tc = GetParam();
  const Subproblem s =
      no_design_variables({0, 0, 0}, tc.b, {10, 10, 10}, {0, 1, 1});
  const SubspaResult r = run_subspa(s, tc.ulam0, 1e-7);
  EXPECT_EQ(r.ihity, tc.ihity);
  EXPECT_EQ(bits(r.ulam[size_t(tc.ihity - 1)]), bits(0.0));
  EXPECT_EQ(bits(r.ulam[0]), bits(tc.ulam0[0]));
}

const BlockingCase kBlockingCases[] = {
    // Both free multipliers reach zero at step 2: the lower index wins.
    {"TieGoesToTheLowerIndex", {0, 0.5, 0.5}, {3, 1, 1}, 2},
    {"SmallerRatioWins", {0, 0.25, 0.5}, {3, 1, 1}, 3},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, SubspaBlocking, ::testing::ValuesIn(kBlockingCases),
    [](const ::testing::TestParamInfo<BlockingCase> &info) {
      return std::string(info.param.name);
    });

// 0.996 + (0.996 / 0.904) * -0.904 rounds to -1.1102230246251565e-16: the
// blocking multiplier lands just below zero and is returned as exactly 0,
// while gradf belongs to the unclipped point.
TEST(Subspa, BlockingMultiplierBelowZeroByRoundingBecomesZero) {
  const Subproblem s = no_design_variables({0}, {0.904}, {10}, {1});
  const SubspaResult r = run_subspa(s, {0.996}, 1e-7);
  EXPECT_EQ(r.ihity, 1);
  EXPECT_EQ(bits(r.ulam[0]), bits(0.0));
  EXPECT_EQ(bits(r.gradf[0]), bits(-0.904));
}

// The first random subproblems with one constraint whose multiplier settles
// strictly inside (positive gradient at zero): with a tolerance far below
// rounding the iteration runs to its limit and says so exactly once.
TEST(Subspa, WarnsOnceWhenTheToleranceCannotBeMet) {
  std::mt19937_64 rng(15);
  int warned = 0;
  for (int found = 0; found < 5;) {
    Subproblem s = asymopt_test::random_subproblem(rng, 1, 5);
    s.iyfree = {1};
    if (!(asymopt_test::dual_gradient(s, {0.0})[0] > 1e-3)) continue;
    ++found;
    const double geps = 1e-300;
    CapturedStdout out;
    const SubspaResult r = run_subspa(s, {0.0}, geps);
    const std::string text = out.text();
    EXPECT_EQ(text, kWarning);
    EXPECT_EQ(r.ihity, 0);
    EXPECT_GT(r.ulam[0], 0.0);
    EXPECT_GT(std::fabs(r.gradf[0]), geps);
    if (text == kWarning) ++warned;
  }
  EXPECT_EQ(warned, 5);
}

// With a tolerance far below rounding, on random subproblems with up to
// three free multipliers: a call that ends without a blocking variable and
// with a free gradient component above geps has run into its iteration limit
// and printed the warning exactly once; every other call printed nothing.
TEST(Subspa, WarningExactlyWhenTheLimitEndsTheCall) {
  std::mt19937_64 rng(17);
  int warned = 0, silent = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t m = 1 + int64_t(rng() % 3);
    Subproblem s = asymopt_test::random_subproblem(rng, m, 4);
    s.iyfree.assign(size_t(m), 1);
    const double geps = 1e-300;
    CapturedStdout out;
    const SubspaResult r = run_subspa(s, std::vector<double>(size_t(m)), geps);
    const std::string text = out.text();
    bool unmet = false;
    for (int64_t i = 0; i < m; ++i)
      if (std::fabs(r.gradf[i]) > geps) unmet = true;
    if (r.ihity == 0 && unmet) {
      EXPECT_EQ(text, kWarning);
      ++warned;
    } else {
      EXPECT_EQ(text, "");
      ++silent;
    }
  }
  EXPECT_GT(warned, 20);
  EXPECT_GT(silent, 5);
}

// The warning is flushed before subspa returns: it lands between what the
// caller writes to the file descriptor directly before and after the call.
TEST(Subspa, WarningIsFlushedBeforeReturning) {
  std::mt19937_64 rng(16);
  Subproblem s;
  do {
    s = asymopt_test::random_subproblem(rng, 1, 4);
    s.iyfree = {1};
  } while (!(asymopt_test::dual_gradient(s, {0.0})[0] > 1e-3));
  CapturedStdout out;
  ASSERT_EQ(write(1, "before\n", 7), 7);
  run_subspa(s, {0.0}, 1e-300);
  ASSERT_EQ(write(1, "after\n", 6), 6);
  EXPECT_EQ(out.text(), std::string("before\n") + kWarning + "after\n");
}

// With no design variables, every free multiplier above its c and
// s = sum a(i) ulam(i) > 1, the negative dual Hessian is the constant
// I + 10 a a^T on the free set. So whichever iterate the last Newton
// direction was formed at, hessf must end as: the packed free part of that
// matrix plus sigma on its diagonal, factored by ldlfac, in the first
// k(k+1)/2 positions; the untouched rest of the full matrix after them.
struct NewtonCase {
  const char *name;
  std::vector<double> a;
  std::vector<int64_t> iyfree;
  double geps;
};

void PrintTo(const NewtonCase &c, std::ostream *os) { *os << c.name; }

class SubspaNewtonMatrix : public ::testing::TestWithParam<NewtonCase> {};

TEST_P(SubspaNewtonMatrix, IsTheShiftedFreePartFactored) {
  const NewtonCase &tc = GetParam();
  const int64_t m = int64_t(tc.a.size());
  const auto mm = static_cast<size_t>(m);
  std::vector<double> b(mm), c(mm, 0.1), ulam0(mm);
  for (int64_t i = 0; i < m; ++i) {
    b[i] = tc.a[i] != 0 ? -500 * tc.a[i] : -5000;
    ulam0[i] = tc.iyfree[i] != 0 ? 2.0 : 7.5; // a fixed entry holds garbage
  }
  const Subproblem s = no_design_variables(tc.a, b, c, tc.iyfree);
  const SubspaResult r = run_subspa(s, ulam0, tc.geps);
  ASSERT_EQ(r.ihity, 0);
  ASSERT_FALSE(asymopt_test::is_sentinel(r.hessf[0]))
      << "no Newton direction was formed";

  // The final multipliers are still in the region of constant Hessian.
  const std::vector<double> u = r.ulam.values();
  for (int64_t i = 0; i < m; ++i) {
    if (!is_free(s, i)) continue;
    EXPECT_GT(u[i], s.c[i]);
    EXPECT_LE(std::fabs(r.gradf[i]), tc.geps);
  }
  const std::vector<double> full = asymopt_test::dual_hessian(s, u);

  // Reduce to the free set, shift the diagonal, factor.
  std::vector<int64_t> free_idx;
  for (int64_t i = 0; i < m; ++i)
    if (is_free(s, i)) free_idx.push_back(i);
  const int64_t k = int64_t(free_idx.size());
  std::vector<double> reduced;
  for (int64_t cj = 0; cj < k; ++cj)
    for (int64_t ri = cj; ri < k; ++ri)
      reduced.push_back(full[packed(free_idx[ri], free_idx[cj], m)]);
  double diag_sum = 0, count = 0;
  for (int64_t d = 0; d < k; ++d) {
    diag_sum = diag_sum + reduced[packed(d, d, k)];
    count = count + 1.0;
  }
  const double t = (diag_sum * double(1e-4f)) / count;
  const double sigma = tc.geps > t ? tc.geps : t;
  for (int64_t d = 0; d < k; ++d) reduced[packed(d, d, k)] += sigma;
  std::vector<double> e(static_cast<size_t>(k));
  asymopt_ldlfac(&k, &tc.geps, reduced.data(), e.data());

  for (size_t pos = 0; pos < packed_size(k); ++pos)
    EXPECT_EQ(bits(r.hessf[pos]), bits(reduced[pos])) << "position " << pos;
  for (size_t pos = packed_size(k); pos < packed_size(m); ++pos)
    EXPECT_EQ(bits(r.hessf[pos]), bits(full[pos])) << "position " << pos;
  EXPECT_TRUE(r.hessf.guards_intact());
  // The Newton direction is scattered back: zero on the fixed entries.
  for (int64_t i = 0; i < m; ++i) {
    if (!is_free(s, i)) {
      EXPECT_EQ(bits(r.dsrch[i]), bits(0.0));
    }
  }
}

const NewtonCase kNewtonCases[] = {
    // The reduced matrix of free set {1, 3} of three takes positions 1, 3
    // and 6 of the full one; the shift lands on its positions 1 and 3.
    {"FreeOneAndThreeOfThree", {1.0, 0.75, 0.5}, {1, 0, 1}, 1e-9},
    {"FreeTwoAndThreeOfThree", {1.0, 0.75, 0.5}, {0, 2, -1}, 1e-9},
    {"AllFreeOfThree", {1.0, 0.75, 0.5}, {1, 1, 1}, 1e-9},
    {"FreeOneThreeFourOfFour", {0.5, 1.25, 0.75, 1.0}, {1, 0, 1, 1}, 1e-9},
    // One free index, no coupling: the matrix is 1 and the shift is geps,
    // which exceeds 1e-4 times the mean diagonal.
    {"SingleFreeShiftIsGeps", {0.0}, {1}, 1e-3},
    {"SingleFreeOfThreeShiftIsGeps", {0.0, 0.0, 0.0}, {0, 1, 0}, 1e-3},
};

INSTANTIATE_TEST_SUITE_P(Cases, SubspaNewtonMatrix,
                         ::testing::ValuesIn(kNewtonCases),
                         [](const ::testing::TestParamInfo<NewtonCase> &info) {
                           return std::string(info.param.name);
                         });

// The subspace iteration written out step by step from the exported
// routines (gradi, linese, hessi, ldlfac, ldlsol), with the reduction of the
// packed matrix walked by column starts. Counts its line searches and
// reports whether it ended on the iteration limit instead of printing.
void reference_subspa(const Subproblem &s, double geps, SubspaResult &r,
                      int &line_searches, bool &limit) {
  const int64_t m = s.m, n = s.n;
  const int64_t *iyfree = s.iyfree.data();
  auto gradi = [&] {
    asymopt_gradi(&m, &n, r.x.data(), r.y.data(), r.ulam.data(), s.xlow.data(),
                  s.xupp.data(), s.alfa.data(), s.beta.data(), s.a.data(),
                  s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
                  s.p0.data(), s.q0.data(), r.gradf.data(), iyfree);
  };
  line_searches = 0;
  limit = false;
  r.ihity = 0;
  gradi();
  if (m <= 0) return;
  std::vector<int64_t> free_idx;
  for (int64_t i = 0; i < m; ++i) {
    r.dsrch[i] = 0;
    if (iyfree[i] != 0) {
      free_idx.push_back(i);
      r.dsrch[i] = r.gradf[i];
    }
  }
  const int64_t k = int64_t(free_idx.size());
  if (k == 0) return;
  const int64_t L = 50 + 15 * k;
  for (int64_t itesub = 1;; ++itesub) {
    r.ihity = 0;
    double tmax = 1e20, slope = 0;
    for (const int64_t i : free_idx) {
      slope = slope + r.gradf[i] * r.dsrch[i];
      if (!(r.dsrch[i] > -(geps * double(1e-7f)))) {
        const double t = r.ulam[i] / (-r.dsrch[i]);
        if (!(t >= tmax)) {
          tmax = t;
          r.ihity = i + 1;
        }
      }
    }
    if (slope <= 0) break;
    double topt;
    int64_t ihitmx;
    asymopt_linese(&m, &n, &tmax, &topt, r.ulam.data(), r.dsrch.data(),
                   r.x.data(), r.y.data(), r.uu.data(), s.xlow.data(),
                   s.xupp.data(), s.alfa.data(), s.beta.data(), s.a.data(),
                   s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
                   s.p0.data(), s.q0.data(), iyfree, &r.ihity, &ihitmx,
                   &itesub);
    ++line_searches;
    for (const int64_t i : free_idx) r.ulam[i] = r.ulam[i] + topt * r.dsrch[i];
    gradi();
    if (ihitmx == 1) break;
    r.ihity = 0;
    bool converged = true;
    for (const int64_t i : free_idx)
      if (std::fabs(r.gradf[i]) > geps) converged = false;
    if (converged) break;
    if (itesub > L) {
      limit = true;
      break;
    }
    for (int64_t i = 0; i < m; ++i) r.dsrch[i] = 0;
    for (const int64_t i : free_idx) r.dsrch[i] = r.gradf[i];
    if (itesub > 2) {
      asymopt_hessi(&m, &n, r.ulam.data(), r.hessf.data(), r.x.data(),
                    r.y.data(), s.alfa.data(), s.beta.data(), s.a.data(),
                    s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(),
                    s.p0.data(), s.q0.data(), s.xlow.data(), s.xupp.data(),
                    iyfree);
      size_t out = 0, start = 0; // column j of order m starts at `start`
      for (int64_t j = 0; j < m; ++j) {
        for (int64_t i = j; i < m; ++i)
          if (iyfree[j] != 0 && iyfree[i] != 0)
            r.hessf[out++] = r.hessf[start + size_t(i - j)];
        start += size_t(m - j);
      }
      double sum = 0, count = 0;
      size_t d = 0; // diagonal of column c of order k
      for (int64_t col = 0; col < k; ++col) {
        sum = sum + r.hessf[d];
        count = count + 1.0;
        d += size_t(k - col);
      }
      const double t = (sum * double(1e-4f)) / count;
      const double sigma = geps > t ? geps : t;
      d = 0;
      for (int64_t col = 0; col < k; ++col) {
        r.hessf[d] = r.hessf[d] + sigma;
        d += size_t(k - col);
      }
      asymopt_ldlfac(&k, &geps, r.hessf.data(), r.uu.data());
      for (int64_t c = 0; c < k; ++c) r.uu[c] = r.gradf[free_idx[c]];
      asymopt_ldlsol(&k, r.uu.data(), r.hessf.data(), r.dsrch.data());
      for (int64_t i = 0; i < m; ++i) r.uu[i] = r.dsrch[i];
      for (int64_t i = 0; i < m; ++i) r.dsrch[i] = 0;
      for (int64_t c = 0; c < k; ++c) r.dsrch[free_idx[c]] = r.uu[c];
    }
  }
  for (const int64_t i : free_idx)
    if (!(r.ulam[i] >= 0)) r.ulam[i] = 0;
}

// subspa agrees bit for bit with the step-by-step version in everything it
// writes, on random subproblems and starting points, for ordinary and for
// unreachable tolerances; the warning appears exactly when the reference
// ends on its limit, after 15 k + 51 line searches.
TEST(Subspa, MatchesTheStepByStepIterationBitForBit) {
  std::mt19937_64 rng(18);
  int limited = 0, newton = 0;
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t m = 1 + int64_t(rng() % 5), n = int64_t(rng() % 7);
    const Subproblem s = asymopt_test::random_subproblem(rng, m, n);
    std::vector<double> ulam0(static_cast<size_t>(m));
    for (auto &u : ulam0)
      u = rng() % 3 ? 0.0 : asymopt_test::uniform(rng, 0, 1.5);
    const double geps = trial % 4 == 0 ? 1e-300 : trial % 4 == 1 ? 1e-5 : 1e-9;

    SubspaResult ref(s, ulam0);
    int searches;
    bool limit;
    reference_subspa(s, geps, ref, searches, limit);
    CapturedStdout out;
    const SubspaResult r = run_subspa(s, ulam0, geps);
    const std::string text = out.text();

    EXPECT_EQ(r.ihity, ref.ihity);
    const auto same = [](const Guarded<double> &u, const Guarded<double> &v) {
      for (size_t i = 0; i < u.size(); ++i)
        if (bits(u[i]) != bits(v[i])) return false;
      return u.guards_intact() && v.guards_intact();
    };
    EXPECT_TRUE(same(r.ulam, ref.ulam)) << "ulam";
    EXPECT_TRUE(same(r.gradf, ref.gradf)) << "gradf";
    EXPECT_TRUE(same(r.dsrch, ref.dsrch)) << "dsrch";
    EXPECT_TRUE(same(r.hessf, ref.hessf)) << "hessf";
    EXPECT_TRUE(same(r.x, ref.x)) << "x";
    EXPECT_TRUE(same(r.y, ref.y)) << "y";
    EXPECT_TRUE(same(r.uu, ref.uu)) << "uu";
    EXPECT_EQ(text, limit ? kWarning : "");
    int64_t k = 0;
    for (int64_t i = 0; i < m; ++i) k += s.iyfree[i] != 0;
    if (limit) {
      EXPECT_EQ(searches, 15 * k + 51);
      ++limited;
    }
    if (searches > 3) ++newton;
  }
  EXPECT_GT(limited, 10);
  EXPECT_GT(newton, 50);
}

} // namespace
