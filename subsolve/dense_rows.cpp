#include "dense_rows.hpp"

#include <algorithm>

namespace asymopt_ipm {
namespace {

constexpr int64_t kDenseFactor = 10;     // times the median row's entries
constexpr int64_t kDenseMinEntries = 64; // and at least this many
constexpr int64_t kMaxDenseRows = 32;    // "a few": at most this many
constexpr int64_t kMaxDenseShare = 10;   // and at most 1 / this of the rows

} // namespace

std::vector<int64_t> dense_rows(int64_t m, int64_t n, const int64_t *ptr,
                                const int64_t *idx) {
  if (m == 0) return {};
  std::vector<int64_t> count(static_cast<size_t>(m), 0);
  for (int64_t k = 0; k < ptr[n]; ++k) ++count[idx[k]];
  std::vector<int64_t> sorted = count;
  std::nth_element(sorted.begin(), sorted.begin() + m / 2, sorted.end());
  const int64_t floor =
      std::max(kDenseMinEntries, kDenseFactor * sorted[m / 2]);
  std::vector<int64_t> dense;
  for (int64_t i = 0; i < m; ++i)
    if (count[i] >= floor) dense.push_back(i);
  const auto k = static_cast<int64_t>(dense.size());
  if (k > kMaxDenseRows || kMaxDenseShare * k > m) return {};
  return dense;
}

} // namespace asymopt_ipm
