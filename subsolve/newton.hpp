// One Newton step of the primal-dual iteration with Mehrotra's
// predictor-corrector.
//
// The KKT conditions, with A the Jacobian of h:
//   dF/dx + A^T lam - xi + eta = 0
//   1 + z/10 - a.lam - zeta = 0
//   c + y - lam - ups = 0,  cl + w + lam - om = 0,  -lam + mu_u - mu_l = 0
//   h - a z - y + w - s = 0
//   every slack times its multiplier = 0, all of them >= 0.
// (Stationarity in s gives lam = mu_u - mu_l, so lam_i > 0 when the upper
// limit holds the row.) Newton's method on these conditions with each
// product set to a target tau (0 for the predictor, sigma mu minus the
// predictor's second-order term for the corrector) eliminates every bound
// multiplier and the variables y, w, s, z per row or variable, leaving a
// reduced system in lam (order m) or in x (order n): reduced_form.hpp. Here
// are the diagonals of the eliminated blocks, the right-hand side with the
// targets folded in, the recovery of the eliminated steps and the choice of
// the step.
#ifndef ASYMOPT_IPM_NEWTON_HPP
#define ASYMOPT_IPM_NEWTON_HPP

#include "evaluation.hpp"
#include "iterate.hpp"
#include "problem.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace asymopt_ipm {

class ReducedForm;

// The diagonal blocks of the Newton system at the iterate, and the inverses
// of the slacks, so the directions multiply where they would divide.
struct Diagonals {
  std::vector<double> isa, isb, hx;                     // per variable
  std::vector<double> iy, iw, itu, itl, hy, hw, hs, dy; // per row
  double hz = 1.0;
  void resize(int64_t n, int64_t m);
};

// The Newton system's residuals with the targets folded in: per variable
// rho_x, per row rho_y, rho_w, rho_s and g = the row's part of the reduced
// right-hand side (0 on rows without limits), and rho_z.
struct Residuals {
  std::vector<double> x, y, w, s, g;
  double z = 0.0;
  void resize(int64_t n, int64_t m);
};

// What the last pass of a direction gathers over every (slack, multiplier)
// pair: the largest step t along it that keeps them all >= 0, and the sums
// s0, s1, s2 with sum (sl + t dsl)(pi + t dpi) = s0 + t s1 + t^2 s2, which
// give the average complementarity after any step t.
struct Reach {
  double tmax = std::numeric_limits<double>::infinity();
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  void add(double sl, double dsl, double pi, double dpi);
};

// The vectors of one Newton step: the diagonals, the residuals, the
// predictor's direction, the direction taken and the zero direction (the
// centred corrector's stand-in for the predictor).
struct Newton {
  Diagonals dg;
  Residuals rho;
  Direction aff, dir, none;
  void resize(int64_t n, int64_t m);
};

// The diagonals at the iterate.
void diagonals(const Problem &d, const Iterate &pt, const Evaluation &ev,
               Diagonals &dg);

// One Newton direction for the targets (the predictor's when aff is null;
// else sigma mu = smu less aff's second-order term). Writes out; returns
// how far the pairs can go along it.
Reach direction(const Problem &d, const Iterate &pt, const Evaluation &ev,
                const Diagonals &dg, ReducedForm &form, const Direction *aff,
                double smu, Residuals &rho, Direction &out);

// Mehrotra's predictor and corrector from the factorized form, and the
// step length along the corrector (nw.dir) that keeps the iterate strictly
// inside. mu is the average complementarity over the npairs pairs. Returns
// the length, or 0 when none is left (the step vanished).
double predictor_corrector(const Problem &d, Iterate &pt, const Evaluation &ev,
                           ReducedForm &form, double mu, int64_t npairs,
                           Newton &nw);

} // namespace asymopt_ipm

#endif
