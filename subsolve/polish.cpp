// The point the solver returns: the Lagrangian's minimiser for the
// iterate's multipliers.
#include "polish.hpp"

#include "columns.hpp"

#include <algorithm>

namespace asymopt_ipm {

template <class C>
void polish(const Problem &d, const C &cols, const Iterate &pt, double *x,
            double *y, double *w, double *z, double *lam) {
  // Must come before the column loop, which reads lam. Constant rows hold 0 here and get their
  // known multiplier further down; their coefficients are zero, so x does not depend on it.
  for (int64_t i = 0; i < d.m; ++i) lam[i] = d.kind[i] ? pt.lam[i] : 0.0;
  for (int64_t j = 0; j < d.n; ++j) {
    if (d.fixed[j]) {
      x[j] = d.alfa[j];
      continue;
    }
    double P = d.p0[j], Q = d.q0[j], R = 0.0;
    cols.each(j, [&](int64_t k, int64_t i) {
      P += lam[i] * d.p[k];
      Q += lam[i] * d.q[k];
      if (d.r) R += lam[i] * d.r[k];
    });
    x[j] = lagrangian_minimiser(P, Q, R, d.xlow[j], d.xupp[j], d.alfa[j],
                                d.beta[j]);
  }
  double s = 0.0;
  for (int64_t i = 0; i < d.m; ++i) {
    const unsigned char k = d.kind[i];
    // A limit with kind 0 marks a constant row. A row without limits falls through and gets y = w
    // = 0.
    if (d.limits[i] && !k) {
      constant_row(d, i, &lam[i], &y[i], &w[i]); // a_i lam_i = 0
      continue;
    }
    // Stationarity c + y - lam = 0, cut off at zero: lam = 5 and c = 3 give y = 2.
    y[i] = (k & kUp) ? std::max(lam[i] - d.c[i], 0.0) : 0.0;
    w[i] = (k & kLo) ? std::max(-lam[i] - d.cl[i], 0.0) : 0.0;
    // The sum fixes z through 1 + z/10 - s = 0, so s = 1.2 gives z = 2.
    s += d.a[i] * lam[i];
  }
  *z = s - 1.0 > 0.0 ? 10.0 * (s - 1.0) : 0.0;
}

template void polish(const Problem &, const DenseColumns &, const Iterate &,
                     double *, double *, double *, double *, double *);
template void polish(const Problem &, const SparseColumns &, const Iterate &,
                     double *, double *, double *, double *, double *);

} // namespace asymopt_ipm
