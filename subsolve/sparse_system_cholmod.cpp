// The reduced system for sparse coefficients, factorized by CHOLMOD's
// supernodal Cholesky factorization. Built only with the build option
// ASYMOPT_GPL_CHOLMOD: CHOLMOD's Supernodal module is GPL-2+, so a binary
// built with it is GPL as a whole.
//
// On construction CHOLMOD picks the fill-reducing ordering P and the
// supernodal structure of the factor, and the lower triangle of P S P^T is
// laid out in compressed columns, with the place of every product in it.
// Each Newton iteration then only sums the products into those places and
// calls CHOLMOD's supernodal numeric factorization on the permuted matrix
// directly: no transposes, no new pattern, and no memory allocated by this
// file per iteration (CHOLMOD keeps its own workspace).
#include "reduced_system.hpp"
#include "sparse_pattern.hpp"

#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace asymopt_ipm {
namespace {

using Long = SuiteSparse_long;

// Flops of one factorization above which nested dissection is tried: its
// analysis costs about a second at order 1e5, worth it where each of some
// twenty factorizations takes several tenths of a second (on the grids from
// 256 x 256 on it needs a sixth to a fifth fewer flops than AMD's ordering;
// at 224 x 224 only 6 % fewer).
constexpr double kNestedDissectionFlops = 2e9;

class SparseSystem final : public ReducedSystem {
public:
  SparseSystem(int64_t m, int64_t n, const int64_t *cptr, const int64_t *cidx,
               bool rows)
      : pat_(sparse_pattern(m, n, cptr, cidx, rows)), order_(pat_.order) {
    cholmod_l_start(&common_);
    common_.print = 0;
#if ASYMOPT_CHOLMOD_SIMPLICIAL
    // Only CHOLMOD's simplicial factorization (its LGPL Cholesky module), as
    // in a CHOLMOD built without its GPL modules: for comparisons.
    common_.supernodal = CHOLMOD_SIMPLICIAL;
#endif
    if (order_ == 0) return;
    if (!analyze()) return;
    permuted_pattern();
  }

  ~SparseSystem() override {
    if (factor_ != nullptr) cholmod_l_free_factor(&factor_, &common_);
    if (s_ != nullptr) cholmod_l_free_sparse(&s_, &common_);
    if (x_ != nullptr) cholmod_l_free_dense(&x_, &common_);
    if (y_ != nullptr) cholmod_l_free_dense(&y_, &common_);
    if (e_ != nullptr) cholmod_l_free_dense(&e_, &common_);
    cholmod_l_finish(&common_);
  }

  SparseSystem(const SparseSystem &) = delete;
  SparseSystem &operator=(const SparseSystem &) = delete;

  bool factor(const double *avals, const double *d, const double *e) override {
    if (order_ == 0) return true;
    if (s_ == nullptr) return false;
    sum_products(pat_, diag_.data(), place_.data(), avals, d, e,
                 static_cast<double *>(s_->x), static_cast<int64_t>(s_->nzmax));
    double zero[2] = {0.0, 0.0};
    common_.status = CHOLMOD_OK;
    const bool done =
        factor_->is_super
            ? cholmod_l_super_numeric(s_, nullptr, zero, factor_, &common_)
            : cholmod_l_rowfac(s_, nullptr, zero, 0,
                               static_cast<size_t>(order_), factor_, &common_);
    if (!done) return false;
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
    if (factor_ == nullptr ||
        !cholmod_l_solve2(CHOLMOD_A, factor_, &b, nullptr, &x_, nullptr, &y_,
                          &e_, &common_)) {
      for (int64_t k = 0; k < order_; ++k) rhs[k] = NAN;
      return;
    }
    const auto *xv = static_cast<const double *>(x_->x);
    for (int64_t k = 0; k < order_; ++k) rhs[k] = xv[k];
  }

private:
  // CHOLMOD's analysis of S's lower pattern: the ordering and the supernodal
  // structure of the factor.
  bool analyze() {
    std::vector<Long> sp(pat_.lptr.begin(), pat_.lptr.end());
    std::vector<Long> si(pat_.lidx.begin(), pat_.lidx.end());
    cholmod_sparse pat{};
    pat.nrow = pat.ncol = static_cast<size_t>(order_);
    pat.nzmax = si.size();
    pat.p = sp.data();
    pat.i = si.data();
    pat.stype = -1;
    pat.itype = CHOLMOD_LONG;
    pat.xtype = CHOLMOD_PATTERN;
    pat.dtype = CHOLMOD_DOUBLE;
    pat.sorted = 1;
    pat.packed = 1;
    // Supernodes amalgamated twice as freely as CHOLMOD's default (more
    // explicit zeros, larger dense blocks for the BLAS): about a seventh less
    // time per factorization on the m = n grids.
    for (int k = 0; k < 3; ++k) {
      common_.nrelax[k] *= 2;
      common_.zrelax[k] *= 2.0;
    }
    // AMD first (cheap); where its factor needs many flops, CHOLMOD's nested
    // dissection is tried too and the ordering with fewer flops kept.
    common_.nmethods = 1;
    common_.method[0].ordering = CHOLMOD_AMD;
    factor_ = cholmod_l_analyze(&pat, &common_);
    if (factor_ == nullptr) return false;
    const double amd_flops = common_.method[0].fl;
    if (amd_flops > kNestedDissectionFlops) {
      common_.method[0].ordering = CHOLMOD_NESDIS;
      cholmod_factor *nd = cholmod_l_analyze(&pat, &common_);
      if (nd != nullptr && common_.method[0].fl < amd_flops)
        std::swap(nd, factor_);
      if (nd != nullptr) cholmod_l_free_factor(&nd, &common_);
    }
    return true;
  }

  // One triangle of P S P^T in compressed columns, sorted: the lower one
  // (each column starts with its diagonal) for CHOLMOD's supernodal
  // factorization, the upper one (each column ends with it) for its
  // simplicial one; and the place of the diagonal of every index and of
  // every product within a group.
  void permuted_pattern() {
    const auto *perm = static_cast<const Long *>(factor_->Perm);
    std::vector<int64_t> inv(static_cast<size_t>(order_));
    for (int64_t k = 0; k < order_; ++k) inv[perm[k]] = k;
    const size_t nz = pat_.lidx.size();
    const bool upper = !factor_->is_super;
    s_ = cholmod_l_allocate_sparse(static_cast<size_t>(order_),
                                   static_cast<size_t>(order_), nz, 1, 1,
                                   upper ? 1 : -1, CHOLMOD_REAL, &common_);
    if (s_ == nullptr) return;
    auto *p = static_cast<Long *>(s_->p);
    auto *ix = static_cast<Long *>(s_->i);
    std::fill(p, p + order_ + 1, 0);
    auto lower = [&](int64_t r, int64_t c, int64_t *row, int64_t *col) {
      const int64_t a = inv[r], b = inv[c];
      *row = upper ? std::min(a, b) : std::max(a, b);
      *col = upper ? std::max(a, b) : std::min(a, b);
    };
    for (int64_t c = 0; c < order_; ++c) {
      for (int64_t t = pat_.lptr[c]; t < pat_.lptr[c + 1]; ++t) {
        int64_t row, col;
        lower(pat_.lidx[t], c, &row, &col);
        ++p[col + 1];
      }
    }
    for (int64_t c = 0; c < order_; ++c) p[c + 1] += p[c];
    {
      std::vector<Long> next(p, p + order_);
      for (int64_t c = 0; c < order_; ++c) {
        for (int64_t t = pat_.lptr[c]; t < pat_.lptr[c + 1]; ++t) {
          int64_t row, col;
          lower(pat_.lidx[t], c, &row, &col);
          ix[next[col]++] = row;
        }
      }
    }
    for (int64_t c = 0; c < order_; ++c) std::sort(ix + p[c], ix + p[c + 1]);
    pat_.lptr = {};
    pat_.lidx = {};
    auto place_of = [&](int64_t r, int64_t c) {
      int64_t row, col;
      lower(r, c, &row, &col);
      return static_cast<int64_t>(std::lower_bound(ix + p[col], ix + p[col + 1],
                                                   static_cast<Long>(row)) -
                                  ix);
    };
    diag_.resize(static_cast<size_t>(order_));
    for (int64_t i = 0; i < order_; ++i)
      diag_[i] = upper ? p[inv[i] + 1] - 1 : p[inv[i]];
    const int64_t ngroups = static_cast<int64_t>(pat_.gptr.size()) - 1;
    place_.resize(static_cast<size_t>(product_count(pat_)));
    size_t at = 0;
    for (int64_t g = 0; g < ngroups; ++g)
      for (int64_t a = pat_.gptr[g]; a < pat_.gptr[g + 1]; ++a)
        for (int64_t b = a; b < pat_.gptr[g + 1]; ++b)
          place_[at++] = place_of(pat_.gidx[a], pat_.gidx[b]);
    pat_.gidx = {};
  }

  SparsePattern pat_;
  int64_t order_;
  std::vector<int64_t> diag_;  // place of S_ii in s_'s values
  std::vector<int64_t> place_; // place of each product, group by group
  cholmod_common common_{};
  cholmod_sparse *s_ = nullptr; // lower triangle of P S P^T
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

void describe_sparse_factorization(asymopt_ipm_build *out) {
  out->factorization = "CHOLMOD";
  out->method = "supernodal Cholesky";
  out->licence = "GPL-2+ (CHOLMOD's Supernodal module; the rest of CHOLMOD "
                 "LGPL-2.1+, its orderings BSD-3)";
  out->gpl = 1;
  int v[3] = {0, 0, 0};
  cholmod_l_version(v);
  std::snprintf(out->version, sizeof out->version, "%d.%d.%d", v[0], v[1],
                v[2]);
}

void *sparse_factorization_entry() {
  return reinterpret_cast<void *>(&cholmod_l_start);
}

} // namespace asymopt_ipm
