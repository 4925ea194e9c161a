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

// What design variable j contributes, given its Lagrangian coefficients P, Q:
// nothing unless its unclipped minimiser lies strictly inside the move
// limits; otherwise the squared distances u2, w2 of the minimiser to the
// asymptotes and the curvature N, the second derivative of
// P/(xupp - t) + Q/(t - xlow) there.
struct DesignCurvature {
  bool inside;
  double u2, w2, N;
};

inline DesignCurvature design_curvature(const Subproblem &sp, int64_t j,
                                        double P, double Q) {
  const double sP = std::sqrt(P);
  const double sQ = std::sqrt(Q);
  // Same value as unclipped_minimizer; this routine's own operand order.
  const double xt = (sp.xupp[j] * sQ + sp.xlow[j] * sP) / (sQ + sP);
  if (xt >= sp.beta[j] || sp.alfa[j] >= xt) return {false, 0, 0, 0};
  const double u = sp.xupp[j] - xt;
  const double w = xt - sp.xlow[j];
  const double u2 = u * u;
  const double w2 = w * w;
  // The cubes as w*(w*w) and u*(u*u).
  return {true, u2, w2, (Q + Q) / (w * w2) + (P + P) / (u * u2)};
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

// One free dual variable: H(1,1) = (g*g)/N + H(1,1) over the variables j
// strictly inside their move limits, in ascending j, with
// P = p0(j) + p(1,j)*ulam(1) and Q = q0(j) + ulam(1)*q(1,j). Two variables at
// a time in SSE2 registers; a variable at a limit adds +0 instead of its
// term. That leaves H unchanged bit for bit: x + 0 differs from x only for
// x = -0, and H never is -0 (it starts at +0 or 1, and a sum is -0 only if
// both of its terms are). An exact sum is not changed by a term 0 either.
template <class One>
void single_free_sweep(const Subproblem &sp, double u1, One &H) {
  const int64_t n = sp.n;
  int64_t j = 0;
#ifdef ASYMOPT_SSE2
  const __m128d vu = _mm_set1_pd(u1);
  for (; H.vector && j + 2 <= n; j += 2) {
    const __m128d pj = _mm_loadu_pd(sp.p_mma + j);
    const __m128d qj = _mm_loadu_pd(sp.q + j);
    const __m128d P = _mm_add_pd(_mm_loadu_pd(sp.p0 + j), _mm_mul_pd(pj, vu));
    const __m128d Q = _mm_add_pd(_mm_loadu_pd(sp.q0 + j), _mm_mul_pd(vu, qj));
    const __m128d lo = _mm_loadu_pd(sp.xlow + j);
    const __m128d up = _mm_loadu_pd(sp.xupp + j);
    const __m128d sP = _mm_sqrt_pd(P);
    const __m128d sQ = _mm_sqrt_pd(Q);
    const __m128d xt = _mm_div_pd(
        _mm_add_pd(_mm_mul_pd(up, sQ), _mm_mul_pd(lo, sP)), _mm_add_pd(sQ, sP));
    // Inside: neither xt >= beta nor alfa >= xt (a NaN is inside).
    const __m128d inside =
        _mm_and_pd(_mm_cmpnge_pd(xt, _mm_loadu_pd(sp.beta + j)),
                   _mm_cmpnge_pd(_mm_loadu_pd(sp.alfa + j), xt));
    const __m128d u = _mm_sub_pd(up, xt);
    const __m128d w = _mm_sub_pd(xt, lo);
    const __m128d u2 = _mm_mul_pd(u, u);
    const __m128d w2 = _mm_mul_pd(w, w);
    const __m128d N =
        _mm_add_pd(_mm_div_pd(_mm_add_pd(Q, Q), _mm_mul_pd(w, w2)),
                   _mm_div_pd(_mm_add_pd(P, P), _mm_mul_pd(u, u2)));
    const __m128d g = _mm_sub_pd(_mm_div_pd(pj, u2), _mm_div_pd(qj, w2));
    const __m128d term = _mm_and_pd(inside, _mm_div_pd(_mm_mul_pd(g, g), N));
    H.add_pair(term);
    H.next();
  }
#endif
  for (; j < n; ++j) {
    const double pj = sp.p_mma[j], qj = sp.q[j];
    const double P = sp.p0[j] + pj * u1;
    const double Q = sp.q0[j] + u1 * qj;
    const DesignCurvature d = design_curvature(sp, j, P, Q);
    if (!d.inside) continue;
    const double g = pj / d.u2 - qj / d.w2;
    H.add((g * g) / d.N);
    H.next();
  }
}

#ifdef ASYMOPT_SSE2
// Exact sums, few constraints and the bins in use: the terms (g(k)*g(r))/N
// of one variable are formed two rows of a column at a time in SSE2
// registers and split for the bins, while, in the same loop, the terms of
// the variable before go into the bins, so that the divisions and the
// integer additions overlap. Terms are formed for fixed rows and columns
// too (with the slope 1 in place of theirs), but only those of free pairs
// are added.
constexpr int64_t interleaved_rows = ExactSums::interleaved_rows;
constexpr int64_t interleaved_terms =
    interleaved_rows * (interleaved_rows + 1) / 2 + 1;

struct SplitTerms {
  uint64_t address[interleaved_terms];
  uint64_t significand[interleaved_terms];
  double g[interleaved_rows + 1];
  double N;
  bool used = false;
  bool normal = true;
};

template <class Rows>
void hessian_interleaved(const Subproblem &sp, const double *ulam, Rows &H) {
  const int64_t m = sp.m;
  const __m128i bytes = _mm_set1_epi64x(H.step * 8);
  const uint64_t slot0 = reinterpret_cast<uint64_t>(H.slot(0));
  const __m128i two_slots = _mm_set1_epi64x(16);
  SplitTerms buffer[2];
  SplitTerms *cur = &buffer[0], *prev = &buffer[1];
  // A column of odd length ends with a pair whose second lane uses the
  // slope g(m) = 1: that term is split (into the next column's first place,
  // which that column then overwrites, or past the last) but never added.
  buffer[0].g[m] = buffer[1].g[m] = 1.0;
  bool all_free = true;
  for (int64_t i = 0; i < m; ++i) all_free = all_free && is_free(sp.iyfree[i]);
  auto add_checked = [&](const SplitTerms &t) {
    for (int64_t k = 0; k < m; ++k)
      if (is_free(sp.iyfree[k]))
        for (int64_t r = k; r < m; ++r)
          if (is_free(sp.iyfree[r]))
            H.add(packed(r, k, m), (t.g[k] * t.g[r]) / t.N);
  };
  // The terms of a split variable at positions p, p + 1 (row r + 1 < m) of
  // column k.
  auto add_split = [&](const SplitTerms &t, int64_t k, int64_t r, int64_t p) {
    if (all_free) {
      H.add_at(p, t.address[p], t.significand[p]);
      if (r + 1 < m) H.add_at(p + 1, t.address[p + 1], t.significand[p + 1]);
    } else if (is_free(sp.iyfree[k])) {
      if (is_free(sp.iyfree[r])) H.add_at(p, t.address[p], t.significand[p]);
      if (r + 1 < m && is_free(sp.iyfree[r + 1]))
        H.add_at(p + 1, t.address[p + 1], t.significand[p + 1]);
    }
  };
  for (int64_t j = 0; j < sp.n; ++j) {
    double P, Q;
    lagrangian_coefficients(sp, j, ulam, P, Q);
    const DesignCurvature d = design_curvature(sp, j, P, Q);
    if (!d.inside) continue;
    const double *pj = sp.p_mma + colmajor(0, j, m);
    const double *qj = sp.q + colmajor(0, j, m);
    for (int64_t k = 0; k < m; ++k)
      cur->g[k] =
          is_free(sp.iyfree[k]) ? constraint_slope(pj, qj, k, d.u2, d.w2) : 1.0;
    cur->N = d.N;
    const __m128d N = _mm_set1_pd(d.N);
    exact::Range range;
    const bool adding = prev->used && prev->normal;
    // Column k holds positions p = packed(r, k) for r = k..m-1, in pairs.
    for (int64_t k = 0, start = 0; k < m; start += m - k, ++k) {
      const __m128d gk = _mm_set1_pd(cur->g[k]);
      const uint64_t first = slot0 + 8 * static_cast<uint64_t>(start);
      __m128i base = _mm_set_epi64x(static_cast<int64_t>(first + 8),
                                    static_cast<int64_t>(first));
      for (int64_t r = k, p = start; r < m; r += 2, p += 2) {
        const __m128d gr = _mm_loadu_pd(cur->g + r);
        exact::split2(_mm_div_pd(_mm_mul_pd(gk, gr), N), bytes, base,
                      cur->address + p, cur->significand + p, range);
        base = _mm_add_epi64(base, two_slots);
        if (adding) add_split(*prev, k, r, p);
      }
    }
    if (prev->used) {
      if (!prev->normal) add_checked(*prev);
      H.next();
    }
    cur->used = true;
    cur->normal = range.normal();
    SplitTerms *t = cur;
    cur = prev;
    prev = t;
  }
  if (prev->used) {
    if (prev->normal) {
      for (int64_t k = 0, start = 0; k < m; start += m - k, ++k)
        for (int64_t r = k, p = start; r < m; r += 2, p += 2)
          add_split(*prev, k, r, p);
    } else {
      add_checked(*prev);
    }
    H.next();
  }
}
#endif

} // namespace

template <class Sums>
void hessian_terms(const Subproblem &sp, Sums &sums, const double *ulam,
                   double *hessf) {
  const int64_t m = sp.m;
  if (m <= 0) return;
  const int64_t *iyfree = sp.iyfree;

  const int64_t len = packed_size(m);
  for (int64_t p = 0; p < len; ++p) hessf[p] = 0;
  auto H = sums.rows(len, hessf);

  // Elastic variables: y(i) = ulam(i) - c(i) > 0 has slope 1 (1 + 0 is the 1
  // that the entry is set to).
  double s = 0;
  for (int64_t i = 0; i < m; ++i) {
    if (is_free(iyfree[i])) {
      if (ulam[i] > sp.c[i]) H.shared(packed(i, i, m), 1.0);
      s = s + ulam[i] * sp.a[i];
    }
  }
  // Extra variable: z = 10 (s - 1) > 0.
  if (s > 1) {
    for (int64_t i = 0; i < m; ++i) {
      if (!is_free(iyfree[i])) continue;
      for (int64_t k = i; k < m; ++k)
        // (a(k)*10)*a(i): 10 joins the row's factor first.
        if (is_free(iyfree[k]))
          H.shared(packed(k, i, m), (sp.a[k] * 10) * sp.a[i]);
    }
  }

  if (m == 1) {
    // A fixed variable gets no term at all.
    if (is_free(iyfree[0])) {
      auto one = single(H);
      single_free_sweep(sp, ulam[0], one);
      one.store();
    }
    return;
  }

  double g[slope_buffer];
  const bool buffered = m <= slope_buffer;
  bool all_free = true;
  for (int64_t i = 0; i < m; ++i) all_free = all_free && is_free(iyfree[i]);
#ifdef ASYMOPT_SSE2
  if constexpr (Sums::exact) {
    if (m <= interleaved_rows && H.bins && H.interleaved) {
      hessian_interleaved(sp, ulam, H);
      return;
    }
  }
#endif
  for (int64_t j = 0; j < sp.n; ++j) {
    double P, Q;
    lagrangian_coefficients(sp, j, ulam, P, Q);
    const DesignCurvature d = design_curvature(sp, j, P, Q);
    if (!d.inside) continue;
    const double u2 = d.u2, w2 = d.w2, N = d.N;
    const double *pj = sp.p_mma + colmajor(0, j, m);
    const double *qj = sp.q + colmajor(0, j, m);

    if (!Sums::exact && buffered && all_free) {
      // Every row is free: column k of the packed triangle is contiguous
      // from its diagonal on, and its entries (the diagonal being the r = k
      // term) are independent, so the loop over r runs in vector registers.
      // Ordered sums only.
      for (int64_t k = 0; k < m; ++k)
        g[k] = constraint_slope(pj, qj, k, u2, w2);
      for (int64_t k = 0; k < m; ++k)
        add_column_terms(hessf + packed(k, k, m), g + k, m - k, g[k], N);
      continue;
    }
    if (Sums::exact && buffered) {
      // Exact sums: the terms of a column side by side in vector registers,
      // then into the accumulators of the free rows.
      double term[slope_buffer];
      for (int64_t k = 0; k < m; ++k)
        g[k] = constraint_slope(pj, qj, k, u2, w2);
      for (int64_t k = 0; k < m; ++k) {
        if (!is_free(iyfree[k])) continue;
        const double gk = g[k];
        for (int64_t r = k; r < m; ++r) term[r] = (gk * g[r]) / N;
        for (int64_t r = k; r < m; ++r)
          if (is_free(iyfree[r])) H.add(packed(r, k, m), term[r]);
      }
      H.next();
      continue;
    }
    if (buffered)
      for (int64_t k = 0; k < m; ++k)
        if (is_free(iyfree[k])) g[k] = constraint_slope(pj, qj, k, u2, w2);
    auto slope = [&](int64_t k) {
      return buffered ? g[k] : constraint_slope(pj, qj, k, u2, w2);
    };

    // H(r,k) = (g(k)*g(r))/N + H(r,k), the diagonal first in each column.
    for (int64_t k = 0; k < m; ++k) {
      if (!is_free(iyfree[k])) continue;
      const double gk = slope(k);
      H.add(packed(k, k, m), (gk * gk) / N);
      for (int64_t r = k + 1; r < m; ++r)
        if (is_free(iyfree[r])) H.add(packed(r, k, m), (gk * slope(r)) / N);
    }
    H.next();
  }
}

template <class Sums>
void dual_hessian(const Subproblem &sp, Sums &sums, const double *ulam,
                  double *hessf) {
  hessian_terms(sp, sums, ulam, hessf);
  sums.flush();
}

ASYMOPT_INSTANTIATE(hessian_terms, OrderedSums)
ASYMOPT_INSTANTIATE(hessian_terms, ExactSums)
ASYMOPT_INSTANTIATE(dual_hessian, OrderedSums)
ASYMOPT_INSTANTIATE(dual_hessian, ExactSums)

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
  asymopt::detail::OrderedSums ordered;
  asymopt::detail::dual_hessian(sp, ordered, ulam, hessf);
}
