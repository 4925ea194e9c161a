// Primal point of a dual vector: the minimiser of the subproblem's Lagrangian
// for the multipliers ulam, which splits into one term per design variable,
// one per elastic variable y(i) and one for the extra variable z.
//
// The sweep over the design variables is shared with the dual gradient and
// the directional derivative, which add each variable's gradient terms in the
// same pass, so that the arrays are read once per evaluation. Every value is
// formed by the same operations in the same order as in the plain two-pass
// form (x first, then the gradient); only independent operations are
// interleaved or computed side by side in vector registers.
#include "asymopt.h"
#include "detail.hpp"
#include "sums.hpp"

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define ASYMOPT_SSE2 1
#endif

namespace asymopt::detail {

namespace {

// x(j) from the Lagrangian coefficients P, Q of variable j.
inline double design_value(const Subproblem &sp, int64_t j, double P,
                           double Q) {
  return clip(unclipped_minimizer(P, Q, sp.xlow[j], sp.xupp[j]), sp.alfa[j],
              sp.beta[j]);
}

// Variable j's term of the gradient of constraint i, added to g: the P term
// first, then the Q term, never their sum.
inline double add_gradient_terms(double g, double pij, double qij, double u,
                                 double w) {
  return (g + pij / u) + qij / w;
}

// At most one dual variable: P = p0(j) (+ p(1,j)*ulam(1) when it is free),
// Q likewise; acc, when given, receives the gradient terms of constraint 1
// (a running sum of either policy, sums.hpp). Two variables at a time in SSE2
// registers; the terms reach acc one after the other in ascending j.
template <class One>
void sweep_single(const Subproblem &sp, bool with_dual, double u1, double *x,
                  One *acc) {
  const int64_t n = sp.n;
  const double *const xlow = sp.xlow, *const xupp = sp.xupp;
  const double *const alfa = sp.alfa, *const beta = sp.beta;
  const double *const p0 = sp.p0, *const q0 = sp.q0;
  const double *const p = sp.p_mma, *const q = sp.q;
  int64_t j = 0;
#ifdef ASYMOPT_SSE2
  const __m128d vu = _mm_set1_pd(u1);
  for (; j + 2 <= n; j += 2) {
    __m128d P = _mm_loadu_pd(p0 + j);
    __m128d Q = _mm_loadu_pd(q0 + j);
    __m128d pj = _mm_setzero_pd(), qj = _mm_setzero_pd();
    if (with_dual || acc) {
      pj = _mm_loadu_pd(p + j);
      qj = _mm_loadu_pd(q + j);
    }
    if (with_dual) {
      P = _mm_add_pd(P, _mm_mul_pd(pj, vu));
      Q = _mm_add_pd(Q, _mm_mul_pd(vu, qj));
    }
    const __m128d lo = _mm_loadu_pd(xlow + j);
    const __m128d up = _mm_loadu_pd(xupp + j);
    const __m128d sP = _mm_sqrt_pd(P);
    const __m128d sQ = _mm_sqrt_pd(Q);
    const __m128d xt = _mm_div_pd(
        _mm_add_pd(_mm_mul_pd(lo, sP), _mm_mul_pd(up, sQ)), _mm_add_pd(sP, sQ));
    // maxpd(a, b) is exactly a > b ? a : b and minpd(a, b) a < b ? a : b,
    // NaN and signed zeros included: the clip of detail.hpp lane by lane.
    const __m128d v = _mm_max_pd(_mm_loadu_pd(alfa + j), xt);
    const __m128d xv = _mm_min_pd(_mm_loadu_pd(beta + j), v);
    _mm_storeu_pd(x + j, xv);
    if (acc) {
      const __m128d t1 = _mm_div_pd(pj, _mm_sub_pd(up, xv));
      const __m128d t2 = _mm_div_pd(qj, _mm_sub_pd(xv, lo));
      acc->add2(_mm_cvtsd_f64(t1), _mm_cvtsd_f64(t2));
      acc->next();
      acc->add2(_mm_cvtsd_f64(_mm_unpackhi_pd(t1, t1)),
                _mm_cvtsd_f64(_mm_unpackhi_pd(t2, t2)));
      acc->next();
    }
  }
#endif
  for (; j < n; ++j) {
    double P = p0[j], Q = q0[j];
    if (with_dual) {
      P = P + p[j] * u1;
      Q = Q + u1 * q[j];
    }
    x[j] = design_value(sp, j, P, Q);
    if (acc) {
      acc->add2(p[j] / (xupp[j] - x[j]), q[j] / (x[j] - xlow[j]));
      acc->next();
    }
  }
}

// Exact sums with few constraints: x(j) and the gradient quotients of
// variable j are formed while the terms of variable j - 1 go into the
// accumulators. The two are independent, so the processor overlaps the
// integer additions with the divisions.
constexpr int64_t batch_rows = 32;

// x(j) and the gradient quotients of variable j into t1, t2.
inline void design_quotients(const Subproblem &sp, const double *ulam,
                             int64_t j, double *x, double *__restrict t1,
                             double *__restrict t2) {
  const int64_t m = sp.m;
  double P, Q;
  lagrangian_coefficients(sp, j, ulam, P, Q);
  const double xj = design_value(sp, j, P, Q);
  x[j] = xj;
  const double u = sp.xupp[j] - xj;
  const double w = xj - sp.xlow[j];
  const double *__restrict pj = sp.p_mma + colmajor(0, j, m);
  const double *__restrict qj = sp.q + colmajor(0, j, m);
  for (int64_t i = 0; i < m; ++i) {
    t1[i] = pj[i] / u;
    t2[i] = qj[i] / w;
  }
}

#ifdef ASYMOPT_SSE2
// The same for variables j and j + 1 side by side in SSE2 registers (the
// operations of design_quotients lane by lane), which halves the length of
// the dependency chains per variable.
inline void design_quotients2(const Subproblem &sp, const double *ulam,
                              int64_t j, double *x, double *__restrict t1,
                              double *__restrict t2) {
  const int64_t m = sp.m;
  const double *p0 = sp.p_mma + colmajor(0, j, m);
  const double *p1 = p0 + m;
  const double *q0 = sp.q + colmajor(0, j, m);
  const double *q1 = q0 + m;
  __m128d P = _mm_loadu_pd(sp.p0 + j);
  __m128d Q = _mm_loadu_pd(sp.q0 + j);
  for (int64_t i = 0; i < m; ++i) {
    if (!is_free(sp.iyfree[i])) continue;
    const __m128d ui = _mm_set1_pd(ulam[i]);
    P = _mm_add_pd(P, _mm_mul_pd(_mm_set_pd(p1[i], p0[i]), ui));
    Q = _mm_add_pd(Q, _mm_mul_pd(ui, _mm_set_pd(q1[i], q0[i])));
  }
  const __m128d lo = _mm_loadu_pd(sp.xlow + j);
  const __m128d up = _mm_loadu_pd(sp.xupp + j);
  const __m128d sP = _mm_sqrt_pd(P);
  const __m128d sQ = _mm_sqrt_pd(Q);
  const __m128d xt = _mm_div_pd(
      _mm_add_pd(_mm_mul_pd(lo, sP), _mm_mul_pd(up, sQ)), _mm_add_pd(sP, sQ));
  const __m128d v = _mm_max_pd(_mm_loadu_pd(sp.alfa + j), xt);
  const __m128d xv = _mm_min_pd(_mm_loadu_pd(sp.beta + j), v);
  _mm_storeu_pd(x + j, xv);
  double u[2], w[2];
  _mm_storeu_pd(u, _mm_sub_pd(up, xv));
  _mm_storeu_pd(w, _mm_sub_pd(xv, lo));
  for (int64_t i = 0; i < m; ++i) {
    t1[i] = p0[i] / u[0];
    t2[i] = q0[i] / w[0];
  }
  for (int64_t i = 0; i < m; ++i) {
    t1[m + i] = p1[i] / u[1];
    t2[m + i] = q1[i] / w[1];
  }
}
#endif

template <class Rows>
void sweep_pipelined(const Subproblem &sp, const double *ulam, double *x,
                     Rows *acc) {
  const int64_t m = sp.m;
  // Two buffers of two variables each: one being formed, one being added.
  double t1[2][2 * batch_rows], t2[2][2 * batch_rows];
  int64_t pending = 0; // variables in the buffer to add
  int64_t j = 0;
  for (int buf = 0;; buf ^= 1) {
    int64_t formed = 0;
#ifdef ASYMOPT_SSE2
    if (j + 2 <= sp.n) {
      design_quotients2(sp, ulam, j, x, t1[buf], t2[buf]);
      formed = 2;
    }
#endif
    if (formed == 0 && j < sp.n) {
      design_quotients(sp, ulam, j, x, t1[buf], t2[buf]);
      formed = 1;
    }
    j += formed;
    for (int64_t v = 0; v < pending; ++v) {
      acc->add2_block(0, t1[buf ^ 1] + v * m, t2[buf ^ 1] + v * m, m);
      acc->next();
    }
    pending = formed;
    if (formed == 0) break;
  }
}

// Two or more dual variables: per variable j, P and Q over the free i in
// ascending order, then the gradient terms of every constraint, independent
// across i (for ordered sums in one vectorisable loop).
template <class Rows>
void sweep_multi(const Subproblem &sp, const double *ulam, double *x,
                 Rows *acc) {
  const int64_t m = sp.m;
  if constexpr (Rows::exact) {
    if (acc && m <= batch_rows) {
      sweep_pipelined(sp, ulam, x, acc);
      return;
    }
  }
  for (int64_t j = 0; j < sp.n; ++j) {
    double P, Q;
    lagrangian_coefficients(sp, j, ulam, P, Q);
    const double xj = design_value(sp, j, P, Q);
    x[j] = xj;
    if (!acc) continue;
    const double u = sp.xupp[j] - xj;
    const double w = xj - sp.xlow[j];
    const double *__restrict pj = sp.p_mma + colmajor(0, j, m);
    const double *__restrict qj = sp.q + colmajor(0, j, m);
    if constexpr (!Rows::exact) {
      double *__restrict g = acc->out;
      for (int64_t i = 0; i < m; ++i)
        g[i] = add_gradient_terms(g[i], pj[i], qj[i], u, w);
    } else {
      // The quotients in blocks, in a loop that runs in vector registers,
      // then into the accumulators.
      constexpr int64_t block = 64;
      double t1[block], t2[block];
      for (int64_t i0 = 0; i0 < m; i0 += block) {
        const int64_t len = m - i0 < block ? m - i0 : block;
        for (int64_t r = 0; r < len; ++r) {
          t1[r] = pj[i0 + r] / u;
          t2[r] = qj[i0 + r] / w;
        }
        acc->add2_block(i0, t1, t2, len);
      }
      acc->next();
    }
  }
}

} // namespace

template <class Rows>
void primal_sweep(const Subproblem &sp, const double *ulam, double *x,
                  Rows *acc) {
  if (sp.m <= 1) {
    const bool with_dual = sp.m == 1 && is_free(sp.iyfree[0]);
    const double u1 = with_dual ? ulam[0] : 0.0;
    if (sp.m == 1 && acc) {
      auto one = single(*acc);
      sweep_single(sp, with_dual, u1, x, &one);
      one.store();
    } else {
      sweep_single<decltype(single(*acc))>(sp, with_dual, u1, x, nullptr);
    }
  } else {
    sweep_multi(sp, ulam, x, acc);
  }
}

template void primal_sweep(const Subproblem &, const double *, double *,
                           OrderedSums::Rows *);
template void primal_sweep(const Subproblem &, const double *, double *,
                           ExactSums::Rows *);

void primal_sweep(const Subproblem &sp, const double *ulam, double *x,
                  double *acc) {
  OrderedSums::Rows rows{acc};
  primal_sweep(sp, ulam, x, acc ? &rows : nullptr);
}

void elastic_and_extra(const Subproblem &sp, const double *ulam, double *y,
                       double &z) {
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

void primal_point(const Subproblem &sp, const double *ulam, double *x,
                  double *y, double &z) {
  primal_sweep(sp, ulam, x, nullptr);
  elastic_and_extra(sp, ulam, y, z);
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
