// Dense rows among sparse ones: a global volume or a few aggregated
// constraints beside many local rows. In the columns form (order n) such a
// row i adds d_i a_i a_i^T, a dense n x n term, to the sparse system; in the
// rows form (order m) it is one row and column of the system, which the
// fill-reducing ordering puts last, where it adds one row to the factor.
#ifndef ASYMOPT_IPM_DENSE_ROWS_HPP
#define ASYMOPT_IPM_DENSE_ROWS_HPP

#include <cstdint>
#include <vector>

namespace asymopt_ipm {

// The rows of the m x n compressed-column pattern (ptr, idx) that are dense
// among sparse ones: at least ten times the entries of the median row and at
// least 64, and no more than 32 of them and a tenth of the rows; empty when
// the pattern has no such rows.
std::vector<int64_t> dense_rows(int64_t m, int64_t n, const int64_t *ptr,
                                const int64_t *idx);

} // namespace asymopt_ipm

#endif
