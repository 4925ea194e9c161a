// Subspace Newton iteration: maximizes the dual over the free set. The first
// three line searches run along the free gradient, later ones along the
// regularised Newton direction (H + sigma I) d = g of the free set. Each step
// is bounded where the first clearly decreasing free multiplier reaches zero.
#include <cstdio>

#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

namespace {

// Compresses the packed matrix of order m in place to the packed matrix of
// the free indices. The write position never passes the read position.
int64_t compress_to_free_set(double *hessf, int64_t m, const int64_t *iyfree) {
  int64_t out = 0;
  for (int64_t j = 0; j < m; ++j) {
    if (!is_free(iyfree[j])) continue;
    for (int64_t i = j; i < m; ++i)
      if (is_free(iyfree[i])) hessf[out++] = hessf[packed(i, j, m)];
  }
  return out;
}

// Adds sigma = max(geps, 1e-4 * mean diagonal) to the diagonal of the packed
// matrix of order k.
void shift_diagonal(double *hessf, int64_t k, double geps) {
  double sum = 0;
  double count = 0;
  for (int64_t r = 0; r < k; ++r) {
    sum = sum + hessf[packed(r, r, k)];
    count = count + 1.0;
  }
  const double t = (sum * widen(1e-4f)) / count;
  const double sigma = geps > t ? geps : t;
  for (int64_t r = 0; r < k; ++r) hessf[packed(r, r, k)] += sigma;
}

} // namespace

void report_limit_hit(int64_t *counter) {
  if (counter) {
    ++*counter;
    return;
  }
  std::fputs(" WARNING IN SUBROUTINE SUBSPA\n", stdout);
  std::fflush(stdout);
}

template <class Sums>
void subspace_iteration(const Subproblem &sp, Sums &sums, double geps,
                        double *gradf, double *dsrch, double *hessf, double *x,
                        double *y, double *ulam, double *uu, int64_t &ihity,
                        int64_t *limit_hits) {
  const int64_t m = sp.m;
  const int64_t *iyfree = sp.iyfree;
  ihity = 0;
  double z;
  dual_gradient(sp, sums, ulam, x, y, z, gradf);
  // A failed reduction (exact sums only) ends the call at once.
  if (m <= 0 || sums.failed()) return;

  int64_t k = 0;
  for (int64_t i = 0; i < m; ++i) {
    dsrch[i] = 0;
    if (is_free(iyfree[i])) {
      ++k;
      dsrch[i] = gradf[i];
    }
  }
  if (k == 0) return;

  const int64_t limit = 50 + 15 * k;
  const double decreasing = -(geps * widen(1e-7f));
  for (int64_t itesub = 1;; ++itesub) {
    // Step bound: the smallest step at which a free multiplier with a clearly
    // decreasing direction component reaches zero; lowest index on ties.
    ihity = 0;
    double tmax = 1e20;
    double slope = 0;
    for (int64_t i = 0; i < m; ++i) {
      if (!is_free(iyfree[i])) continue;
      slope = slope + gradf[i] * dsrch[i];
      if (!(dsrch[i] > decreasing)) {
        const double t = ulam[i] / (-dsrch[i]);
        if (!(t >= tmax)) {
          tmax = t;
          ihity = i + 1;
        }
      }
    }
    if (slope <= 0) break; // not an ascent direction

    double topt;
    int64_t ihitmx;
    line_search_linder(sp, sums, tmax, topt, ulam, dsrch, x, y, uu, ihity,
                       ihitmx, itesub);
    if (sums.failed()) return;
    for (int64_t i = 0; i < m; ++i)
      if (is_free(iyfree[i])) ulam[i] = ulam[i] + topt * dsrch[i];
    // Exact sums form the Hessian with the gradient, in one reduction,
    // whenever the Newton direction may follow at this point (it does unless
    // the gradient test below ends the call).
    const bool newton_next = itesub > 2 && ihitmx != 1 && itesub <= limit;
    dual_gradient(sp, sums, ulam, x, y, z, gradf,
                  Sums::exact && newton_next ? hessf : nullptr);
    if (sums.failed()) return;
    if (ihitmx == 1) break; // a multiplier reached zero: ihity names it
    ihity = 0;

    bool converged = true;
    for (int64_t i = 0; i < m; ++i)
      if (is_free(iyfree[i]) && std::fabs(gradf[i]) > geps) converged = false;
    if (converged) break;
    if (itesub > limit) {
      report_limit_hit(limit_hits);
      break;
    }

    for (int64_t i = 0; i < m; ++i)
      dsrch[i] = is_free(iyfree[i]) ? gradf[i] : 0;
    if (itesub > 2) {
      // Newton direction on the free set; uu is first the pivot increments,
      // then the right-hand side, then the buffer of the scatter.
      if constexpr (!Sums::exact) dual_hessian(sp, sums, ulam, hessf);
      compress_to_free_set(hessf, m, iyfree);
      shift_diagonal(hessf, k, geps);
      ldl_factor(k, geps, hessf, uu);
      for (int64_t i = 0, r = 0; i < m; ++i)
        if (is_free(iyfree[i])) uu[r++] = gradf[i];
      ldl_solve(k, uu, hessf, dsrch);
      for (int64_t i = 0; i < m; ++i) uu[i] = dsrch[i];
      for (int64_t i = 0, r = 0; i < m; ++i)
        dsrch[i] = is_free(iyfree[i]) ? uu[r++] : 0;
    }
  }

  // Free multipliers driven below zero by rounding (or NaN) become exactly 0.
  for (int64_t i = 0; i < m; ++i)
    if (is_free(iyfree[i]) && !(ulam[i] >= 0)) ulam[i] = 0;
}

ASYMOPT_INSTANTIATE(subspace_iteration, OrderedSums)
ASYMOPT_INSTANTIATE(subspace_iteration, ExactSums)

} // namespace asymopt::detail

extern "C" void
asymopt_subspa(const int64_t * /*itr*/, const int64_t *m_mma, const int64_t *n,
               const double *geps, const double * /*f*/, const int64_t *iyfree,
               double *gradf, double *dsrch, double *hessf, double *x,
               double *y, double *ulam, double *uu, const double *xlow,
               const double *xupp, const double *alfa, const double *beta,
               const double *a, const double *b, const double *c,
               const double *p_mma, const double *q, const double *p0,
               const double *q0, int64_t *ihity) {
  const asymopt::detail::Subproblem sp{
      *m_mma, *n, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, iyfree};
  asymopt::detail::OrderedSums ordered;
  asymopt::detail::subspace_iteration(sp, ordered, *geps, gradf, dsrch, hessf,
                                      x, y, ulam, uu, *ihity, nullptr);
}
