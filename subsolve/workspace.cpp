// The workspace's pattern, reduced forms and held point.
#include "workspace.hpp"

#include "dense_rows.hpp"
#include "reduced_system.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace asymopt_ipm {

// The reference names the member slot itself, so the form assigned below stays in the workspace
// and later calls for the same kind return it at once; the two kinds are built independently.
ReducedForm &Workspace::form(bool rows) {
  std::unique_ptr<ReducedForm> &held = rows ? rows_form_ : columns_form_;
  if (held) return *held;
  const Problem &d = data_.problem();
  if (data_.dense()) {
    auto sys = make_dense_system(d.m, d.n, rows);
    held = rows ? make_rows_form(d, dense_, std::move(sys))
                : make_columns_form(d, dense_, std::move(sys));
  } else {
    auto sys = make_sparse_system(d.m, d.n, data_.cptr(), data_.cidx(), rows);
    held = rows ? make_rows_form(d, sparse_, std::move(sys))
                : make_columns_form(d, sparse_, std::move(sys));
  }
  return *held;
}

int64_t Workspace::solve(const asymopt_ipm_problem &prob,
                         const asymopt_ipm_options &opt, double *x, double *y,
                         double *w, double *z, double *lam,
                         asymopt_ipm_info *info) {
  // The cached forms were built from the previous pattern, so they go before a new one is set. The
  // column views and the dense-row verdict depend on the pattern alone and are renewed here too,
  // while the values are set on every solve.
  if (!data_.same_pattern(prob)) {
    rows_form_.reset();
    columns_form_.reset();
    data_.set_pattern(prob);
    dense_ = DenseColumns{prob.m};
    sparse_ = SparseColumns{data_.cptr(), data_.cidx()};
    dense_rows_ =
        !data_.dense() &&
        !dense_rows(prob.m, prob.n, data_.cptr(), data_.cidx()).empty();
  }
  data_.set_values(prob);
  const Problem &d = data_.problem();
  pt_.resize(d.n, d.m);
  ev_.resize(d.n, d.m, data_.nnz());
  nw_.resize(d.n, d.m);
  // A few dense rows among sparse ones would make the columns form's system
  // dense; "auto" takes the rows form for them, whatever m and n.
  bool rows = d.m <= d.n || dense_rows_;
  // An explicit choice of system overrides both the size comparison and the dense-row verdict.
  if (opt.system == ASYMOPT_IPM_ROWS) rows = true;
  if (opt.system == ASYMOPT_IPM_COLUMNS) rows = false;
  if (data_.dense()) return run(dense_, rows, opt, x, y, w, z, lam, info);
  return run(sparse_, rows, opt, x, y, w, z, lam, info);
}

// The sizes are stored beside the copy because solve resizes pt_ for each new problem, while the
// held point keeps its own.
void Workspace::hold(double mu) {
  const Problem &d = data_.problem();
  held_pt_ = pt_;
  held_mu_ = mu;
  held_n_ = d.n;
  held_m_ = d.m;
  held_ = true;
}

namespace {

// The iterate's vectors in the state's order.
template <class It> auto vectors(It &pt) {
  // The order is the state's layout, shared by get_state and set_state: five vectors of length n,
  // then ten of length m. For a const iterate the pointers are to const vectors.
  return std::array<decltype(&pt.x), 15>{
      &pt.x, &pt.sa, &pt.sb, &pt.xi, &pt.eta, &pt.lam, &pt.y,  &pt.ups,
      &pt.w, &pt.om, &pt.s,  &pt.tu, &pt.tl,  &pt.muu, &pt.mul};
}

} // namespace

int64_t Workspace::state_length() const {
  return held_ ? 6 + 5 * held_n_ + 10 * held_m_ : 0;
}

// The caller provides room for state_length() values, e.g. 6 + 10 + 30 = 46 for n = 2, m = 3.
void Workspace::get_state(double *out) const {
  if (!held_) return;
  const double head[6] = {kStateFormat,
                          static_cast<double>(held_n_),
                          static_cast<double>(held_m_),
                          held_mu_,
                          held_pt_.z,
                          held_pt_.zeta};
  out = std::copy(head, head + 6, out);
  for (const std::vector<double> *v : vectors(held_pt_))
    out = std::copy(v->begin(), v->end(), out);
}

bool Workspace::set_state(const double *in, int64_t length) {
  // Cleared first, so that every early return below leaves no point held.
  held_ = false;
  if (length == 0) return true;
  if (length < 6 || in[0] != kStateFormat) return false;
  // The sizes stay doubles until checked: NaN fails the comparisons and an infinite size cannot
  // match length, so the casts below get whole numbers bounded by length.
  const double n = in[1], m = in[2];
  if (!(n >= 0.0 && m >= 0.0 && n == std::floor(n) && m == std::floor(m) &&
        6.0 + 5.0 * n + 10.0 * m == static_cast<double>(length)))
    return false;
  // (A distance to a limit a row does not have is infinite.)
  for (int64_t k = 3; k < length; ++k)
    if (std::isnan(in[k])) return false;
  held_n_ = static_cast<int64_t>(n);
  held_m_ = static_cast<int64_t>(m);
  held_pt_.resize(held_n_, held_m_);
  held_mu_ = in[3];
  held_pt_.z = in[4];
  held_pt_.zeta = in[5];
  const double *at = in + 6;
  for (std::vector<double> *v : vectors(held_pt_)) {
    // Each vector's size, set by the resize above, decides how many values it takes.
    std::copy(at, at + v->size(), v->begin());
    at += v->size();
  }
  held_ = true;
  return true;
}

} // namespace asymopt_ipm
