// The primal-dual interior-point iteration on the subproblem of
// asymopt_ipm.h.
//
// Each row i is written with a row value s_i:
//   h_i(x) - a_i z - y_i + w_i - s_i = 0      (multiplier lam_i, free sign)
//   s_i <= bhi_i  (slack tu = bhi - s, multiplier mu_u >= 0)
//   s_i >= blo_i  (slack tl = s - blo, multiplier mu_l >= 0)
// On an equality row s_i is the constant blo_i = bhi_i and has no slacks.
// Stationarity in s gives lam = mu_u - mu_l, so lam_i > 0 when the upper
// limit holds the row. With the bound multipliers xi, eta (x - alfa,
// beta - x), zeta (z), ups (y), om (w), the KKT conditions are
//   dF/dx + A^T lam - xi + eta = 0          A = Jacobian of h
//   1 + z/10 - a.lam - zeta = 0
//   c + y - lam - ups = 0,  cl + w + lam - om = 0,  -lam + mu_u - mu_l = 0
//   h - a z - y + w - s = 0
//   every slack times its multiplier = 0, all of them >= 0.
// Newton's method on these conditions with each product set to a target tau
// (0 for Mehrotra's predictor, sigma mu minus the predictor's second-order
// term for the corrector) eliminates every bound multiplier and the
// variables y, w, s, z per row or variable, leaving the reduced system of
// reduced_system.hpp in lam (order m) or in x (order n).
#include "asymopt_ipm.h"
#include "columns.hpp"
#include "library_threads.hpp"
#include "reduced_system.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace asymopt_ipm {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Row kinds, as bits.
constexpr unsigned char kUp = 1; // finite upper limit: y, and mu_u unless equal
constexpr unsigned char kLo = 2; // finite lower limit: w, and mu_l unless equal
constexpr unsigned char kEq = 4; // lower == upper: s fixed, no slacks
constexpr double kTiny = 1e-300; // floor of the scales of relative residuals
constexpr double kToBoundary = 0.995; // fraction of the step to the boundary

inline bool has_slack(unsigned char k) {
  return (k & (kUp | kLo)) && !(k & kEq);
}

// The problem's coefficients, in compressed-column order when sparse.
struct Data {
  int64_t n, m;
  const double *xlow, *xupp, *alfa, *beta, *p0, *q0, *a, *c, *cl, *blo, *bhi;
  const double *p, *q, *r;
  bool any_a;
};

// A Newton direction in the primal variables; the multipliers' directions
// follow from them (see pair_step).
struct Direction {
  std::vector<double> x, lam, y, w, s;            // primal steps and lam's
  std::vector<double> xi, eta, ups, om, muu, mul; // bound multipliers' steps
  double z = 0.0, zeta = 0.0;
  void resize(int64_t n, int64_t m) {
    for (auto *v : {&x, &xi, &eta}) v->assign(static_cast<size_t>(n), 0.0);
    for (auto *v : {&lam, &y, &w, &s, &ups, &om, &muu, &mul})
      v->assign(static_cast<size_t>(m), 0.0);
    z = zeta = 0.0;
  }
};

struct Work {
  // the iterate
  // x and its distances sa = x - alfa, sb = beta - x to the move limits; s
  // and its distances tu = bhi - s, tl = s - blo to the row limits. The
  // distances are variables of their own (moved by the same steps), so they
  // can shrink below the rounding unit of x or s near an active limit.
  std::vector<double> x, sa, sb, xi, eta, lam, y, ups, w, om, s, tu, tl, muu,
      mul;
  // 1/sa, 1/sb, 1/y, 1/w, 1/tu, 1/tl at the iterate (set by diagonals), so
  // the Newton directions multiply where they would divide
  std::vector<double> isa, isb, iy, iw, itu, itl;
  double z = 1.0, zeta = 1.0;
  // at the iterate: derivatives of the Lagrangian per variable, rows
  std::vector<double> grad, hess, gscale, avals, h, habs, resid;
  std::vector<unsigned char> kind, fixed;
  // Newton system diagonals and right-hand sides
  std::vector<double> hx, dcol, hy, hw, hs, dy, ginv, rho_x, rhs_row, rhs_col,
      ainv; // ainv: M^-1 a (rows) or N^-1 A^T D_y^-1 a (columns)
  double hz = 1.0, adota = 0.0; // a.M^-1 a (rows) or the scalar of columns
  Direction aff, dir, none;     // none: all zero, for the centred direction
  int64_t npairs = 0;
};

// Walks every (slack, multiplier) pair: f(slack, its step along dir,
// multiplier, its step along dir), the multiplier and its step by reference.
template <class F>
void for_each_pair(const Data &d, Work &wk, Direction &dir, F &&f) {
  for (int64_t j = 0; j < d.n; ++j) {
    if (wk.fixed[j]) continue;
    f(wk.sa[j], dir.x[j], wk.xi[j], dir.xi[j]);
    f(wk.sb[j], -dir.x[j], wk.eta[j], dir.eta[j]);
  }
  f(wk.z, dir.z, wk.zeta, dir.zeta);
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    if (k & kUp) f(wk.y[i], dir.y[i], wk.ups[i], dir.ups[i]);
    if (k & kLo) f(wk.w[i], dir.w[i], wk.om[i], dir.om[i]);
    if (has_slack(k)) {
      if (k & kUp) f(wk.tu[i], -dir.s[i], wk.muu[i], dir.muu[i]);
      if (k & kLo) f(wk.tl[i], dir.s[i], wk.mul[i], dir.mul[i]);
    }
  }
}

// The target of the product of one pair: 0 for the predictor (aff null);
// for the corrector smu less the predictor's second-order term, which is
// -asl dpi_aff = asl pi (1 + asl / sl) with asl the slack's predictor step
// (isl = 1/sl).
inline double target(const Direction *aff, double smu, double isl, double pi,
                     double asl) {
  return aff ? smu + asl * pi * (1.0 + asl * isl) : 0.0;
}

// What the last pass of a direction gathers over every (slack, multiplier)
// pair: the largest step t along it that keeps them all >= 0, and the sums
// s0, s1, s2 with sum (sl + t dsl)(pi + t dpi) = s0 + t s1 + t^2 s2, which
// give the average complementarity after any step t.
struct Reach {
  double tmax = std::numeric_limits<double>::infinity();
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  void add(double sl, double dsl, double pi, double dpi) {
    // divides only where the ratio may be below the current tmax
    if (dsl < 0.0 && -dsl * tmax > sl) tmax = std::min(tmax, -sl / dsl);
    if (dpi < 0.0 && -dpi * tmax > pi) tmax = std::min(tmax, -pi / dpi);
    s0 += sl * pi;
    s1 += sl * dpi + pi * dsl;
    s2 += dsl * dpi;
  }
};

// The multiplier's step that Newton's method gives with the pair's target
// once the slack's step dsl is known: dpi = tau/sl - pi - (pi/sl) dsl. The
// pair then joins reach.
inline double pair_step(const Direction *aff, double smu, double sl, double isl,
                        double dsl, double pi, double asl, Reach &reach) {
  const double dpi = (target(aff, smu, isl, pi, asl) - pi * dsl) * isl - pi;
  reach.add(sl, dsl, pi, dpi);
  return dpi;
}

// The step to take when reach.tmax is the largest one: 1 when that is at
// least 1/scale, scale * tmax otherwise.
inline double boundary_step(double tmax, double scale) {
  return tmax >= 1.0 / scale ? 1.0 : scale * tmax;
}

// h(x), |terms| of h, the Jacobian values and, per variable, the gradient,
// curvature and gradient scale of the Lagrangian at (x, lam).
template <class C> void evaluate(const Data &d, const C &cols, Work &wk) {
  std::fill(wk.h.begin(), wk.h.end(), 0.0);
  std::fill(wk.habs.begin(), wk.habs.end(), 0.0);
  for (int64_t j = 0; j < d.n; ++j) {
    const double x = wk.x[j];
    const double iu = 1.0 / (d.xupp[j] - x), il = 1.0 / (x - d.xlow[j]);
    double P = d.p0[j], Q = d.q0[j], R = 0.0;
    const bool live = !wk.fixed[j];
    cols.each(j, [&](int64_t k, int64_t i) {
      const double pk = d.p[k], qk = d.q[k], rk = d.r ? d.r[k] : 0.0;
      const double tp = pk * iu, tq = qk * il, tr = rk * x;
      wk.h[i] += tp + tq + tr;
      wk.habs[i] += std::fabs(tp) + std::fabs(tq) + std::fabs(tr);
      const double li = wk.lam[i];
      P += li * pk;
      Q += li * qk;
      R += li * rk;
      wk.avals[k] = (live && wk.kind[i]) ? tp * iu - tq * il + rk : 0.0;
    });
    const double g1 = P * iu * iu, g2 = Q * il * il;
    wk.grad[j] = g1 - g2 + R;
    wk.gscale[j] = std::max({g1, g2, std::fabs(R)});
    wk.hess[j] = 2.0 * (g1 * iu + g2 * il);
  }
}

// Largest relative KKT residual, and the average complementarity in *mu.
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
double kkt_measure(const Data &d, Work &wk, double *mu_out) {
  double worst = 0.0, comp = 0.0, rowmax = 0.0;
  auto rel = [&](double r, double s) {
    worst = std::max(worst, std::fabs(r) / std::max(s, kTiny));
  };
  double cmax = 1.0; // floor of the multipliers' scales
  double lmax = 1.0; // scale of the slacks' multipliers
  for (int64_t i = 0; i < d.m; ++i) {
    rowmax = std::max(rowmax, wk.habs[i]);
    cmax = std::max({cmax, d.c[i], d.cl[i]});
    lmax = std::max(lmax, std::fabs(wk.lam[i]));
  }
  for (int64_t j = 0; j < d.n; ++j) {
    if (wk.fixed[j]) continue;
    const double xi = wk.xi[j], eta = wk.eta[j];
    const double gs = std::max({wk.gscale[j], xi, eta});
    rel(wk.grad[j] - xi + eta, gs);
    const double sa = wk.sa[j], sb = wk.sb[j];
    const double ws = wk.gscale[j] * (d.beta[j] - d.alfa[j]);
    comp += xi * sa + eta * sb;
    rel(xi * sa, ws);
    rel(eta * sb, ws);
  }
  double alam = 0.0;
  for (int64_t i = 0; i < d.m; ++i) alam += d.a[i] * wk.lam[i];
  const double zs = std::max({1.0, wk.z / 10.0, std::fabs(alam), wk.zeta});
  rel(1.0 + wk.z / 10.0 - alam - wk.zeta, zs);
  comp += wk.z * wk.zeta;
  rel(wk.z * wk.zeta, std::max(1.0, std::fabs(alam)) * std::max(1.0, wk.z));
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    if (!k) continue;
    const double lam = wk.lam[i], alam_i = std::fabs(lam);
    // the multiplier scale of the row's products: its costs or |lam|
    const double ls = std::max({d.c[i], d.cl[i], alam_i, 1e-8 * cmax});
    const double az = d.a[i] * wk.z;
    const double rs = std::max({wk.habs[i], std::fabs(az), wk.y[i], wk.w[i],
                                std::fabs(wk.s[i]), 1e-8 * rowmax});
    if (k & kUp) {
      const double cs = std::max({d.c[i], wk.y[i], alam_i, wk.ups[i]});
      rel(d.c[i] + wk.y[i] - lam - wk.ups[i], cs);
      comp += wk.y[i] * wk.ups[i];
      rel(wk.y[i] * wk.ups[i], ls * rs);
    }
    if (k & kLo) {
      const double cs = std::max({d.cl[i], wk.w[i], alam_i, wk.om[i]});
      rel(d.cl[i] + wk.w[i] + lam - wk.om[i], cs);
      comp += wk.w[i] * wk.om[i];
      rel(wk.w[i] * wk.om[i], ls * rs);
    }
    if (has_slack(k)) {
      const double mu_u = (k & kUp) ? wk.muu[i] : 0.0;
      const double mu_l = (k & kLo) ? wk.mul[i] : 0.0;
      const double ms = std::max({alam_i, mu_u, mu_l});
      rel(-lam + mu_u - mu_l, ms);
      if (k & kUp) {
        comp += mu_u * wk.tu[i];
        rel(std::min(mu_u * rs, wk.tu[i] * lmax), lmax * rs);
      }
      if (k & kLo) {
        comp += mu_l * wk.tl[i];
        rel(std::min(mu_l * rs, wk.tl[i] * lmax), lmax * rs);
      }
    }
    wk.resid[i] = wk.h[i] - az - wk.y[i] + wk.w[i] - wk.s[i];
    rel(wk.resid[i], rs);
  }
  *mu_out = comp / static_cast<double>(wk.npairs);
  return worst;
}

// The diagonals of the reduced system at the iterate.
void diagonals(const Data &d, Work &wk) {
  for (int64_t j = 0; j < d.n; ++j) {
    if (wk.fixed[j]) {
      wk.hx[j] = 1.0;
      continue;
    }
    wk.isa[j] = 1.0 / wk.sa[j];
    wk.isb[j] = 1.0 / wk.sb[j];
    wk.hx[j] = wk.hess[j] + wk.xi[j] * wk.isa[j] + wk.eta[j] * wk.isb[j];
  }
  wk.hz = 0.1 + wk.zeta / wk.z;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    double dy = 0.0;
    if (k & kUp) {
      wk.iy[i] = 1.0 / wk.y[i];
      wk.hy[i] = 1.0 + wk.ups[i] * wk.iy[i];
      dy += 1.0 / wk.hy[i];
    }
    if (k & kLo) {
      wk.iw[i] = 1.0 / wk.w[i];
      wk.hw[i] = 1.0 + wk.om[i] * wk.iw[i];
      dy += 1.0 / wk.hw[i];
    }
    if (has_slack(k)) {
      double hs = 0.0;
      if (k & kUp) {
        wk.itu[i] = 1.0 / wk.tu[i];
        hs += wk.muu[i] * wk.itu[i];
      }
      if (k & kLo) {
        wk.itl[i] = 1.0 / wk.tl[i];
        hs += wk.mul[i] * wk.itl[i];
      }
      wk.hs[i] = hs;
      dy += 1.0 / hs;
    }
    wk.dy[i] = dy; // 0 on a row without limits
  }
}

// Forms and factorizes the reduced system; in the rows form also
// M^-1 a, in the columns form N^-1 b with b = A^T D_y^-1 a.
template <class C>
bool factorize(const Data &d, const C &cols, Work &wk, ReducedSystem &sys,
               bool rows) {
  if (rows) {
    for (int64_t j = 0; j < d.n; ++j)
      wk.dcol[j] = wk.fixed[j] ? 0.0 : 1.0 / wk.hx[j];
    for (int64_t i = 0; i < d.m; ++i)
      wk.rhs_row[i] = wk.kind[i] ? wk.dy[i] : 1.0;
    if (!sys.factor(wk.avals.data(), wk.dcol.data(), wk.rhs_row.data()))
      return false;
    if (d.any_a) {
      std::copy(d.a, d.a + d.m, wk.ainv.begin());
      sys.solve(wk.ainv.data());
      double s = 0.0;
      for (int64_t i = 0; i < d.m; ++i) s += d.a[i] * wk.ainv[i];
      wk.adota = s;
    }
    return true;
  }
  for (int64_t i = 0; i < d.m; ++i)
    wk.ginv[i] = wk.kind[i] ? 1.0 / wk.dy[i] : 0.0;
  if (!sys.factor(wk.avals.data(), wk.ginv.data(), wk.hx.data())) return false;
  if (d.any_a) {
    double s = 0.0;
    for (int64_t j = 0; j < d.n; ++j) {
      double b = 0.0;
      cols.each(j, [&](int64_t k, int64_t i) {
        b += wk.avals[k] * wk.ginv[i] * d.a[i];
      });
      wk.ainv[j] = b;
    }
    for (int64_t i = 0; i < d.m; ++i) s += d.a[i] * d.a[i] * wk.ginv[i];
    wk.adota = s; // a^T D_y^-1 a; b kept in rhs_col for the solve
    std::copy(wk.ainv.begin(), wk.ainv.begin() + d.n, wk.rhs_col.begin());
    sys.solve(wk.ainv.data()); // N^-1 b
    double bnb = 0.0;
    for (int64_t j = 0; j < d.n; ++j) bnb += wk.rhs_col[j] * wk.ainv[j];
    wk.adota = wk.hz + wk.adota - bnb; // d - b^T N^-1 b
  }
  return true;
}

// One Newton direction for the targets of target() (predictor when aff is
// null). Writes out; returns how far the pairs can go along it.
template <class C>
Reach direction(const Data &d, const C &cols, Work &wk, ReducedSystem &sys,
                bool rows, const Direction *aff, double smu, Direction &out) {
  double alam = 0.0;
  for (int64_t i = 0; i < d.m; ++i) alam += d.a[i] * wk.lam[i];
  const double iz = 1.0 / wk.z;
  const double rho_z = 1.0 + wk.z / 10.0 - alam -
                       target(aff, smu, iz, wk.zeta, aff ? aff->z : 0.0) * iz;
  // Residuals with the targets folded in (rho), per row: out.y, out.w, out.s
  // hold rho_y, rho_w, rho_s for now; rhs_row the row's part e + resid of the
  // reduced right-hand side.
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    double e = 0.0;
    if (k & kUp) {
      const double t =
          target(aff, smu, wk.iy[i], wk.ups[i], aff ? aff->y[i] : 0.0);
      out.y[i] = d.c[i] + wk.y[i] - wk.lam[i] - t * wk.iy[i];
      e += out.y[i] / wk.hy[i];
    }
    if (k & kLo) {
      const double t =
          target(aff, smu, wk.iw[i], wk.om[i], aff ? aff->w[i] : 0.0);
      out.w[i] = d.cl[i] + wk.w[i] + wk.lam[i] - t * wk.iw[i];
      e -= out.w[i] / wk.hw[i];
    }
    if (has_slack(k)) {
      const double as = aff ? aff->s[i] : 0.0;
      double rho = -wk.lam[i];
      if (k & kUp)
        rho += target(aff, smu, wk.itu[i], wk.muu[i], -as) * wk.itu[i];
      if (k & kLo)
        rho -= target(aff, smu, wk.itl[i], wk.mul[i], as) * wk.itl[i];
      out.s[i] = rho;
      e += rho / wk.hs[i];
    }
    wk.rhs_row[i] = k ? e + wk.resid[i] : 0.0;
    // rows form: M dlam = resid + e + a rho_z / hz - A D rho_x
    if (rows && k) wk.rhs_row[i] += d.a[i] * rho_z / wk.hz;
  }
  // Per variable: rho_x, and in the rows form its part - A D rho_x of the
  // right-hand side.
  for (int64_t j = 0; j < d.n; ++j) {
    if (wk.fixed[j]) {
      wk.rho_x[j] = 0.0;
      continue;
    }
    const double ax = aff ? aff->x[j] : 0.0;
    const double isa = wk.isa[j], isb = wk.isb[j];
    const double rho = wk.grad[j] - target(aff, smu, isa, wk.xi[j], ax) * isa +
                       target(aff, smu, isb, wk.eta[j], -ax) * isb;
    wk.rho_x[j] = rho;
    if (rows) {
      const double t = wk.dcol[j] * rho;
      if (t != 0.0)
        cols.each(
            j, [&](int64_t k, int64_t i) { wk.rhs_row[i] -= wk.avals[k] * t; });
    }
  }
  Reach reach;
  // The bound multipliers of variable j once its step out.x[j] is known.
  auto finish_variable = [&](int64_t j) {
    const double dx = out.x[j];
    const double ax = aff ? aff->x[j] : 0.0;
    out.xi[j] =
        pair_step(aff, smu, wk.sa[j], wk.isa[j], dx, wk.xi[j], ax, reach);
    out.eta[j] =
        pair_step(aff, smu, wk.sb[j], wk.isb[j], -dx, wk.eta[j], -ax, reach);
  };
  if (rows) {
    std::copy(wk.rhs_row.begin(), wk.rhs_row.end(), out.lam.begin());
    sys.solve(out.lam.data());
    if (d.any_a) {
      double au = 0.0;
      for (int64_t i = 0; i < d.m; ++i) au += d.a[i] * out.lam[i];
      const double f = au / (wk.hz + wk.adota);
      for (int64_t i = 0; i < d.m; ++i) out.lam[i] -= wk.ainv[i] * f;
    }
    for (int64_t j = 0; j < d.n; ++j) {
      double atl = 0.0;
      cols.each(j,
                [&](int64_t k, int64_t i) { atl += wk.avals[k] * out.lam[i]; });
      out.x[j] = -wk.dcol[j] * (wk.rho_x[j] + atl);
      if (!wk.fixed[j]) finish_variable(j);
    }
    double adl = 0.0;
    for (int64_t i = 0; i < d.m; ++i) adl += d.a[i] * out.lam[i];
    out.z = (-rho_z + adl) / wk.hz;
  } else {
    // gv = e + resid (rhs_row); N dx - b dz = -rho_x - A^T D_y^-1 gv,
    // -b^T dx + (hz + a^T D_y^-1 a) dz = -rho_z + a^T D_y^-1 gv.
    double rz = -rho_z;
    for (int64_t i = 0; i < d.m; ++i) rz += d.a[i] * wk.ginv[i] * wk.rhs_row[i];
    for (int64_t j = 0; j < d.n; ++j) {
      double t = 0.0;
      cols.each(j, [&](int64_t k, int64_t i) {
        t += wk.avals[k] * wk.ginv[i] * wk.rhs_row[i];
      });
      out.x[j] = wk.fixed[j] ? 0.0 : -wk.rho_x[j] - t;
    }
    sys.solve(out.x.data());
    if (d.any_a) {
      double bu = 0.0;
      for (int64_t j = 0; j < d.n; ++j) bu += wk.rhs_col[j] * out.x[j];
      out.z = (rz + bu) / wk.adota;
    } else {
      out.z = rz / wk.hz;
    }
    // dlam = D_y^-1 (A dx - a dz + gv)
    for (int64_t i = 0; i < d.m; ++i)
      out.lam[i] = wk.rhs_row[i] - d.a[i] * out.z;
    for (int64_t j = 0; j < d.n; ++j) {
      if (d.any_a) out.x[j] += wk.ainv[j] * out.z;
      const double dxj = out.x[j];
      cols.each(j,
                [&](int64_t k, int64_t i) { out.lam[i] += wk.avals[k] * dxj; });
      if (!wk.fixed[j]) finish_variable(j);
    }
    for (int64_t i = 0; i < d.m; ++i) out.lam[i] *= wk.ginv[i];
  }
  out.zeta =
      pair_step(aff, smu, wk.z, iz, out.z, wk.zeta, aff ? aff->z : 0.0, reach);
  // The row variables from dlam: dy = (dlam - rho_y)/hy,
  // dw = (-dlam - rho_w)/hw, ds = (dlam - rho_s)/hs; then their multipliers.
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    if (!k) {
      out.lam[i] = 0.0;
      continue;
    }
    if (k & kUp) {
      out.y[i] = (out.lam[i] - out.y[i]) / wk.hy[i];
      out.ups[i] = pair_step(aff, smu, wk.y[i], wk.iy[i], out.y[i], wk.ups[i],
                             aff ? aff->y[i] : 0.0, reach);
    }
    if (k & kLo) {
      out.w[i] = (-out.lam[i] - out.w[i]) / wk.hw[i];
      out.om[i] = pair_step(aff, smu, wk.w[i], wk.iw[i], out.w[i], wk.om[i],
                            aff ? aff->w[i] : 0.0, reach);
    }
    if (has_slack(k)) {
      out.s[i] = (out.lam[i] - out.s[i]) / wk.hs[i];
      const double as = aff ? aff->s[i] : 0.0;
      if (k & kUp)
        out.muu[i] = pair_step(aff, smu, wk.tu[i], wk.itu[i], -out.s[i],
                               wk.muu[i], -as, reach);
      if (k & kLo)
        out.mul[i] = pair_step(aff, smu, wk.tl[i], wk.itl[i], out.s[i],
                               wk.mul[i], as, reach);
    }
  }
  return reach;
}

// True when the iterate moved by t along dir keeps every distance to a
// limit and every multiplier strictly positive in floating point.
bool strictly_inside(const Data &d, Work &wk, Direction &dir, double t) {
  bool ok = true;
  for_each_pair(d, wk, dir,
                [&](double sl, double dsl, double &pi, double &dpi) {
                  if (!(sl + t * dsl > 0.0 && pi + t * dpi > 0.0)) ok = false;
                });
  return ok;
}

void take_step(const Data &d, Work &wk, Direction &dir, double t) {
  for_each_pair(d, wk, dir, [&](double, double, double &pi, double &dpi) {
    pi += t * dpi;
  });
  for (int64_t j = 0; j < d.n; ++j) {
    if (wk.fixed[j]) continue;
    // x stays within its limits even where its distance to one of them has
    // shrunk below x's rounding unit.
    const double x = wk.x[j] + t * dir.x[j];
    wk.x[j] = std::min(std::max(x, d.alfa[j]), d.beta[j]);
    wk.sa[j] += t * dir.x[j];
    wk.sb[j] -= t * dir.x[j];
  }
  wk.z += t * dir.z;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    if (!k) continue;
    wk.lam[i] += t * dir.lam[i];
    if (k & kUp) wk.y[i] += t * dir.y[i];
    if (k & kLo) wk.w[i] += t * dir.w[i];
    if (has_slack(k)) {
      wk.s[i] += t * dir.s[i];
      if (k & kUp) wk.tu[i] -= t * dir.s[i];
      if (k & kLo) wk.tl[i] += t * dir.s[i];
    }
  }
}

// The start: x at the minimiser of the objective alone, kept a tenth of the
// box width inside the move limits; z = 1; and on every row the elastic
// variables chosen so that the row holds exactly, with every slack at least
// a tenth of the row's scale. Multipliers of one-sided rows start at +-1,
// the bound multipliers so that stationarity in x, y, w holds.
template <class C> void start(const Data &d, const C &cols, Work &wk) {
  for (int64_t j = 0; j < d.n; ++j) {
    const double lo = d.alfa[j], hi = d.beta[j];
    if (wk.fixed[j]) {
      wk.x[j] = lo;
      continue;
    }
    const double t = lagrangian_minimiser(d.p0[j], d.q0[j], 0.0, d.xlow[j],
                                          d.xupp[j], lo, hi);
    const double wdt = hi - lo;
    wk.x[j] = std::min(std::max(t, lo + 0.1 * wdt), hi - 0.1 * wdt);
    wk.sa[j] = wk.x[j] - lo;
    wk.sb[j] = hi - wk.x[j];
  }
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    const bool up = k & kUp, lo = k & kLo;
    wk.lam[i] = (up && !lo) ? 1.0 : (lo && !up) ? -1.0 : 0.0;
  }
  evaluate(d, cols, wk); // h at the start, gradients with the start lam
  wk.z = 1.0;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    wk.y[i] = wk.w[i] = wk.s[i] = 0.0;
    wk.ups[i] = wk.om[i] = wk.muu[i] = wk.mul[i] = 0.0;
    if (!k) continue;
    const double v = wk.h[i] - d.a[i] * wk.z;
    double scale = std::max(wk.habs[i], std::fabs(v));
    if (k & kUp) scale = std::max(scale, std::fabs(d.bhi[i]));
    if (k & kLo) scale = std::max(scale, std::fabs(d.blo[i]));
    const double delta = 0.1 * std::max(scale, 1e-8);
    if (k & kEq) {
      wk.s[i] = d.bhi[i];
    } else if ((k & kUp) && (k & kLo)) {
      const double g = std::min(delta, 0.25 * (d.bhi[i] - d.blo[i]));
      wk.s[i] = std::min(std::max(v, d.blo[i] + g), d.bhi[i] - g);
    } else if (k & kUp) {
      wk.s[i] = std::min(v, d.bhi[i]) - delta;
    } else {
      wk.s[i] = std::max(v, d.blo[i]) + delta;
    }
    // -y + w = s - v, both positive where they exist
    const double gap = wk.s[i] - v;
    if ((k & kUp) && (k & kLo)) {
      wk.y[i] = std::max(-gap, 0.0) + delta;
      wk.w[i] = std::max(gap, 0.0) + delta;
    } else if (k & kUp) {
      wk.y[i] = -gap; // >= delta by the choice of s
    } else {
      wk.w[i] = gap;
    }
    if (k & kUp) wk.ups[i] = std::max(d.c[i] + wk.y[i] - wk.lam[i], 1.0);
    if (k & kLo) wk.om[i] = std::max(d.cl[i] + wk.w[i] + wk.lam[i], 1.0);
    if (has_slack(k)) {
      if (k & kUp) wk.muu[i] = 1.0;
      if (k & kLo) wk.mul[i] = 1.0;
      wk.tu[i] = d.bhi[i] - wk.s[i];
      wk.tl[i] = wk.s[i] - d.blo[i];
    }
  }
  double alam = 0.0;
  for (int64_t i = 0; i < d.m; ++i) alam += d.a[i] * wk.lam[i];
  wk.zeta = std::max(1.0 + wk.z / 10.0 - alam, 1.0);
  for (int64_t j = 0; j < d.n; ++j) {
    const double g = wk.grad[j], s = 0.1 * wk.gscale[j];
    wk.xi[j] = std::max(g, 0.0) + s;
    wk.eta[j] = std::max(-g, 0.0) + s;
  }
}

// x, y, w, z minimising the Lagrangian for the multipliers lam.
template <class C>
void polish(const Data &d, const C &cols, const Work &wk, double *x, double *y,
            double *w, double *z, double *lam) {
  for (int64_t i = 0; i < d.m; ++i) lam[i] = wk.kind[i] ? wk.lam[i] : 0.0;
  for (int64_t j = 0; j < d.n; ++j) {
    if (wk.fixed[j]) {
      x[j] = d.alfa[j];
      continue;
    }
    double P = d.p0[j], Q = d.q0[j], R = 0.0;
    cols.each(j, [&](int64_t k, int64_t i) {
      P += lam[i] * d.p[k];
      Q += lam[i] * d.q[k];
      if (d.r) R += lam[i] * d.r[k];
    });
    x[j] = lagrangian_minimiser(P, Q, R, d.xlow[j], d.xupp[j], d.alfa[j],
                                d.beta[j]);
  }
  double s = 0.0;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = wk.kind[i];
    y[i] = (k & kUp) ? std::max(lam[i] - d.c[i], 0.0) : 0.0;
    w[i] = (k & kLo) ? std::max(-lam[i] - d.cl[i], 0.0) : 0.0;
    s += d.a[i] * lam[i];
  }
  *z = s - 1.0 > 0.0 ? 10.0 * (s - 1.0) : 0.0;
}

// The iteration. make_system(rows) builds the reduced system of either
// form. The columns form divides by D_y, which tends to 0 on rows that hold
// (equality rows, active rows whose elastic variable is 0); when it fails
// near the solution, the iteration goes on from the same iterate in the
// rows form, which has no such division.
template <class C, class Make>
int64_t run(const Data &d, const C &cols, int64_t nnz, Make &&make_system,
            bool rows, const asymopt_ipm_options &opt, double *x, double *y,
            double *w, double *z, double *lam, asymopt_ipm_info *info) {
  const auto t0 = Clock::now();
  double factor_time = 0.0;
  Work wk;
  const auto n = static_cast<size_t>(d.n), m = static_cast<size_t>(d.m);
  for (auto *v :
       {&wk.x, &wk.sa, &wk.sb, &wk.xi, &wk.eta, &wk.isa, &wk.isb, &wk.grad,
        &wk.hess, &wk.gscale, &wk.hx, &wk.dcol, &wk.rho_x, &wk.rhs_col})
    v->assign(n, 0.0);
  for (auto *v : {&wk.lam, &wk.y,   &wk.ups, &wk.w,    &wk.om,     &wk.s,
                  &wk.tu,  &wk.tl,  &wk.muu, &wk.mul,  &wk.iy,     &wk.iw,
                  &wk.itu, &wk.itl, &wk.h,   &wk.habs, &wk.resid,  &wk.hy,
                  &wk.hw,  &wk.hs,  &wk.dy,  &wk.ginv, &wk.rhs_row})
    v->assign(m, 0.0);
  wk.ainv.assign(std::max(n, m), 0.0);
  wk.avals.assign(static_cast<size_t>(nnz), 0.0);
  wk.kind.assign(m, 0);
  wk.fixed.assign(n, 0);
  wk.aff.resize(d.n, d.m);
  wk.dir.resize(d.n, d.m);
  wk.none.resize(d.n, d.m);
  for (int64_t j = 0; j < d.n; ++j) {
    // A variable whose limits leave no double strictly between them is fixed.
    wk.fixed[j] = !(std::nextafter(d.alfa[j], d.beta[j]) < d.beta[j]);
  }
  for (int64_t i = 0; i < d.m; ++i) {
    unsigned char k = 0;
    if (d.bhi[i] < std::numeric_limits<double>::infinity()) k |= kUp;
    if (d.blo[i] > -std::numeric_limits<double>::infinity()) k |= kLo;
    if ((k & kUp) && (k & kLo) && d.blo[i] == d.bhi[i]) k |= kEq;
    wk.kind[i] = k;
  }
  // the number of (slack, multiplier) pairs, for the average complementarity
  for_each_pair(d, wk, wk.none,
                [&](double, double, double &, double &) { ++wk.npairs; });

  start(d, cols, wk);
  std::unique_ptr<ReducedSystem> sys = make_system(rows);
  int64_t status = ASYMOPT_IPM_ITERATIONS, it = 0;
  double kkt = std::numeric_limits<double>::infinity();
  // Switches a failing columns form to the rows form, to redo the iteration
  // from the same iterate; false when the rows form is already in use.
  auto to_rows = [&] {
    if (rows) return false;
    rows = true;
    sys = make_system(rows);
    --it;
    return true;
  };
  for (;; ++it) {
    evaluate(d, cols, wk);
    double mu = 0.0;
    kkt = kkt_measure(d, wk, &mu);
    if (kkt <= opt.tol) {
      status = ASYMOPT_IPM_CONVERGED;
      break;
    }
    if (!(kkt == kkt)) {
      status = ASYMOPT_IPM_NUMERICAL;
      break;
    }
    if (it >= opt.max_iter) break;
    diagonals(d, wk);
    const auto tf = Clock::now();
    const bool ok = factorize(d, cols, wk, *sys, rows);
    factor_time += seconds_since(tf);
    if (!ok) {
      if (to_rows()) continue;
      status = ASYMOPT_IPM_NUMERICAL;
      break;
    }
    // Predictor: the pure Newton direction (targets 0).
    const Reach pred = direction(d, cols, wk, *sys, rows, nullptr, 0.0, wk.aff);
    const double ta = boundary_step(pred.tmax, 1.0);
    const double mu_aff = (pred.s0 + ta * (pred.s1 + ta * pred.s2)) /
                          static_cast<double>(wk.npairs);
    const double ratio = std::min(mu_aff / mu, 1.0);
    const double smu = ratio * ratio * ratio * mu;
    // Corrector: targets sigma mu less the predictor's second-order term.
    // Far from the solution that term can be much larger than the products
    // themselves and cut the step short; then the centred direction (targets
    // sigma mu alone) is taken instead.
    const double keep = std::max(kToBoundary, 1.0 - ratio * ratio * ratio);
    const Direction *second = &wk.aff;
    double t = boundary_step(
        direction(d, cols, wk, *sys, rows, second, smu, wk.dir).tmax, keep);
    if (t < 0.5 * ta) {
      second = &wk.none;
      t = boundary_step(
          direction(d, cols, wk, *sys, rows, second, smu, wk.dir).tmax, keep);
    }
    int halvings = 0;
    while (!strictly_inside(d, wk, wk.dir, t) && halvings < 60) {
      t *= 0.5;
      ++halvings;
    }
    if (halvings == 60 || !(t > 0.0)) {
      if (to_rows()) continue;
      status = ASYMOPT_IPM_NUMERICAL;
      break;
    }
    take_step(d, wk, wk.dir, t);
  }
  polish(d, cols, wk, x, y, w, z, lam);
  info->status = status;
  info->iterations = it;
  info->system = rows ? ASYMOPT_IPM_ROWS : ASYMOPT_IPM_COLUMNS;
  info->kkt = kkt;
  info->factor_seconds = factor_time;
  info->seconds = seconds_since(t0);
  return status;
}

} // namespace
} // namespace asymopt_ipm

extern "C" int64_t asymopt_ipm_solve(const asymopt_ipm_problem *prob,
                                     const asymopt_ipm_options *opts, double *x,
                                     double *y, double *w, double *z,
                                     double *lam, asymopt_ipm_info *info) {
  using namespace asymopt_ipm;
  *info = asymopt_ipm_info{};
  try {
    const LibraryThreads threads(opts->blas_threads, opts->serial_openmp);
    const int64_t n = prob->n, m = prob->m;
    std::vector<double> zeros_a;
    const double *a = prob->a;
    if (a == nullptr) {
      zeros_a.assign(static_cast<size_t>(m), 0.0);
      a = zeros_a.data();
    }
    bool any_a = false;
    for (int64_t i = 0; i < m; ++i) any_a = any_a || a[i] != 0.0;
    Data d{n,
           m,
           prob->xlow,
           prob->xupp,
           prob->alfa,
           prob->beta,
           prob->p0,
           prob->q0,
           a,
           prob->c,
           prob->cl ? prob->cl : prob->c,
           prob->blo,
           prob->bhi,
           prob->p,
           prob->q,
           prob->r,
           any_a};
    bool rows = m <= n;
    if (opts->system == ASYMOPT_IPM_ROWS) rows = true;
    if (opts->system == ASYMOPT_IPM_COLUMNS) rows = false;
    if (prob->layout == ASYMOPT_IPM_DENSE) {
      auto make = [&](bool r) { return make_dense_system(m, n, r); };
      return run(d, DenseColumns{m}, m * n, make, rows, *opts, x, y, w, z, lam,
                 info);
    }
    // Sparse: the solver walks columns, so rows are turned into columns.
    const int64_t *cptr = prob->ptr, *cidx = prob->idx;
    std::vector<int64_t> ptr_t, idx_t;
    std::vector<double> p_t, q_t, r_t;
    if (prob->layout == ASYMOPT_IPM_CSR) {
      const int64_t nnz = prob->ptr[m];
      ptr_t.assign(static_cast<size_t>(n + 1), 0);
      idx_t.resize(static_cast<size_t>(nnz));
      p_t.resize(static_cast<size_t>(nnz));
      q_t.resize(static_cast<size_t>(nnz));
      if (prob->r) r_t.resize(static_cast<size_t>(nnz));
      for (int64_t k = 0; k < nnz; ++k) ++ptr_t[prob->idx[k] + 1];
      for (int64_t j = 0; j < n; ++j) ptr_t[j + 1] += ptr_t[j];
      std::vector<int64_t> next(ptr_t.begin(), ptr_t.end() - 1);
      for (int64_t i = 0; i < m; ++i) {
        for (int64_t k = prob->ptr[i]; k < prob->ptr[i + 1]; ++k) {
          const int64_t at = next[prob->idx[k]]++;
          idx_t[at] = i;
          p_t[at] = prob->p[k];
          q_t[at] = prob->q[k];
          if (prob->r) r_t[at] = prob->r[k];
        }
      }
      cptr = ptr_t.data();
      cidx = idx_t.data();
      d.p = p_t.data();
      d.q = q_t.data();
      d.r = prob->r ? r_t.data() : nullptr;
    }
    auto make = [&](bool r) { return make_sparse_system(m, n, cptr, cidx, r); };
    return run(d, SparseColumns{cptr, cidx}, cptr[n], make, rows, *opts, x, y,
               w, z, lam, info);
  } catch (const std::bad_alloc &) {
    info->status = ASYMOPT_IPM_NO_MEMORY;
    return info->status;
  }
}
