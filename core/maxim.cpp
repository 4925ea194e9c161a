// Dual maximization driver: an active-set method over the multipliers. From
// ulam = 0 the variables whose gradient reaches geps are freed; subspa
// maximizes over the free set; a multiplier that reaches zero is fixed, and
// otherwise the fixed variable with the largest gradient above geps is freed.
// Ends with the primal point of the final multipliers.
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

template <class Sums>
void dual_maximization(const Subproblem &sp, Sums &sums, double geps,
                       int64_t *iyfree, double *gradf, double *dsrch,
                       double *hessf, double *x, double *y, double &z,
                       double *ulam, double *uu, int64_t *limit_hits) {
  const int64_t m = sp.m;
  for (int64_t i = 0; i < m; ++i) {
    ulam[i] = 0;
    iyfree[i] = 1;
  }
  double zloc;
  dual_gradient(sp, sums, ulam, x, y, zloc, gradf);
  // A failed reduction (exact sums only) ends the call at once.
  if (sums.failed()) return;

  double gmax = 0;
  if (m > 0) {
    for (int64_t i = 0; i < m; ++i) iyfree[i] = gradf[i] >= geps ? 1 : 0;
    gmax = 0 <= gradf[0] ? gradf[0] : 0;
    for (int64_t i = 1; i < m; ++i)
      if (gmax <= gradf[i]) gmax = gradf[i];
  }

  if (!(geps >= gmax)) {
    // 3m + 10 calls. A count below -4 already allows none; clamping it there
    // keeps 3m from overflowing for the most negative counts.
    const int64_t call_limit = 3 * (m < -4 ? -4 : m) + 10;
    for (int64_t itr = 1; itr <= call_limit; ++itr) {
      int64_t ihity;
      subspace_iteration(sp, sums, geps, gradf, dsrch, hessf, x, y, ulam, uu,
                         ihity, limit_hits);
      if (sums.failed()) return;
      if (ihity != 0) {
        iyfree[ihity - 1] = 0;
        ulam[ihity - 1] = 0;
        continue;
      }
      dual_gradient(sp, sums, ulam, x, y, zloc, gradf);
      if (sums.failed()) return;
      // Release the fixed variable with the largest positive gradient (lowest
      // index on ties).
      double best = 0;
      int64_t r = 0;
      for (int64_t i = 0; i < m; ++i) {
        if (iyfree[i] != 1 && !(best >= gradf[i])) {
          r = i + 1;
          best = gradf[i];
        }
      }
      if (r == 0 || geps >= best) break;
      iyfree[r - 1] = 1;
    }
  }
  primal_point(sp, ulam, x, y, z);
}

ASYMOPT_INSTANTIATE(dual_maximization, OrderedSums)
ASYMOPT_INSTANTIATE(dual_maximization, ExactSums)

} // namespace asymopt::detail

extern "C" void asymopt_maxim_counted(
    const int64_t *m_mma, const int64_t *n, const double *geps, int64_t *iyfree,
    double *gradf, double *dsrch, double *hessf, double *x, double *y,
    double *z, double *ulam, double *uu, const double *xlow, const double *xupp,
    const double *alfa, const double *beta, const double *a, const double *b,
    const double *c, const double *p_mma, const double *q, const double *p0,
    const double *q0, int64_t *limit_hits) {
  const asymopt::detail::Subproblem sp{
      *m_mma, *n, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, iyfree};
  asymopt::detail::OrderedSums ordered;
  if (limit_hits) *limit_hits = 0;
  asymopt::detail::dual_maximization(sp, ordered, *geps, iyfree, gradf, dsrch,
                                     hessf, x, y, *z, ulam, uu, limit_hits);
}

extern "C" void
asymopt_maxim(const int64_t *m_mma, const int64_t *n, const double *geps,
              int64_t *iyfree, double *gradf, double *dsrch, double *hessf,
              double *x, double *y, double *z, double *ulam, double *uu,
              const double *xlow, const double *xupp, const double *alfa,
              const double *beta, const double *a, const double *b,
              const double *c, const double *p_mma, const double *q,
              const double *p0, const double *q0) {
  asymopt_maxim_counted(m_mma, n, geps, iyfree, gradf, dsrch, hessf, x, y, z,
                        ulam, uu, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0,
                        q0, nullptr);
}
