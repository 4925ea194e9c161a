// Dual gradient: component i is the residual of constraint i of the
// subproblem at the primal point that ulam selects,
//   sum_j [p(i,j)/(xupp(j) - x(j)) + q(i,j)/(x(j) - xlow(j))] - a(i) z - y(i) -
//   b(i).
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

template <class Sums>
void dual_gradient(const Subproblem &sp, Sums &sums, const double *ulam,
                   double *x, double *y, double &z, double *gradf,
                   double *hessf) {
  // y and z depend on ulam alone, so they are formed first; the gradient
  // terms of each design variable are then added in the sweep that forms
  // its x(j).
  elastic_and_extra(sp, ulam, y, z);
  const int64_t m = sp.m;
  if (m <= 0) {
    primal_sweep(sp, ulam, x, nullptr);
    return;
  }
  auto rows = sums.rows(m, gradf);
  for (int64_t i = 0; i < m; ++i) rows.residual(i, sp.b[i], y[i], sp.a[i] * z);
  primal_sweep(sp, ulam, x, &rows);
  if (Sums::exact && hessf != nullptr) hessian_terms(sp, sums, ulam, hessf);
  sums.flush();
}

ASYMOPT_INSTANTIATE(dual_gradient, OrderedSums)
ASYMOPT_INSTANTIATE(dual_gradient, ExactSums)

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
  asymopt::detail::OrderedSums ordered;
  asymopt::detail::dual_gradient(sp, ordered, ulam, x, y, z, gradf);
}
