// The sparse factorizations of the default build, from which
// sparse_system.cpp chooses one per system by the work its factorization
// needs: a simplicial LDL^T (Eigen) for systems whose factor is cheap, where
// it has the least overhead per factorization and solve, and MUMPS's
// multifrontal LDL^T for the others, where its dense frontal matrices go
// through the BLAS.
#ifndef ASYMOPT_IPM_SPARSE_FACTORIZATIONS_HPP
#define ASYMOPT_IPM_SPARSE_FACTORIZATIONS_HPP

#include "reduced_system.hpp"
#include "sparse_pattern.hpp"

#include <cstddef>
#include <memory>

namespace asymopt_ipm {

// Eigen's simplicial LDL^T with its AMD ordering, when the factorization of
// pat's matrix needs at most max_flops floating-point operations (as the
// ordered pattern's column counts tell); nullptr otherwise, pat untouched.
std::unique_ptr<ReducedSystem> make_simplicial_system(SparsePattern &pat,
                                                      double max_flops);

// How the default build factorizes, with the version of Eigen it was
// compiled with.
const char *simplicial_method();

// MUMPS's multifrontal LDL^T.
std::unique_ptr<ReducedSystem> make_multifrontal_system(SparsePattern pat);

// The version of the MUMPS library loaded, into out (size bytes).
void multifrontal_version(char *out, size_t size);

// An entry point of the MUMPS library.
void *multifrontal_entry();

} // namespace asymopt_ipm

#endif
