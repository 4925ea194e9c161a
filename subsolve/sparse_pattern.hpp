// The pattern of the sparse reduced system and the sum that fills it, shared
// by the sparse factorizations.
//
// The matrix S = B diag(d) B^T + diag(e), with B = A (rows form, order m) or
// B = A^T (columns form, order n), is a sum over the columns g of B ("groups":
// the variables in the rows form, the rows in the columns form) of
// d_g b_g b_g^T, each group adding the products of its own entries. The
// pattern of S never changes during a solve, so it is worked out once: the
// lower triangle of S in compressed columns (each column sorted, its diagonal
// first). A factorization keeps S's values in whatever order its library
// wants and records, for every product of two entries of a group and for
// every diagonal element, its place there; each Newton iteration then only
// sums the products into those places.
#ifndef ASYMOPT_IPM_SPARSE_PATTERN_HPP
#define ASYMOPT_IPM_SPARSE_PATTERN_HPP

#include <cstdint>
#include <vector>

namespace asymopt_ipm {

struct SparsePattern {
  int64_t order = 0;
  // The groups (columns of B) as lists of their entries: gidx the index in S
  // of each entry, gval its position in A's compressed-column values.
  std::vector<int64_t> gptr, gidx, gval;
  // Lower triangle of S: column c holds rows lidx[lptr[c]] .. , c first.
  std::vector<int64_t> lptr, lidx;
};

// The groups and the lower pattern of S for A's compressed columns.
SparsePattern sparse_pattern(int64_t m, int64_t n, const int64_t *cptr,
                             const int64_t *cidx, bool rows);

// The number of products of two entries (a <= b) within the groups: the
// length of the list of places.
int64_t product_count(const SparsePattern &pat);

// The places in the lower pattern's own order (lidx) of every diagonal
// element (diag, length order) and of every product, in the order of
// product_count's walk (place).
void lower_places(const SparsePattern &pat, std::vector<int64_t> *diag,
                  std::vector<int64_t> *place);

// S's values: zeroes values[0 .. size), puts e_i at diag[i] and adds, group
// by group and pair by pair (a <= b) in the order of product_count's walk,
// d_g A_a A_b at place[k].
void sum_products(const SparsePattern &pat, const int64_t *diag,
                  const int64_t *place, const double *avals, const double *d,
                  const double *e, double *values, int64_t size);

} // namespace asymopt_ipm

#endif
