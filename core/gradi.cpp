// Dual gradient: component i is the residual of constraint i of the
// subproblem at the primal point that ulam selects,
//   sum_j [p(i,j)/(xupp(j) - x(j)) + q(i,j)/(x(j) - xlow(j))] - a(i) z - y(i) -
//   b(i).
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

void dual_gradient(const Subproblem &sp, const double *ulam, double *x,
                   double *y, double &z, double *gradf) {
  // y and z depend on ulam alone, so they are formed first; the gradient
  // terms of each design variable are then added in the sweep that forms
  // its x(j).
  elastic_and_extra(sp, ulam, y, z);
  const int64_t m = sp.m;
  if (m <= 0) {
    primal_sweep(sp, ulam, x, nullptr);
    return;
  }
  for (int64_t i = 0; i < m; ++i) gradf[i] = (-sp.b[i] - y[i]) - sp.a[i] * z;
  primal_sweep(sp, ulam, x, gradf);
}

} // namespace asymopt::detail

extern "C" void asymopt_gradi(const int64_t *m_mma, const int64_t *n, double *x,
                              double *y, const double *ulam, const double *xlow,
                              const double *xupp, const double *alfa,
                              const double *beta, const double *a,
                              const double *b, const double *c,
                              const double *p_mma, const double *q,
                              const double *p0, const double *q0, double *gradf,
                              const int64_t *iyfree) {
  const asymopt::detail::Subproblem sp{
      *m_mma, *n, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, iyfree};
  double z;
  asymopt::detail::dual_gradient(sp, ulam, x, y, z, gradf);
}
