// Walking the constraint coefficients column by column (one design variable
// at a time), for dense coefficients (m x n by columns) and for a
// compressed-column pattern alike, and the per-variable kernels built on it.
// Nothing here allocates.
#ifndef ASYMOPT_IPM_COLUMNS_HPP
#define ASYMOPT_IPM_COLUMNS_HPP

#include <cmath>
#include <cstdint>

namespace asymopt_ipm {

// Dense: column j holds every row, at positions j*m .. j*m + m - 1.
struct DenseColumns {
  int64_t m;
  template <class F> void each(int64_t j, F &&f) const {
    const int64_t k0 = j * m;
    for (int64_t i = 0; i < m; ++i) f(k0 + i, i);
  }
};

// Sparse: column j holds the rows idx[ptr[j]] .. idx[ptr[j+1]-1].
struct SparseColumns {
  const int64_t *ptr;
  const int64_t *idx;
  template <class F> void each(int64_t j, F &&f) const {
    for (int64_t k = ptr[j]; k < ptr[j + 1]; ++k) f(k, idx[k]);
  }
};

// The minimiser over [alfa, beta] of P/(U - t) + Q/(t - L) + R t, with
// P, Q > 0 and L < alfa <= beta < U. Its derivative
// P/(U - t)^2 - Q/(t - L)^2 + R increases strictly. With R = 0 the
// unconstrained minimiser has the closed form (L sqrt P + U sqrt Q) /
// (sqrt P + sqrt Q), which is then clipped (lower limit first, as the dual
// solver does); otherwise the root of the derivative is bracketed by the
// limits and found by Newton's method kept inside the bracket by bisection.
inline double lagrangian_minimiser(double P, double Q, double R, double L,
                                   double U, double alfa, double beta) {
  if (R == 0.0) {
    const double sp = std::sqrt(P), sq = std::sqrt(Q);
    const double t = (L * sp + U * sq) / (sp + sq);
    const double v = alfa > t ? alfa : t;
    return beta < v ? beta : v;
  }
  auto slope = [&](double t) {
    const double u = U - t, l = t - L;
    return P / (u * u) - Q / (l * l) + R;
  };
  if (slope(alfa) >= 0.0) return alfa;
  if (slope(beta) <= 0.0) return beta;
  double lo = alfa, hi = beta, t = 0.5 * (alfa + beta);
  for (int it = 0; it < 200 && lo < hi; ++it) {
    const double u = U - t, l = t - L;
    const double g = P / (u * u) - Q / (l * l) + R;
    if (g == 0.0) return t;
    if (g > 0.0)
      hi = t;
    else
      lo = t;
    const double curv = 2.0 * (P / (u * u * u) + Q / (l * l * l));
    double next = t - g / curv;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (next == t) break;
    t = next;
  }
  return t;
}

} // namespace asymopt_ipm

#endif
