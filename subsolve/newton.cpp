// The Newton step: diagonals, right-hand side, recovery of the eliminated
// steps, and the predictor-corrector's choice of direction and length.
#include "newton.hpp"

#include "reduced_form.hpp"

#include <algorithm>
#include <cstddef>

namespace asymopt_ipm {
namespace {

constexpr double kToBoundary = 0.995; // fraction of the step to the boundary
constexpr int kHalvings = 60; // most halvings of a step that leaves the inside

// The target of the product of one pair: 0 for the predictor (aff null);
// for the corrector smu less the predictor's second-order term, which is
// -asl dpi_aff = asl pi (1 + asl / sl) with asl the slack's predictor step
// (isl = 1/sl).
inline double target(const Direction *aff, double smu, double isl, double pi,
                     double asl) {
  return aff ? smu + asl * pi * (1.0 + asl * isl) : 0.0;
}

// The multiplier's step that Newton's method gives with the pair's target
// once the slack's step dsl is known: dpi = tau/sl - pi - (pi/sl) dsl. The
// pair then joins reach.
inline double pair_step(const Direction *aff, double smu, double sl, double isl,
                        double dsl, double pi, double asl, Reach &reach) {
  const double dpi = (target(aff, smu, isl, pi, asl) - pi * dsl) * isl - pi;
  reach.add(sl, dsl, pi, dpi);
  return dpi;
}

// The step to take when tmax is the largest one: 1 when that is at least
// 1/scale, scale * tmax otherwise.
inline double boundary_step(double tmax, double scale) {
  return tmax >= 1.0 / scale ? 1.0 : scale * tmax;
}

// The residuals of the Newton system with the pairs' targets folded in.
void residuals(const Problem &d, const Iterate &pt, const Evaluation &ev,
               const Diagonals &dg, const Direction *aff, double smu,
               Residuals &rho) {
  double alam = 0.0;
  for (int64_t i = 0; i < d.m; ++i) alam += d.a[i] * pt.lam[i];
  const double iz = 1.0 / pt.z;
  rho.z = 1.0 + pt.z / 10.0 - alam -
          target(aff, smu, iz, pt.zeta, aff ? aff->z : 0.0) * iz;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    double e = 0.0;
    if (k & kUp) {
      const double t =
          target(aff, smu, dg.iy[i], pt.ups[i], aff ? aff->y[i] : 0.0);
      rho.y[i] = d.c[i] + pt.y[i] - pt.lam[i] - t * dg.iy[i];
      e += rho.y[i] / dg.hy[i];
    }
    if (k & kLo) {
      const double t =
          target(aff, smu, dg.iw[i], pt.om[i], aff ? aff->w[i] : 0.0);
      rho.w[i] = d.cl[i] + pt.w[i] + pt.lam[i] - t * dg.iw[i];
      e -= rho.w[i] / dg.hw[i];
    }
    if (has_slack(k)) {
      const double as = aff ? aff->s[i] : 0.0;
      double r = -pt.lam[i];
      if (k & kUp) r += target(aff, smu, dg.itu[i], pt.muu[i], -as) * dg.itu[i];
      if (k & kLo) r -= target(aff, smu, dg.itl[i], pt.mul[i], as) * dg.itl[i];
      rho.s[i] = r;
      e += r / dg.hs[i];
    }
    rho.g[i] = k ? e + ev.resid[i] : 0.0;
  }
  for (int64_t j = 0; j < d.n; ++j) {
    if (d.fixed[j]) {
      rho.x[j] = 0.0;
      continue;
    }
    const double ax = aff ? aff->x[j] : 0.0;
    const double isa = dg.isa[j], isb = dg.isb[j];
    rho.x[j] = ev.grad[j] - target(aff, smu, isa, pt.xi[j], ax) * isa +
               target(aff, smu, isb, pt.eta[j], -ax) * isb;
  }
}

// The eliminated steps from dx, dlam, dz: the bound multipliers' per
// variable, zeta's, and per row dy = (dlam - rho_y)/hy,
// dw = (-dlam - rho_w)/hw, ds = (dlam - rho_s)/hs and their multipliers'.
Reach recover(const Problem &d, const Iterate &pt, const Diagonals &dg,
              const Residuals &rho, const Direction *aff, double smu,
              Direction &out) {
  Reach reach;
  for (int64_t j = 0; j < d.n; ++j) {
    if (d.fixed[j]) continue;
    const double dx = out.x[j];
    const double ax = aff ? aff->x[j] : 0.0;
    out.xi[j] =
        pair_step(aff, smu, pt.sa[j], dg.isa[j], dx, pt.xi[j], ax, reach);
    out.eta[j] =
        pair_step(aff, smu, pt.sb[j], dg.isb[j], -dx, pt.eta[j], -ax, reach);
  }
  out.zeta = pair_step(aff, smu, pt.z, 1.0 / pt.z, out.z, pt.zeta,
                       aff ? aff->z : 0.0, reach);
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    if (!k) {
      out.lam[i] = 0.0;
      continue;
    }
    if (k & kUp) {
      out.y[i] = (out.lam[i] - rho.y[i]) / dg.hy[i];
      out.ups[i] = pair_step(aff, smu, pt.y[i], dg.iy[i], out.y[i], pt.ups[i],
                             aff ? aff->y[i] : 0.0, reach);
    }
    if (k & kLo) {
      out.w[i] = (-out.lam[i] - rho.w[i]) / dg.hw[i];
      out.om[i] = pair_step(aff, smu, pt.w[i], dg.iw[i], out.w[i], pt.om[i],
                            aff ? aff->w[i] : 0.0, reach);
    }
    if (has_slack(k)) {
      out.s[i] = (out.lam[i] - rho.s[i]) / dg.hs[i];
      const double as = aff ? aff->s[i] : 0.0;
      if (k & kUp)
        out.muu[i] = pair_step(aff, smu, pt.tu[i], dg.itu[i], -out.s[i],
                               pt.muu[i], -as, reach);
      if (k & kLo)
        out.mul[i] = pair_step(aff, smu, pt.tl[i], dg.itl[i], out.s[i],
                               pt.mul[i], as, reach);
    }
  }
  return reach;
}

} // namespace

void Reach::add(double sl, double dsl, double pi, double dpi) {
  // divides only where the ratio may be below the current tmax
  if (dsl < 0.0 && -dsl * tmax > sl) tmax = std::min(tmax, -sl / dsl);
  if (dpi < 0.0 && -dpi * tmax > pi) tmax = std::min(tmax, -pi / dpi);
  s0 += sl * pi;
  s1 += sl * dpi + pi * dsl;
  s2 += dsl * dpi;
}

void Diagonals::resize(int64_t n, int64_t m) {
  for (auto *v : {&isa, &isb, &hx}) v->assign(static_cast<size_t>(n), 0.0);
  for (auto *v : {&iy, &iw, &itu, &itl, &hy, &hw, &hs, &dy})
    v->assign(static_cast<size_t>(m), 0.0);
  hz = 1.0;
}

void Residuals::resize(int64_t n, int64_t m) {
  x.assign(static_cast<size_t>(n), 0.0);
  for (auto *v : {&y, &w, &s, &g}) v->assign(static_cast<size_t>(m), 0.0);
  z = 0.0;
}

void Newton::resize(int64_t n, int64_t m) {
  dg.resize(n, m);
  rho.resize(n, m);
  aff.resize(n, m);
  dir.resize(n, m);
  none.resize(n, m);
}

void diagonals(const Problem &d, const Iterate &pt, const Evaluation &ev,
               Diagonals &dg) {
  for (int64_t j = 0; j < d.n; ++j) {
    if (d.fixed[j]) {
      dg.hx[j] = 1.0;
      continue;
    }
    dg.isa[j] = 1.0 / pt.sa[j];
    dg.isb[j] = 1.0 / pt.sb[j];
    dg.hx[j] = ev.hess[j] + pt.xi[j] * dg.isa[j] + pt.eta[j] * dg.isb[j];
  }
  dg.hz = 0.1 + pt.zeta / pt.z;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    double dy = 0.0;
    if (k & kUp) {
      dg.iy[i] = 1.0 / pt.y[i];
      dg.hy[i] = 1.0 + pt.ups[i] * dg.iy[i];
      dy += 1.0 / dg.hy[i];
    }
    if (k & kLo) {
      dg.iw[i] = 1.0 / pt.w[i];
      dg.hw[i] = 1.0 + pt.om[i] * dg.iw[i];
      dy += 1.0 / dg.hw[i];
    }
    if (has_slack(k)) {
      double hs = 0.0;
      if (k & kUp) {
        dg.itu[i] = 1.0 / pt.tu[i];
        hs += pt.muu[i] * dg.itu[i];
      }
      if (k & kLo) {
        dg.itl[i] = 1.0 / pt.tl[i];
        hs += pt.mul[i] * dg.itl[i];
      }
      dg.hs[i] = hs;
      dy += 1.0 / hs;
    }
    dg.dy[i] = dy; // 0 on a row without limits
  }
}

Reach direction(const Problem &d, const Iterate &pt, const Evaluation &ev,
                const Diagonals &dg, ReducedForm &form, const Direction *aff,
                double smu, Residuals &rho, Direction &out) {
  residuals(d, pt, ev, dg, aff, smu, rho);
  form.solve(ev, dg, rho, out);
  return recover(d, pt, dg, rho, aff, smu, out);
}

double predictor_corrector(const Problem &d, Iterate &pt, const Evaluation &ev,
                           ReducedForm &form, double mu, int64_t npairs,
                           Newton &nw) {
  // Predictor: the pure Newton direction (targets 0).
  const Reach pred =
      direction(d, pt, ev, nw.dg, form, nullptr, 0.0, nw.rho, nw.aff);
  const double ta = boundary_step(pred.tmax, 1.0);
  const double mu_aff =
      (pred.s0 + ta * (pred.s1 + ta * pred.s2)) / static_cast<double>(npairs);
  const double ratio = std::min(mu_aff / mu, 1.0);
  const double smu = ratio * ratio * ratio * mu;
  // Corrector: targets sigma mu less the predictor's second-order term.
  // Far from the solution that term can be much larger than the products
  // themselves and cut the step short; then the centred direction (targets
  // sigma mu alone) is taken instead.
  const double keep = std::max(kToBoundary, 1.0 - ratio * ratio * ratio);
  double t = boundary_step(
      direction(d, pt, ev, nw.dg, form, &nw.aff, smu, nw.rho, nw.dir).tmax,
      keep);
  if (t < 0.5 * ta) {
    t = boundary_step(
        direction(d, pt, ev, nw.dg, form, &nw.none, smu, nw.rho, nw.dir).tmax,
        keep);
  }
  int halvings = 0;
  while (!strictly_inside(d, pt, nw.dir, t) && halvings < kHalvings) {
    t *= 0.5;
    ++halvings;
  }
  if (halvings == kHalvings || !(t > 0.0)) return 0.0;
  return t;
}

} // namespace asymopt_ipm
