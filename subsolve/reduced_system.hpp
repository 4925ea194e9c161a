// The symmetric positive definite system that each Newton iteration of the
// interior-point solver factorizes once and solves twice (predictor and
// corrector). With A the m x n Jacobian of the rows and d, e positive
// diagonals:
//   rows    (order m): A diag(d) A^T + diag(e),  d of length n, e of length m
//   columns (order n): A^T diag(d) A + diag(e),  d of length m, e of length n
// A's values come in the storage order of the coefficients: column by column
// (dense, element (i,j) at j*m + i) or in the compressed-column order of the
// pattern. Dense systems go through LAPACK (dsyrk, dpotrf), sparse ones
// through the sparse factorization the library is built with (MUMPS by
// default, sparse_system_mumps.cpp; CHOLMOD's supernodal Cholesky with the
// GPL build option, sparse_system_cholmod.cpp), which manages its own memory.
#ifndef ASYMOPT_IPM_REDUCED_SYSTEM_HPP
#define ASYMOPT_IPM_REDUCED_SYSTEM_HPP

#include "asymopt_ipm.h"

#include <cstdint>
#include <memory>

namespace asymopt_ipm {

class ReducedSystem {
public:
  virtual ~ReducedSystem() = default;
  // Forms and factorizes the matrix; false when it is not numerically
  // positive definite (or the library failed).
  virtual bool factor(const double *avals, const double *d,
                      const double *e) = 0;
  // Overwrites rhs (length = order) with the solution.
  virtual void solve(double *rhs) = 0;
};

// Dense A (m x n by columns).
std::unique_ptr<ReducedSystem> make_dense_system(int64_t m, int64_t n,
                                                 bool rows);

// Sparse A given by its compressed columns: column j holds the rows
// cidx[cptr[j]] .. cidx[cptr[j+1]-1].
std::unique_ptr<ReducedSystem> make_sparse_system(int64_t m, int64_t n,
                                                  const int64_t *cptr,
                                                  const int64_t *cidx,
                                                  bool rows);

// The sparse factorization's part of asymopt_ipm_build_info: its name,
// method, licence, whether it is GPL, and the loaded library's version.
void describe_sparse_factorization(asymopt_ipm_build *out);

// An entry point of the sparse factorization's library, to find the
// libraries it loads (OpenMP) by.
void *sparse_factorization_entry();

} // namespace asymopt_ipm

#endif
