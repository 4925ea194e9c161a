/*
 * asymopt_ipm — a primal-dual interior-point solver for the convex separable
 * subproblem of the method of moving asymptotes, for many (sparse) and
 * two-sided constraints.
 *
 * The subproblem, with n design variables x and m rows:
 *
 *   minimise  sum_j [p0_j/(xupp_j - x_j) + q0_j/(x_j - xlow_j)]
 *             + z + z^2/20 + sum_i [c_i y_i + y_i^2/2 + cl_i w_i + w_i^2/2]
 *   subject to  alfa_j <= x_j <= beta_j,  z >= 0,  y >= 0,  w >= 0,
 *               blo_i <= h_i(x) - a_i z - y_i + w_i <= bhi_i,
 *   h_i(x) = sum_j [p_ij/(xupp_j - x_j) + q_ij/(x_j - xlow_j) + r_ij x_j].
 *
 * y_i (the upper-side elastic variable) exists only on rows with a finite
 * bhi_i, w_i (the lower-side one) only on rows with a finite blo_i; the other
 * is 0. A row with neither limit is no constraint.
 *
 * Convexity: a row with a finite upper limit needs p_ij, q_ij >= 0 (h_i
 * convex), a row with a finite lower limit needs p_ij, q_ij <= 0 (h_i
 * concave), so a range or equality row is linear (p = q = 0, only r). Rows
 * with a finite lower limit need a_i = 0. Then the Lagrangian is strictly
 * convex in x for every admissible multiplier (its coefficients of
 * 1/(xupp - x) and 1/(x - xlow) stay >= p0, q0 > 0), and the elastic
 * variables make every subproblem feasible. asymopt_ipm_check tells whether
 * a problem keeps these rules; asymopt_ipm_solve assumes it does.
 *
 * Method: Newton's method on the perturbed KKT conditions with Mehrotra's
 * predictor-corrector. Every bound is kept strictly (x inside [alfa, beta] in
 * floating point). Per iteration one symmetric positive definite system is
 * factorized: of order m (A D A^T + D_y, "rows") or of order n
 * (H + A^T D_y^-1 A, "columns"), A the Jacobian of h, D, H diagonal. Dense
 * coefficients go through LAPACK (dsyrk, dpotrf), sparse ones through a
 * sparse symmetric factorization: by default Eigen's simplicial LDL^T
 * (MPL-2.0) where a factorization needs few flops and MUMPS's multifrontal
 * LDL^T (sequential; CeCILL-C) where it needs many, or CHOLMOD's supernodal
 * Cholesky factorization in a build made with the GPL option
 * (asymopt_ipm_build_info tells which). At the end x is replaced by the
 * minimiser of the Lagrangian for the final multipliers, clipped to the move
 * limits, and y, w, z by theirs.
 *
 * Multipliers are signed: lam_i is the multiplier of h_i in the Lagrangian
 * F + sum_i lam_i h_i; lam_i > 0 when the upper limit is active, < 0 when the
 * lower one is. On a row with only an upper limit it is the dual variable of
 * the dual solver (asymopt's maxim).
 *
 * Integers are 64-bit signed, reals IEEE 754 doubles, indices 0-based.
 * asymopt_ipm_solve keeps no state between calls; it allocates its work
 * space per call. A workspace (asymopt_ipm_workspace_create) keeps the
 * pattern's analysis and its work space from one solve to the next.
 */
#ifndef ASYMOPT_IPM_H
#define ASYMOPT_IPM_H

#include <stdint.h>

#if defined(_WIN32)
#define ASYMOPT_IPM_API
#else
#define ASYMOPT_IPM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Layout of the constraint coefficients p, q, r. */
enum asymopt_ipm_layout {
  /* m x n, column by column: element (i,j) at j*m + i (as the core's). */
  ASYMOPT_IPM_DENSE = 0,
  /* Compressed rows: row i's entries at ptr[i] .. ptr[i+1]-1, column idx[k]. */
  ASYMOPT_IPM_CSR = 1,
  /* Compressed columns: column j's entries at ptr[j] .. ptr[j+1]-1, row idx[k].
   */
  ASYMOPT_IPM_CSC = 2
};

/* Which reduced system the Newton iteration factorizes. */
enum asymopt_ipm_system {
  /* rows when m <= n or when a few rows are dense among sparse ones (whose
   * columns form would be dense), else columns */
  ASYMOPT_IPM_AUTO = 0,
  ASYMOPT_IPM_ROWS = 1,   /* order m: A D A^T + D_y */
  ASYMOPT_IPM_COLUMNS = 2 /* order n: H + A^T D_y^-1 A */
};

/*
 * What a solve returns, and what the outputs are then:
 *   CONVERGED   every relative KKT residual <= tol: x, y, w, z, lam solve
 *               the subproblem to that accuracy (info->kkt).
 *   ITERATIONS  max_iter Newton iterations made without converging: the
 *               outputs are the point of the last iterate (x within the move
 *               limits), as accurate as info->kkt says; a caller can take it
 *               as an approximate solution or solve again by other means.
 *   NUMERICAL   the reduced system could not be factorized, or no step
 *               stayed strictly inside, in both forms (the columns form
 *               first falls back to the rows form): the outputs are the
 *               point of the last iterate and may be inaccurate or, where
 *               the iterate is no longer finite (info->kkt NaN), not finite;
 *               a caller should solve again by other means.
 *   NO_MEMORY   the work space could not be allocated: nothing was solved
 *               and the outputs are not written.
 * Constant rows (without a nonzero coefficient, see asymopt_ipm_solve) and
 * a problem whose rows are all constant converge; they cannot cause any of
 * the other states.
 */
enum asymopt_ipm_status {
  ASYMOPT_IPM_CONVERGED = 0,
  ASYMOPT_IPM_ITERATIONS = 1,
  ASYMOPT_IPM_NUMERICAL = 2,
  ASYMOPT_IPM_NO_MEMORY = 3
};

/* The subproblem. Every pointer is read only. */
typedef struct asymopt_ipm_problem {
  int64_t n, m;
  const double *xlow, *xupp; /* n: asymptotes */
  const double *alfa, *beta; /* n: move limits, xlow < alfa <= beta < xupp */
  const double *p0, *q0;     /* n: objective coefficients, > 0 */
  const double *a;           /* m: coefficients of z, >= 0; NULL = 0 */
  const double *c;           /* m: linear costs of y, >= 0 */
  const double *cl;          /* m: linear costs of w, >= 0; NULL = c */
  const double *blo, *bhi;   /* m: row limits, -inf / +inf = none */
  int64_t layout;            /* enum asymopt_ipm_layout */
  const int64_t *ptr, *idx;  /* sparse pattern (unused when dense) */
  const double *p, *q;       /* coefficients: m*n (dense) or ptr[last] */
  const double *r;           /* linear coefficients, same layout; NULL = 0 */
} asymopt_ipm_problem;

/* The defaults of asymopt_ipm_options' tolerance and iteration limit. */
#define ASYMOPT_IPM_DEFAULT_TOL 1e-10
#define ASYMOPT_IPM_DEFAULT_MAX_ITER 200

typedef struct asymopt_ipm_options {
  double tol;       /* relative KKT tolerance (ASYMOPT_IPM_DEFAULT_TOL) */
  int64_t max_iter; /* Newton iterations (ASYMOPT_IPM_DEFAULT_MAX_ITER) */
  int64_t system;   /* enum asymopt_ipm_system */
  /* When > 0 and the BLAS is OpenBLAS: its thread count (a setting of the
   * whole process) is set to this during the solve and restored after it.
   * 0 leaves the BLAS as it is. */
  int64_t blas_threads;
  /* When nonzero and the sparse factorization or the BLAS uses OpenMP:
   * OpenMP's parallel regions run on one thread during the solve (OpenMP's
   * max-active-levels set to 0 and restored after it). 0 leaves OpenMP as it
   * is. Both settings are held per process and counted: with solves running
   * at once in several threads, the first to start sets them and the last to
   * finish restores them. */
  int64_t serial_openmp;
  /* When nonzero (asymopt_ipm_workspace_solve): the solve holds an iterate
   * of its way to the solution (the first whose KKT measure is at most
   * 1e-4) in the workspace, and starts from the one held by the last solve,
   * if of the same n and m, instead of from the objective's minimiser: its
   * variables kept, moved strictly inside the new limits and re-centred.
   * On the steps of the benchmark runs this saved up to a sixth of the
   * Newton iterations on some and stalled at the iteration limit on others
   * (the subproblems of two steps differ much); off by default. */
  int64_t warm_start;
} asymopt_ipm_options;

typedef struct asymopt_ipm_info {
  int64_t status;        /* enum asymopt_ipm_status */
  int64_t iterations;    /* Newton iterations made */
  int64_t system;        /* the reduced system used (ROWS or COLUMNS) */
  double kkt;            /* largest relative KKT residual of the last iterate */
  double factor_seconds; /* time spent forming and factorizing the systems */
  double seconds;        /* time of the whole solve */
  int64_t warm_start;    /* 1 when the iteration started from a held iterate */
} asymopt_ipm_info;

/* What the solver was built with and runs on. */
typedef struct asymopt_ipm_build {
  /* sparse factorization: "Eigen+MUMPS" (default) or "CHOLMOD" */
  const char *factorization;
  const char *method;    /* how it factorizes */
  const char *licence;   /* the licences of what the build links for it */
  int64_t gpl;           /* 1 when built with the GPL option, else 0 */
  char version[32];      /* version of MUMPS or CHOLMOD, as loaded */
  char blas[256];        /* the file of the BLAS in use, "" if unknown */
  char blas_config[256]; /* OpenBLAS's configuration, "" for another */
  int64_t blas_threads;  /* OpenBLAS's thread count now, -1 for another */
  /* OpenMP's maximum thread count when the sparse factorization or the BLAS
   * uses OpenMP, -1 when neither does. */
  int64_t openmp_threads;
} asymopt_ipm_build;

/* Fills *out. The thread counts are the current settings of the process. */
ASYMOPT_IPM_API void asymopt_ipm_build_info(asymopt_ipm_build *out);

/*
 * Fills *opts with the defaults: ASYMOPT_IPM_DEFAULT_TOL,
 * ASYMOPT_IPM_DEFAULT_MAX_ITER, the system chosen by size (ASYMOPT_IPM_AUTO),
 * the BLAS and OpenMP left as they are, no warm start.
 */
ASYMOPT_IPM_API void asymopt_ipm_default_options(asymopt_ipm_options *opts);

/*
 * Checks the problem's arrays: finite values where needed, the bound order
 * xlow < alfa <= beta < xupp, p0, q0 > 0, c, cl, a >= 0, blo <= bhi with no
 * NaN, the sparse pattern (ptr non-decreasing from 0, indices in range and
 * not repeated within a row or column), and the convexity rule above.
 * Returns 0 when all hold; otherwise a positive code and, in *where, the
 * 0-based position of the first offending element:
 *   1 bound order (j)      2 p0 or q0 (j)        3 a, c or cl (i)
 *   4 blo, bhi (i)         5 pattern (k or i/j)  6 coefficient not finite (k)
 *   7 sign rule (k)        8 a_i != 0 on a row with a finite blo (i)
 *   9 n < 0, m < 0 or an unknown layout
 */
ASYMOPT_IPM_API int64_t asymopt_ipm_check(const asymopt_ipm_problem *prob,
                                          int64_t *where);

/*
 * Solves the subproblem. Writes x (n), y, w, lam (m), *z and *info. Returns
 * info->status. Inputs that break the rules of asymopt_ipm_check give
 * undefined numbers (no crash, no unbounded loop).
 *
 * A row without a nonzero coefficient (p, q, r all 0 on it, or no entries
 * in a sparse layout) is a constant constraint blo_i <= w_i - a_i z - y_i <=
 * bhi_i. With a_i = 0, or a_i > 0 and bhi_i >= 0, its solution is known and
 * set directly: y_i = -bhi_i when bhi_i < 0, w_i = blo_i when blo_i > 0, 0
 * otherwise, and lam_i = c_i + y_i, -(cl_i + w_i) or 0 (the least multiplier
 * where the row holds with y_i = w_i = 0). The Newton iteration leaves such
 * rows out; with all rows out it makes no iteration at all.
 */
ASYMOPT_IPM_API int64_t asymopt_ipm_solve(const asymopt_ipm_problem *prob,
                                          const asymopt_ipm_options *opts,
                                          double *x, double *y, double *w,
                                          double *z, double *lam,
                                          asymopt_ipm_info *info);

/*
 * A workspace keeps what one solve leaves for the next, so that a sequence
 * of subproblems (the steps of one run) is solved faster than one by one:
 *   - the pattern of the coefficients in the solver's column order, and the
 *     reduced systems' ordering and symbolic factorization, made again only
 *     when n, m, the layout or the sparse pattern change;
 *   - the iteration's work space;
 *   - with options->warm_start, an iterate to start the next solve from.
 * Without warm starts the results are those of asymopt_ipm_solve, to the
 * bit. With them they depend only on the problem, the options and the held
 * iterate: a workspace whose iterate was set by
 * asymopt_ipm_workspace_set_state from another's state solves the next
 * problem to the same bits as that other. A workspace is not for two threads
 * at once; each thread can have its own.
 */
typedef struct asymopt_ipm_workspace asymopt_ipm_workspace;

/* A new workspace, holding nothing; NULL when out of memory. */
ASYMOPT_IPM_API asymopt_ipm_workspace *asymopt_ipm_workspace_create(void);

/* Frees the workspace (NULL is allowed). */
ASYMOPT_IPM_API void asymopt_ipm_workspace_free(asymopt_ipm_workspace *ws);

/*
 * asymopt_ipm_solve in the workspace ws: the same contract, with what the
 * workspace holds reused. A solve that fails numerically leaves no iterate
 * held.
 */
ASYMOPT_IPM_API int64_t asymopt_ipm_workspace_solve(
    asymopt_ipm_workspace *ws, const asymopt_ipm_problem *prob,
    const asymopt_ipm_options *opts, double *x, double *y, double *w, double *z,
    double *lam, asymopt_ipm_info *info);

/*
 * The iterate a workspace holds for a warm start, as one array of doubles
 * for a checkpoint: its length (6 + 5 n + 10 m, or 0 when it holds none),
 * and a copy of it into state: [format 1, n, m, the average
 * complementarity, z, its multiplier, then the iterate's vectors].
 */
ASYMOPT_IPM_API int64_t
asymopt_ipm_workspace_state_length(const asymopt_ipm_workspace *ws);
ASYMOPT_IPM_API void
asymopt_ipm_workspace_get_state(const asymopt_ipm_workspace *ws, double *state);

/*
 * Sets the iterate ws holds from an array written by
 * asymopt_ipm_workspace_get_state (length 0: none). Returns 1, or 0 when
 * the array is not such a state (then ws holds none).
 */
ASYMOPT_IPM_API int64_t asymopt_ipm_workspace_set_state(
    asymopt_ipm_workspace *ws, const double *state, int64_t length);

#ifdef __cplusplus
}
#endif

#endif
