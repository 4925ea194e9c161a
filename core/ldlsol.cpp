// Solve L D L^T x = b with the packed factors of ldlfac: forward substitution
// along rows of L, division by the pivots, backward substitution along the
// contiguous columns of L.
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

void ldl_solve(int64_t k, const double *b, const double *dl, double *x) {
  if (k < 1) return;
  auto L = [&](int64_t i, int64_t j) { return dl[packed(i, j, k)]; };
  x[0] = b[0];
  for (int64_t i = 1; i < k; ++i) {
    double v = b[i];
    for (int64_t j = i - 1; j >= 0; --j) v = v - L(i, j) * x[j]; // descending j
    x[i] = v;
  }
  for (int64_t i = 0; i < k; ++i) x[i] = x[i] / L(i, i);
  for (int64_t r = k - 2; r >= 0; --r) {
    double v = x[r];
    for (int64_t j = r + 1; j < k; ++j) v = v - L(j, r) * x[j];
    x[r] = v;
  }
}

} // namespace asymopt::detail

extern "C" void asymopt_ldlsol(const int64_t *n, const double *b,
                               const double *dl, double *x) {
  asymopt::detail::ldl_solve(*n, b, dl, x);
}
