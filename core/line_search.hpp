// The line search of the subspace iteration, written over an arbitrary
// directional derivative so that its evaluation sequence can be tested on its
// own. Only the sign of the derivative is used.
#pragma once

#include <cmath>
#include <cstdint>

#include "detail.hpp"

namespace asymopt::detail {

// Chooses the step topt along the search direction. derivative(s) returns the
// dual's slope at step s. With ihity != 0 the step is capped at tmax, which
// is returned with ihitmx = 1 if the dual still rises there. itesub is the
// iteration number of the caller: up to 3 the trial steps grow and shrink by
// 256, later by 2; beyond 5 the unit step is not expanded.
template <class Derivative>
void line_search(Derivative &&derivative, double tmax, double &topt,
                 int64_t ihity, int64_t &ihitmx, int64_t itesub) {
  const bool fine = itesub > 3;
  const double bracket_ratio = widen(0.97f);
  double TL = 0;
  double TU = 0;
  double T = 0;

  // Bound, unit step and expansion decide where to continue: a reduction from
  // TU, or a refinement of [TL, TU].
  bool reduce = false;
  bool from_bound = false;
  if (ihity != 0) {
    if (derivative(tmax) > 0) {
      topt = tmax;
      ihitmx = 1;
      return;
    }
    if (!(tmax > 1)) {
      TU = tmax;
      reduce = true;
      from_bound = true;
    }
  }

  if (!from_bound) {
    const double d1 = derivative(1.0);
    if (itesub > 5) {
      if (d1 >= 0) {
        topt = 1;
        ihitmx = 0;
        return;
      }
      TU = 1;
      reduce = true;
    } else if (d1 > 0) {
      // Expansion; a NaN slope counts as positive here only.
      T = 1;
      bool bracketed = false;
      for (int count = 0; count < 10; ++count) {
        const double T2 = fine ? T + T : 256 * T;
        if (ihity != 0 && !(tmax > T2)) {
          TL = T;
          TU = tmax;
          bracketed = true;
          break;
        }
        if (derivative(T2) <= 0) {
          TL = T;
          TU = T2;
          bracketed = true;
          break;
        }
        T = T2;
      }
      if (!bracketed) {
        topt = T;
        ihitmx = 0;
        return;
      }
    } else {
      TU = 1;
      reduce = true;
    }
  }

  if (reduce) {
    bool bracketed = false;
    for (int count = 0; count < 12; ++count) {
      T = fine ? 0.5 * TU : 0.00390625 * TU;
      if (derivative(T) > 0) {
        TL = T;
        bracketed = true;
        break;
      }
      TU = T;
    }
    if (!bracketed) {
      topt = T;
      ihitmx = 0;
      return;
    }
  }

  // Geometric refinement of the bracket [TL, TU].
  for (int count = 0; count < 9; ++count) {
    const double TM = std::sqrt(TL) * std::sqrt(TU);
    if (derivative(TM) > 0)
      TL = TM;
    else
      TU = TM;
    if (TL / TU > bracket_ratio) break;
  }
  topt = TL;
  ihitmx = 0;
}

} // namespace asymopt::detail
