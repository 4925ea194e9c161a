// Moving asymptotes and move limits.
//
// The asymptotes widen (factor 1.2) when a variable moves the same way twice
// and narrow (0.7) when it oscillates; they always end between 0.01 and 10 box
// widths from xval. The move limits lie a tenth of the way from each asymptote
// towards xval, inside the box. The constants are single-precision literals
// widened to double (detail.hpp).
#include "asymopt.h"
#include "detail.hpp"

namespace asymopt::detail {

void move_asymptotes(int64_t iter, int64_t n, const double *xval,
                     const double *xmin, const double *xmax,
                     const double *xold1, const double *xold2, double *xlow,
                     double *xupp, double *alfa, double *beta) {
  const double width_floor = widen(1e-5f);
  const double box_tol = widen(1e-6f);
  // The three passes of the update do not couple variables, so they run
  // fused, one variable at a time.
  for (int64_t j = 0; j < n; ++j) {
    const double xv = xval[j];
    double w = xmax[j] - xmin[j];
    if (width_floor > w) w = width_floor; // a NaN width stays NaN

    // Pass 1: asymptotes from the history of the last three designs.
    if (iter <= 2) {
      xlow[j] = xv - 0.5 * w;
      xupp[j] = xv + 0.5 * w;
    } else {
      const double s = (xv - xold1[j]) * (xold1[j] - xold2[j]);
      const double gamma = s > 0 ? widen(1.2f) : s < 0 ? widen(0.7f) : 1.0;
      // (distance to xold1) * gamma, then added to or taken from xv; another
      // grouping changes the last bit.
      xlow[j] = xv - (xold1[j] - xlow[j]) * gamma;
      xupp[j] = gamma * (xupp[j] - xold1[j]) + xv;
      const double lo = widen(0.01f) * w;
      const double hi = 10.0 * w;
      if (xv - hi > xlow[j]) xlow[j] = xv - hi;
      if (xlow[j] > xv - lo) xlow[j] = xv - lo;
      if (lo + xv > xupp[j]) xupp[j] = lo + xv;
      if (xupp[j] > xv + hi) xupp[j] = xv + hi;
    }

    // Pass 2: a design outside its (slightly widened) box gets asymptotes
    // symmetric about it that enclose the whole box. NaN takes this branch.
    const double lo = xmin[j] - box_tol;
    const double hi = xmax[j] + box_tol;
    if (!(xv >= lo)) {
      const double h = (hi - xv) / widen(0.9f);
      xlow[j] = xv - h;
      xupp[j] = xv + h;
    } else if (xv > hi) {
      const double h = (xv - lo) / widen(0.9f);
      xlow[j] = xv - h;
      xupp[j] = xv + h;
    }

    // Pass 3: move limits from the final asymptotes.
    double al = (xv - xlow[j]) * widen(0.1f) + xlow[j];
    if (xmin[j] > al) al = xmin[j];
    alfa[j] = al;
    double be = xupp[j] - (xupp[j] - xv) * widen(0.1f);
    if (be > xmax[j]) be = xmax[j];
    beta[j] = be;
  }
}

} // namespace asymopt::detail

extern "C" void asymopt_asympt(const int64_t *iter, const int64_t * /*m_mma*/,
                               const int64_t *n, const double *xval,
                               const double *xmin, const double *xmax,
                               const double *xold1, const double *xold2,
                               double *xlow, double *xupp, double *alfa,
                               double *beta) {
  asymopt::detail::move_asymptotes(*iter, *n, xval, xmin, xmax, xold1, xold2,
                                   xlow, xupp, alfa, beta);
}
