// Directional derivative of the dual along dsrch at step t: the dual gradient
// on the free set at the trial vector ulam + t*dsrch (cut at zero, fixed
// entries at zero), dotted with dsrch.
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

double directional_derivative(const Subproblem &sp, double t,
                              const double *ulam, const double *dsrch,
                              double *x, double *y, double *uu) {
  const int64_t m = sp.m;
  for (int64_t i = 0; i < m; ++i) {
    uu[i] = 0;
    if (is_free(sp.iyfree[i])) {
      const double v = t * dsrch[i] + ulam[i];
      uu[i] = 0 > v ? 0 : v; // a NaN is stored unchanged
    }
  }
  double z;
  primal_point(sp, uu, x, y, z);
  if (m <= 0) return 0;

  // uu now receives the gradient at the trial point, 0 for fixed entries.
  for (int64_t i = 0; i < m; ++i) {
    uu[i] = 0;
    if (is_free(sp.iyfree[i])) uu[i] = (-sp.b[i] - y[i]) - sp.a[i] * z;
  }
  for (int64_t j = 0; j < sp.n; ++j) {
    const double u = sp.xupp[j] - x[j];
    const double w = x[j] - sp.xlow[j];
    const double *pj = sp.p_mma + colmajor(0, j, m);
    const double *qj = sp.q + colmajor(0, j, m);
    for (int64_t i = 0; i < m; ++i)
      if (is_free(sp.iyfree[i])) uu[i] = (uu[i] + pj[i] / u) + qj[i] / w;
  }
  double dfdt = 0;
  for (int64_t i = 0; i < m; ++i)
    if (is_free(sp.iyfree[i])) dfdt = uu[i] * dsrch[i] + dfdt;
  return dfdt;
}

} // namespace asymopt::detail

extern "C" void
asymopt_linder(const int64_t *m_mma, const int64_t *n, const double *t,
               double *dfdt, const double *ulam, const double *dsrch, double *x,
               double *y, double *uu, const double *xlow, const double *xupp,
               const double *alfa, const double *beta, const double *a,
               const double *b, const double *c, const double *p_mma,
               const double *q, const double *p0, const double *q0,
               const int64_t *iyfree) {
  const asymopt::detail::Subproblem sp{
      *m_mma, *n, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, iyfree};
  *dfdt =
      asymopt::detail::directional_derivative(sp, *t, ulam, dsrch, x, y, uu);
}
