// The row values, the Lagrangian's derivatives and the stopping measure.
#include "evaluation.hpp"

#include "columns.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace asymopt_ipm {
namespace {

constexpr double kTiny = 1e-300; // floor of the scales of relative residuals

} // namespace

void Evaluation::resize(int64_t n, int64_t m, int64_t nnz) {
  for (auto *v : {&h, &habs, &resid}) v->assign(static_cast<size_t>(m), 0.0);
  for (auto *v : {&grad, &hess, &gscale})
    v->assign(static_cast<size_t>(n), 0.0);
  avals.assign(static_cast<size_t>(nnz), 0.0);
}

template <class C>
void evaluate(const Problem &d, const C &cols, const Iterate &pt,
              Evaluation &ev) {
  std::fill(ev.h.begin(), ev.h.end(), 0.0);
  std::fill(ev.habs.begin(), ev.habs.end(), 0.0);
  for (int64_t j = 0; j < d.n; ++j) {
    const double x = pt.x[j];
    const double iu = 1.0 / (d.xupp[j] - x), il = 1.0 / (x - d.xlow[j]);
    double P = d.p0[j], Q = d.q0[j], R = 0.0;
    const bool live = !d.fixed[j];
    cols.each(j, [&](int64_t k, int64_t i) {
      const double pk = d.p[k], qk = d.q[k], rk = d.r ? d.r[k] : 0.0;
      const double tp = pk * iu, tq = qk * il, tr = rk * x;
      ev.h[i] += tp + tq + tr;
      ev.habs[i] += std::fabs(tp) + std::fabs(tq) + std::fabs(tr);
      const double li = pt.lam[i];
      P += li * pk;
      Q += li * qk;
      R += li * rk;
      ev.avals[k] = (live && d.kind[i]) ? tp * iu - tq * il + rk : 0.0;
    });
    const double g1 = P * iu * iu, g2 = Q * il * il;
    ev.grad[j] = g1 - g2 + R;
    ev.gscale[j] = std::max({g1, g2, std::fabs(R)});
    ev.hess[j] = 2.0 * (g1 * iu + g2 * il);
  }
}

template void evaluate(const Problem &, const DenseColumns &, const Iterate &,
                       Evaluation &);
template void evaluate(const Problem &, const SparseColumns &, const Iterate &,
                       Evaluation &);

// Each residual is divided by the largest term it is made of (stationarity
// per variable, feasibility per row), and each product of a slack and its
// multiplier by the product of their natural scales: the gradient scale
// times the box width for x, the larger of the row's costs and |lam| times
// the row's scale for the elastic variables. A row's slack t and its
// multiplier mu count by the smaller of mu / lmax and t / rs (lmax the
// largest |lam|, at least 1): one of them must be small. On a row that holds
// with a zero multiplier (degenerate) the iterates keep t ~ mu ~ sqrt of the
// barrier, so a test on the product would stop with a multiplier of the
// order of its square root; the final x, the Lagrangian's minimiser for the
// multipliers, would then sit that far off the solution. A scale taken from
// the elastic costs c (1e3 to 1e9) instead of lmax would loosen the test as
// much.
double kkt_measure(const Problem &d, const Iterate &pt, Evaluation &ev,
                   int64_t npairs, double *mu_out) {
  double worst = 0.0, comp = 0.0, rowmax = 0.0;
  auto rel = [&](double r, double s) {
    worst = std::max(worst, std::fabs(r) / std::max(s, kTiny));
  };
  double cmax = 1.0; // floor of the multipliers' scales
  double lmax = 1.0; // scale of the slacks' multipliers
  for (int64_t i = 0; i < d.m; ++i) {
    rowmax = std::max(rowmax, ev.habs[i]);
    cmax = std::max({cmax, d.c[i], d.cl[i]});
    lmax = std::max(lmax, std::fabs(pt.lam[i]));
  }
  for (int64_t j = 0; j < d.n; ++j) {
    if (d.fixed[j]) continue;
    const double xi = pt.xi[j], eta = pt.eta[j];
    const double gs = std::max({ev.gscale[j], xi, eta});
    rel(ev.grad[j] - xi + eta, gs);
    const double sa = pt.sa[j], sb = pt.sb[j];
    const double ws = ev.gscale[j] * (d.beta[j] - d.alfa[j]);
    comp += xi * sa + eta * sb;
    rel(xi * sa, ws);
    rel(eta * sb, ws);
  }
  double alam = 0.0;
  for (int64_t i = 0; i < d.m; ++i) alam += d.a[i] * pt.lam[i];
  const double zs = std::max({1.0, pt.z / 10.0, std::fabs(alam), pt.zeta});
  rel(1.0 + pt.z / 10.0 - alam - pt.zeta, zs);
  comp += pt.z * pt.zeta;
  rel(pt.z * pt.zeta, std::max(1.0, std::fabs(alam)) * std::max(1.0, pt.z));
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    if (!k) continue;
    const double lam = pt.lam[i], alam_i = std::fabs(lam);
    // the multiplier scale of the row's products: its costs or |lam|
    const double ls = std::max({d.c[i], d.cl[i], alam_i, 1e-8 * cmax});
    const double az = d.a[i] * pt.z;
    const double rs = std::max({ev.habs[i], std::fabs(az), pt.y[i], pt.w[i],
                                std::fabs(pt.s[i]), 1e-8 * rowmax});
    if (k & kUp) {
      const double cs = std::max({d.c[i], pt.y[i], alam_i, pt.ups[i]});
      rel(d.c[i] + pt.y[i] - lam - pt.ups[i], cs);
      comp += pt.y[i] * pt.ups[i];
      rel(pt.y[i] * pt.ups[i], ls * rs);
    }
    if (k & kLo) {
      const double cs = std::max({d.cl[i], pt.w[i], alam_i, pt.om[i]});
      rel(d.cl[i] + pt.w[i] + lam - pt.om[i], cs);
      comp += pt.w[i] * pt.om[i];
      rel(pt.w[i] * pt.om[i], ls * rs);
    }
    if (has_slack(k)) {
      const double mu_u = (k & kUp) ? pt.muu[i] : 0.0;
      const double mu_l = (k & kLo) ? pt.mul[i] : 0.0;
      const double ms = std::max({alam_i, mu_u, mu_l});
      rel(-lam + mu_u - mu_l, ms);
      if (k & kUp) {
        comp += mu_u * pt.tu[i];
        rel(std::min(mu_u * rs, pt.tu[i] * lmax), lmax * rs);
      }
      if (k & kLo) {
        comp += mu_l * pt.tl[i];
        rel(std::min(mu_l * rs, pt.tl[i] * lmax), lmax * rs);
      }
    }
    ev.resid[i] = ev.h[i] - az - pt.y[i] + pt.w[i] - pt.s[i];
    rel(ev.resid[i], rs);
  }
  *mu_out = comp / static_cast<double>(npairs);
  return worst;
}

} // namespace asymopt_ipm
