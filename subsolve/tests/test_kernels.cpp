// The solver's kernels, below its C API: the Newton direction (the
// diagonals, the right-hand side, either reduced form over either system and
// the recovery of the eliminated steps) solves the linearised KKT
// conditions, and the Lagrangian's minimiser per variable is one.
#include "columns.hpp"
#include "evaluation.hpp"
#include "fixture.hpp"
#include "iterate.hpp"
#include "newton.hpp"
#include "problem.hpp"
#include "reduced_form.hpp"
#include "reduced_system.hpp"
#include "start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace ipm = asymopt_ipm;
using ipm_fixture::kM;
using ipm_fixture::kN;

// The largest violation of the Newton equations of the KKT conditions at pt
// along dir, each relative to the largest term in it; every pair's product
// is linearised towards tau.
double linearised_kkt_violation(const ipm::Problem &d, const ipm::Iterate &pt,
                                const ipm::Evaluation &ev,
                                const ipm::Direction &dir, double tau) {
  double worst = 0.0;
  auto check = [&](std::initializer_list<double> terms) {
    double sum = 0.0, big = 0.0;
    for (double t : terms) {
      sum += t;
      big = std::max(big, std::fabs(t));
    }
    worst = std::max(worst, std::fabs(sum) / std::max(big, 1e-300));
  };
  auto pair = [&](double sl, double dsl, double pi, double dpi) {
    check({sl * pi, sl * dpi, pi * dsl, -tau});
  };
  std::vector<double> atdlam(kN, 0.0), adx(kM, 0.0);
  for (int64_t j = 0; j < d.n; ++j) {
    for (int64_t i = 0; i < d.m; ++i) {
      atdlam[j] += ev.avals[j * kM + i] * dir.lam[i];
      adx[i] += ev.avals[j * kM + i] * dir.x[j];
    }
  }
  double alam = 0.0, adlam = 0.0;
  for (int64_t i = 0; i < d.m; ++i) {
    alam += d.a[i] * pt.lam[i];
    adlam += d.a[i] * dir.lam[i];
  }
  for (int64_t j = 0; j < d.n; ++j) {
    check({ev.grad[j], ev.hess[j] * dir.x[j], atdlam[j], -pt.xi[j], -dir.xi[j],
           pt.eta[j], dir.eta[j]});
    pair(pt.sa[j], dir.x[j], pt.xi[j], dir.xi[j]);
    pair(pt.sb[j], -dir.x[j], pt.eta[j], dir.eta[j]);
  }
  check({1.0, pt.z / 10.0, -alam, -pt.zeta, dir.z / 10.0, -adlam, -dir.zeta});
  pair(pt.z, dir.z, pt.zeta, dir.zeta);
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    const double dy = (k & ipm::kUp) ? dir.y[i] : 0.0;
    const double dw = (k & ipm::kLo) ? dir.w[i] : 0.0;
    const double ds = ipm::has_slack(k) ? dir.s[i] : 0.0;
    check({ev.resid[i], adx[i], -d.a[i] * dir.z, -dy, dw, -ds});
    if (k & ipm::kUp) {
      check({d.c[i], pt.y[i], -pt.lam[i], -pt.ups[i], dir.y[i], -dir.lam[i],
             -dir.ups[i]});
      pair(pt.y[i], dir.y[i], pt.ups[i], dir.ups[i]);
    }
    if (k & ipm::kLo) {
      check({d.cl[i], pt.w[i], pt.lam[i], -pt.om[i], dir.w[i], dir.lam[i],
             -dir.om[i]});
      pair(pt.w[i], dir.w[i], pt.om[i], dir.om[i]);
    }
    if (ipm::has_slack(k)) {
      const double mu_u = (k & ipm::kUp) ? pt.muu[i] : 0.0;
      const double dmu_u = (k & ipm::kUp) ? dir.muu[i] : 0.0;
      const double mu_l = (k & ipm::kLo) ? pt.mul[i] : 0.0;
      const double dmu_l = (k & ipm::kLo) ? dir.mul[i] : 0.0;
      check({-pt.lam[i], mu_u, -mu_l, -dir.lam[i], dmu_u, -dmu_l});
      if (k & ipm::kUp) pair(pt.tu[i], -dir.s[i], pt.muu[i], dir.muu[i]);
      if (k & ipm::kLo) pair(pt.tl[i], dir.s[i], pt.mul[i], dir.mul[i]);
    }
  }
  return worst;
}

// (sparse, rows form, with a, Newton steps taken before the direction)
class NewtonDirection
    : public ::testing::TestWithParam<std::tuple<bool, bool, bool, int>> {};

TEST_P(NewtonDirection, SolvesTheLinearisedKktConditions) {
  const auto [sparse, rows, with_a, steps] = GetParam();
  const ipm_fixture::Problem pr;
  // a on the rows with only an upper limit (the others must have a = 0)
  std::vector<double> a(kM, 0.0);
  if (with_a) a[0] = 0.5, a[2] = 1.5;
  asymopt_ipm_problem prob = pr.dense();
  prob.a = a.data();
  ipm::ColumnData data;
  data.set_pattern(prob);
  data.set_values(prob);
  const ipm::Problem &d = data.problem();
  const ipm::DenseColumns cols{kM};
  // The sparse system over the full pattern, so that A's values keep the
  // dense order that the check reads.
  std::vector<int64_t> cptr(kN + 1), cidx(kN * kM);
  for (int64_t j = 0; j <= kN; ++j) cptr[j] = j * kM;
  for (int64_t k = 0; k < kN * kM; ++k) cidx[k] = k % kM;
  auto sys =
      sparse ? ipm::make_sparse_system(kM, kN, cptr.data(), cidx.data(), rows)
             : ipm::make_dense_system(kM, kN, rows);
  auto form = rows ? ipm::make_rows_form(d, cols, std::move(sys))
                   : ipm::make_columns_form(d, cols, std::move(sys));
  ipm::Iterate pt;
  ipm::Evaluation ev;
  ipm::Newton nw;
  pt.resize(kN, kM);
  ev.resize(kN, kM, kN * kM);
  nw.resize(kN, kM);
  const int64_t npairs = ipm::count_pairs(d, pt, nw.none);
  ipm::cold_start(d, cols, pt, ev);
  double mu = 0.0;
  for (int s = 0;; ++s) {
    ipm::evaluate(d, cols, pt, ev);
    ipm::kkt_measure(d, pt, ev, npairs, &mu);
    ipm::diagonals(d, pt, ev, nw.dg);
    ASSERT_TRUE(form->factor(ev, nw.dg));
    if (s == steps) break;
    const double t = ipm::predictor_corrector(d, pt, ev, *form, mu, npairs, nw);
    ASSERT_GT(t, 0.0);
    ipm::take_step(d, pt, nw.dir, t);
  }
  // The predictor (every product towards 0) and a centred direction (every
  // product towards mu / 2).
  ipm::Direction dir;
  dir.resize(kN, kM);
  ipm::direction(d, pt, ev, nw.dg, *form, nullptr, 0.0, nw.rho, dir);
  EXPECT_LE(linearised_kkt_violation(d, pt, ev, dir, 0.0), 1e-9);
  ipm::direction(d, pt, ev, nw.dg, *form, &nw.none, 0.5 * mu, nw.rho, dir);
  EXPECT_LE(linearised_kkt_violation(d, pt, ev, dir, 0.5 * mu), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(All, NewtonDirection,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Bool(),
                                            ::testing::Bool(),
                                            ::testing::Values(0, 6)));

TEST(LagrangianMinimiser, StationaryInsideAndClippedAtTheLimits) {
  struct Case {
    const char *what;
    double P, Q, R, alfa, beta;
  };
  const double L = -1.0, U = 3.0;
  const Case cases[] = {
      {"closed form, inside", 1.0, 2.0, 0.0, -0.5, 2.5},
      {"closed form, clipped at alfa", 1.0, 1e-4, 0.0, 0.9, 2.5},
      {"closed form, clipped at beta", 1e-4, 1.0, 0.0, -0.5, 0.1},
      {"linear term, inside", 1.0, 2.0, 0.3, -0.5, 2.5},
      {"linear term, clipped at alfa", 1.0, 2.0, 50.0, 0.5, 2.5},
      {"linear term, clipped at beta", 1.0, 2.0, -50.0, -0.5, 1.0},
  };
  for (const Case &c : cases) {
    const double t =
        asymopt_ipm::lagrangian_minimiser(c.P, c.Q, c.R, L, U, c.alfa, c.beta);
    const double u = U - t, l = t - L;
    const double slope = c.P / (u * u) - c.Q / (l * l) + c.R;
    const double scale = c.P / (u * u) + c.Q / (l * l) + std::fabs(c.R);
    ASSERT_GE(t, c.alfa) << c.what;
    ASSERT_LE(t, c.beta) << c.what;
    if (t > c.alfa && t < c.beta) {
      EXPECT_LE(std::fabs(slope), 1e-12 * scale) << c.what;
    } else if (t == c.alfa) {
      EXPECT_GE(slope, 0.0) << c.what;
    } else {
      EXPECT_LE(slope, 0.0) << c.what;
    }
  }
}

} // namespace
