/* Calls the installed core from C: one asymptote update and one subproblem
 * with known results, compared bit for bit. Exits non-zero on a mismatch. */
#include <asymopt.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(const char *name, double got, double want) {
  if (memcmp(&got, &want, sizeof got) != 0) {
    printf("%s: got %.17g (%a), want %.17g (%a)\n", name, got, got, want, want);
    ++failures;
  }
}

int main(void) {
  /* A design below its box [0, 1]. */
  const int64_t iter = 1, m0 = 0, n1 = 1;
  const double xval = -1, xmin = 0, xmax = 1;
  double xlow, xupp, alfa, beta;
  asymopt_asympt(&iter, &m0, &n1, &xval, &xmin, &xmax, NULL, NULL, &xlow, &xupp,
                 &alfa, &beta);
  expect("xlow", xlow, -0x1.9c71d0ecf50b1p+1);
  expect("xupp", xupp, 0x1.38e3a1d9ea162p+0);
  expect("alfa", alfa, 0);
  expect("beta", beta, 1);

  /* One variable, one constraint, xval = 0 between asymptotes -1 and 1. */
  const int64_t m = 1, n = 1;
  const double x0 = 0, lo = -1, up = 1, f0val = 1, df0dx = 2, fval = 0.5,
               fmax = 1, dfdx = -1;
  double p, q, b, p0, q0, r0;
  asymopt_gensub(&m, &n, &x0, NULL, NULL, &f0val, &df0dx, &fmax, &fval, &dfdx,
                 &p, &q, &b, &p0, &q0, &r0, &lo, &up);
  expect("p0", p0, 0x1.00418c18def40p+1);
  expect("q0", q0, 0x1.062d417bd0000p-9);
  expect("r0", r0, -0x1.01062ed27bd00p+0);
  expect("p_mma", p, 0x1.0635a4f7a0000p-10);
  expect("q", q, 0x1.00418e31bde80p+0);
  expect("b", b, 0x1.80831b9afbd00p+0);

  /* Order 2: factor [[4, 2], [2, 5]] and solve for (8, 9): x = (1.375, 1.25).
   */
  const int64_t k = 2;
  const double eps = 1e-10, rhs[2] = {8, 9};
  double adl[3] = {4, 2, 5}, e[2], x[2];
  asymopt_ldlfac(&k, &eps, adl, e);
  asymopt_ldlsol(&k, rhs, adl, x);
  expect("x1", x[0], 1.375);
  expect("x2", x[1], 1.25);

  /* Primal point without constraints: p0 = q0 puts x at the midpoint 1 of
   * the asymptotes -1 and 3, inside the move limits. */
  const int64_t none = 0;
  const double xl = -1, xu = 3, al = -0.5, be = 2, c0 = 0.25;
  double xp, z;
  asymopt_xyzlam(&none, &n1, &xp, NULL, &z, NULL, &xl, &xu, &al, &be, NULL,
                 NULL, NULL, NULL, NULL, &c0, &c0, NULL);
  expect("x", xp, 1);
  expect("z", z, 0);

  if (strcmp(asymopt_version(), PACKAGE_VERSION_STRING) != 0) {
    printf("asymopt_version() is %s, the package is %s\n", asymopt_version(),
           PACKAGE_VERSION_STRING);
    ++failures;
  }

  printf("%s: %d mismatches\n", failures ? "FAILED" : "OK", failures);
  return failures != 0;
}
