// The reduced system for sparse coefficients, factorized by CHOLMOD.
//
// CHOLMOD factorizes F F^T for an unsymmetric F directly (it forms the
// product itself, supernode by supernode), so the system is handed over as
// F = [A diag(sqrt d) | diag(sqrt e)] (rows: m x (n + m)) or
// F = [A^T diag(sqrt d) | diag(sqrt e)] (columns: n x (m + n)), whose product
// with its transpose is exactly the matrix of reduced_system.hpp. The pattern
// of F never changes, so the fill-reducing ordering and the symbolic
// factorization are computed once, on the first call, and every Newton
// iteration only refills F's values and refactorizes.
#include "reduced_system.hpp"

#include <cholmod.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace asymopt_ipm {
namespace {

class SparseSystem final : public ReducedSystem {
public:
  SparseSystem(int64_t m, int64_t n, const int64_t *cptr, const int64_t *cidx,
               bool rows)
      : rows_(rows), order_(rows ? m : n) {
    cholmod_l_start(&common_);
    common_.supernodal = CHOLMOD_SUPERNODAL;
    common_.print = 0;
    const int64_t nnz = cptr[n];
    const int64_t ncol = m + n;
    f_ = cholmod_l_allocate_sparse(
        static_cast<size_t>(order_), static_cast<size_t>(ncol),
        static_cast<size_t>(nnz + order_), 1, 1, 0, CHOLMOD_REAL, &common_);
    if (f_ == nullptr) return;
    auto *fp = static_cast<SuiteSparse_long *>(f_->p);
    auto *fi = static_cast<SuiteSparse_long *>(f_->i);
    const int64_t inner = rows_ ? n : m; // columns of F taken from A
    if (rows_) {
      for (int64_t j = 0; j <= n; ++j) fp[j] = cptr[j];
      for (int64_t k = 0; k < nnz; ++k) fi[k] = cidx[k];
    } else {
      // A^T by columns = A by rows; source_[k] is the position in A's
      // compressed-column values of F's k-th entry.
      source_.resize(static_cast<size_t>(nnz));
      std::vector<int64_t> next(static_cast<size_t>(m + 1), 0);
      for (int64_t k = 0; k < nnz; ++k) ++next[cidx[k] + 1];
      for (int64_t i = 0; i < m; ++i) next[i + 1] += next[i];
      for (int64_t i = 0; i <= m; ++i) fp[i] = next[i];
      for (int64_t j = 0; j < n; ++j) {
        for (int64_t k = cptr[j]; k < cptr[j + 1]; ++k) {
          const int64_t at = next[cidx[k]]++;
          fi[at] = j;
          source_[at] = k;
        }
      }
    }
    for (int64_t k = 0; k < order_; ++k) {
      fp[inner + k + 1] = nnz + k + 1;
      fi[nnz + k] = k;
    }
    nnz_ = nnz;
    inner_ = inner;
  }

  ~SparseSystem() override {
    if (factor_ != nullptr) cholmod_l_free_factor(&factor_, &common_);
    if (f_ != nullptr) cholmod_l_free_sparse(&f_, &common_);
    if (x_ != nullptr) cholmod_l_free_dense(&x_, &common_);
    if (y_ != nullptr) cholmod_l_free_dense(&y_, &common_);
    if (e_ != nullptr) cholmod_l_free_dense(&e_, &common_);
    cholmod_l_finish(&common_);
  }

  SparseSystem(const SparseSystem &) = delete;
  SparseSystem &operator=(const SparseSystem &) = delete;

  bool factor(const double *avals, const double *d, const double *e) override {
    if (f_ == nullptr) return false;
    if (order_ == 0) return true;
    auto *fx = static_cast<double *>(f_->x);
    const auto *fp = static_cast<const SuiteSparse_long *>(f_->p);
    for (int64_t col = 0; col < inner_; ++col) {
      const double s = std::sqrt(d[col]);
      for (int64_t k = fp[col]; k < fp[col + 1]; ++k) {
        fx[k] = (rows_ ? avals[k] : avals[source_[k]]) * s;
      }
    }
    for (int64_t k = 0; k < order_; ++k) fx[nnz_ + k] = std::sqrt(e[k]);
    if (factor_ == nullptr) {
      factor_ = cholmod_l_analyze(f_, &common_);
      if (factor_ == nullptr) return false;
    }
    if (!cholmod_l_factorize(f_, factor_, &common_)) return false;
    return common_.status == CHOLMOD_OK &&
           factor_->minor == static_cast<size_t>(order_);
  }

  void solve(double *rhs) override {
    if (order_ == 0) return;
    cholmod_dense b{};
    b.nrow = static_cast<size_t>(order_);
    b.ncol = 1;
    b.nzmax = static_cast<size_t>(order_);
    b.d = static_cast<size_t>(order_);
    b.x = rhs;
    b.z = nullptr;
    b.xtype = CHOLMOD_REAL;
    b.dtype = CHOLMOD_DOUBLE;
    if (!cholmod_l_solve2(CHOLMOD_A, factor_, &b, nullptr, &x_, nullptr, &y_,
                          &e_, &common_)) {
      for (int64_t k = 0; k < order_; ++k) rhs[k] = NAN;
      return;
    }
    const auto *xv = static_cast<const double *>(x_->x);
    for (int64_t k = 0; k < order_; ++k) rhs[k] = xv[k];
  }

private:
  bool rows_;
  int64_t order_;
  int64_t nnz_ = 0, inner_ = 0;
  std::vector<int64_t> source_;
  cholmod_common common_{};
  cholmod_sparse *f_ = nullptr;
  cholmod_factor *factor_ = nullptr;
  cholmod_dense *x_ = nullptr, *y_ = nullptr, *e_ = nullptr;
};

} // namespace

std::unique_ptr<ReducedSystem> make_sparse_system(int64_t m, int64_t n,
                                                  const int64_t *cptr,
                                                  const int64_t *cidx,
                                                  bool rows) {
  return std::make_unique<SparseSystem>(m, n, cptr, cidx, rows);
}

} // namespace asymopt_ipm
