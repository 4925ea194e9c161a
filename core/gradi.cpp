// Dual gradient: component i is the residual of constraint i of the
// subproblem at the primal point that ulam selects,
//   sum_j [p(i,j)/(xupp(j) - x(j)) + q(i,j)/(x(j) - xlow(j))] - a(i) z - y(i) -
//   b(i).
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

void dual_gradient(const Subproblem &sp, const double *ulam, double *x,
                   double *y, double &z, double *gradf) {
  primal_point(sp, ulam, x, y, z);
  const int64_t m = sp.m;
  if (m <= 0) return;
  for (int64_t i = 0; i < m; ++i) gradf[i] = (-sp.b[i] - y[i]) - sp.a[i] * z;
  for (int64_t j = 0; j < sp.n; ++j) {
    const double u = sp.xupp[j] - x[j];
    const double w = x[j] - sp.xlow[j];
    const double *pj = sp.p_mma + colmajor(0, j, m);
    const double *qj = sp.q + colmajor(0, j, m);
    for (int64_t i = 0; i < m; ++i)
      gradf[i] = (gradf[i] + pj[i] / u) + qj[i] / w;
  }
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
