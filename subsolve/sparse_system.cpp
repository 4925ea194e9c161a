// The reduced system for sparse coefficients, factorized by CHOLMOD.
//
// The matrix S = B diag(d) B^T + diag(e), with B = A (rows form, order m) or
// B = A^T (columns form, order n), is a sum over the columns g of B ("groups":
// the variables in the rows form, the rows in the columns form) of
// d_g b_g b_g^T, each group adding the products of its own entries. The
// pattern of S never changes during a solve, so it is worked out once, on
// construction: CHOLMOD picks the fill-reducing ordering P and the
// supernodal structure of the factor, and the lower triangle of P S P^T is
// laid out in compressed columns, with the place of every product of two
// entries of a group in it. Each Newton iteration then only sums the products
// into those places and calls CHOLMOD's supernodal numeric factorization on
// the permuted matrix directly: no transposes, no new pattern, and no memory
// allocated by this file per iteration (CHOLMOD keeps its own workspace).
#include "reduced_system.hpp"

#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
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
      : order_(rows ? m : n) {
    cholmod_l_start(&common_);
    common_.print = 0;
    if (order_ == 0) return;
    group_members(m, n, cptr, cidx, rows);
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
    auto *sx = static_cast<double *>(s_->x);
    std::fill(sx, sx + s_->nzmax, 0.0);
    for (int64_t i = 0; i < order_; ++i) sx[diag_[i]] = e[i];
    const int64_t ngroups = static_cast<int64_t>(gptr_.size()) - 1;
    const int64_t *place = place_.data();
    for (int64_t g = 0; g < ngroups; ++g) {
      const int64_t k0 = gptr_[g], k1 = gptr_[g + 1];
      const double dg = d[g];
      for (int64_t a = k0; a < k1; ++a) {
        const double va = avals[gval_[a]] * dg;
        for (int64_t b = a; b < k1; ++b) sx[*place++] += va * avals[gval_[b]];
      }
    }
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
  // The groups (columns of B) as lists of their entries: gidx_ the index in
  // S of each entry, gval_ its position in A's compressed-column values.
  void group_members(int64_t m, int64_t n, const int64_t *cptr,
                     const int64_t *cidx, bool rows) {
    const int64_t nnz = cptr[n];
    gidx_.resize(static_cast<size_t>(nnz));
    gval_.resize(static_cast<size_t>(nnz));
    if (rows) {
      gptr_.assign(cptr, cptr + n + 1);
      for (int64_t k = 0; k < nnz; ++k) {
        gidx_[k] = cidx[k];
        gval_[k] = k;
      }
      return;
    }
    gptr_.assign(static_cast<size_t>(m + 1), 0);
    for (int64_t k = 0; k < nnz; ++k) ++gptr_[cidx[k] + 1];
    for (int64_t i = 0; i < m; ++i) gptr_[i + 1] += gptr_[i];
    std::vector<int64_t> next(gptr_.begin(), gptr_.end() - 1);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t k = cptr[j]; k < cptr[j + 1]; ++k) {
        const int64_t at = next[cidx[k]]++;
        gidx_[at] = j;
        gval_[at] = k;
      }
    }
  }

  // The lower triangle of S's pattern (column c: the diagonal and every
  // index r > c that shares a group with c), analysed by CHOLMOD for the
  // ordering and the supernodal structure of the factor.
  bool analyze() {
    const int64_t ngroups = static_cast<int64_t>(gptr_.size()) - 1;
    // the groups of each index
    std::vector<int64_t> iptr(static_cast<size_t>(order_ + 1), 0), igrp;
    for (int64_t k = 0; k < gptr_.back(); ++k) ++iptr[gidx_[k] + 1];
    for (int64_t i = 0; i < order_; ++i) iptr[i + 1] += iptr[i];
    igrp.resize(static_cast<size_t>(iptr[order_]));
    {
      std::vector<int64_t> next(iptr.begin(), iptr.end() - 1);
      for (int64_t g = 0; g < ngroups; ++g)
        for (int64_t k = gptr_[g]; k < gptr_[g + 1]; ++k)
          igrp[next[gidx_[k]]++] = g;
    }
    std::vector<int64_t> mark(static_cast<size_t>(order_), -1);
    std::vector<Long> sp{0}, si;
    for (int64_t c = 0; c < order_; ++c) {
      const size_t first = si.size();
      si.push_back(c);
      mark[c] = c;
      for (int64_t t = iptr[c]; t < iptr[c + 1]; ++t) {
        const int64_t g = igrp[t];
        for (int64_t k = gptr_[g]; k < gptr_[g + 1]; ++k) {
          const int64_t r = gidx_[k];
          if (r > c && mark[r] != c) {
            mark[r] = c;
            si.push_back(r);
          }
        }
      }
      std::sort(si.begin() + static_cast<std::ptrdiff_t>(first), si.end());
      sp.push_back(static_cast<Long>(si.size()));
    }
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
    pattern_p_ = std::move(sp);
    pattern_i_ = std::move(si);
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
    const size_t nz = pattern_i_.size();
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
      for (Long t = pattern_p_[c]; t < pattern_p_[c + 1]; ++t) {
        int64_t row, col;
        lower(pattern_i_[t], c, &row, &col);
        ++p[col + 1];
      }
    }
    for (int64_t c = 0; c < order_; ++c) p[c + 1] += p[c];
    {
      std::vector<Long> next(p, p + order_);
      for (int64_t c = 0; c < order_; ++c) {
        for (Long t = pattern_p_[c]; t < pattern_p_[c + 1]; ++t) {
          int64_t row, col;
          lower(pattern_i_[t], c, &row, &col);
          ix[next[col]++] = row;
        }
      }
    }
    for (int64_t c = 0; c < order_; ++c) std::sort(ix + p[c], ix + p[c + 1]);
    pattern_p_ = {};
    pattern_i_ = {};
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
    const int64_t ngroups = static_cast<int64_t>(gptr_.size()) - 1;
    size_t npairs = 0;
    for (int64_t g = 0; g < ngroups; ++g) {
      const auto c = static_cast<size_t>(gptr_[g + 1] - gptr_[g]);
      npairs += c * (c + 1) / 2;
    }
    place_.resize(npairs);
    size_t at = 0;
    for (int64_t g = 0; g < ngroups; ++g)
      for (int64_t a = gptr_[g]; a < gptr_[g + 1]; ++a)
        for (int64_t b = a; b < gptr_[g + 1]; ++b)
          place_[at++] = place_of(gidx_[a], gidx_[b]);
    gidx_ = {};
  }

  int64_t order_;
  std::vector<int64_t> gptr_, gidx_, gval_; // the groups' entries
  std::vector<Long> pattern_p_, pattern_i_; // S's lower pattern, unpermuted
  std::vector<int64_t> diag_;               // place of S_ii in s_'s values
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

} // namespace asymopt_ipm
