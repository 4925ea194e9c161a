/*
 * A whole MMA optimization from plain C through asymopt.h: the five-segment
 * cantilever beam.
 *
 *   minimise   0.0624 (x1 + x2 + x3 + x4 + x5)            (weight)
 *   subject to 61/x1^3 + 37/x2^3 + 19/x3^3 + 7/x4^3 + 1/x5^3 <= 1  (tip)
 *              1 <= xj <= 10,  starting from xj = 5.
 *
 * The optimum weight is about 1.340. The program owns the outer loop: it
 * evaluates the functions at xval, calls asymopt_mmasub once, and shifts the
 * design history itself. One line per iteration: iteration, objective,
 * constraint value, largest change of a design variable.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "asymopt.h"

enum { N = 5, M = 1 };

static const double kTip[N] = {61, 37, 19, 7, 1};

/* Weight and tip constraint with their gradients at x; dfdx is M x N by
 * columns, which for one constraint is just its gradient. */
static void evaluate(const double *x, double *f0val, double *df0dx,
                     double *fval, double *dfdx) {
  int j;
  *f0val = 0;
  fval[0] = 0;
  for (j = 0; j < N; ++j) {
    const double x3 = x[j] * x[j] * x[j];
    *f0val += 0.0624 * x[j];
    df0dx[j] = 0.0624;
    fval[0] += kTip[j] / x3;
    dfdx[j] = -3 * kTip[j] / (x3 * x[j]);
  }
}

int main(void) {
  const int64_t m = M, n = N;
  const double geps = 1e-7;
  const int max_iterations = 200;
  const double tolerance = 1e-6; /* stop once no variable moves more */

  /* Chosen once and only read: a = 0 leaves the extra variable z unused,
   * a large c makes the elastic variables y expensive. */
  double a[M] = {0}, c[M] = {1000};
  double xval[N], xmin[N], xmax[N], fmax[M] = {1};
  /* History carried by the caller between steps. */
  double xold1[N] = {0}, xold2[N] = {0}, xlow[N] = {0}, xupp[N] = {0};
  /* Written by each step. */
  double xmma[N], alfa[N], beta[N], p0[N], q0[N], p_mma[M * N], q[M * N];
  double b[M], y[M], ulam[M], z = 0;
  /* Work arrays of the dual solver. */
  double uu[M], gradf[M], dsrch[M], hessf[M * (M + 1) / 2];
  int64_t iyfree[M];
  /* Function values and gradients at xval. */
  double f0val, fval[M], df0dx[N], dfdx[M * N];
  int64_t iter;
  int j;

  for (j = 0; j < N; ++j) {
    xval[j] = 5;
    xmin[j] = 1;
    xmax[j] = 10;
  }

  printf("%4s %14s %14s %12s\n", "iter", "objective", "constraint",
         "max change");
  for (iter = 1; iter <= max_iterations; ++iter) {
    double change = 0;
    evaluate(xval, &f0val, df0dx, fval, dfdx);
    asymopt_mmasub(&iter, &m, &n, &geps, iyfree, xval, xmma, xmin, xmax, xold1,
                   xold2, xlow, xupp, alfa, beta, a, b, c, y, &z, ulam, &f0val,
                   fval, fmax, df0dx, dfdx, p_mma, q, p0, q0, uu, gradf, dsrch,
                   hessf);
    for (j = 0; j < N; ++j) {
      const double d = fabs(xmma[j] - xval[j]);
      if (d > change) change = d;
    }
    printf("%4lld %14.8f %14.8f %12.3e\n", (long long)iter, f0val, fval[0],
           change);
    /* Shift the history; xlow and xupp stay as the step left them. */
    memcpy(xold2, xold1, sizeof xold1);
    memcpy(xold1, xval, sizeof xval);
    memcpy(xval, xmma, sizeof xmma);
    if (change < tolerance) break;
  }

  evaluate(xval, &f0val, df0dx, fval, dfdx);
  printf("\nweight %.6f, tip constraint %.6f, multiplier %.6f\n", f0val,
         fval[0], ulam[0]);
  printf("x =");
  for (j = 0; j < N; ++j) printf(" %.6f", xval[j]);
  printf("\n");
  return 0;
}
