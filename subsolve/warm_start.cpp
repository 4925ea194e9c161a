// The iteration's start from a point of the last solve.
#include "warm_start.hpp"

#include "columns.hpp"

#include <algorithm>
#include <cmath>

namespace asymopt_ipm {
namespace {

// The fraction of the box width (of a row's scale) by which x (a row value
// s, an elastic variable) is kept inside its limits.
constexpr double kInside = 1e-4;
// Every product of a distance and its multiplier is raised to at least this
// fraction of the held iterate's average complementarity.
constexpr double kCentre = 0.1;

} // namespace

template <class C>
void warm_start(const Problem &d, const C &cols, const Iterate &held,
                double held_mu, Iterate &pt, Evaluation &ev) {
  pt = held;
  const double mu0 = kCentre * held_mu;
  // Each pair's multiplier at least mu0 over its distance, and positive.
  auto centre = [&](double sl, double &pi) { pi = std::max(pi, mu0 / sl); };
  for (int64_t j = 0; j < d.n; ++j) {
    const double lo = d.alfa[j], hi = d.beta[j];
    if (d.fixed[j]) {
      pt.x[j] = lo;
      continue;
    }
    const double keep = kInside * (hi - lo);
    pt.x[j] = std::min(std::max(pt.x[j], lo + keep), hi - keep);
    pt.sa[j] = pt.x[j] - lo;
    pt.sb[j] = hi - pt.x[j];
    centre(pt.sa[j], pt.xi[j]);
    centre(pt.sb[j], pt.eta[j]);
  }
  for (int64_t i = 0; i < d.m; ++i)
    if (!d.kind[i]) pt.lam[i] = 0.0;
  evaluate(d, cols, pt, ev);
  pt.z = std::max(pt.z, kInside);
  centre(pt.z, pt.zeta);
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    if (!k) {
      pt.y[i] = pt.w[i] = pt.s[i] = 0.0;
      pt.ups[i] = pt.om[i] = pt.muu[i] = pt.mul[i] = 0.0;
      continue;
    }
    double scale = std::max({ev.habs[i], std::fabs(pt.s[i]), 1e-8});
    if (k & kUp) scale = std::max(scale, std::fabs(d.bhi[i]));
    if (k & kLo) scale = std::max(scale, std::fabs(d.blo[i]));
    const double keep = kInside * scale;
    if (k & kUp) {
      pt.y[i] = std::max(pt.y[i], keep);
      centre(pt.y[i], pt.ups[i]);
    } else {
      pt.y[i] = pt.ups[i] = 0.0;
    }
    if (k & kLo) {
      pt.w[i] = std::max(pt.w[i], keep);
      centre(pt.w[i], pt.om[i]);
    } else {
      pt.w[i] = pt.om[i] = 0.0;
    }
    if (k & kEq) {
      pt.s[i] = d.bhi[i];
      pt.muu[i] = pt.mul[i] = 0.0;
    } else if (has_slack(k)) {
      const double g = (k & kUp) && (k & kLo)
                           ? std::min(keep, 0.25 * (d.bhi[i] - d.blo[i]))
                           : keep;
      if (k & kUp) pt.s[i] = std::min(pt.s[i], d.bhi[i] - g);
      if (k & kLo) pt.s[i] = std::max(pt.s[i], d.blo[i] + g);
      pt.tu[i] = d.bhi[i] - pt.s[i];
      pt.tl[i] = pt.s[i] - d.blo[i];
      if (k & kUp) centre(pt.tu[i], pt.muu[i]);
      if (k & kLo) centre(pt.tl[i], pt.mul[i]);
      if (!(k & kUp)) pt.muu[i] = 0.0;
      if (!(k & kLo)) pt.mul[i] = 0.0;
    }
  }
}

template void warm_start(const Problem &, const DenseColumns &, const Iterate &,
                         double, Iterate &, Evaluation &);
template void warm_start(const Problem &, const SparseColumns &,
                         const Iterate &, double, Iterate &, Evaluation &);

} // namespace asymopt_ipm
