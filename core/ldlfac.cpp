// Packed LDL^T factorization, left-looking, with a pivot floor: every pivot
// below eps (or NaN) is raised to eps and the increment recorded in e, so the
// factors are those of A + diag(e) with e >= 0 and every D(j) >= eps. No
// pivoting. After the call position (j,j) holds D(j) and (i,j), i > j, L(i,j).
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

void ldl_factor(int64_t k, double eps, double *adl, double *e) {
  if (k < 1) return;
  auto A = [&](int64_t i, int64_t j) -> double & {
    return adl[packed(i, j, k)];
  };
  e[0] = 0;
  double d = A(0, 0);
  for (int64_t j = 0;; ++j) {
    if (!(d >= eps)) {
      A(j, j) = eps;
      e[j] = eps - d;
      d = eps;
    }
    if (j == k - 1) break;
    // Column j of L from the final columns to its left.
    for (int64_t i = j + 1; i < k; ++i) {
      double v = A(i, j);
      // Descending h; D(h) L(i,h) first, then L(j,h).
      for (int64_t h = j - 1; h >= 0; --h)
        v = v - (A(h, h) * A(i, h)) * A(j, h);
      A(i, j) = v / A(j, j);
    }
    e[j + 1] = 0;
    // Next pivot.
    double v = A(j + 1, j + 1);
    // Descending h; the other grouping of the same three factors:
    // L(j+1,h) times (D(h) L(j+1,h)).
    for (int64_t h = j; h >= 0; --h)
      v = v - A(j + 1, h) * (A(h, h) * A(j + 1, h));
    A(j + 1, j + 1) = v;
    d = v;
  }
}

} // namespace asymopt::detail

extern "C" void asymopt_ldlfac(const int64_t *n, const double *eps, double *adl,
                               double *e) {
  asymopt::detail::ldl_factor(*n, *eps, adl, e);
}
