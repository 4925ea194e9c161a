// The step with exact sums and a reduction hook: the stages of the exported
// routines run with the ExactSums policy (sums.hpp). After a failed
// reduction the stages return at once and the entry point returns the
// reducer's status.
#include "asymopt.h"
#include "detail.hpp"

namespace {

using asymopt::detail::ExactSums;

// Shared frame of the entry points below: it builds the summation policy for one call, lets body
// run the stage on it and turns the policy's final state into the return value. body returns
// nothing, so a failed reduction reaches the caller only through that status.
template <class Body>
int run(const int64_t *m_mma, const int64_t *n, int64_t *work,
        asymopt_reducer reduce, void *context, Body &&body) {
  // The policy works in the caller's buffer, so work must hold at least asymopt_dist_work_size
  // words for the same m.
  ExactSums sums(*m_mma, *n, work, reduce, context);
  body(sums);
  return sums.status();
}

} // namespace

extern "C" int64_t asymopt_dist_work_size(const int64_t *m_mma) {
  return ExactSums::work_words(*m_mma);
}

// From the third iteration on, xlow and xupp are inputs too: they must still hold the asymptotes
// of the previous step, which the update rescales. For iter <= 2 they are simply overwritten from
// xval and the box width.
extern "C" int asymopt_dist_mmasub(
    const int64_t *iter, const int64_t *m_mma, const int64_t *n,
    const double *geps, int64_t *iyfree, const double *xval, double *xmma,
    const double *xmin, const double *xmax, const double *xold1,
    const double *xold2, double *xlow, double *xupp, double *alfa, double *beta,
    const double *a, double *b, const double *c, double *y, double *z,
    double *ulam, const double *f0val, const double *fval, const double *fmax,
    const double *df0dx, const double *dfdx, double *p_mma, double *q,
    double *p0, double *q0, double *uu, double *gradf, double *dsrch,
    double *hessf, int64_t *limit_hits, int64_t *work, asymopt_reducer reduce,
    void *context) {
  // The solver only ever adds to the counter, so it has to start from zero here: two subspace
  // iterations that stop on their limit leave 2. With a null pointer each of them prints a warning
  // line instead.
  if (limit_hits) *limit_hits = 0;
  return run(m_mma, n, work, reduce, context, [&](ExactSums &sums) {
    asymopt::detail::mma_step(
        sums, *iter, *m_mma, *n, *geps, iyfree, xval, xmma, xmin, xmax, xold1,
        xold2, xlow, xupp, alfa, beta, a, b, c, y, *z, ulam, *f0val, fval, fmax,
        df0dx, dfdx, p_mma, q, p0, q0, uu, gradf, dsrch, hessf, limit_hits);
  });
}

// The box limits are not read; the asymptotes xlow and xupp alone bound the approximation. r0 must
// not overlap any other argument.
extern "C" int
asymopt_dist_gensub(const int64_t *m_mma, const int64_t *n, const double *xval,
                    const double * /*xmin*/, const double * /*xmax*/,
                    const double *f0val, const double *df0dx,
                    const double *fmax, const double *fval, const double *dfdx,
                    double *p_mma, double *q, double *b, double *p0, double *q0,
                    double *r0, const double *xlow, const double *xupp,
                    int64_t *work, asymopt_reducer reduce, void *context) {
  return run(m_mma, n, work, reduce, context, [&](ExactSums &sums) {
    asymopt::detail::subproblem(sums, *m_mma, *n, xval, *f0val, df0dx, fmax,
                                fval, dfdx, p_mma, q, b, p0, q0, *r0, xlow,
                                xupp);
  });
}

extern "C" int
asymopt_dist_maxim(const int64_t *m_mma, const int64_t *n, const double *geps,
                   int64_t *iyfree, double *gradf, double *dsrch, double *hessf,
                   double *x, double *y, double *z, double *ulam, double *uu,
                   const double *xlow, const double *xupp, const double *alfa,
                   const double *beta, const double *a, const double *b,
                   const double *c, const double *p_mma, const double *q,
                   const double *p0, const double *q0, int64_t *limit_hits,
                   int64_t *work, asymopt_reducer reduce, void *context) {
  if (limit_hits) *limit_hits = 0;
  return run(m_mma, n, work, reduce, context, [&](ExactSums &sums) {
    // The view holds iyfree as read-only while the driver below writes it through its own
    // argument. Both must be the same array, or the sums over the free multipliers would use a
    // stale active set.
    const asymopt::detail::Subproblem sp{
        *m_mma, *n, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, iyfree};
    asymopt::detail::dual_maximization(sp, sums, *geps, iyfree, gradf, dsrch,
                                       hessf, x, y, *z, ulam, uu, limit_hits);
  });
}
