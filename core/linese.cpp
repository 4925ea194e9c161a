// Line search along dsrch: the generic search of line_search.hpp with the
// directional derivative of linder as its slope.
#include "asymopt.h"
#include "detail.hpp"
#include "line_search.hpp"

namespace asymopt::detail {

// Joins a search that sees only a slope function to the dual problem. topt and ihitmx are
// references, so the search's results go straight to the caller.
template <class Sums>
void line_search_linder(const Subproblem &sp, Sums &sums, double tmax,
                        double &topt, const double *ulam, const double *dsrch,
                        double *x, double *y, double *uu, int64_t ihity,
                        int64_t &ihitmx, int64_t itesub) {
  // Only s changes between evaluations: ulam and dsrch stay fixed, while x, y and uu are the same
  // caller arrays each time and get overwritten.
  auto slope = [&](double s) {
    return directional_derivative(sp, sums, s, ulam, dsrch, x, y, uu);
  };
  line_search(slope, tmax, topt, ihity, ihitmx, itesub);
}

// The template body is visible only in this file, so another sums type needs its own line here to
// link.
ASYMOPT_INSTANTIATE(line_search_linder, OrderedSums)
ASYMOPT_INSTANTIATE(line_search_linder, ExactSums)

} // namespace asymopt::detail

extern "C" void
asymopt_linese(const int64_t *m_mma, const int64_t *n, const double *tmax,
               double *topt, const double *ulam, const double *dsrch, double *x,
               double *y, double *uu, const double *xlow, const double *xupp,
               const double *alfa, const double *beta, const double *a,
               const double *b, const double *c, const double *p_mma,
               const double *q, const double *p0, const double *q0,
               const int64_t *iyfree, const int64_t *ihity, int64_t *ihitmx,
               const int64_t *itesub) {
  // Filled by position; neighbours such as xlow and xupp share a type, so swapping them would
  // still compile.
  const asymopt::detail::Subproblem sp{
      *m_mma, *n, xlow, xupp, alfa, beta, a, b, c, p_mma, q, p0, q0, iyfree};
  // tmax is read only when ihity != 0.
  const double bound = *ihity != 0 ? *tmax : 0.0;
  asymopt::detail::OrderedSums ordered;
  asymopt::detail::line_search_linder(sp, ordered, bound, *topt, ulam, dsrch, x,
                                      y, uu, *ihity, *ihitmx, *itesub);
}
