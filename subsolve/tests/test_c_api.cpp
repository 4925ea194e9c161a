// asymopt_ipm's C API: the same subproblem in the three coefficient layouts
// and both reduced systems gives the same solution, which meets the KKT
// conditions; asymopt_ipm_check names the first broken rule.
#include "asymopt_ipm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace {

constexpr int64_t kN = 9, kM = 6;

// A subproblem with upper rows (convex), a lower row (concave), a range and
// an equality row (linear); every third coefficient off the pattern. At its
// solution two upper rows hold with multipliers below their cost, the lower
// row is inactive, and the others need their elastic variables.
struct Problem {
  std::vector<double> xlow, xupp, alfa, beta, p0, q0, c, blo, bhi;
  std::vector<double> p, q, r; // dense m x n by columns
  bool on(int64_t i, int64_t j) const { return (i + 2 * j) % 3 != 0; }

  Problem() : xlow(kN, 0.0), xupp(kN, 2.0), alfa(kN, 0.4), beta(kN, 1.6) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0.1, 1.0);
    for (int64_t j = 0; j < kN; ++j) {
      p0.push_back(u(gen));
      q0.push_back(u(gen));
    }
    c.assign(kM, 100.0);
    blo.assign(kM, -INFINITY);
    bhi.assign(kM, 0.0);
    p.assign(kM * kN, 0.0);
    q = r = p;
    for (int64_t j = 0; j < kN; ++j) {
      for (int64_t i = 0; i < kM; ++i) {
        if (!on(i, j)) continue;
        const int64_t k = j * kM + i;
        if (i < 3) { // upper rows
          p[k] = u(gen);
          q[k] = u(gen);
        } else if (i == 3) { // lower row
          p[k] = -u(gen);
          q[k] = -u(gen);
        } else { // range and equality rows: linear
          r[k] = u(gen) - 0.5;
        }
      }
    }
    bhi = {8.0, 5.0, 7.5, INFINITY, 0.4, 1.0};
    blo = {-INFINITY, -INFINITY, -INFINITY, -6.8, -0.3, 1.0};
  }

  asymopt_ipm_problem dense() const {
    return {
        kN,          kM,         xlow.data(), xupp.data(),       alfa.data(),
        beta.data(), p0.data(),  q0.data(),   nullptr,           c.data(),
        nullptr,     blo.data(), bhi.data(),  ASYMOPT_IPM_DENSE, nullptr,
        nullptr,     p.data(),   q.data(),    r.data()};
  }
};

// The pattern of Problem in compressed rows or columns, with its values.
struct Compressed {
  std::vector<int64_t> ptr{0}, idx;
  std::vector<double> p, q, r;
  Compressed(const Problem &pr, bool rows) {
    const int64_t outer = rows ? kM : kN, inner = rows ? kN : kM;
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t t = 0; t < inner; ++t) {
        const int64_t i = rows ? o : t, j = rows ? t : o;
        if (!pr.on(i, j)) continue;
        idx.push_back(t);
        p.push_back(pr.p[j * kM + i]);
        q.push_back(pr.q[j * kM + i]);
        r.push_back(pr.r[j * kM + i]);
      }
      ptr.push_back(static_cast<int64_t>(idx.size()));
    }
  }
};

struct Result {
  std::vector<double> x = std::vector<double>(kN), y = std::vector<double>(kM),
                      w = std::vector<double>(kM),
                      lam = std::vector<double>(kM);
  double z = -1.0;
  asymopt_ipm_info info{};
};

Result run(const asymopt_ipm_problem &prob, int64_t system) {
  Result res;
  const asymopt_ipm_options opts{1e-10, 100, system, 1, 1};
  asymopt_ipm_solve(&prob, &opts, res.x.data(), res.y.data(), res.w.data(),
                    &res.z, res.lam.data(), &res.info);
  return res;
}

class Layouts : public ::testing::TestWithParam<std::tuple<int64_t, int64_t>> {
};

TEST_P(Layouts, SameSolutionMeetingTheKktConditions) {
  const auto [layout, system] = GetParam();
  const Problem pr;
  asymopt_ipm_problem prob = pr.dense();
  const Compressed comp(pr, layout == ASYMOPT_IPM_CSR);
  if (layout != ASYMOPT_IPM_DENSE) {
    prob.layout = layout;
    prob.ptr = comp.ptr.data();
    prob.idx = comp.idx.data();
    prob.p = comp.p.data();
    prob.q = comp.q.data();
    prob.r = comp.r.data();
  }
  int64_t where = -1;
  ASSERT_EQ(asymopt_ipm_check(&prob, &where), 0);
  const Result res = run(prob, system);
  ASSERT_EQ(res.info.status, ASYMOPT_IPM_CONVERGED);
  EXPECT_LE(res.info.kkt, 1e-10);
  const Result ref = run(pr.dense(), ASYMOPT_IPM_ROWS);
  for (int64_t j = 0; j < kN; ++j) EXPECT_NEAR(res.x[j], ref.x[j], 1e-9);
  for (int64_t i = 0; i < kM; ++i) EXPECT_NEAR(res.lam[i], ref.lam[i], 1e-7);
  // Rows within their limits (up to the elastic variables), multipliers'
  // signs by the active side, and stationarity where x is free.
  for (int64_t i = 0; i < kM; ++i) {
    double h = 0.0;
    for (int64_t j = 0; j < kN; ++j) {
      const int64_t k = j * kM + i;
      h += pr.p[k] / (pr.xupp[j] - res.x[j]) +
           pr.q[k] / (res.x[j] - pr.xlow[j]) + pr.r[k] * res.x[j];
    }
    const double v = h - res.y[i] + res.w[i];
    EXPECT_LE(v, pr.bhi[i] + 1e-8);
    EXPECT_GE(v, pr.blo[i] - 1e-8);
    if (res.lam[i] > 1e-6) {
      EXPECT_NEAR(v, pr.bhi[i], 1e-7);
    }
    if (res.lam[i] < -1e-6) {
      EXPECT_NEAR(v, pr.blo[i], 1e-7);
    }
  }
  for (int64_t j = 0; j < kN; ++j) {
    if (res.x[j] <= pr.alfa[j] || res.x[j] >= pr.beta[j]) continue;
    const double iu = 1.0 / (pr.xupp[j] - res.x[j]);
    const double il = 1.0 / (res.x[j] - pr.xlow[j]);
    double g = pr.p0[j] * iu * iu - pr.q0[j] * il * il, scale = 0.0;
    for (int64_t i = 0; i < kM; ++i) {
      const int64_t k = j * kM + i;
      const double t =
          res.lam[i] * (pr.p[k] * iu * iu - pr.q[k] * il * il + pr.r[k]);
      g += t;
      scale = std::max(scale, std::fabs(t));
    }
    EXPECT_LE(std::fabs(g), 1e-8 * std::max(scale, pr.p0[j] * iu * iu));
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, Layouts,
    ::testing::Combine(
        ::testing::Values(ASYMOPT_IPM_DENSE, ASYMOPT_IPM_CSR, ASYMOPT_IPM_CSC),
        ::testing::Values(ASYMOPT_IPM_ROWS, ASYMOPT_IPM_COLUMNS)));

TEST(Check, NamesTheFirstBrokenRule) {
  struct Case {
    const char *what;
    void (*spoil)(Problem &);
    int64_t code, where;
  };
  const Case cases[] = {
      {"bound order", [](Problem &p) { p.alfa[2] = 0.0; }, 1, 2},
      {"p0 not positive", [](Problem &p) { p.p0[4] = 0.0; }, 2, 4},
      {"negative cost", [](Problem &p) { p.c[1] = -1.0; }, 3, 1},
      {"blo above bhi", [](Problem &p) { p.blo[0] = p.bhi[0] + 1.0; }, 4, 0},
      {"NaN coefficient", [](Problem &p) { p.q[1 * kM + 1] = NAN; }, 6,
       1 * kM + 1},
      {"concave row with an upper limit",
       [](Problem &p) { p.p[1 * kM + 2] = -1.0; }, 7, 1 * kM + 2},
  };
  for (const Case &c : cases) {
    Problem pr;
    c.spoil(pr);
    const asymopt_ipm_problem prob = pr.dense();
    int64_t where = -1;
    EXPECT_EQ(asymopt_ipm_check(&prob, &where), c.code) << c.what;
    EXPECT_EQ(where, c.where) << c.what;
  }
  Problem pr;
  const Compressed comp(pr, true);
  std::vector<int64_t> idx = comp.idx;
  idx[1] = idx[0]; // a column twice in one row
  asymopt_ipm_problem prob = pr.dense();
  prob.layout = ASYMOPT_IPM_CSR;
  prob.ptr = comp.ptr.data();
  prob.idx = idx.data();
  prob.p = comp.p.data();
  prob.q = comp.q.data();
  prob.r = comp.r.data();
  int64_t where = -1;
  EXPECT_EQ(asymopt_ipm_check(&prob, &where), 5);
}

} // namespace
