// The reduced system for dense coefficients: the product is formed by BLAS's
// symmetric rank-k update (dsyrk) of A scaled by the square root of the
// diagonal, and factorized by LAPACK's Cholesky (dpotrf, lower triangle).
#include "reduced_system.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

extern "C" {
void dsyrk_(const char *uplo, const char *trans, const int *n, const int *k,
            const double *alpha, const double *a, const int *lda,
            const double *beta, double *c, const int *ldc, size_t, size_t);
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda,
             int *info, size_t);
void dpotrs_(const char *uplo, const int *n, const int *nrhs, const double *a,
             const int *lda, double *b, const int *ldb, int *info, size_t);
}

namespace asymopt_ipm {
namespace {

class DenseSystem final : public ReducedSystem {
public:
  DenseSystem(int64_t m, int64_t n, bool rows)
      : m_(m), n_(n), rows_(rows), order_(rows ? m : n),
        scaled_(static_cast<size_t>(m * n)),
        matrix_(static_cast<size_t>(order_ * order_)),
        root_(rows ? 0 : static_cast<size_t>(m)) {}

  bool factor(const double *avals, const double *d, const double *e) override {
    if (order_ == 0) return true;
    // rows: column j of A times sqrt(d_j), then B B^T;
    // columns: row i of A times sqrt(d_i), then B^T B.
    for (size_t i = 0; i < root_.size(); ++i) root_[i] = std::sqrt(d[i]);
    for (int64_t j = 0; j < n_; ++j) {
      const double *col = avals + j * m_;
      double *out = scaled_.data() + j * m_;
      if (rows_) {
        const double s = std::sqrt(d[j]);
        for (int64_t i = 0; i < m_; ++i) out[i] = col[i] * s;
      } else {
        for (int64_t i = 0; i < m_; ++i) out[i] = col[i] * root_[i];
      }
    }
    const int order = static_cast<int>(order_);
    const int inner = static_cast<int>(rows_ ? n_ : m_);
    const int lda = static_cast<int>(m_ > 0 ? m_ : 1);
    const double one = 1.0, zero = 0.0;
    if (inner > 0) {
      dsyrk_("L", rows_ ? "N" : "T", &order, &inner, &one, scaled_.data(), &lda,
             &zero, matrix_.data(), &order, 1, 1);
    } else {
      for (double &v : matrix_) v = 0.0;
    }
    for (int64_t k = 0; k < order_; ++k) matrix_[k * order_ + k] += e[k];
    int info = 0;
    dpotrf_("L", &order, matrix_.data(), &order, &info, 1);
    return info == 0;
  }

  void solve(double *rhs) override {
    if (order_ == 0) return;
    const int order = static_cast<int>(order_);
    const int nrhs = 1;
    int info = 0;
    dpotrs_("L", &order, &nrhs, matrix_.data(), &order, rhs, &order, &info, 1);
  }

private:
  int64_t m_, n_;
  bool rows_;
  int64_t order_;
  std::vector<double> scaled_; // A scaled, m x n by columns
  std::vector<double> matrix_; // the system, then its Cholesky factor
  std::vector<double> root_;   // columns form: sqrt(d_i) per row
};

} // namespace

std::unique_ptr<ReducedSystem> make_dense_system(int64_t m, int64_t n,
                                                 bool rows) {
  return std::make_unique<DenseSystem>(m, n, rows);
}

} // namespace asymopt_ipm
