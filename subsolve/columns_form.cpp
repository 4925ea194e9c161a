// The columns form: with g the rows' part of the right-hand side,
//   N dx - b dz = -rho_x - A^T D_y^-1 g,
//   -b^T dx + (hz + a^T D_y^-1 a) dz = -rho_z + a^T D_y^-1 g,
// N = D_x + A^T D_y^-1 A and b = A^T D_y^-1 a, solved by the Schur
// complement of N in z; then dlam = D_y^-1 (A dx - a dz + g).
#include "columns.hpp"
#include "reduced_form.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace asymopt_ipm {
namespace {

template <class C> class ColumnsForm final : public ReducedForm {
public:
  ColumnsForm(const Problem &d, const C &cols,
              std::unique_ptr<ReducedSystem> sys)
      : d_(d), cols_(cols), sys_(std::move(sys)),
        ginv_(static_cast<size_t>(d.m)), b_(static_cast<size_t>(d.n)),
        ninv_b_(static_cast<size_t>(d.n)) {}

  bool rows() const override { return false; }

  bool factor(const Evaluation &ev, const Diagonals &dg) override {
    const Problem &d = d_;
    for (int64_t i = 0; i < d.m; ++i)
      ginv_[i] = d.kind[i] ? 1.0 / dg.dy[i] : 0.0;
    if (!sys_->factor(ev.avals.data(), ginv_.data(), dg.hx.data()))
      return false;
    if (d.any_a) {
      for (int64_t j = 0; j < d.n; ++j) {
        double b = 0.0;
        cols_.each(j, [&](int64_t k, int64_t i) {
          b += ev.avals[k] * ginv_[i] * d.a[i];
        });
        b_[j] = b;
      }
      double ada = 0.0; // a^T D_y^-1 a
      for (int64_t i = 0; i < d.m; ++i) ada += d.a[i] * d.a[i] * ginv_[i];
      std::copy(b_.begin(), b_.end(), ninv_b_.begin());
      sys_->solve(ninv_b_.data());
      double bnb = 0.0;
      for (int64_t j = 0; j < d.n; ++j) bnb += b_[j] * ninv_b_[j];
      schur_ = dg.hz + ada - bnb;
    }
    return true;
  }

  void solve(const Evaluation &ev, const Diagonals &dg, const Residuals &rho,
             Direction &out) override {
    const Problem &d = d_;
    double rz = -rho.z;
    for (int64_t i = 0; i < d.m; ++i) rz += d.a[i] * ginv_[i] * rho.g[i];
    for (int64_t j = 0; j < d.n; ++j) {
      double t = 0.0;
      cols_.each(j, [&](int64_t k, int64_t i) {
        t += ev.avals[k] * ginv_[i] * rho.g[i];
      });
      out.x[j] = d.fixed[j] ? 0.0 : -rho.x[j] - t;
    }
    sys_->solve(out.x.data());
    if (d.any_a) {
      double bu = 0.0;
      for (int64_t j = 0; j < d.n; ++j) bu += b_[j] * out.x[j];
      out.z = (rz + bu) / schur_;
    } else {
      out.z = rz / dg.hz;
    }
    for (int64_t i = 0; i < d.m; ++i) out.lam[i] = rho.g[i] - d.a[i] * out.z;
    for (int64_t j = 0; j < d.n; ++j) {
      if (d.any_a) out.x[j] += ninv_b_[j] * out.z;
      const double dxj = out.x[j];
      cols_.each(
          j, [&](int64_t k, int64_t i) { out.lam[i] += ev.avals[k] * dxj; });
    }
    for (int64_t i = 0; i < d.m; ++i) out.lam[i] *= ginv_[i];
  }

private:
  const Problem &d_;
  const C &cols_;
  std::unique_ptr<ReducedSystem> sys_;
  std::vector<double> ginv_;   // D_y^-1, 0 on rows without limits
  std::vector<double> b_;      // A^T D_y^-1 a
  std::vector<double> ninv_b_; // N^-1 b
  double schur_ = 0.0;         // hz + a^T D_y^-1 a - b^T N^-1 b
};

} // namespace

template <class C>
std::unique_ptr<ReducedForm>
make_columns_form(const Problem &d, const C &cols,
                  std::unique_ptr<ReducedSystem> sys) {
  return std::make_unique<ColumnsForm<C>>(d, cols, std::move(sys));
}

template std::unique_ptr<ReducedForm>
make_columns_form(const Problem &, const DenseColumns &,
                  std::unique_ptr<ReducedSystem>);
template std::unique_ptr<ReducedForm>
make_columns_form(const Problem &, const SparseColumns &,
                  std::unique_ptr<ReducedSystem>);

} // namespace asymopt_ipm
