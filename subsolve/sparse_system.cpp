// The default build's sparse reduced system: Eigen's simplicial LDL^T where
// one factorization needs few flops, MUMPS's multifrontal LDL^T where it
// needs many (sparse_factorizations.hpp).
#include "sparse_factorizations.hpp"

#include <utility>

namespace asymopt_ipm {
namespace {

// Flops of one factorization above which MUMPS factorizes: where the two
// take the same time on the m = n grids of the sparse benchmarks, solved
// both ways. Below it (the banded windows, the 2-D patches, small grids) the
// simplicial factorization is the faster, above it MUMPS.
constexpr double kMultifrontalFlops = 1.5e7;

} // namespace

std::unique_ptr<ReducedSystem> make_sparse_system(int64_t m, int64_t n,
                                                  const int64_t *cptr,
                                                  const int64_t *cidx,
                                                  bool rows) {
  SparsePattern pat = sparse_pattern(m, n, cptr, cidx, rows);
  auto simplicial = make_simplicial_system(pat, kMultifrontalFlops);
  if (simplicial != nullptr) return simplicial;
  return make_multifrontal_system(std::move(pat));
}

void describe_sparse_factorization(asymopt_ipm_build *out) {
  out->factorization = "Eigen+MUMPS";
  out->method = simplicial_method();
  out->licence = "CeCILL-C (MUMPS; its ordering Scotch), public domain "
                 "(its ordering PORD), MPL-2.0 (Eigen, header only)";
  out->gpl = 0;
  multifrontal_version(out->version, sizeof out->version);
}

void *sparse_factorization_entry() { return multifrontal_entry(); }

} // namespace asymopt_ipm
