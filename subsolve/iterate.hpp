// The primal-dual iterate, a Newton direction from it, and the walk over its
// (slack, multiplier) pairs that the step length, the strict-interior test
// and the step itself share.
//
// Each row i is written with a row value s_i:
//   h_i(x) - a_i z - y_i + w_i - s_i = 0      (multiplier lam_i, free sign)
//   s_i <= bhi_i  (slack tu = bhi - s, multiplier mu_u >= 0)
//   s_i >= blo_i  (slack tl = s - blo, multiplier mu_l >= 0)
// On an equality row s_i is the constant blo_i = bhi_i and has no slacks.
// The bound multipliers are xi, eta (of x - alfa, beta - x), zeta (z),
// ups (y) and om (w).
#ifndef ASYMOPT_IPM_ITERATE_HPP
#define ASYMOPT_IPM_ITERATE_HPP

#include "problem.hpp"

#include <cstdint>
#include <vector>

namespace asymopt_ipm {

struct Iterate {
  // x and its distances sa = x - alfa, sb = beta - x to the move limits; s
  // and its distances tu = bhi - s, tl = s - blo to the row limits. The
  // distances are variables of their own (moved by the same steps), so they
  // can shrink below the rounding unit of x or s near an active limit.
  std::vector<double> x, sa, sb, xi, eta;                      // per variable
  std::vector<double> lam, y, ups, w, om, s, tu, tl, muu, mul; // per row
  double z = 1.0, zeta = 1.0;
  void resize(int64_t n, int64_t m);
};

// A Newton direction: the steps of every variable of the iterate.
struct Direction {
  std::vector<double> x, lam, y, w, s;            // primal steps and lam's
  std::vector<double> xi, eta, ups, om, muu, mul; // bound multipliers' steps
  double z = 0.0, zeta = 0.0;
  void resize(int64_t n, int64_t m);
};

// Walks every (slack, multiplier) pair: f(slack, its step along dir,
// multiplier, its step along dir), the multiplier and its step by reference.
template <class F>
void for_each_pair(const Problem &d, Iterate &pt, Direction &dir, F &&f) {
  for (int64_t j = 0; j < d.n; ++j) {
    if (d.fixed[j]) continue;
    f(pt.sa[j], dir.x[j], pt.xi[j], dir.xi[j]);
    f(pt.sb[j], -dir.x[j], pt.eta[j], dir.eta[j]);
  }
  f(pt.z, dir.z, pt.zeta, dir.zeta);
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    if (k & kUp) f(pt.y[i], dir.y[i], pt.ups[i], dir.ups[i]);
    if (k & kLo) f(pt.w[i], dir.w[i], pt.om[i], dir.om[i]);
    if (has_slack(k)) {
      if (k & kUp) f(pt.tu[i], -dir.s[i], pt.muu[i], dir.muu[i]);
      if (k & kLo) f(pt.tl[i], dir.s[i], pt.mul[i], dir.mul[i]);
    }
  }
}

// The number of (slack, multiplier) pairs (pt and none only give the walk
// its vectors).
int64_t count_pairs(const Problem &d, Iterate &pt, Direction &none);

// True when the iterate moved by t along dir keeps every distance to a
// limit and every multiplier strictly positive in floating point.
bool strictly_inside(const Problem &d, Iterate &pt, Direction &dir, double t);

// Moves the iterate by t along dir.
void take_step(const Problem &d, Iterate &pt, Direction &dir, double t);

} // namespace asymopt_ipm

#endif
