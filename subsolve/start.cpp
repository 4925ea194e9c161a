// The iteration's starting point.
#include "start.hpp"

#include "columns.hpp"

#include <algorithm>
#include <cmath>

namespace asymopt_ipm {

// Fills pt in an order that matters. x and the row multipliers come first, because evaluate needs
// them to produce the row values and gradients in ev. The row values then fix s, y, w and their
// multipliers, and the gradient fixes xi and eta last.
template <class C>
void cold_start(const Problem &d, const C &cols, Iterate &pt, Evaluation &ev) {
  for (int64_t j = 0; j < d.n; ++j) {
    const double lo = d.alfa[j], hi = d.beta[j];
    if (d.fixed[j]) {
      pt.x[j] = lo;
      continue;
    }
    const double t = lagrangian_minimiser(d.p0[j], d.q0[j], 0.0, d.xlow[j],
                                          d.xupp[j], lo, hi);
    const double wdt = hi - lo;
    // With limits 0.4 and 1.6, x is kept in [0.52, 1.48], so both slacks are at least 0.12.
    pt.x[j] = std::min(std::max(t, lo + 0.1 * wdt), hi - 0.1 * wdt);
    pt.sa[j] = pt.x[j] - lo;
    pt.sb[j] = hi - pt.x[j];
  }
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    const bool up = k & kUp, lo = k & kLo;
    pt.lam[i] = (up && !lo) ? 1.0 : (lo && !up) ? -1.0 : 0.0;
  }
  evaluate(d, cols, pt, ev); // h at the start, gradients with the start lam
  pt.z = 1.0;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    pt.y[i] = pt.w[i] = pt.s[i] = 0.0;
    pt.ups[i] = pt.om[i] = pt.muu[i] = pt.mul[i] = 0.0;
    // A row with no limits keeps the zeros set above.
    if (!k) continue;
    const double v = ev.h[i] - d.a[i] * pt.z;
    double scale = std::max(ev.habs[i], std::fabs(v));
    if (k & kUp) scale = std::max(scale, std::fabs(d.bhi[i]));
    if (k & kLo) scale = std::max(scale, std::fabs(d.blo[i]));
    // The floor keeps delta positive, at 1e-9, even for a row that is all zeros.
    const double delta = 0.1 * std::max(scale, 1e-8);
    if (k & kEq) {
      pt.s[i] = d.bhi[i];
    } else if ((k & kUp) && (k & kLo)) {
      // Capping g at a quarter of the range keeps the clamp's ends in order: limits -0.3 and 0.4
      // give g <= 0.175.
      const double g = std::min(delta, 0.25 * (d.bhi[i] - d.blo[i]));
      pt.s[i] = std::min(std::max(v, d.blo[i] + g), d.bhi[i] - g);
    } else if (k & kUp) {
      pt.s[i] = std::min(v, d.bhi[i]) - delta;
    } else {
      pt.s[i] = std::max(v, d.blo[i]) + delta;
    }
    // -y + w = s - v, both positive where they exist
    const double gap = pt.s[i] - v;
    if ((k & kUp) && (k & kLo)) {
      // delta cancels in -y + w, which leaves gap.
      pt.y[i] = std::max(-gap, 0.0) + delta;
      pt.w[i] = std::max(gap, 0.0) + delta;
    } else if (k & kUp) {
      pt.y[i] = -gap; // >= delta by the choice of s
    } else {
      pt.w[i] = gap;
    }
    // The floor of 1 keeps ups positive when lam exceeds c + y.
    if (k & kUp) pt.ups[i] = std::max(d.c[i] + pt.y[i] - pt.lam[i], 1.0);
    if (k & kLo) pt.om[i] = std::max(d.cl[i] + pt.w[i] + pt.lam[i], 1.0);
    if (has_slack(k)) {
      if (k & kUp) pt.muu[i] = 1.0;
      if (k & kLo) pt.mul[i] = 1.0;
      pt.tu[i] = d.bhi[i] - pt.s[i];
      pt.tl[i] = pt.s[i] - d.blo[i];
    }
  }
  double alam = 0.0;
  for (int64_t i = 0; i < d.m; ++i) alam += d.a[i] * pt.lam[i];
  pt.zeta = std::max(1.0 + pt.z / 10.0 - alam, 1.0);
  for (int64_t j = 0; j < d.n; ++j) {
    const double g = ev.grad[j], s = 0.1 * ev.gscale[j];
    // s cancels in xi - eta, which equals g: g = -2 and s = 0.1 give 0.1 and 2.1.
    pt.xi[j] = std::max(g, 0.0) + s;
    pt.eta[j] = std::max(-g, 0.0) + s;
  }
}

template void cold_start(const Problem &, const DenseColumns &, Iterate &,
                         Evaluation &);
template void cold_start(const Problem &, const SparseColumns &, Iterate &,
                         Evaluation &);

} // namespace asymopt_ipm
