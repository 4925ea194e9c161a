// A small subproblem for the solver's tests, in the three coefficient
// layouts.
#ifndef ASYMOPT_IPM_TESTS_FIXTURE_HPP
#define ASYMOPT_IPM_TESTS_FIXTURE_HPP

#include "asymopt_ipm.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace ipm_fixture {

constexpr int64_t kN = 9, kM = 6;

// A subproblem with upper rows (convex), a lower row (concave), a range and
// an equality row (linear); every third coefficient off the pattern. At its
// solution two upper rows hold with multipliers below their cost, the lower
// row is inactive, and the others need their elastic variables.
struct Problem {
  std::vector<double> xlow, xupp, alfa, beta, p0, q0, c, blo, bhi;
  std::vector<double> p, q, r; // dense m x n by columns
  std::vector<bool> empty = std::vector<bool>(kM, false); // rows made constant
  bool on(int64_t i, int64_t j) const {
    return !empty[i] && (i + 2 * j) % 3 != 0;
  }
  // Row i without coefficients: zeros when dense, no entries when sparse.
  void make_constant(int64_t i) {
    empty[i] = true;
    for (int64_t j = 0; j < kN; ++j)
      p[j * kM + i] = q[j * kM + i] = r[j * kM + i] = 0.0;
  }

  Problem() : xlow(kN, 0.0), xupp(kN, 2.0), alfa(kN, 0.4), beta(kN, 1.6) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0.1, 1.0);
    for (int64_t j = 0; j < kN; ++j) {
      p0.push_back(u(gen));
      q0.push_back(u(gen));
    }
    c.assign(kM, 100.0);
    blo.assign(kM, -INFINITY);
    bhi.assign(kM, 0.0);
    p.assign(kM * kN, 0.0);
    q = r = p;
    for (int64_t j = 0; j < kN; ++j) {
      for (int64_t i = 0; i < kM; ++i) {
        if (!on(i, j)) continue;
        const int64_t k = j * kM + i;
        if (i < 3) { // upper rows
          p[k] = u(gen);
          q[k] = u(gen);
        } else if (i == 3) { // lower row
          p[k] = -u(gen);
          q[k] = -u(gen);
        } else { // range and equality rows: linear
          r[k] = u(gen) - 0.5;
        }
      }
    }
    bhi = {8.0, 5.0, 7.5, INFINITY, 0.4, 1.0};
    blo = {-INFINITY, -INFINITY, -INFINITY, -6.8, -0.3, 1.0};
  }

  asymopt_ipm_problem dense() const {
    return {
        kN,          kM,         xlow.data(), xupp.data(),       alfa.data(),
        beta.data(), p0.data(),  q0.data(),   nullptr,           c.data(),
        nullptr,     blo.data(), bhi.data(),  ASYMOPT_IPM_DENSE, nullptr,
        nullptr,     p.data(),   q.data(),    r.data()};
  }
};

// The pattern of Problem in compressed rows or columns, with its values.
struct Compressed {
  std::vector<int64_t> ptr{0}, idx;
  std::vector<double> p, q, r;
  Compressed(const Problem &pr, bool rows) {
    const int64_t outer = rows ? kM : kN, inner = rows ? kN : kM;
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t t = 0; t < inner; ++t) {
        const int64_t i = rows ? o : t, j = rows ? t : o;
        if (!pr.on(i, j)) continue;
        idx.push_back(t);
        p.push_back(pr.p[j * kM + i]);
        q.push_back(pr.q[j * kM + i]);
        r.push_back(pr.r[j * kM + i]);
      }
      ptr.push_back(static_cast<int64_t>(idx.size()));
    }
  }
};

} // namespace ipm_fixture

#endif
