// The rows that count as dense among sparse ones (dense_rows.hpp), for which
// the solver takes the rows form.
#include "dense_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// m rows on windows of `width` columns, and the rows in `full` on every one,
// by compressed columns.
struct Pattern {
  int64_t m, n;
  std::vector<int64_t> ptr{0}, idx;
  Pattern(int64_t m_, int64_t n_, int64_t width,
          const std::vector<int64_t> &full)
      : m(m_), n(n_) {
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t i = 0; i < m; ++i) {
        const int64_t start = i * (n - width) / std::max<int64_t>(m - 1, 1);
        const bool on = (j >= start && j < start + width) ||
                        std::count(full.begin(), full.end(), i) > 0;
        if (on) idx.push_back(i);
      }
      ptr.push_back(static_cast<int64_t>(idx.size()));
    }
  }
  std::vector<int64_t> dense() const {
    return asymopt_ipm::dense_rows(m, n, ptr.data(), idx.data());
  }
};

TEST(DenseRows, AreAFewFullRowsAmongSparseOnes) {
  EXPECT_TRUE(Pattern(60, 400, 8, {}).dense().empty());
  EXPECT_EQ(Pattern(60, 400, 8, {3, 41}).dense(),
            (std::vector<int64_t>{3, 41}));
  // 7 of 60 rows full: more than a tenth, so none counts as dense
  EXPECT_TRUE(Pattern(60, 400, 8, {0, 1, 2, 3, 4, 5, 6}).dense().empty());
  // a full row of 40 entries is short
  EXPECT_TRUE(Pattern(20, 40, 2, {5}).dense().empty());
  // windows of 50: the full row has less than ten times the median
  EXPECT_TRUE(Pattern(60, 400, 50, {3}).dense().empty());
  EXPECT_TRUE(Pattern(0, 10, 1, {}).dense().empty());
}

} // namespace
