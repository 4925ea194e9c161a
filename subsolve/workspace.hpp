// What the solver keeps from one solve to the next: the problem's pattern
// in column order, the reduced forms over their factorization's symbolic
// analysis (both made again only when the pattern changes), the iteration's
// vectors and, with warm starts, an iterate of the last solve for the next
// to start from (warm_start.hpp).
#ifndef ASYMOPT_IPM_WORKSPACE_HPP
#define ASYMOPT_IPM_WORKSPACE_HPP

#include "asymopt_ipm.h"
#include "columns.hpp"
#include "evaluation.hpp"
#include "iterate.hpp"
#include "newton.hpp"
#include "problem.hpp"
#include "reduced_form.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace asymopt_ipm {

class Workspace {
public:
  // Solves prob (asymopt_ipm_solve's contract), reusing what the pattern
  // allows and, when opt.warm_start is set, starting from the held iterate
  // if it is of the same sizes (and holding one of this solve).
  int64_t solve(const asymopt_ipm_problem &prob, const asymopt_ipm_options &opt,
                double *x, double *y, double *w, double *z, double *lam,
                asymopt_ipm_info *info);

  // The state a warm start reads (the held iterate and its average
  // complementarity) as one array: its length, 6 + 5 n + 10 m, and a copy of
  // it as [kStateFormat, n, m, mu, z, zeta, then x, sa, sb, xi, eta (n each),
  // lam, y, ups, w, om, s, tu, tl, muu, mul (m each)]; 0 and nothing when no
  // point is held.
  int64_t state_length() const;
  void get_state(double *out) const;
  // Takes a state written by get_state; false (and no point held) when it
  // is not one.
  bool set_state(const double *in, int64_t length);
  static constexpr double kStateFormat = 1.0;

private:
  template <class C>
  int64_t run(const C &cols, bool rows, const asymopt_ipm_options &opt,
              double *x, double *y, double *w, double *z, double *lam,
              asymopt_ipm_info *info);
  // The reduced form of either kind over the pattern held, made on first
  // use.
  ReducedForm &form(bool rows);
  // Holds the iterate pt_ with its average complementarity mu for the next
  // solve.
  void hold(double mu);

  ColumnData data_;
  DenseColumns dense_{0};
  SparseColumns sparse_{nullptr, nullptr};
  // a few rows of the sparse pattern are dense among sparse ones
  // (dense_rows.hpp): "auto" takes the rows form
  bool dense_rows_ = false;
  std::unique_ptr<ReducedForm> rows_form_, columns_form_;
  Iterate pt_;
  Evaluation ev_;
  Newton nw_;
  // An iterate of the last solve for the next to start from: the first
  // whose KKT measure was at most kWarmLevel (a point near the central path
  // on the way to the solution). None when the last solve did not get there
  // or failed numerically.
  bool held_ = false;
  Iterate held_pt_;
  double held_mu_ = 0.0;
  int64_t held_n_ = 0, held_m_ = 0;
};

} // namespace asymopt_ipm

#endif
