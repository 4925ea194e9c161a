// Negative dual Hessian on the free set, packed lower triangle by columns:
//   H(i,k) = [i = k and ulam(i) > c(i)] + [s > 1] 10 a(i) a(k)
//          + sum over j strictly inside its move limits of g_j(i) g_j(k) / N_j
// from the elastic variables, the extra variable z and the design variables.
// Rows and columns of fixed dual variables stay zero.
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

namespace {

// Derivative of constraint k's term with respect to x(j) at the minimiser.
inline double constraint_slope(const double *pj, const double *qj, int64_t k,
                               double u2, double w2) {
  return pj[k] / u2 - qj[k] / w2;
}

// H(k+r, k) = (gk*g(k+r))/N + H(k+r, k) for r = 0..len-1, column k from its
// diagonal down.
inline void add_column_terms(double *__restrict col, const double *__restrict g,
                             int64_t len, double gk, double N) {
  for (int64_t r = 0; r < len; ++r) col[r] = (gk * g[r]) / N + col[r];
}

// Slopes are kept on the stack for up to this many constraints and
// recomputed per pair beyond it; both give the same bits.
constexpr int64_t slope_buffer = 256;

} // namespace

void dual_hessian(const Subproblem &sp, const double *ulam, double *hessf) {
  const int64_t m = sp.m;
  if (m <= 0) return;
  const int64_t *iyfree = sp.iyfree;
  auto H = [&](int64_t i, int64_t k) -> double & {
    return hessf[packed(i, k, m)];
  };

  const int64_t len = packed_size(m);
  for (int64_t p = 0; p < len; ++p) hessf[p] = 0;

  // Elastic variables: y(i) = ulam(i) - c(i) > 0 has slope 1.
  double s = 0;
  for (int64_t i = 0; i < m; ++i) {
    if (is_free(iyfree[i])) {
      if (ulam[i] > sp.c[i]) H(i, i) = 1;
      s = s + ulam[i] * sp.a[i];
    }
  }
  // Extra variable: z = 10 (s - 1) > 0.
  if (s > 1) {
    for (int64_t i = 0; i < m; ++i) {
      if (!is_free(iyfree[i])) continue;
      for (int64_t k = i; k < m; ++k)
        if (is_free(iyfree[k])) H(k, i) = (sp.a[k] * 10) * sp.a[i] + H(k, i);
    }
  }

  double g[slope_buffer];
  const bool buffered = m <= slope_buffer;
  bool all_free = true;
  for (int64_t i = 0; i < m; ++i) all_free = all_free && is_free(iyfree[i]);
  for (int64_t j = 0; j < sp.n; ++j) {
    double P, Q;
    lagrangian_coefficients(sp, j, ulam, P, Q);
    const double sp_ = std::sqrt(P);
    const double sq = std::sqrt(Q);
    // Same value as unclipped_minimizer; this routine's own operand order.
    const double xt = (sp.xupp[j] * sq + sp.xlow[j] * sp_) / (sq + sp_);
    if (xt >= sp.beta[j] || sp.alfa[j] >= xt) continue;

    const double u = sp.xupp[j] - xt;
    const double w = xt - sp.xlow[j];
    const double u2 = u * u;
    const double w2 = w * w;
    // Second derivative of P/(xupp - t) + Q/(t - xlow) at the minimiser.
    const double N = (Q + Q) / (w * w2) + (P + P) / (u * u2);
    const double *pj = sp.p_mma + colmajor(0, j, m);
    const double *qj = sp.q + colmajor(0, j, m);

    if (buffered && all_free) {
      // Every row is free: column k of the packed triangle is contiguous
      // from its diagonal on, and its entries (the diagonal being the r = k
      // term) are independent, so the loop over r runs in vector registers.
      for (int64_t k = 0; k < m; ++k)
        g[k] = constraint_slope(pj, qj, k, u2, w2);
      for (int64_t k = 0; k < m; ++k)
        add_column_terms(hessf + packed(k, k, m), g + k, m - k, g[k], N);
      continue;
    }
    if (buffered)
      for (int64_t k = 0; k < m; ++k)
        if (is_free(iyfree[k])) g[k] = constraint_slope(pj, qj, k, u2, w2);
    auto slope = [&](int64_t k) {
      return buffered ? g[k] : constraint_slope(pj, qj, k, u2, w2);
    };

    for (int64_t k = 0; k < m; ++k) {
      if (!is_free(iyfree[k])) continue;
      const double gk = slope(k);
      H(k, k) = (gk * gk) / N + H(k, k);
      for (int64_t r = k + 1; r < m; ++r)
        if (is_free(iyfree[r])) H(r, k) = (gk * slope(r)) / N + H(r, k);
    }
  }
}

} // namespace asymopt::detail

extern "C" void
asymopt_hessi(const int64_t *m_mma, const int64_t *n, const double *ulam,
              double *hessf, const double * /*x*/, const double * /*y*/,
              const double *alfa, const double *beta, const double *a,
              const double *b, const double *c, const double *p_mma,
              const double *q, const double *p0, const double *q0,
              const double *xlow, const double *xupp, const int64_t *iyfree) {
  const asymopt::detail::Subproblem sp{
      *m_mma, *n, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, iyfree};
  asymopt::detail::dual_hessian(sp, ulam, hessf);
}
