// The subproblem in column order, its rows' kinds and its fixed variables.
#include "problem.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace asymopt_ipm {

ColumnData::ColumnData(const asymopt_ipm_problem &in) {
  const int64_t n = in.n, m = in.m;
  Problem &d = prob_;
  d.n = n;
  d.m = m;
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
  for (int64_t i = 0; i < m; ++i) d.any_a = d.any_a || d.a[i] != 0.0;
  d.c = in.c;
  d.cl = in.cl ? in.cl : in.c;
  d.blo = in.blo;
  d.bhi = in.bhi;
  d.p = in.p;
  d.q = in.q;
  d.r = in.r;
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
    if ((k & kUp) && (k & kLo) && d.blo[i] == d.bhi[i]) k |= kEq;
    d.limits[i] = k;
  }
  if (in.layout == ASYMOPT_IPM_DENSE) {
    nnz_ = m * n;
  } else {
    by_columns(in);
  }
  // The iteration leaves out the constant rows: their solution is known
  // (constant_row). A row without a nonzero coefficient whose a_i z term
  // can bind (a_i > 0, bhi_i < 0) stays in.
  std::vector<unsigned char> varies(static_cast<size_t>(m), 0);
  for (int64_t j = 0; j < n; ++j) {
    const int64_t k0 = cptr_ ? cptr_[j] : j * m;
    const int64_t k1 = cptr_ ? cptr_[j + 1] : k0 + m;
    for (int64_t k = k0; k < k1; ++k) {
      if (d.p[k] != 0.0 || d.q[k] != 0.0 || (d.r && d.r[k] != 0.0))
        varies[cptr_ ? cidx_[k] : k - k0] = 1;
    }
  }
  d.kind = d.limits;
  for (int64_t i = 0; i < m; ++i)
    if (!varies[i] && (d.a[i] == 0.0 || d.bhi[i] >= 0.0)) d.kind[i] = 0;
}

void ColumnData::by_columns(const asymopt_ipm_problem &in) {
  const int64_t n = in.n, m = in.m;
  Problem &d = prob_;
  cptr_ = in.ptr;
  cidx_ = in.idx;
  if (in.layout == ASYMOPT_IPM_CSR) {
    // The iteration walks columns, so rows are turned into columns.
    const int64_t nnz = in.ptr[m];
    ptr_t_.assign(static_cast<size_t>(n + 1), 0);
    idx_t_.resize(static_cast<size_t>(nnz));
    p_t_.resize(static_cast<size_t>(nnz));
    q_t_.resize(static_cast<size_t>(nnz));
    if (in.r) r_t_.resize(static_cast<size_t>(nnz));
    for (int64_t k = 0; k < nnz; ++k) ++ptr_t_[in.idx[k] + 1];
    for (int64_t j = 0; j < n; ++j) ptr_t_[j + 1] += ptr_t_[j];
    std::vector<int64_t> next(ptr_t_.begin(), ptr_t_.end() - 1);
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t k = in.ptr[i]; k < in.ptr[i + 1]; ++k) {
        const int64_t at = next[in.idx[k]]++;
        idx_t_[at] = i;
        p_t_[at] = in.p[k];
        q_t_[at] = in.q[k];
        if (in.r) r_t_[at] = in.r[k];
      }
    }
    cptr_ = ptr_t_.data();
    cidx_ = idx_t_.data();
    d.p = p_t_.data();
    d.q = q_t_.data();
    d.r = in.r ? r_t_.data() : nullptr;
  }
  nnz_ = cptr_[n];
}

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
