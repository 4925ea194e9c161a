// asymopt_ipm_check: the rules that keep the subproblem convex and the
// iteration well defined, checked element by element.
#include "asymopt_ipm.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

bool is_finite(double v) { return std::isfinite(v); }

// The sign rule of one coefficient pair on row i: p, q >= 0 under a finite
// upper limit, <= 0 under a finite lower limit, finite r.
int64_t entry_code(const asymopt_ipm_problem *pr, int64_t i, int64_t k) {
  const double p = pr->p[k], q = pr->q[k];
  const double r = pr->r ? pr->r[k] : 0.0;
  // Comes first because comparisons with NaN are false: a NaN would slip through both sign tests
  // below.
  if (!is_finite(p) || !is_finite(q) || !is_finite(r)) return 6;
  // When both limits of a row are finite, this test and the next together leave only p = q = 0.
  if (std::isfinite(pr->bhi[i]) && (p < 0.0 || q < 0.0)) return 7;
  if (std::isfinite(pr->blo[i]) && (p > 0.0 || q > 0.0)) return 7;
  return 0;
}

} // namespace

// Returns 0 or the code of the first rule broken, with its 0-based position in *where. After a
// return of 0, *where is merely the last position visited.
extern "C" int64_t asymopt_ipm_check(const asymopt_ipm_problem *pr,
                                     int64_t *where) {
  const int64_t n = pr->n, m = pr->m;
  *where = 0;
  if (n < 0 || m < 0 || pr->layout < ASYMOPT_IPM_DENSE ||
      pr->layout > ASYMOPT_IPM_CSC)
    return 9;
  for (int64_t j = 0; j < n; ++j) {
    *where = j;
    const double L = pr->xlow[j], U = pr->xupp[j];
    const double lo = pr->alfa[j], hi = pr->beta[j];
    // Written as a negated conjunction, so that a NaN counts as a violation.
    if (!(is_finite(L) && is_finite(U) && is_finite(lo) && is_finite(hi) &&
          L < lo && lo <= hi && hi < U))
      return 1;
    if (!(is_finite(pr->p0[j]) && is_finite(pr->q0[j]) && pr->p0[j] > 0.0 &&
          pr->q0[j] > 0.0))
      return 2;
  }
  for (int64_t i = 0; i < m; ++i) {
    *where = i;
    const double a = pr->a ? pr->a[i] : 0.0;
    // Without cl, the row's c takes its place.
    const double cl = pr->cl ? pr->cl[i] : pr->c[i];
    if (!(is_finite(a) && a >= 0.0 && is_finite(pr->c[i]) && pr->c[i] >= 0.0 &&
          is_finite(cl) && cl >= 0.0))
      return 3;
    const double lo = pr->blo[i], hi = pr->bhi[i];
    // Infinite limits are fine on their open side: blo = -inf with bhi = +inf passes, and so does
    // blo = bhi.
    if (std::isnan(lo) || std::isnan(hi) || lo > hi || lo == HUGE_VAL ||
        hi == -HUGE_VAL)
      return 4;
    if (a != 0.0 && std::isfinite(lo)) return 8;
  }
  if (pr->layout == ASYMOPT_IPM_DENSE) {
    // Dense coefficients lie variable by variable: with m = 3, row 1 of variable 2 is element 7.
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t i = 0; i < m; ++i) {
        *where = j * m + i;
        if (const int64_t code = entry_code(pr, i, j * m + i)) return code;
      }
    }
    return 0;
  }
  // Sparse: outer count = rows (CSR) or columns (CSC).
  const bool csr = pr->layout == ASYMOPT_IPM_CSR;
  const int64_t outer = csr ? m : n, inner = csr ? n : m;
  *where = 0;
  if (pr->ptr[0] != 0) return 5;
  // seen[t] holds the last outer index that used t, so it needs no clearing between rows or
  // columns. -1 matches no outer index.
  std::vector<int64_t> seen(static_cast<size_t>(inner), -1);
  for (int64_t o = 0; o < outer; ++o) {
    *where = o;
    // Equal pointers are allowed and mean an empty row or column.
    if (pr->ptr[o + 1] < pr->ptr[o]) return 5;
    for (int64_t k = pr->ptr[o]; k < pr->ptr[o + 1]; ++k) {
      *where = k;
      const int64_t t = pr->idx[k];
      // The range tests must stay ahead of seen[t], which they guard. A repeated index within one
      // row or column is rejected.
      if (t < 0 || t >= inner || seen[t] == o) return 5;
      seen[t] = o;
      if (const int64_t code = entry_code(pr, csr ? o : t, k)) return code;
    }
  }
  return 0;
}
