/*
 * asymopt — the method of moving asymptotes (MMA), C-callable core.
 *
 * Twelve stateless routines that work in place on the caller's arrays. Every
 * argument is passed by address (so the routines can be called from C, C++
 * and Fortran through bind(C)); there is no result value and no error report.
 * Integers are 64-bit signed, reals are IEEE 754 doubles.
 *
 * Conventions shared by all routines:
 *  - m is *m_mma (number of constraints = dual variables), n is *n (number of
 *    design variables; the matrix order k for ldlfac and ldlsol).
 *  - A count of zero or less makes the loops over it empty: no element of an
 *    array of that length is read or written.
 *  - m x n matrices (dfdx, p_mma, q) are stored column by column: element
 *    (i,j), 1-based, at position (j-1)*m + i.
 *  - Packed symmetric matrices of order k (hessf, adl, dl) hold the lower
 *    triangle column by column in k(k+1)/2 elements.
 *  - iyfree(i) != 0 marks dual variable i as free, 0 as fixed at zero.
 *  - Arrays passed to one call must not overlap, and each must be at least as
 *    long as stated below; nothing checks it.
 *  - The only output besides the arguments is one line on standard output,
 *    " WARNING IN SUBROUTINE SUBSPA", when the subspace iteration exceeds its
 *    iteration limit (the entries with a limit_hits argument below can count
 *    these instead).
 *  - Results are bit-reproducible: the library is built without fused
 *    multiply-add and with sums in ascending index order.
 *
 * Inputs outside the documented invariants (geps <= 0, a design outside the
 * asymptotes, NaN or infinite values, negative coefficients) never make a
 * routine loop forever or touch memory outside the stated lengths: every loop
 * is bounded by the counts, and such inputs end in whatever numbers the
 * formulas give (typically infinities or NaN).
 *
 * In particular, a tolerance geps <= 0 or NaN (maxim, subspa, mmasub): with
 * geps <= 0 the gradient test of subspa passes only on components that are
 * NaN (or exactly 0 when geps is 0), so a subspa call mostly ends on its
 * iteration limit (with the warning line), on a blocking multiplier or on a
 * direction that does not ascend; with a NaN geps it passes after the first
 * line search. The pivot floor no longer keeps the pivots of the
 * factorization positive, so the Newton direction may be infinite or NaN.
 * Every subspa call still makes at most 15k + 51 line searches (k free
 * variables) of at most 23 evaluations each and sets a free multiplier that
 * ends negative or NaN to 0; maxim makes at most 3m + 10 subspa calls and
 * ends with free flags of 0 and 1 and multipliers that are not negative,
 * whatever they are worth.
 *
 * The routines keep no state and allocate nothing; calls on distinct arrays
 * may run concurrently on different threads.
 */
#ifndef ASYMOPT_H
#define ASYMOPT_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(ASYMOPT_BUILDING)
#define ASYMOPT_API __declspec(dllexport)
#elif defined(ASYMOPT_SHARED)
#define ASYMOPT_API __declspec(dllimport)
#else
#define ASYMOPT_API
#endif
#else
#define ASYMOPT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The library's version as "MAJOR.MINOR.PATCH", for example "0.1.0": the
 * version of the library linked in, which may differ from the version of this
 * header a program was compiled with.
 */
ASYMOPT_API const char *asymopt_version(void);

/*
 * One MMA step. Moves the asymptotes and sets the move limits (as asympt),
 * builds the subproblem (as gensub) and solves it through its dual (as maxim).
 * Reads:  iter, m_mma, n, geps, xval, xmin, xmax, a, c, f0val, fval(m),
 *         fmax(m), df0dx(n), dfdx(m*n); xold1, xold2, xlow, xupp (n) only when
 *         iter > 2.
 * Writes: xmma(n) the new design, xlow, xupp, alfa, beta (n), b, y, ulam (m),
 *         z, p0, q0 (n), p_mma, q (m*n); work: iyfree, uu, gradf, dsrch (m),
 *         hessf (m(m+1)/2). The incoming contents of written arrays are not
 *         used.
 */
ASYMOPT_API void
asymopt_mmasub(const int64_t *iter, const int64_t *m_mma, const int64_t *n,
               const double *geps, int64_t *iyfree, const double *xval,
               double *xmma, const double *xmin, const double *xmax,
               const double *xold1, const double *xold2, double *xlow,
               double *xupp, double *alfa, double *beta, const double *a,
               double *b, const double *c, double *y, double *z, double *ulam,
               const double *f0val, const double *fval, const double *fmax,
               const double *df0dx, const double *dfdx, double *p_mma,
               double *q, double *p0, double *q0, double *uu, double *gradf,
               double *dsrch, double *hessf);

/*
 * Asymptotes and move limits.
 * Reads:  iter, n, xval, xmin, xmax (n); xold1, xold2 and the incoming xlow,
 *         xupp (n) only when iter > 2. m_mma is not read.
 * Writes: xlow, xupp, alfa, beta (n).
 */
ASYMOPT_API void asymopt_asympt(const int64_t *iter, const int64_t *m_mma,
                                const int64_t *n, const double *xval,
                                const double *xmin, const double *xmax,
                                const double *xold1, const double *xold2,
                                double *xlow, double *xupp, double *alfa,
                                double *beta);

/*
 * Subproblem generation: the convex separable approximation at xval.
 * Reads:  m_mma, n, xval, df0dx, xlow, xupp (n), f0val, fmax, fval (m),
 *         dfdx (m*n). xmin and xmax are not read.
 * Writes: p_mma, q (m*n), b (m), p0, q0 (n), r0.
 */
ASYMOPT_API void asymopt_gensub(const int64_t *m_mma, const int64_t *n,
                                const double *xval, const double *xmin,
                                const double *xmax, const double *f0val,
                                const double *df0dx, const double *fmax,
                                const double *fval, const double *dfdx,
                                double *p_mma, double *q, double *b, double *p0,
                                double *q0, double *r0, const double *xlow,
                                const double *xupp);

/*
 * Dual maximization: solves the subproblem through its dual, starting from
 * ulam = 0, and writes its solution.
 * Reads:  m_mma, n, geps, xlow, xupp, alfa, beta, p0, q0 (n), a, b, c (m),
 *         p_mma, q (m*n).
 * Writes: ulam, iyfree (0 or 1), gradf, y (m), x (n), z; work: dsrch, uu (m),
 *         hessf (m(m+1)/2). The incoming contents of written arrays are not
 *         used.
 */
ASYMOPT_API void
asymopt_maxim(const int64_t *m_mma, const int64_t *n, const double *geps,
              int64_t *iyfree, double *gradf, double *dsrch, double *hessf,
              double *x, double *y, double *z, double *ulam, double *uu,
              const double *xlow, const double *xupp, const double *alfa,
              const double *beta, const double *a, const double *b,
              const double *c, const double *p_mma, const double *q,
              const double *p0, const double *q0);

/*
 * Subspace Newton iteration: maximizes the dual over the free set.
 * Reads:  m_mma, n, geps, iyfree (m), and the subproblem arrays.
 *         itr and f are not read.
 * Writes: ulam (free entries only), gradf, y (m), x (n), ihity; work: dsrch,
 *         uu (m), hessf (m(m+1)/2). May print the warning line.
 */
ASYMOPT_API void
asymopt_subspa(const int64_t *itr, const int64_t *m_mma, const int64_t *n,
               const double *geps, const double *f, const int64_t *iyfree,
               double *gradf, double *dsrch, double *hessf, double *x,
               double *y, double *ulam, double *uu, const double *xlow,
               const double *xupp, const double *alfa, const double *beta,
               const double *a, const double *b, const double *c,
               const double *p_mma, const double *q, const double *p0,
               const double *q0, int64_t *ihity);

/*
 * Negative dual Hessian on the free set, packed (note: xlow, xupp come last).
 * Reads:  m_mma, n, ulam, a, c, iyfree (m), alfa, beta, p0, q0, xlow, xupp
 *         (n), p_mma, q (m*n). x, y and b are not read.
 * Writes: hessf positions 1..m(m+1)/2.
 */
ASYMOPT_API void
asymopt_hessi(const int64_t *m_mma, const int64_t *n, const double *ulam,
              double *hessf, const double *x, const double *y,
              const double *alfa, const double *beta, const double *a,
              const double *b, const double *c, const double *p_mma,
              const double *q, const double *p0, const double *q0,
              const double *xlow, const double *xupp, const int64_t *iyfree);

/*
 * Packed LDL^T factorization of order k = *n with pivot floor eps.
 * Reads:  n, eps, adl (k(k+1)/2).
 * Writes: adl (the factors: D on the diagonal, L below), e (k) the amounts
 *         added to the pivots.
 */
ASYMOPT_API void asymopt_ldlfac(const int64_t *n, const double *eps,
                                double *adl, double *e);

/*
 * Solve L D L^T x = b with the factors of ldlfac, order k = *n.
 * Reads:  n, b (k), dl (k(k+1)/2).  Writes: x (k).
 */
ASYMOPT_API void asymopt_ldlsol(const int64_t *n, const double *b,
                                const double *dl, double *x);

/*
 * Primal point of the dual vector ulam.
 * Reads:  m_mma, n, ulam, a, c, iyfree (m), xlow, xupp, alfa, beta, p0, q0
 *         (n), p_mma, q (m*n). b is not read.
 * Writes: x (n), y (m, only when m >= 1), z.
 */
ASYMOPT_API void
asymopt_xyzlam(const int64_t *m_mma, const int64_t *n, double *x, double *y,
               double *z, const double *ulam, const double *xlow,
               const double *xupp, const double *alfa, const double *beta,
               const double *a, const double *b, const double *c,
               const double *p_mma, const double *q, const double *p0,
               const double *q0, const int64_t *iyfree);

/*
 * Dual gradient at ulam (every component, free or fixed).
 * Reads:  as xyzlam, and b (m).
 * Writes: x (n), y (m) the primal point of ulam, gradf (m).
 */
ASYMOPT_API void
asymopt_gradi(const int64_t *m_mma, const int64_t *n, double *x, double *y,
              const double *ulam, const double *xlow, const double *xupp,
              const double *alfa, const double *beta, const double *a,
              const double *b, const double *c, const double *p_mma,
              const double *q, const double *p0, const double *q0,
              double *gradf, const int64_t *iyfree);

/*
 * Directional derivative of the dual at ulam + t*dsrch (cut at zero, free set).
 * Reads:  m_mma, n, t, ulam, dsrch, a, b, c, iyfree (m), and the subproblem.
 * Writes: dfdt, x (n), y (m) of the trial point, uu (m) the free-set gradient
 *         there (0 for fixed entries).
 */
ASYMOPT_API void
asymopt_linder(const int64_t *m_mma, const int64_t *n, const double *t,
               double *dfdt, const double *ulam, const double *dsrch, double *x,
               double *y, double *uu, const double *xlow, const double *xupp,
               const double *alfa, const double *beta, const double *a,
               const double *b, const double *c, const double *p_mma,
               const double *q, const double *p0, const double *q0,
               const int64_t *iyfree);

/*
 * Line search along dsrch from ulam: expansion, reduction, geometric
 * refinement; at most 23 evaluations of linder.
 * Reads:  m_mma, n, ulam, dsrch (m), ihity, itesub, tmax (only if ihity != 0),
 *         and the subproblem.
 * Writes: topt, ihitmx, and x, y, uu as left by the last trial step.
 */
ASYMOPT_API void
asymopt_linese(const int64_t *m_mma, const int64_t *n, const double *tmax,
               double *topt, const double *ulam, const double *dsrch, double *x,
               double *y, double *uu, const double *xlow, const double *xupp,
               const double *alfa, const double *beta, const double *a,
               const double *b, const double *c, const double *p_mma,
               const double *q, const double *p0, const double *q0,
               const int64_t *iyfree, const int64_t *ihity, int64_t *ihitmx,
               const int64_t *itesub);

/*
 * The step and the dual maximization with a counter in place of the warning
 * line: asymopt_mmasub and asymopt_maxim, bit for bit, with one more argument.
 * With limit_hits null they print the warning line as those routines do.
 * Otherwise they print nothing and set *limit_hits to the number of subspace
 * iterations of the call that ended on their iteration limit (at most
 * 3m + 10, one per subspace call).
 */
ASYMOPT_API void asymopt_mmasub_counted(
    const int64_t *iter, const int64_t *m_mma, const int64_t *n,
    const double *geps, int64_t *iyfree, const double *xval, double *xmma,
    const double *xmin, const double *xmax, const double *xold1,
    const double *xold2, double *xlow, double *xupp, double *alfa, double *beta,
    const double *a, double *b, const double *c, double *y, double *z,
    double *ulam, const double *f0val, const double *fval, const double *fmax,
    const double *df0dx, const double *dfdx, double *p_mma, double *q,
    double *p0, double *q0, double *uu, double *gradf, double *dsrch,
    double *hessf, int64_t *limit_hits);

ASYMOPT_API void asymopt_maxim_counted(
    const int64_t *m_mma, const int64_t *n, const double *geps, int64_t *iyfree,
    double *gradf, double *dsrch, double *hessf, double *x, double *y,
    double *z, double *ulam, double *uu, const double *xlow, const double *xupp,
    const double *alfa, const double *beta, const double *a, const double *b,
    const double *c, const double *p_mma, const double *q, const double *p0,
    const double *q0, int64_t *limit_hits);

/*
 * Distributed step with exact sums.
 *
 * The design vector may be split over several processes: each passes its own
 * slice of every n-sized array (n is the local count, possibly 0) and the
 * same m-sized arrays and scalars. Every sum over design variables (the
 * right-hand sides b and r0, the dual gradients, the directional derivatives
 * and the Hessian entries) is accumulated exactly in integer accumulators of
 * ASYMOPT_DIST_WORDS words each and rounded once, to nearest with ties to
 * even. Between accumulation and rounding, all accumulators of one point
 * (the gradient, and the Hessian when it is needed there) are handed in one
 * call to the reducer, which must replace the `count` words in place by their
 * element-wise integer sum over all processes (with MPI: an Allreduce of
 * int64 with MPI_SUM). Integer addition is associative, so every sum is the
 * correctly rounded value of the exact sum of all terms, the same for any
 * number of processes and any split, and all processes take the same path
 * through the dual solver. A null reducer means one process.
 *
 * A sum with a NaN term, or with both +inf and -inf terms, is NaN; with
 * infinities of one sign only, that infinity; a finite exact sum beyond the
 * double range rounds to an infinity; an exactly zero sum is +0.
 *
 * These entries compute the same quantities as asymopt_mmasub,
 * asymopt_gensub and asymopt_maxim (same argument meanings and per-variable
 * formulas); only the sums differ, so results agree with those routines to
 * rounding, not bit for bit.
 *
 * Memory: the core allocates nothing. `work` is caller-provided space of
 * asymopt_dist_work_size(m_mma) words for the step entries, k *
 * ASYMOPT_DIST_WORDS words for asymopt_dist_sums; its contents on entry do
 * not matter and on return are undefined.
 *
 * limit_hits (asymopt_dist_mmasub, asymopt_dist_maxim): null, or where the
 * call counts the subspace iterations that end on their iteration limit
 * instead of printing the warning line, as asymopt_maxim_counted does. Every
 * process counts the same.
 *
 * Return value: 0, or the first non-zero value returned by the reducer, in
 * which case the call stops at once (arrays may be partly written).
 */
#define ASYMOPT_DIST_WORDS 70

typedef int (*asymopt_reducer)(int64_t *words, int64_t count, void *context);

/* Words of work space needed by the step entries for m constraints. */
ASYMOPT_API int64_t asymopt_dist_work_size(const int64_t *m_mma);

/*
 * Row sums of the k x n matrix `terms` stored row by row (C order): sums(r)
 * is the correctly rounded sum of row r over all processes. One reduction of
 * k * ASYMOPT_DIST_WORDS words.
 */
ASYMOPT_API int asymopt_dist_sums(const int64_t *k, const int64_t *n,
                                  const double *terms, double *sums,
                                  int64_t *work, asymopt_reducer reduce,
                                  void *context);

/*
 * One MMA step (as asymopt_mmasub_counted) with exact sums: one reduction for
 * the subproblem, then one per evaluation point of the dual solver.
 */
ASYMOPT_API int asymopt_dist_mmasub(
    const int64_t *iter, const int64_t *m_mma, const int64_t *n,
    const double *geps, int64_t *iyfree, const double *xval, double *xmma,
    const double *xmin, const double *xmax, const double *xold1,
    const double *xold2, double *xlow, double *xupp, double *alfa, double *beta,
    const double *a, double *b, const double *c, double *y, double *z,
    double *ulam, const double *f0val, const double *fval, const double *fmax,
    const double *df0dx, const double *dfdx, double *p_mma, double *q,
    double *p0, double *q0, double *uu, double *gradf, double *dsrch,
    double *hessf, int64_t *limit_hits, int64_t *work, asymopt_reducer reduce,
    void *context);

/* Subproblem generation (as asymopt_gensub) with exact b and r0. */
ASYMOPT_API int
asymopt_dist_gensub(const int64_t *m_mma, const int64_t *n, const double *xval,
                    const double *xmin, const double *xmax, const double *f0val,
                    const double *df0dx, const double *fmax, const double *fval,
                    const double *dfdx, double *p_mma, double *q, double *b,
                    double *p0, double *q0, double *r0, const double *xlow,
                    const double *xupp, int64_t *work, asymopt_reducer reduce,
                    void *context);

/* Dual maximization (as asymopt_maxim_counted) with exact sums. */
ASYMOPT_API int
asymopt_dist_maxim(const int64_t *m_mma, const int64_t *n, const double *geps,
                   int64_t *iyfree, double *gradf, double *dsrch, double *hessf,
                   double *x, double *y, double *z, double *ulam, double *uu,
                   const double *xlow, const double *xupp, const double *alfa,
                   const double *beta, const double *a, const double *b,
                   const double *c, const double *p_mma, const double *q,
                   const double *p0, const double *q0, int64_t *limit_hits,
                   int64_t *work, asymopt_reducer reduce, void *context);

#ifdef __cplusplus
}
#endif

#endif /* ASYMOPT_H */
