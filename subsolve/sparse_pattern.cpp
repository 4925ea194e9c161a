/*
 * Turns the compressed columns of A into the lower pattern of S, then fills S's values by a flat
 * walk over entry pairs. sparse_pattern builds the groups, inverts them into lists of groups per
 * index, and merges these into sorted columns. lower_places looks up each pair's position once, so
 * that sum_products needs no search. product_count, lower_places and sum_products must walk groups
 * and pairs in the same order, because a place is matched to its product by sequence alone.
 */
#include "sparse_pattern.hpp"

#include <algorithm>
#include <cstddef>

namespace asymopt_ipm {

SparsePattern sparse_pattern(int64_t m, int64_t n, const int64_t *cptr,
                             const int64_t *cidx, bool rows) {
  SparsePattern pat;
  pat.order = rows ? m : n;
  const int64_t order = pat.order;
  const int64_t nnz = cptr[n];
  pat.gidx.resize(static_cast<size_t>(nnz));
  pat.gval.resize(static_cast<size_t>(nnz));
  if (rows) {
    pat.gptr.assign(cptr, cptr + n + 1);
    for (int64_t k = 0; k < nnz; ++k) {
      pat.gidx[k] = cidx[k];
      pat.gval[k] = k;
    }
  } else {
    // A counting sort transposes A: row counts become start offsets, then each entry goes to its
    // row's next free slot. gval keeps the original position k, so new values of A need no
    // transposing.
    pat.gptr.assign(static_cast<size_t>(m + 1), 0);
    for (int64_t k = 0; k < nnz; ++k) ++pat.gptr[cidx[k] + 1];
    for (int64_t i = 0; i < m; ++i) pat.gptr[i + 1] += pat.gptr[i];
    std::vector<int64_t> next(pat.gptr.begin(), pat.gptr.end() - 1);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t k = cptr[j]; k < cptr[j + 1]; ++k) {
        const int64_t at = next[cidx[k]]++;
        pat.gidx[at] = j;
        pat.gval[at] = k;
      }
    }
  }
  // Column c of the lower triangle: the diagonal and every index r > c that
  // shares a group with c. First the groups of each index.
  const int64_t ngroups = static_cast<int64_t>(pat.gptr.size()) - 1;
  std::vector<int64_t> iptr(static_cast<size_t>(order + 1), 0), igrp;
  for (int64_t k = 0; k < nnz; ++k) ++iptr[pat.gidx[k] + 1];
  for (int64_t i = 0; i < order; ++i) iptr[i + 1] += iptr[i];
  igrp.resize(static_cast<size_t>(iptr[order]));
  {
    std::vector<int64_t> next(iptr.begin(), iptr.end() - 1);
    for (int64_t g = 0; g < ngroups; ++g)
      for (int64_t k = pat.gptr[g]; k < pat.gptr[g + 1]; ++k)
        igrp[next[pat.gidx[k]]++] = g;
  }
  // mark[r] == c means r is already in column c; since c changes with each column, no reset is
  // needed.
  std::vector<int64_t> mark(static_cast<size_t>(order), -1);
  pat.lptr.assign(1, 0);
  for (int64_t c = 0; c < order; ++c) {
    const size_t first = pat.lidx.size();
    // Pushed even when no group contains c, so that e_c has a place. As the smallest index it
    // stays first after the sort.
    pat.lidx.push_back(c);
    mark[c] = c;
    for (int64_t t = iptr[c]; t < iptr[c + 1]; ++t) {
      const int64_t g = igrp[t];
      for (int64_t k = pat.gptr[g]; k < pat.gptr[g + 1]; ++k) {
        const int64_t r = pat.gidx[k];
        if (r > c && mark[r] != c) {
          mark[r] = c;
          pat.lidx.push_back(r);
        }
      }
    }
    std::sort(pat.lidx.begin() + static_cast<std::ptrdiff_t>(first),
              pat.lidx.end());
    pat.lptr.push_back(static_cast<int64_t>(pat.lidx.size()));
  }
  return pat;
}

int64_t product_count(const SparsePattern &pat) {
  int64_t count = 0;
  const int64_t ngroups = static_cast<int64_t>(pat.gptr.size()) - 1;
  for (int64_t g = 0; g < ngroups; ++g) {
    const int64_t c = pat.gptr[g + 1] - pat.gptr[g];
    // A group of 3 entries gives 3 * 4 / 2 = 6 products, its diagonal ones included.
    count += c * (c + 1) / 2;
  }
  return count;
}

void lower_places(const SparsePattern &pat, std::vector<int64_t> *diag,
                  std::vector<int64_t> *place) {
  diag->resize(static_cast<size_t>(pat.order));
  for (int64_t i = 0; i < pat.order; ++i) (*diag)[i] = pat.lptr[i];
  // The search finds an exact match, since two indices sharing a group are in the pattern. Groups
  // {0,2} and {2,1} give lidx 0,2,1,2,2 and lptr 0,2,4,5; pair (2,1) is row 2 of column 1, place
  // 3.
  auto place_of = [&](int64_t r, int64_t c) {
    const int64_t row = std::max(r, c), col = std::min(r, c);
    const int64_t *first = pat.lidx.data() + pat.lptr[col];
    const int64_t *last = pat.lidx.data() + pat.lptr[col + 1];
    return static_cast<int64_t>(std::lower_bound(first, last, row) -
                                pat.lidx.data());
  };
  const int64_t ngroups = static_cast<int64_t>(pat.gptr.size()) - 1;
  place->resize(static_cast<size_t>(product_count(pat)));
  size_t at = 0;
  for (int64_t g = 0; g < ngroups; ++g)
    for (int64_t a = pat.gptr[g]; a < pat.gptr[g + 1]; ++a)
      for (int64_t b = a; b < pat.gptr[g + 1]; ++b)
        (*place)[at++] = place_of(pat.gidx[a], pat.gidx[b]);
}

void sum_products(const SparsePattern &pat, const int64_t *diag,
                  const int64_t *place, const double *avals, const double *d,
                  const double *e, double *values, int64_t size) {
  std::fill(values, values + size, 0.0);
  // Assigns, so it must precede the products added below.
  for (int64_t i = 0; i < pat.order; ++i) values[diag[i]] = e[i];
  const int64_t ngroups = static_cast<int64_t>(pat.gptr.size()) - 1;
  const int64_t *gval = pat.gval.data();
  for (int64_t g = 0; g < ngroups; ++g) {
    const int64_t k0 = pat.gptr[g], k1 = pat.gptr[g + 1];
    const double dg = d[g];
    for (int64_t a = k0; a < k1; ++a) {
      const double va = avals[gval[a]] * dg;
      for (int64_t b = a; b < k1; ++b) values[*place++] += va * avals[gval[b]];
    }
  }
}

} // namespace asymopt_ipm
