// The iterate's storage, its strict-interior test and its step.
#include "iterate.hpp"

#include <algorithm>
#include <cstddef>

namespace asymopt_ipm {

// Zeroes every slack and multiplier, which is not yet a strictly interior point: the positive
// starting values must be filled in before strictly_inside can pass.
void Iterate::resize(int64_t n, int64_t m) {
  for (auto *v : {&x, &sa, &sb, &xi, &eta})
    v->assign(static_cast<size_t>(n), 0.0);
  for (auto *v : {&lam, &y, &ups, &w, &om, &s, &tu, &tl, &muu, &mul})
    v->assign(static_cast<size_t>(m), 0.0);
  z = zeta = 1.0;
}

void Direction::resize(int64_t n, int64_t m) {
  for (auto *v : {&x, &xi, &eta}) v->assign(static_cast<size_t>(n), 0.0);
  for (auto *v : {&lam, &y, &w, &s, &ups, &om, &muu, &mul})
    v->assign(static_cast<size_t>(m), 0.0);
  z = zeta = 0.0;
}

int64_t count_pairs(const Problem &d, Iterate &pt, Direction &none) {
  int64_t count = 0;
  for_each_pair(d, pt, none,
                [&](double, double, double &, double &) { ++count; });
  return count;
}

// Evaluates the same sums that take_step stores, so a length t accepted here leaves positive
// values after rounding as well.
bool strictly_inside(const Problem &d, Iterate &pt, Direction &dir, double t) {
  bool ok = true;
  for_each_pair(d, pt, dir,
                [&](double sl, double dsl, double &pi, double &dpi) {
                  // Written as a negated test so that a NaN in any slack, multiplier or step fails
                  // too.
                  if (!(sl + t * dsl > 0.0 && pi + t * dpi > 0.0)) ok = false;
                });
  return ok;
}

void take_step(const Problem &d, Iterate &pt, Direction &dir, double t) {
  // Only the multipliers move in this walk; the slacks follow below, since one step of x or s
  // drives two distances.
  for_each_pair(d, pt, dir, [&](double, double, double &pi, double &dpi) {
    pi += t * dpi;
  });
  for (int64_t j = 0; j < d.n; ++j) {
    if (d.fixed[j]) continue;
    // x stays within its limits even where its distance to one of them has
    // shrunk below x's rounding unit.
    const double x = pt.x[j] + t * dir.x[j];
    pt.x[j] = std::min(std::max(x, d.alfa[j]), d.beta[j]);
    // Moved by the step, not recomputed: with alfa = 1 and sa = 1e-20, x - alfa would round to 0.
    pt.sa[j] += t * dir.x[j];
    pt.sb[j] -= t * dir.x[j];
  }
  pt.z += t * dir.z;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    if (!k) continue;
    pt.lam[i] += t * dir.lam[i];
    if (k & kUp) pt.y[i] += t * dir.y[i];
    if (k & kLo) pt.w[i] += t * dir.w[i];
    if (has_slack(k)) {
      pt.s[i] += t * dir.s[i];
      if (k & kUp) pt.tu[i] -= t * dir.s[i];
      if (k & kLo) pt.tl[i] += t * dir.s[i];
    }
  }
}

} // namespace asymopt_ipm
