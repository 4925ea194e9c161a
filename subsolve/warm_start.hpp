// The iteration's start from a point of the last solve.
#ifndef ASYMOPT_IPM_WARM_START_HPP
#define ASYMOPT_IPM_WARM_START_HPP

#include "evaluation.hpp"
#include "iterate.hpp"
#include "problem.hpp"

namespace asymopt_ipm {

// The warm start from held, an iterate of the last solve (of another
// subproblem of the same sizes) taken on its way to the solution, where its
// average complementarity was held_mu: an iterate near the central path
// whose multipliers already say which limits hold. Its variables are kept;
// the distances to the limits are taken anew from the new move and row
// limits, with x and the row values s moved strictly inside them where they
// are not, and every product of a distance and its multiplier raised to at
// least held_mu (re-centred). Leaves ev evaluated at the start.
template <class C>
void warm_start(const Problem &d, const C &cols, const Iterate &held,
                double held_mu, Iterate &pt, Evaluation &ev);

} // namespace asymopt_ipm

#endif
