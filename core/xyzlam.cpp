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

#include <utility>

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

#ifdef ASYMOPT_SSE2
// x(j) and x(j + 1) from their Lagrangian coefficients P, Q, lane by lane
// the operations of design_value, stored to x; lo and up receive xlow and
// xupp of the two.
ASYMOPT_ALWAYS_INLINE __m128d design_values2(const Subproblem &sp, int64_t j,
                                             __m128d P, __m128d Q, double *x,
                                             __m128d &lo, __m128d &up) {
  lo = _mm_loadu_pd(sp.xlow + j);
  up = _mm_loadu_pd(sp.xupp + j);
  const __m128d sP = _mm_sqrt_pd(P);
  const __m128d sQ = _mm_sqrt_pd(Q);
  const __m128d xt = _mm_div_pd(
      _mm_add_pd(_mm_mul_pd(lo, sP), _mm_mul_pd(up, sQ)), _mm_add_pd(sP, sQ));
  // maxpd(a, b) is exactly a > b ? a : b and minpd(a, b) a < b ? a : b, NaN
  // and signed zeros included: the clip of detail.hpp lane by lane.
  const __m128d v = _mm_max_pd(_mm_loadu_pd(sp.alfa + j), xt);
  const __m128d xv = _mm_min_pd(_mm_loadu_pd(sp.beta + j), v);
  _mm_storeu_pd(x + j, xv);
  return xv;
}
#endif

// At most one dual variable: P = p0(j) (+ p(1,j)*ulam(1) when it is free),
// Q likewise; acc, when given, receives the gradient terms of constraint 1
// (a running sum of either policy, sums.hpp). Two variables at a time in SSE2
// registers; the terms reach acc one after the other in ascending j.
template <class One>
void sweep_single(const Subproblem &sp, bool with_dual, double u1, double *x,
                  One *acc) {
  const int64_t n = sp.n;
  const double *const xlow = sp.xlow, *const xupp = sp.xupp;
  const double *const p0 = sp.p0, *const q0 = sp.q0;
  const double *const p = sp.p_mma, *const q = sp.q;
  int64_t j = 0;
#ifdef ASYMOPT_SSE2
  const __m128d vu = _mm_set1_pd(u1);
  const bool vector = !acc || acc->vector;
  for (; vector && j + 2 <= n; j += 2) {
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
    __m128d lo, up;
    const __m128d xv = design_values2(sp, j, P, Q, x, lo, up);
    if (acc) {
      const __m128d t1 = _mm_div_pd(pj, _mm_sub_pd(up, xv));
      const __m128d t2 = _mm_div_pd(qj, _mm_sub_pd(xv, lo));
      // Variable j's two terms, then variable j + 1's.
      acc->add2_pair(_mm_unpacklo_pd(t1, t2));
      acc->next();
      acc->add2_pair(_mm_unpackhi_pd(t1, t2));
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

#ifdef ASYMOPT_SSE2
// Exact sums with few constraints and the bins in use. Two variables at a
// time: x(j), x(j + 1) and their gradient quotients are formed side by side
// in SSE2 registers (the operations of the plain sweep lane by lane) and
// split for the bins, while, in the same loop, the terms of the two
// variables before go into the bins. The divisions and the integer
// additions are independent and come in the same few instructions, so the
// processor overlaps them.
constexpr int64_t interleaved_rows = ExactSums::interleaved_rows;

// The split terms of two variables: kind c (0, 1: p/u and q/w of variable
// j; 2, 3: of variable j + 1) of row i at c * interleaved_rows + i, as bin
// addresses and significands; for odd m, those of the last row apart, in the
// order p/u of j, p/u of j + 1, q/w of j, q/w of j + 1.
struct SplitPair {
  uint64_t address[4 * interleaved_rows];
  uint64_t significand[4 * interleaved_rows];
  uint64_t last_address[4];
  uint64_t last_significand[4];
  int64_t j = -1; // first variable; -1: empty
  bool normal = true;
};

// x(j), x(j + 1) into x and the distances u = xupp - x, w = x - xlow of
// both, lane by lane. In the pair helpers pj, qj point into column j of p
// and q, pk, qk into column k = j + 1.
inline void design_pair(const Subproblem &sp, const double *ulam, int64_t j,
                        double *x, __m128d &u, __m128d &w) {
  const int64_t m = sp.m;
  const double *pj = sp.p_mma + colmajor(0, j, m), *pk = pj + m;
  const double *qj = sp.q + colmajor(0, j, m), *qk = qj + m;
  __m128d P = _mm_loadu_pd(sp.p0 + j);
  __m128d Q = _mm_loadu_pd(sp.q0 + j);
  for (int64_t i = 0; i < m; ++i) {
    if (!is_free(sp.iyfree[i])) continue;
    const __m128d ui = _mm_set1_pd(ulam[i]);
    P = _mm_add_pd(P, _mm_mul_pd(_mm_set_pd(pk[i], pj[i]), ui));
    Q = _mm_add_pd(Q, _mm_mul_pd(ui, _mm_set_pd(qk[i], qj[i])));
  }
  __m128d lo, up;
  const __m128d xv = design_values2(sp, j, P, Q, x, lo, up);
  u = _mm_sub_pd(up, xv);
  w = _mm_sub_pd(xv, lo);
}

// The four quotients of rows i and i + 1 < m (kinds 0..3), split into
// `out`.
ASYMOPT_ALWAYS_INLINE void split_quotients(const Subproblem &sp, int64_t j,
                                           int64_t i, __m128d u, __m128d w,
                                           __m128i bytes, __m128i base,
                                           SplitPair &out,
                                           exact::Range &range) {
  const int64_t m = sp.m;
  const double *pj = sp.p_mma + colmajor(i, j, m), *pk = pj + m;
  const double *qj = sp.q + colmajor(i, j, m), *qk = qj + m;
  const __m128d t[4] = {_mm_div_pd(_mm_loadu_pd(pj), _mm_unpacklo_pd(u, u)),
                        _mm_div_pd(_mm_loadu_pd(qj), _mm_unpacklo_pd(w, w)),
                        _mm_div_pd(_mm_loadu_pd(pk), _mm_unpackhi_pd(u, u)),
                        _mm_div_pd(_mm_loadu_pd(qk), _mm_unpackhi_pd(w, w))};
  for (int c = 0; c < 4; ++c) {
    const int64_t at = c * interleaved_rows + i;
    exact::split2(t[c], bytes, base, out.address + at, out.significand + at,
                  range);
  }
}

// The quotients of the last row L = m - 1 of odd m, the two variables side
// by side, split into `out` (`base` holds the address of L's slot twice).
ASYMOPT_ALWAYS_INLINE void split_last_quotients(const Subproblem &sp, int64_t j,
                                                __m128d u, __m128d w,
                                                __m128i bytes, __m128i base,
                                                SplitPair &out,
                                                exact::Range &range) {
  const int64_t m = sp.m;
  const double *pj = sp.p_mma + colmajor(m - 1, j, m), *pk = pj + m;
  const double *qj = sp.q + colmajor(m - 1, j, m), *qk = qj + m;
  exact::split2(_mm_div_pd(_mm_set_pd(*pk, *pj), u), bytes, base,
                out.last_address, out.last_significand, range);
  exact::split2(_mm_div_pd(_mm_set_pd(*qk, *qj), w), bytes, base,
                out.last_address + 2, out.last_significand + 2, range);
}

// Adds the terms of rows i and i + 1 of a pair.
template <class Rows>
ASYMOPT_ALWAYS_INLINE void add_quotients(Rows *acc, const SplitPair &in,
                                         int64_t i) {
  for (int64_t r = i; r < i + 2; ++r)
    for (int c = 0; c < 4; ++c) {
      const int64_t at = c * interleaved_rows + r;
      acc->add_at(r, in.address[at], in.significand[at]);
    }
}

// Adds the terms of the last row of odd m.
template <class Rows>
ASYMOPT_ALWAYS_INLINE void add_last_quotients(Rows *acc, int64_t m,
                                              const SplitPair &in) {
  for (int k = 0; k < 4; ++k)
    acc->add_at(m - 1, in.last_address[k], in.last_significand[k]);
}

// All terms of a pair.
template <class Rows>
void add_all_quotients(Rows *acc, int64_t m, const SplitPair &in) {
  for (int64_t i = 0; i + 1 < m; i += 2) add_quotients(acc, in, i);
  if (m % 2 != 0) add_last_quotients(acc, m, in);
}

// The gradient terms of variables j and j + 1 one by one with a test each,
// formed again as design_pair and split_quotients form them.
template <class Rows>
void add_quotients_checked(const Subproblem &sp, const double *x, int64_t j,
                           Rows *acc) {
  for (int64_t v = j; v < j + 2; ++v) {
    const double u = sp.xupp[v] - x[v];
    const double w = x[v] - sp.xlow[v];
    const double *pv = sp.p_mma + colmajor(0, v, sp.m);
    const double *qv = sp.q + colmajor(0, v, sp.m);
    for (int64_t i = 0; i < sp.m; ++i) acc->add2(i, pv[i] / u, qv[i] / w);
  }
}

// 2 <= m <= interleaved_rows: all pairs of variables; returns the number of
// variables done.
template <class Rows>
int64_t sweep_interleaved(const Subproblem &sp, const double *ulam, double *x,
                          Rows *acc) {
  const int64_t m = sp.m;
  const __m128i bytes = _mm_set1_epi64x(acc->step * 8);
  // Bases of rows 0 and 1: the addresses of their slots.
  const uint64_t slot0 = reinterpret_cast<uint64_t>(acc->slot(0));
  const __m128i base0 = _mm_set_epi64x(static_cast<int64_t>(slot0 + 8),
                                       static_cast<int64_t>(slot0));
  const __m128i two_rows = _mm_set1_epi64x(16);
  const __m128i last_base = _mm_set1_epi64x(
      static_cast<int64_t>(reinterpret_cast<uint64_t>(acc->slot(m - 1))));
  SplitPair buffer[2];
  SplitPair *cur = &buffer[0], *prev = &buffer[1];
  int64_t j = 0;
  for (; j + 2 <= sp.n; j += 2) {
    __m128d u, w;
    design_pair(sp, ulam, j, x, u, w);
    exact::Range range;
    __m128i base = base0;
    const bool adding = prev->j >= 0 && prev->normal;
    for (int64_t i = 0; i + 1 < m; i += 2) {
      split_quotients(sp, j, i, u, w, bytes, base, *cur, range);
      base = _mm_add_epi64(base, two_rows);
      if (adding) add_quotients(acc, *prev, i);
    }
    if (m % 2 != 0) {
      split_last_quotients(sp, j, u, w, bytes, last_base, *cur, range);
      if (adding) add_last_quotients(acc, m, *prev);
    }
    if (prev->j >= 0) {
      if (!prev->normal) add_quotients_checked(sp, x, prev->j, acc);
      acc->next();
      acc->next();
    }
    cur->j = j;
    cur->normal = range.normal();
    SplitPair *t = cur;
    cur = prev;
    prev = t;
  }
  if (prev->j >= 0) {
    if (prev->normal)
      add_all_quotients(acc, m, *prev);
    else
      add_quotients_checked(sp, x, prev->j, acc);
    acc->next();
    acc->next();
  }
  return j;
}
#endif

// Two or more dual variables: per variable j, P and Q over the free i in
// ascending order, then the gradient terms of every constraint, independent
// across i (for ordered sums in one vectorisable loop).
template <class Rows>
void sweep_multi(const Subproblem &sp, const double *ulam, double *x,
                 Rows *acc) {
  const int64_t m = sp.m;
  int64_t start = 0; // variables before it are done
#ifdef ASYMOPT_SSE2
  if constexpr (Rows::exact)
    if (acc && acc->bins && acc->interleaved && m <= interleaved_rows)
      start = sweep_interleaved(sp, ulam, x, acc);
#endif
  for (int64_t j = start; j < sp.n; ++j) {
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
      using One = decltype(single(std::declval<Rows &>()));
      sweep_single<One>(sp, with_dual, u1, x, nullptr);
    }
  } else {
    sweep_multi(sp, ulam, x, acc);
  }
}

ASYMOPT_INSTANTIATE(primal_sweep, OrderedSums::Rows)
ASYMOPT_INSTANTIATE(primal_sweep, ExactSums::Rows)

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
