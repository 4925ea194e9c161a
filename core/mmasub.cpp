// One MMA step: asymptotes and move limits, the subproblem, its dual solve.
// The new design lands in xmma; the caller keeps the history.
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

// Three stages run in order and hand data on through the caller's arrays: asymptotes and move
// limits, then the coefficients p_mma, q, b, p0 and q0, then the dual solve, which writes the new
// design to xmma. xval is only read.
template <class Sums>
void mma_step(Sums &sums, int64_t iter, int64_t m, int64_t n, double geps,
              int64_t *iyfree, const double *xval, double *xmma,
              const double *xmin, const double *xmax, const double *xold1,
              const double *xold2, double *xlow, double *xupp, double *alfa,
              double *beta, const double *a, double *b, const double *c,
              double *y, double &z, double *ulam, double f0val,
              const double *fval, const double *fmax, const double *df0dx,
              const double *dfdx, double *p_mma, double *q, double *p0,
              double *q0, double *uu, double *gradf, double *dsrch,
              double *hessf, int64_t *limit_hits) {
  // Comes first because the coefficients below depend on xlow and xupp. From iter 3 on, the
  // incoming asymptotes and both old designs are read, so the caller must keep them between steps;
  // at iter 1 or 2 the asymptotes are only written.
  move_asymptotes(iter, n, xval, xmin, xmax, xold1, xold2, xlow, xupp, alfa,
                  beta);
  double r0; // constant term of the objective approximation, not needed here
  // Takes fmax before fval, the reverse of this function's own parameters; both are const double
  // pointers, so a swap would compile.
  subproblem(sums, m, n, xval, f0val, df0dx, fmax, fval, dfdx, p_mma, q, b, p0,
             q0, r0, xlow, xupp);
  // On this exit the asymptotes and move limits have already been updated, but xmma, y, z and ulam
  // are not yet written.
  if (sums.failed()) return;
  // Holds the same iyfree array that the dual solve changes, so code reading the free set through
  // sp sees each change.
  const Subproblem sp{m, n, xlow,  xupp, alfa, beta, a,
                      b, c, p_mma, q,    p0,   q0,   iyfree};
  // A reduction that fails in here ends the solve before its closing primal point; sums is a
  // reference, so the caller can still test failed().
  dual_maximization(sp, sums, geps, iyfree, gradf, dsrch, hessf, xmma, y, z,
                    ulam, uu, limit_hits);
}

ASYMOPT_INSTANTIATE(mma_step, OrderedSums)
ASYMOPT_INSTANTIATE(mma_step, ExactSums)

} // namespace asymopt::detail

extern "C" void asymopt_mmasub_counted(
    const int64_t *iter, const int64_t *m_mma, const int64_t *n,
    const double *geps, int64_t *iyfree, const double *xval, double *xmma,
    const double *xmin, const double *xmax, const double *xold1,
    const double *xold2, double *xlow, double *xupp, double *alfa, double *beta,
    const double *a, double *b, const double *c, double *y, double *z,
    double *ulam, const double *f0val, const double *fval, const double *fmax,
    const double *df0dx, const double *dfdx, double *p_mma, double *q,
    double *p0, double *q0, double *uu, double *gradf, double *dsrch,
    double *hessf, int64_t *limit_hits) {
  asymopt::detail::OrderedSums ordered;
  // The dual solve only passes the counter along and does not reset it, so clearing it here makes
  // the count cover this call alone. Null means no counter.
  if (limit_hits) *limit_hits = 0;
  asymopt::detail::mma_step(
      ordered, *iter, *m_mma, *n, *geps, iyfree, xval, xmma, xmin, xmax, xold1,
      xold2, xlow, xupp, alfa, beta, a, b, c, y, *z, ulam, *f0val, fval, fmax,
      df0dx, dfdx, p_mma, q, p0, q0, uu, gradf, dsrch, hessf, limit_hits);
}

extern "C" void
asymopt_mmasub(const int64_t *iter, const int64_t *m_mma, const int64_t *n,
               const double *geps, int64_t *iyfree, const double *xval,
               double *xmma, const double *xmin, const double *xmax,
               const double *xold1, const double *xold2, double *xlow,
               double *xupp, double *alfa, double *beta, const double *a,
               double *b, const double *c, double *y, double *z, double *ulam,
               const double *f0val, const double *fval, const double *fmax,
               const double *df0dx, const double *dfdx, double *p_mma,
               double *q, double *p0, double *q0, double *uu, double *gradf,
               double *dsrch, double *hessf) {
  asymopt_mmasub_counted(iter, m_mma, n, geps, iyfree, xval, xmma, xmin, xmax,
                         xold1, xold2, xlow, xupp, alfa, beta, a, b, c, y, z,
                         ulam, f0val, fval, fmax, df0dx, dfdx, p_mma, q, p0, q0,
                         uu, gradf, dsrch, hessf, nullptr);
}
