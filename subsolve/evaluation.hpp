// What the iteration needs to know at the iterate: the row values and the
// Jacobian, the Lagrangian's derivatives per variable, and from them the KKT
// residuals and the stopping measure.
#ifndef ASYMOPT_IPM_EVALUATION_HPP
#define ASYMOPT_IPM_EVALUATION_HPP

#include "iterate.hpp"
#include "problem.hpp"

#include <cstdint>
#include <vector>

namespace asymopt_ipm {

struct Evaluation {
  std::vector<double> h, habs, resid; // per row: h(x), |terms| of h, residual
  std::vector<double> grad, hess, gscale; // per variable, of the Lagrangian
  std::vector<double> avals; // the Jacobian of h, in the coefficients' order
  void resize(int64_t n, int64_t m, int64_t nnz);
};

// h(x), |terms| of h, the Jacobian values (0 on fixed variables and rows
// without limits) and, per variable, the gradient, curvature and gradient
// scale of the Lagrangian at (x, lam). C walks the coefficients by columns
// (columns.hpp).
template <class C>
void evaluate(const Problem &d, const C &cols, const Iterate &pt,
              Evaluation &ev);

// Largest relative KKT residual at the iterate, and the average
// complementarity over the npairs (slack, multiplier) pairs in *mu. Writes
// the rows' residuals h - a z - y + w - s into ev.resid.
double kkt_measure(const Problem &d, const Iterate &pt, Evaluation &ev,
                   int64_t npairs, double *mu);

} // namespace asymopt_ipm

#endif
