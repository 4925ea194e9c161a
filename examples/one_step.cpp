// One MMA step from C++, stage by stage: the asymptotes and move limits of a
// design, and the subproblem built around it, for a two-variable problem
//   minimise x1^2 + x2^2  subject to  1 - x1 - x2 <= 0,  0 <= x <= 2.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "asymopt.h"

int main() {
  const int64_t iter = 1, m = 1, n = 2;
  const std::vector<double> xval{1.5, 0.25}, xmin{0, 0}, xmax{2, 2};
  const std::vector<double> xold1(n), xold2(n); // not read on iteration 1
  std::vector<double> xlow(n), xupp(n), alfa(n), beta(n);
  asymopt_asympt(&iter, &m, &n, xval.data(), xmin.data(), xmax.data(),
                 xold1.data(), xold2.data(), xlow.data(), xupp.data(),
                 alfa.data(), beta.data());

  const double f0val = xval[0] * xval[0] + xval[1] * xval[1];
  const std::vector<double> df0dx{2 * xval[0], 2 * xval[1]};
  const std::vector<double> fval{1 - xval[0] - xval[1]}, fmax{0};
  const std::vector<double> dfdx{-1, -1}; // 1 x 2, column by column
  std::vector<double> p(m * n), q(m * n), b(m), p0(n), q0(n);
  double r0 = 0;
  asymopt_gensub(&m, &n, xval.data(), xmin.data(), xmax.data(), &f0val,
                 df0dx.data(), fmax.data(), fval.data(), dfdx.data(), p.data(),
                 q.data(), b.data(), p0.data(), q0.data(), &r0, xlow.data(),
                 xupp.data());

  std::printf("%3s %21s %21s %21s %21s\n", "j", "xlow", "xupp", "alfa", "beta");
  for (int64_t j = 0; j < n; ++j)
    std::printf("%3lld %21.17g %21.17g %21.17g %21.17g\n", (long long)(j + 1),
                xlow[j], xupp[j], alfa[j], beta[j]);
  std::printf("\nobjective: r0 = %.17g\n", r0);
  for (int64_t j = 0; j < n; ++j)
    std::printf("  p0(%lld) = %.17g  q0(%lld) = %.17g\n", (long long)(j + 1),
                p0[j], (long long)(j + 1), q0[j]);
  std::printf("constraint 1: b = %.17g\n", b[0]);
  for (int64_t j = 0; j < n; ++j)
    std::printf("  p(1,%lld) = %.17g  q(1,%lld) = %.17g\n", (long long)(j + 1),
                p[j], (long long)(j + 1), q[j]);
  return 0;
}
