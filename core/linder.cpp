// Directional derivative of the dual along dsrch at step t: the dual gradient
// on the free set at the trial vector ulam + t*dsrch (cut at zero, fixed
// entries at zero), dotted with dsrch.
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

template <class Sums>
double directional_derivative(const Subproblem &sp, Sums &sums, double t,
                              const double *ulam, const double *dsrch,
                              double *x, double *y, double *uu) {
  const int64_t m = sp.m;
  if (sums.failed()) return 0; // the step is being abandoned
  for (int64_t i = 0; i < m; ++i) {
    uu[i] = 0;
    if (is_free(sp.iyfree[i])) {
      const double v = t * dsrch[i] + ulam[i];
      uu[i] = 0 > v ? 0 : v; // a NaN is stored unchanged
    }
  }
  double z;
  if (m <= 0) {
    primal_point(sp, uu, x, y, z);
    return 0;
  }
  elastic_and_extra(sp, uu, y, z);
  // uu receives the gradient at the trial point, 0 for fixed entries. The
  // sweep still reads the trial vector in uu, so every component is summed
  // elsewhere and only the free ones are kept: exact sums in their
  // accumulators, rounded into uu after the sweep; ordered sums in a local
  // array, or, for large m, in a second pass.
  if constexpr (Sums::exact) {
    auto rows = sums.rows(m, uu);
    for (int64_t i = 0; i < m; ++i)
      rows.residual(i, sp.b[i], y[i], sp.a[i] * z);
    primal_sweep(sp, uu, x, &rows);
    sums.flush();
    for (int64_t i = 0; i < m; ++i)
      if (!is_free(sp.iyfree[i])) uu[i] = 0;
  } else {
    auto start = [&](int64_t i) { return (-sp.b[i] - y[i]) - sp.a[i] * z; };
    if (m <= fused_gradient_max) {
      double acc[fused_gradient_max];
      for (int64_t i = 0; i < m; ++i) acc[i] = start(i);
      primal_sweep(sp, uu, x, acc);
      for (int64_t i = 0; i < m; ++i)
        uu[i] = is_free(sp.iyfree[i]) ? acc[i] : 0;
    } else {
      primal_sweep(sp, uu, x, nullptr);
      for (int64_t i = 0; i < m; ++i)
        uu[i] = is_free(sp.iyfree[i]) ? start(i) : 0;
      for (int64_t j = 0; j < sp.n; ++j) {
        const double u = sp.xupp[j] - x[j];
        const double w = x[j] - sp.xlow[j];
        const double *pj = sp.p_mma + colmajor(0, j, m);
        const double *qj = sp.q + colmajor(0, j, m);
        for (int64_t i = 0; i < m; ++i)
          if (is_free(sp.iyfree[i])) uu[i] = (uu[i] + pj[i] / u) + qj[i] / w;
      }
    }
  }
  // The slope itself is a sum over the m dual variables, the same on every
  // process.
  double dfdt = 0;
  for (int64_t i = 0; i < m; ++i)
    if (is_free(sp.iyfree[i])) dfdt = uu[i] * dsrch[i] + dfdt;
  return dfdt;
}

ASYMOPT_INSTANTIATE(directional_derivative, OrderedSums)
ASYMOPT_INSTANTIATE(directional_derivative, ExactSums)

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
  asymopt::detail::OrderedSums ordered;
  *dfdt = asymopt::detail::directional_derivative(sp, ordered, *t, ulam, dsrch,
                                                  x, y, uu);
}
