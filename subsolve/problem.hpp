// The subproblem as the iteration reads it: the caller's arrays (the
// constraint coefficients in compressed-column order when sparse), what kind
// of limits each row has and which variables are fixed.
#ifndef ASYMOPT_IPM_PROBLEM_HPP
#define ASYMOPT_IPM_PROBLEM_HPP

#include "asymopt_ipm.h"

#include <cstdint>
#include <vector>

namespace asymopt_ipm {

// Row kinds, as bits.
constexpr unsigned char kUp = 1; // finite upper limit: y, and mu_u unless equal
constexpr unsigned char kLo = 2; // finite lower limit: w, and mu_l unless equal
constexpr unsigned char kEq = 4; // lower == upper: s fixed, no slacks

// Whether a row of kind k has a row value s of its own with slacks to its
// limits (every row with a limit except an equality).
inline bool has_slack(unsigned char k) {
  return (k & (kUp | kLo)) && !(k & kEq);
}

struct Problem {
  int64_t n = 0, m = 0;
  const double *xlow, *xupp, *alfa, *beta, *p0, *q0, *a, *c, *cl, *blo, *bhi;
  const double *p, *q, *r; // coefficients; r may be null
  bool any_a = false;      // some a_i != 0
  // Per row, its limits: kUp | kLo | kEq, 0 = none.
  std::vector<unsigned char> limits;
  // Per row, what the iteration sees of it: its limits, or 0 on a row
  // without limits and on a constant row (see constant_row).
  std::vector<unsigned char> kind;
  std::vector<unsigned char> fixed; // per variable: alfa, beta leave no room
};

// The solution of a constant row: one without a nonzero coefficient that
// the iteration need not see. With a_i = 0 it reads blo_i <= w_i - y_i <=
// bhi_i, independent of everything else: the cheapest y_i, w_i keep it
// (y_i = -bhi_i when bhi_i < 0, w_i = blo_i when blo_i > 0, else both 0) and
// lam_i follows from stationarity in them (c_i + y_i, -(cl_i + w_i), or 0,
// the smallest multiplier, where the row holds with y = w = 0). With
// a_i > 0 (and so no lower limit) it reads -a_i z - y_i <= bhi_i, which every
// z >= 0 keeps with y_i = 0 when bhi_i >= 0: then y_i = lam_i = 0 too.
void constant_row(const Problem &d, int64_t i, double *lam, double *y,
                  double *w);

// The caller's problem with the coefficients in the order the iteration
// walks them (by columns), its rows' limits and the rows the iteration
// leaves out. A CSR problem is transposed into the vectors held here; dense
// and CSC problems are only pointed to.
class ColumnData {
public:
  ColumnData(const asymopt_ipm_problem &prob);
  const Problem &problem() const { return prob_; }
  // The compressed-column pattern (null when dense).
  const int64_t *cptr() const { return cptr_; }
  const int64_t *cidx() const { return cidx_; }
  // The number of stored coefficients (m * n when dense).
  int64_t nnz() const { return nnz_; }
  bool dense() const { return cptr_ == nullptr; }

private:
  // Points to a CSC problem's pattern, or transposes a CSR one.
  void by_columns(const asymopt_ipm_problem &in);

  Problem prob_;
  const int64_t *cptr_ = nullptr, *cidx_ = nullptr;
  int64_t nnz_ = 0;
  std::vector<double> zeros_a_;
  std::vector<int64_t> ptr_t_, idx_t_;
  std::vector<double> p_t_, q_t_, r_t_;
};

} // namespace asymopt_ipm

#endif
