// Subproblem generation: the convex separable MMA approximation at xval.
//
// Each gradient component g of a function at variable j becomes a pair (P, Q)
// of coefficients of 1/(xupp - x) and 1/(x - xlow) with P - Q = g (exactly in
// real arithmetic) and P, Q > 0, so that the approximation matches value and
// gradient at xval and is strictly convex.
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {
namespace {

// (P, Q) for gradient component g with regularisation eps; the weights are
// single-precision literals widened to double (detail.hpp).
inline void coefficients(double g, double eps, double &P, double &Q) {
  const double heavy = widen(1.001f);
  const double light = widen(0.001f);
  if (g > 0) {
    P = heavy * g + eps;
    Q = light * g + eps;
  } else if (g < 0) {
    P = eps - g * light;
    Q = eps - heavy * g;
  } else { // zero of either sign, or NaN
    P = eps;
    Q = eps;
  }
}

} // namespace

template <class Sums>
void subproblem(Sums &sums, int64_t m, int64_t nn, const double *xval,
                double f0val, const double *df0dx, const double *fmax,
                const double *fval, const double *dfdx, double *p_mma,
                double *q, double *b, double *p0, double *q0, double &r0,
                const double *xlow, const double *xupp) {
  const double reg = widen(5e-7f);

  double r;
  auto R = sums.rows(1, &r);
  auto B = sums.rows(m, b);
  R.first(0, f0val);
  for (int64_t i = 0; i < m; ++i) B.difference(i, fmax[i], fval[i]);

  // One sweep in storage order: j outside, i inside.
  for (int64_t j = 0; j < nn; ++j) {
    const double ux = xupp[j] - xval[j];
    const double xl = xval[j] - xlow[j];
    const double ux2 = ux * ux;
    const double xl2 = xl * xl;
    const double eps = reg / (xupp[j] - xlow[j]);

    double P, Q;
    coefficients(df0dx[j], eps, P, Q);
    p0[j] = P * ux2;
    q0[j] = Q * xl2;
    R.subtract(0, p0[j] / ux);
    R.subtract(0, q0[j] / xl);
    R.next();

    for (int64_t i = 0; i < m; ++i) {
      const int64_t ij = colmajor(i, j, m);
      coefficients(dfdx[ij], eps, P, Q);
      p_mma[ij] = P * ux2;
      q[ij] = Q * xl2;
      // The P term joins b(i) before the Q term: two roundings in this order.
      B.add2_after(i, p_mma[ij] / ux, q[ij] / xl);
    }
    B.next();
  }
  sums.flush();
  r0 = r;
}

ASYMOPT_INSTANTIATE(subproblem, OrderedSums)
ASYMOPT_INSTANTIATE(subproblem, ExactSums)

} // namespace asymopt::detail

extern "C" void asymopt_gensub(const int64_t *m_mma, const int64_t *n,
                               const double *xval, const double * /*xmin*/,
                               const double * /*xmax*/, const double *f0val,
                               const double *df0dx, const double *fmax,
                               const double *fval, const double *dfdx,
                               double *p_mma, double *q, double *b, double *p0,
                               double *q0, double *r0, const double *xlow,
                               const double *xupp) {
  asymopt::detail::OrderedSums ordered;
  asymopt::detail::subproblem(ordered, *m_mma, *n, xval, *f0val, df0dx, fmax,
                              fval, dfdx, p_mma, q, b, p0, q0, *r0, xlow, xupp);
}
