// The point the solver returns.
#ifndef ASYMOPT_IPM_POLISH_HPP
#define ASYMOPT_IPM_POLISH_HPP

#include "iterate.hpp"
#include "problem.hpp"

namespace asymopt_ipm {

// The iterate's multipliers lam (0 on rows without limits, the known ones on
// constant rows) and the x, y, w, z that minimise the Lagrangian for them: x
// clipped to the move limits, so that the returned design keeps them exactly
// whatever the iterate's accuracy.
template <class C>
void polish(const Problem &d, const C &cols, const Iterate &pt, double *x,
            double *y, double *w, double *z, double *lam);

} // namespace asymopt_ipm

#endif
