// Primal point of a dual vector: the minimiser of the subproblem's Lagrangian
// for the multipliers ulam, which splits into one term per design variable,
// one per elastic variable y(i) and one for the extra variable z.
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

void primal_point(const Subproblem &sp, const double *ulam, double *x,
                  double *y, double &z) {
  for (int64_t j = 0; j < sp.n; ++j) {
    double P, Q;
    lagrangian_coefficients(sp, j, ulam, P, Q);
    const double xt = unclipped_minimizer(P, Q, sp.xlow[j], sp.xupp[j]);
    x[j] = clip(xt, sp.alfa[j], sp.beta[j]);
  }
  if (sp.m <= 0) {
    z = 0;
    return;
  }
  for (int64_t i = 0; i < sp.m; ++i) y[i] = 0;
  // y(i) = max(0, ulam(i) - c(i)) minimises c*y + y^2/2 - ulam*y over y >= 0;
  // z = max(0, 10(s - 1)) minimises z + z^2/20 - s*z over z >= 0.
  double s = 0;
  for (int64_t i = 0; i < sp.m; ++i) {
    if (is_free(sp.iyfree[i])) {
      s = s + sp.a[i] * ulam[i];
      const double d = ulam[i] - sp.c[i];
      if (d > 0) y[i] = d;
    }
  }
  z = s - 1 > 0 ? 10 * (s - 1) : 0;
}

} // namespace asymopt::detail

extern "C" void
asymopt_xyzlam(const int64_t *m_mma, const int64_t *n, double *x, double *y,
               double *z, const double *ulam, const double *xlow,
               const double *xupp, const double *alfa, const double *beta,
               const double *a, const double *b, const double *c,
               const double *p_mma, const double *q, const double *p0,
               const double *q0, const int64_t *iyfree) {
  const asymopt::detail::Subproblem sp{
      *m_mma, *n, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, iyfree};
  asymopt::detail::primal_point(sp, ulam, x, y, *z);
}
