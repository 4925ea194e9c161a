// The subproblem in column order, its rows' kinds and its fixed variables.
#include "problem.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace asymopt_ipm {

// Sizes and layout are compared first, then the pointers, because each later comparison relies on
// the stored arrays being as long as the incoming ones.
bool ColumnData::same_pattern(const asymopt_ipm_problem &in) const {
  if (in.n != prob_.n || in.m != prob_.m || in.layout != layout_) return false;
  if (in.layout == ASYMOPT_IPM_DENSE) return true;
  const int64_t outer = in.layout == ASYMOPT_IPM_CSR ? in.m : in.n;
  if (!std::equal(in.ptr, in.ptr + outer + 1, in_ptr_.begin())) return false;
  return std::equal(in.idx, in.idx + in.ptr[outer], in_idx_.begin());
}

// Copies the index arrays, so same_pattern can compare later input with them, and builds the
// column order that set_values fills. It must run before set_values, which takes its sizes and
// layout from here.
void ColumnData::set_pattern(const asymopt_ipm_problem &in) {
  const int64_t n = in.n, m = in.m;
  prob_.n = n;
  prob_.m = m;
  layout_ = in.layout;
  in_ptr_.clear();
  in_idx_.clear();
  cptr_.clear();
  cidx_.clear();
  to_column_.clear();
  if (in.layout == ASYMOPT_IPM_DENSE) {
    nnz_ = m * n;
    return;
  }
  const int64_t outer = in.layout == ASYMOPT_IPM_CSR ? m : n;
  nnz_ = in.ptr[outer];
  in_ptr_.assign(in.ptr, in.ptr + outer + 1);
  in_idx_.assign(in.idx, in.idx + nnz_);
  if (in.layout == ASYMOPT_IPM_CSC) {
    cptr_ = in_ptr_;
    cidx_ = in_idx_;
    return;
  }
  // The iteration walks columns, so rows are turned into columns.
  cptr_.assign(static_cast<size_t>(n + 1), 0);
  cidx_.resize(static_cast<size_t>(nnz_));
  to_column_.resize(static_cast<size_t>(nnz_));
  // Counts go one place to the right so that the running sum yields column starts: indices 0, 2, 0
  // with n = 3 give 0, 2, 0, 1 and then 0, 2, 2, 3.
  for (int64_t k = 0; k < nnz_; ++k) ++cptr_[in.idx[k] + 1];
  for (int64_t j = 0; j < n; ++j) cptr_[j + 1] += cptr_[j];
  // The next free place in each column, kept apart so that cptr_ still holds the starts.
  std::vector<int64_t> next(cptr_.begin(), cptr_.end() - 1);
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t k = in.ptr[i]; k < in.ptr[i + 1]; ++k) {
      const int64_t at = next[in.idx[k]]++;
      cidx_[at] = i;
      // Remembers where each row-ordered entry went, so new values can be moved without sorting
      // the pattern again. Visiting rows in ascending order also leaves the row indices of each
      // column ascending.
      to_column_[k] = at;
    }
  }
}

// Most arrays are kept as pointers into the caller's input, which must therefore outlive the use
// of this problem. Only row-ordered coefficients are copied, into column order.
void ColumnData::set_values(const asymopt_ipm_problem &in) {
  const int64_t n = prob_.n, m = prob_.m;
  Problem &d = prob_;
  d.xlow = in.xlow;
  d.xupp = in.xupp;
  d.alfa = in.alfa;
  d.beta = in.beta;
  d.p0 = in.p0;
  d.q0 = in.q0;
  d.a = in.a;
  if (d.a == nullptr) {
    zeros_a_.assign(static_cast<size_t>(m), 0.0);
    d.a = zeros_a_.data();
  }
  d.any_a = false;
  for (int64_t i = 0; i < m; ++i) d.any_a = d.any_a || d.a[i] != 0.0;
  d.c = in.c;
  d.cl = in.cl ? in.cl : in.c;
  d.blo = in.blo;
  d.bhi = in.bhi;
  d.p = in.p;
  d.q = in.q;
  d.r = in.r;
  if (layout_ == ASYMOPT_IPM_CSR) {
    p_t_.resize(static_cast<size_t>(nnz_));
    q_t_.resize(static_cast<size_t>(nnz_));
    r_t_.resize(in.r ? static_cast<size_t>(nnz_) : 0);
    for (int64_t k = 0; k < nnz_; ++k) {
      const int64_t at = to_column_[k];
      p_t_[at] = in.p[k];
      q_t_[at] = in.q[k];
      if (in.r) r_t_[at] = in.r[k];
    }
    d.p = p_t_.data();
    d.q = q_t_.data();
    d.r = in.r ? r_t_.data() : nullptr;
  }
  d.fixed.assign(static_cast<size_t>(n), 0);
  for (int64_t j = 0; j < n; ++j) {
    // A variable whose limits leave no double strictly between them is fixed.
    d.fixed[j] = !(std::nextafter(d.alfa[j], d.beta[j]) < d.beta[j]);
  }
  d.limits.assign(static_cast<size_t>(m), 0);
  for (int64_t i = 0; i < m; ++i) {
    unsigned char k = 0;
    if (d.bhi[i] < std::numeric_limits<double>::infinity()) k |= kUp;
    if (d.blo[i] > -std::numeric_limits<double>::infinity()) k |= kLo;
    // An equality row keeps kUp and kLo next to kEq, so it still has both y and w.
    if ((k & kUp) && (k & kLo) && d.blo[i] == d.bhi[i]) k |= kEq;
    d.limits[i] = k;
  }
  // The iteration leaves out the constant rows: their solution is known
  // (constant_row). A row without a nonzero coefficient whose a_i z term
  // can bind (a_i > 0, bhi_i < 0) stays in.
  std::vector<unsigned char> varies(static_cast<size_t>(m), 0);
  const bool dense = layout_ == ASYMOPT_IPM_DENSE;
  for (int64_t j = 0; j < n; ++j) {
    // Dense coefficients lie column by column, m to a column, so the offset from k0 is the row.
    const int64_t k0 = dense ? j * m : cptr_[j];
    const int64_t k1 = dense ? k0 + m : cptr_[j + 1];
    for (int64_t k = k0; k < k1; ++k) {
      if (d.p[k] != 0.0 || d.q[k] != 0.0 || (d.r && d.r[k] != 0.0))
        varies[dense ? k - k0 : cidx_[k]] = 1;
    }
  }
  // limits stays untouched, so polish can still tell a constant row from one without limits.
  d.kind = d.limits;
  for (int64_t i = 0; i < m; ++i)
    if (!varies[i] && (d.a[i] == 0.0 || d.bhi[i] >= 0.0)) d.kind[i] = 0;
}

// With the row's function at zero, y or w alone must make up the violated limit: bhi = -2 and c =
// 3 give y = 2, lam = 5. If zero satisfies both limits, all three stay 0.
void constant_row(const Problem &d, int64_t i, double *lam, double *y,
                  double *w) {
  const unsigned char k = d.limits[i];
  *lam = *y = *w = 0.0;
  if ((k & kUp) && d.bhi[i] < 0.0) {
    *y = -d.bhi[i];
    *lam = d.c[i] + *y;
  } else if ((k & kLo) && d.blo[i] > 0.0) {
    *w = d.blo[i];
    *lam = -(d.cl[i] + *w);
  }
}

} // namespace asymopt_ipm
