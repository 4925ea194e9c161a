// The iteration's starting point.
#ifndef ASYMOPT_IPM_START_HPP
#define ASYMOPT_IPM_START_HPP

#include "evaluation.hpp"
#include "iterate.hpp"
#include "problem.hpp"

namespace asymopt_ipm {

// The cold start: x at the minimiser of the objective alone, kept a tenth of
// the box width inside the move limits; z = 1; and on every row the elastic
// variables chosen so that the row holds exactly, with every slack at least
// a tenth of the row's scale. Multipliers of one-sided rows start at +-1,
// the bound multipliers so that stationarity in x, y, w holds. Leaves ev
// evaluated at the start.
template <class C>
void cold_start(const Problem &d, const C &cols, Iterate &pt, Evaluation &ev);

} // namespace asymopt_ipm

#endif
