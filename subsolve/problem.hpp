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
// leaves out. The pattern is kept from one problem to the next: a copy of
// the compressed columns (of a CSR problem, its transpose and where each
// entry goes in it), so that a problem of the same pattern only brings its
// values (a CSR problem's scattered into the vectors held here; dense and
// CSC values are only pointed to during the solve).
class ColumnData {
public:
  // Whether prob has the sizes, layout and sparse pattern held.
  bool same_pattern(const asymopt_ipm_problem &prob) const;
  // Takes prob's sizes, layout and pattern (then its values: set_values).
  void set_pattern(const asymopt_ipm_problem &prob);
  // Takes the values of prob, of the pattern held, and classifies its rows
  // and variables.
  void set_values(const asymopt_ipm_problem &prob);

  const Problem &problem() const { return prob_; }
  // The compressed-column pattern (null when dense).
  const int64_t *cptr() const { return dense() ? nullptr : cptr_.data(); }
  const int64_t *cidx() const { return dense() ? nullptr : cidx_.data(); }
  // The number of stored coefficients (m * n when dense).
  int64_t nnz() const { return nnz_; }
  bool dense() const { return layout_ == ASYMOPT_IPM_DENSE; }

private:
  Problem prob_;
  int64_t layout_ = -1;
  int64_t nnz_ = 0;
  std::vector<int64_t> in_ptr_, in_idx_; // the caller's pattern, as given
  std::vector<int64_t> cptr_, cidx_;     // the pattern by columns
  std::vector<int64_t> to_column_;       // CSR: entry k's place by columns
  std::vector<double> zeros_a_;
  std::vector<double> p_t_, q_t_, r_t_; // CSR: the values by columns
};

} // namespace asymopt_ipm

#endif
