// asymopt_ipm's C API: the same subproblem in the three coefficient layouts
// and both reduced systems gives the same solution, which meets the KKT
// conditions; asymopt_ipm_check names the first broken rule.
#include "asymopt_ipm.h"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace {

using namespace ipm_fixture;

struct Result {
  std::vector<double> x = std::vector<double>(kN), y = std::vector<double>(kM),
                      w = std::vector<double>(kM),
                      lam = std::vector<double>(kM);
  double z = -1.0;
  asymopt_ipm_info info{};
};

Result run(const asymopt_ipm_problem &prob, int64_t system) {
  Result res;
  const asymopt_ipm_options opts{1e-10, 100, system, 1, 1, 0};
  asymopt_ipm_solve(&prob, &opts, res.x.data(), res.y.data(), res.w.data(),
                    &res.z, res.lam.data(), &res.info);
  return res;
}

// The problem with its coefficients in the given layout (comp: its
// compressed rows or columns).
asymopt_ipm_problem in_layout(const Problem &pr, const Compressed &comp,
                              int64_t layout) {
  asymopt_ipm_problem prob = pr.dense();
  if (layout != ASYMOPT_IPM_DENSE) {
    prob.layout = layout;
    prob.ptr = comp.ptr.data();
    prob.idx = comp.idx.data();
    prob.p = comp.p.data();
    prob.q = comp.q.data();
    prob.r = comp.r.data();
  }
  return prob;
}

Result run_default(const asymopt_ipm_problem &prob) {
  Result res;
  asymopt_ipm_options opts;
  asymopt_ipm_default_options(&opts);
  asymopt_ipm_solve(&prob, &opts, res.x.data(), res.y.data(), res.w.data(),
                    &res.z, res.lam.data(), &res.info);
  return res;
}

class Layouts : public ::testing::TestWithParam<std::tuple<int64_t, int64_t>> {
};

TEST_P(Layouts, SameSolutionMeetingTheKktConditions) {
  const auto [layout, system] = GetParam();
  const Problem pr;
  const Compressed comp(pr, layout == ASYMOPT_IPM_CSR);
  const asymopt_ipm_problem prob = in_layout(pr, comp, layout);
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

// A row without coefficients (zeros when dense, no entries when sparse) is a
// constant constraint: the solver sets its multiplier and elastic variables
// itself and iterates as if the row had no limits, so the rest of the
// solution is that of the problem without it, to the bit.
TEST(ConstantRows, SolvedWithoutIterating) {
  struct Case {
    const char *what;
    int64_t row;
    double blo, bhi, a, lam, y, w;
  };
  const double inf = INFINITY;
  const Case cases[] = {
      {"upper limit above 0", 1, -inf, 5.0, 0.0, 0.0, 0.0, 0.0},
      {"upper limit at 0", 1, -inf, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"upper limit below 0", 1, -inf, -2.0, 0.0, 102.0, 2.0, 0.0},
      {"upper limit above 0, with a", 1, -inf, 5.0, 1.0, 0.0, 0.0, 0.0},
      {"upper limit at 0, with a", 1, -inf, 0.0, 1.0, 0.0, 0.0, 0.0},
      {"lower limit below 0", 3, -6.8, inf, 0.0, 0.0, 0.0, 0.0},
      {"lower limit above 0", 3, 2.0, inf, 0.0, -102.0, 0.0, 2.0},
      {"range around 0", 4, -0.3, 0.4, 0.0, 0.0, 0.0, 0.0},
      {"equality above 0", 5, 1.0, 1.0, 0.0, -101.0, 0.0, 1.0},
  };
  for (const Case &c : cases) {
    for (const int64_t layout :
         {ASYMOPT_IPM_DENSE, ASYMOPT_IPM_CSR, ASYMOPT_IPM_CSC}) {
      Problem pr;
      pr.make_constant(c.row);
      std::vector<double> a(kM, 0.0);
      a[c.row] = c.a;
      const Compressed comp(pr, layout == ASYMOPT_IPM_CSR);
      asymopt_ipm_problem prob = in_layout(pr, comp, layout);
      prob.a = a.data();
      pr.blo[c.row] = -inf;
      pr.bhi[c.row] = inf;
      const Result free = run(prob, ASYMOPT_IPM_ROWS);
      pr.blo[c.row] = c.blo;
      pr.bhi[c.row] = c.bhi;
      const Result res = run(prob, ASYMOPT_IPM_ROWS);
      ASSERT_EQ(res.info.status, ASYMOPT_IPM_CONVERGED) << c.what;
      EXPECT_EQ(res.info.iterations, free.info.iterations) << c.what;
      EXPECT_EQ(res.x, free.x) << c.what;
      EXPECT_EQ(res.z, free.z) << c.what;
      for (int64_t i = 0; i < kM; ++i) {
        const bool own = i == c.row;
        EXPECT_EQ(res.lam[i], own ? c.lam : free.lam[i]) << c.what << i;
        EXPECT_EQ(res.y[i], own ? c.y : free.y[i]) << c.what << i;
        EXPECT_EQ(res.w[i], own ? c.w : free.w[i]) << c.what << i;
      }
    }
  }
}

// With every row constant nothing is left to iterate on: the returned point
// is each variable's minimiser of the objective, exactly; a row without
// coefficients whose a z term binds (a > 0, upper limit below 0) stays in
// the iteration and converges as a plain row.
TEST(ConstantRows, EveryRowOrOneBindingZ) {
  Problem pr;
  for (int64_t i = 0; i < kM; ++i) pr.make_constant(i);
  const Result all = run(pr.dense(), ASYMOPT_IPM_AUTO);
  EXPECT_EQ(all.info.status, ASYMOPT_IPM_CONVERGED);
  EXPECT_EQ(all.info.iterations, 0);
  EXPECT_EQ(all.info.kkt, 0.0);
  EXPECT_EQ(all.z, 0.0);
  for (int64_t j = 0; j < kN; ++j) {
    const double u = pr.xupp[j] - all.x[j], l = all.x[j] - pr.xlow[j];
    const double g = pr.p0[j] / (u * u) - pr.q0[j] / (l * l);
    EXPECT_LE(std::fabs(g), 1e-12 * pr.p0[j] / (u * u)) << j;
  }

  Problem one;
  one.make_constant(1);
  one.bhi[1] = -2.0;
  std::vector<double> a(kM, 0.0);
  a[1] = 1.0;
  asymopt_ipm_problem prob = one.dense();
  prob.a = a.data();
  const Result res = run(prob, ASYMOPT_IPM_AUTO);
  ASSERT_EQ(res.info.status, ASYMOPT_IPM_CONVERGED);
  EXPECT_NEAR(-res.z - res.y[1], -2.0, 1e-9); // the row holds
  EXPECT_GT(res.lam[1], 0.0);
}

// Steps of one run: the fixture with its limits, coefficients and move
// limits changed a little from one step to the next.
Problem step(int64_t k) {
  Problem pr;
  for (double &b : pr.bhi) b += 0.05 * static_cast<double>(k);
  for (size_t e = 0; e < pr.p.size(); ++e)
    pr.p[e] *= 1.0 + 0.01 * static_cast<double>((e + k) % 5);
  for (int64_t j = 0; j < kN; ++j) pr.alfa[j] += 0.01 * static_cast<double>(k);
  return pr;
}

Result solve_in(asymopt_ipm_workspace *ws, const asymopt_ipm_problem &prob,
                int64_t warm) {
  Result res;
  asymopt_ipm_options opts;
  asymopt_ipm_default_options(&opts);
  opts.warm_start = warm;
  asymopt_ipm_workspace_solve(ws, &prob, &opts, res.x.data(), res.y.data(),
                              res.w.data(), &res.z, res.lam.data(), &res.info);
  return res;
}

void expect_same_bits(const Result &a, const Result &b, const char *what) {
  EXPECT_EQ(a.info.status, b.info.status) << what;
  EXPECT_EQ(a.info.iterations, b.info.iterations) << what;
  EXPECT_EQ(a.x, b.x) << what;
  EXPECT_EQ(a.lam, b.lam) << what;
  EXPECT_EQ(a.y, b.y) << what;
  EXPECT_EQ(a.w, b.w) << what;
  EXPECT_EQ(a.z, b.z) << what;
}

// A workspace kept across steps (whose layout and pattern change on the
// way, so that its analysis is made again) gives the bits of the stateless
// solve at every step.
TEST(Workspace, GivesTheBitsOfTheStatelessSolve) {
  asymopt_ipm_workspace *ws = asymopt_ipm_workspace_create();
  ASSERT_NE(ws, nullptr);
  const int64_t layouts[] = {ASYMOPT_IPM_CSR, ASYMOPT_IPM_CSR,
                             ASYMOPT_IPM_CSR, ASYMOPT_IPM_DENSE,
                             ASYMOPT_IPM_CSC, ASYMOPT_IPM_CSC};
  for (int64_t k = 0; k < 6; ++k) {
    Problem pr = step(k);
    if (k == 2) pr.make_constant(1); // fewer entries: another pattern
    const Compressed comp(pr, layouts[k] == ASYMOPT_IPM_CSR);
    const asymopt_ipm_problem prob = in_layout(pr, comp, layouts[k]);
    asymopt_ipm_options opts;
    asymopt_ipm_default_options(&opts);
    Result alone;
    asymopt_ipm_solve(&prob, &opts, alone.x.data(), alone.y.data(),
                      alone.w.data(), &alone.z, alone.lam.data(), &alone.info);
    const Result kept = solve_in(ws, prob, 0);
    ASSERT_EQ(kept.info.status, ASYMOPT_IPM_CONVERGED);
    EXPECT_EQ(kept.info.warm_start, 0);
    expect_same_bits(kept, alone, "step");
  }
  EXPECT_EQ(asymopt_ipm_workspace_state_length(ws), 0); // no warm starts
  asymopt_ipm_workspace_free(ws);
}

// Warm starts: the next step starts from the held iterate and reaches the
// cold start's solution; a second workspace given the first's state solves
// the next step to the same bits (a checkpoint resumes the sequence); and an
// array that is not a state is refused.
TEST(Workspace, WarmStartsAndTheirStateResume) {
  asymopt_ipm_workspace *run = asymopt_ipm_workspace_create();
  asymopt_ipm_workspace *resumed = asymopt_ipm_workspace_create();
  for (int64_t k = 0; k < 4; ++k) {
    const Problem pr = step(k);
    const Compressed comp(pr, true);
    const asymopt_ipm_problem prob = in_layout(pr, comp, ASYMOPT_IPM_CSR);
    std::vector<double> state(
        static_cast<size_t>(asymopt_ipm_workspace_state_length(run)));
    asymopt_ipm_workspace_get_state(run, state.data());
    EXPECT_EQ(state.size(), k == 0 ? 0u : 6u + 5u * kN + 10u * kM);
    ASSERT_EQ(asymopt_ipm_workspace_set_state(
                  resumed, state.data(), static_cast<int64_t>(state.size())),
              1);
    const Result warm = solve_in(run, prob, 1);
    const Result again = solve_in(resumed, prob, 1);
    const Result cold = run_default(prob);
    ASSERT_EQ(warm.info.status, ASYMOPT_IPM_CONVERGED) << k;
    EXPECT_EQ(warm.info.warm_start, k > 0 ? 1 : 0) << k;
    expect_same_bits(again, warm, "resumed");
    for (int64_t j = 0; j < kN; ++j) EXPECT_NEAR(warm.x[j], cold.x[j], 1e-9);
    for (int64_t i = 0; i < kM; ++i)
      EXPECT_NEAR(warm.lam[i], cold.lam[i], 1e-7 * std::max(1.0, cold.lam[i]));
  }
  std::vector<double> state(
      static_cast<size_t>(asymopt_ipm_workspace_state_length(run)));
  asymopt_ipm_workspace_get_state(run, state.data());
  const auto length = static_cast<int64_t>(state.size());
  std::vector<double> wrong_format = state, with_nan = state;
  wrong_format[0] = 2.0;
  with_nan[10] = NAN; // a NaN is no value of an iterate
  EXPECT_EQ(
      asymopt_ipm_workspace_set_state(resumed, wrong_format.data(), length), 0);
  EXPECT_EQ(asymopt_ipm_workspace_set_state(resumed, state.data(), length - 1),
            0);
  EXPECT_EQ(asymopt_ipm_workspace_set_state(resumed, with_nan.data(), length),
            0);
  EXPECT_EQ(asymopt_ipm_workspace_state_length(resumed), 0);
  asymopt_ipm_workspace_free(run);
  asymopt_ipm_workspace_free(resumed);
}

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
