// The default build's two sparse factorizations (simplicial and
// multifrontal) on the same reduced systems: each solution against the
// matrix itself, the two against each other, the limit of the simplicial one,
// and a matrix that is not positive definite.
#include "sparse_factorizations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using asymopt_ipm::ReducedSystem;
using asymopt_ipm::SparsePattern;

// A in compressed columns (m x n), its values, and d, e for one form.
struct System {
  int64_t m = 0, n = 0;
  bool rows = true;
  std::vector<int64_t> cptr{0}, cidx;
  std::vector<double> avals, d, e;

  int64_t order() const { return rows ? m : n; }

  SparsePattern pattern() const {
    return asymopt_ipm::sparse_pattern(m, n, cptr.data(), cidx.data(), rows);
  }

  // S x with S = B diag(d) B^T + diag(e) formed from A directly.
  std::vector<double> times(const std::vector<double> &x) const {
    std::vector<double> y(static_cast<size_t>(order()));
    for (int64_t k = 0; k < order(); ++k) y[k] = e[k] * x[k];
    if (rows) { // B = A: group j is column j
      for (int64_t j = 0; j < n; ++j) {
        double bx = 0.0;
        for (int64_t k = cptr[j]; k < cptr[j + 1]; ++k)
          bx += avals[k] * x[cidx[k]];
        for (int64_t k = cptr[j]; k < cptr[j + 1]; ++k)
          y[cidx[k]] += d[j] * bx * avals[k];
      }
    } else { // B = A^T: group i is row i
      std::vector<double> ax(static_cast<size_t>(m), 0.0);
      for (int64_t j = 0; j < n; ++j)
        for (int64_t k = cptr[j]; k < cptr[j + 1]; ++k)
          ax[cidx[k]] += avals[k] * x[j];
      for (int64_t j = 0; j < n; ++j)
        for (int64_t k = cptr[j]; k < cptr[j + 1]; ++k)
          y[j] += avals[k] * d[cidx[k]] * ax[cidx[k]];
    }
    return y;
  }
};

// Rows of a side x side grid of cells, each over the 3 x 3 neighbourhood of
// its cell (m = n): many flops per factorization from side 64 on. Or
// windows of 10 neighbouring variables at random places (few flops).
System make_system(const std::string &kind, int64_t side, bool rows,
                   unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.5, 1.5);
  System s;
  s.rows = rows;
  std::vector<std::vector<int64_t>> members; // rows of each column
  if (kind == "grid") {
    s.m = s.n = side * side;
    members.resize(static_cast<size_t>(s.n));
    for (int64_t i = 0; i < s.m; ++i) {
      const int64_t x = i % side, y = i / side;
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dx = -1; dx <= 1; ++dx)
          if (x + dx >= 0 && x + dx < side && y + dy >= 0 && y + dy < side)
            members[(y + dy) * side + x + dx].push_back(i);
    }
  } else {
    s.n = side * 10;
    s.m = side;
    members.resize(static_cast<size_t>(s.n));
    std::uniform_int_distribution<int64_t> start(0, s.n - 10);
    for (int64_t i = 0; i < s.m; ++i) {
      const int64_t j0 = start(gen);
      for (int64_t j = j0; j < j0 + 10; ++j) members[j].push_back(i);
    }
  }
  for (auto &col : members) {
    std::sort(col.begin(), col.end());
    for (int64_t i : col) {
      s.cidx.push_back(i);
      s.avals.push_back(u(gen));
    }
    s.cptr.push_back(static_cast<int64_t>(s.cidx.size()));
  }
  const int64_t groups = rows ? s.n : s.m;
  for (int64_t g = 0; g < groups; ++g) s.d.push_back(u(gen));
  for (int64_t k = 0; k < s.order(); ++k) s.e.push_back(1e-3 * u(gen));
  return s;
}

double relative_residual(const System &s, const std::vector<double> &x,
                         const std::vector<double> &b) {
  const std::vector<double> sx = s.times(x);
  double r = 0.0, scale = 0.0;
  for (size_t k = 0; k < b.size(); ++k) {
    r = std::max(r, std::fabs(sx[k] - b[k]));
    scale = std::max(scale, std::fabs(b[k]));
  }
  return r / scale;
}

struct Case {
  const char *kind;
  int64_t side;
  bool rows;
};

class SparseFactorizations : public ::testing::TestWithParam<Case> {};

TEST_P(SparseFactorizations, BothSolveTheSystemAndAgree) {
  const Case c = GetParam();
  const System s = make_system(c.kind, c.side, c.rows, 3);
  SparsePattern pat = s.pattern();
  auto simplicial = asymopt_ipm::make_simplicial_system(
      pat, std::numeric_limits<double>::infinity());
  ASSERT_NE(simplicial, nullptr);
  auto multifrontal = asymopt_ipm::make_multifrontal_system(s.pattern());
  std::vector<double> b(static_cast<size_t>(s.order()));
  std::mt19937 gen(5);
  std::normal_distribution<double> normal;
  for (double &v : b) v = normal(gen);
  std::vector<std::vector<double>> x;
  for (ReducedSystem *sys : {simplicial.get(), multifrontal.get()}) {
    // Twice: the second factorization reuses the analysis and overwrites
    // the first one's values.
    for (double scale : {2.0, 1.0}) {
      std::vector<double> e = s.e;
      for (double &v : e) v *= scale;
      ASSERT_TRUE(sys->factor(s.avals.data(), s.d.data(), e.data()));
    }
    x.push_back(b);
    sys->solve(x.back().data());
    EXPECT_LT(relative_residual(s, x.back(), b), 1e-12);
  }
  double diff = 0.0, size = 0.0;
  for (size_t k = 0; k < b.size(); ++k) {
    diff = std::max(diff, std::fabs(x[0][k] - x[1][k]));
    size = std::max(size, std::fabs(x[0][k]));
  }
  EXPECT_LT(diff, 1e-9 * size);
}

INSTANTIATE_TEST_SUITE_P(All, SparseFactorizations,
                         ::testing::Values(Case{"windows", 300, true},
                                           Case{"windows", 300, false},
                                           Case{"grid", 24, true},
                                           Case{"grid", 24, false},
                                           Case{"grid", 64, true}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.kind) +
                                  std::to_string(info.param.side) +
                                  (info.param.rows ? "Rows" : "Columns");
                         });

TEST(SparseFactorizationChoice, SimplicialOnlyUpToItsFlops) {
  // The 64 x 64 grid needs more flops per factorization than the default
  // build gives the simplicial factorization; the windows far fewer.
  const System grid = make_system("grid", 64, true, 3);
  SparsePattern pat = grid.pattern();
  EXPECT_EQ(asymopt_ipm::make_simplicial_system(pat, 1.5e7), nullptr);
  // Declined, the pattern is left whole for the other factorization.
  auto multifrontal = asymopt_ipm::make_multifrontal_system(std::move(pat));
  EXPECT_TRUE(
      multifrontal->factor(grid.avals.data(), grid.d.data(), grid.e.data()));
  const System windows = make_system("windows", 300, true, 3);
  SparsePattern few = windows.pattern();
  EXPECT_NE(asymopt_ipm::make_simplicial_system(few, 1.5e7), nullptr);
}

TEST(SparseFactorizationChoice, NeitherAcceptsAnIndefiniteMatrix) {
  System s = make_system("grid", 24, true, 3);
  s.e[s.order() / 2] = -1e6;
  SparsePattern pat = s.pattern();
  auto simplicial = asymopt_ipm::make_simplicial_system(
      pat, std::numeric_limits<double>::infinity());
  auto multifrontal = asymopt_ipm::make_multifrontal_system(s.pattern());
  for (ReducedSystem *sys : {simplicial.get(), multifrontal.get()}) {
    EXPECT_FALSE(sys->factor(s.avals.data(), s.d.data(), s.e.data()));
    std::vector<double> b(static_cast<size_t>(s.order()), 1.0);
    sys->solve(b.data());
    EXPECT_TRUE(std::isnan(b[0]));
  }
}

} // namespace
