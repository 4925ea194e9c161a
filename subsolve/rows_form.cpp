// The rows form: M dlam = g + a rho_z / hz - A D_x^-1 rho_x with
// M = A D_x^-1 A^T + D_y, corrected for z by M^-1 a; then
// dx = -D_x^-1 (rho_x + A^T dlam) and dz = (-rho_z + a.dlam) / hz.
#include "columns.hpp"
#include "reduced_form.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace asymopt_ipm {
namespace {

template <class C> class RowsForm final : public ReducedForm {
public:
  RowsForm(const Problem &d, const C &cols, std::unique_ptr<ReducedSystem> sys)
      : d_(d), cols_(cols), sys_(std::move(sys)),
        dcol_(static_cast<size_t>(d.n)), e_(static_cast<size_t>(d.m)),
        ainv_(static_cast<size_t>(d.m)) {}

  bool rows() const override { return true; }

  bool factor(const Evaluation &ev, const Diagonals &dg) override {
    for (int64_t j = 0; j < d_.n; ++j)
      dcol_[j] = d_.fixed[j] ? 0.0 : 1.0 / dg.hx[j];
    // a row without limits gets 1 on the diagonal (its dlam is set to 0)
    for (int64_t i = 0; i < d_.m; ++i) e_[i] = d_.kind[i] ? dg.dy[i] : 1.0;
    if (!sys_->factor(ev.avals.data(), dcol_.data(), e_.data())) return false;
    if (d_.any_a) {
      std::copy(d_.a, d_.a + d_.m, ainv_.begin());
      sys_->solve(ainv_.data());
      double s = 0.0;
      for (int64_t i = 0; i < d_.m; ++i) s += d_.a[i] * ainv_[i];
      adota_ = s;
    }
    return true;
  }

  void solve(const Evaluation &ev, const Diagonals &dg, const Residuals &rho,
             Direction &out) override {
    const Problem &d = d_;
    std::vector<double> &dlam = out.lam;
    for (int64_t i = 0; i < d.m; ++i) {
      dlam[i] = rho.g[i];
      if (d.kind[i]) dlam[i] += d.a[i] * rho.z / dg.hz;
    }
    for (int64_t j = 0; j < d.n; ++j) {
      if (d.fixed[j]) continue;
      const double t = dcol_[j] * rho.x[j];
      if (t != 0.0)
        cols_.each(j,
                   [&](int64_t k, int64_t i) { dlam[i] -= ev.avals[k] * t; });
    }
    sys_->solve(dlam.data());
    if (d.any_a) {
      double au = 0.0;
      for (int64_t i = 0; i < d.m; ++i) au += d.a[i] * dlam[i];
      const double f = au / (dg.hz + adota_);
      for (int64_t i = 0; i < d.m; ++i) dlam[i] -= ainv_[i] * f;
    }
    for (int64_t j = 0; j < d.n; ++j) {
      double atl = 0.0;
      cols_.each(j,
                 [&](int64_t k, int64_t i) { atl += ev.avals[k] * dlam[i]; });
      out.x[j] = -dcol_[j] * (rho.x[j] + atl);
    }
    double adl = 0.0;
    for (int64_t i = 0; i < d.m; ++i) adl += d.a[i] * dlam[i];
    out.z = (-rho.z + adl) / dg.hz;
  }

private:
  const Problem &d_;
  const C &cols_;
  std::unique_ptr<ReducedSystem> sys_;
  std::vector<double> dcol_; // D_x^-1, 0 on fixed variables
  std::vector<double> e_;    // the diagonal D_y
  std::vector<double> ainv_; // M^-1 a
  double adota_ = 0.0;       // a.M^-1 a
};

} // namespace

template <class C>
std::unique_ptr<ReducedForm>
make_rows_form(const Problem &d, const C &cols,
               std::unique_ptr<ReducedSystem> sys) {
  return std::make_unique<RowsForm<C>>(d, cols, std::move(sys));
}

template std::unique_ptr<ReducedForm>
make_rows_form(const Problem &, const DenseColumns &,
               std::unique_ptr<ReducedSystem>);
template std::unique_ptr<ReducedForm>
make_rows_form(const Problem &, const SparseColumns &,
               std::unique_ptr<ReducedSystem>);

} // namespace asymopt_ipm
