// Shared helpers for the core tests: arrays with sentinel guards, bit-exact
// comparison of doubles, and random MMA subproblems built by the core's own
// asymptote and subproblem stages.
#pragma once

#include "asymopt.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace asymopt_test {

inline uint64_t bits(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

inline double from_bits(uint64_t u) {
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

inline bool same_bits(double a, double b) { return bits(a) == bits(b); }

inline bool same_bits(const std::vector<double> &a,
                      const std::vector<double> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

// A quiet NaN with a payload that no arithmetic produces: an element that
// still holds it was never written, and reading it into a formula would turn
// the result into a NaN.
inline double sentinel(double) { return from_bits(0x7ffdeadbeef0bad0ULL); }
inline int64_t sentinel(int64_t) { return 0x5a5a5a5a5a5a5a5aLL; }

inline bool is_sentinel(double v) { return same_bits(v, sentinel(0.0)); }
inline bool is_sentinel(int64_t v) { return v == sentinel(int64_t{0}); }

// An array of `size` elements with `kGuard` sentinel elements on each side.
// The interior starts out as sentinels too, unless values are given.
template <class T> class Guarded {
public:
  static constexpr size_t kGuard = 8;

  explicit Guarded(size_t size)
      : size_(size), buf_(size + 2 * kGuard, sentinel(T{})) {}
  explicit Guarded(const std::vector<T> &values) : Guarded(values.size()) {
    for (size_t i = 0; i < values.size(); ++i) buf_[kGuard + i] = values[i];
  }

  T *data() { return buf_.data() + kGuard; }
  const T *data() const { return buf_.data() + kGuard; }
  T &operator[](size_t i) { return buf_[kGuard + i]; }
  const T &operator[](size_t i) const { return buf_[kGuard + i]; }
  size_t size() const { return size_; }
  std::vector<T> values() const {
    return std::vector<T>(buf_.begin() + kGuard, buf_.begin() + kGuard + size_);
  }

  // Both guard zones still hold sentinels.
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (!is_sentinel(buf_[i]) || !is_sentinel(buf_[kGuard + size_ + i]))
        return false;
    return true;
  }
  // Not a single element, guards or interior, was written.
  bool untouched() const {
    for (const T &v : buf_)
      if (!is_sentinel(v)) return false;
    return true;
  }

private:
  size_t size_;
  std::vector<T> buf_;
};

// Position of (i,j), 0-based, in an m x n matrix stored column by column.
inline size_t colmajor(int64_t i, int64_t j, int64_t m) {
  return static_cast<size_t>(j * m + i);
}

// Position of (i,k), i >= k, 0-based, in a packed lower triangle of order m
// stored column by column.
inline size_t packed(int64_t i, int64_t k, int64_t m) {
  return static_cast<size_t>(i + k * (2 * m - k - 1) / 2);
}

inline size_t packed_size(int64_t m) {
  return static_cast<size_t>(m * (m + 1) / 2);
}

// One MMA subproblem with everything the dual routines read.
struct Subproblem {
  int64_t m = 0;
  int64_t n = 0;
  std::vector<double> xval, xlow, xupp, alfa, beta;
  std::vector<double> a, b, c, p_mma, q, p0, q0;
  std::vector<int64_t> iyfree;
};

// The primal point of a dual vector, as xyzlam gives it.
struct Primal {
  std::vector<double> x, y;
  double z = 0;
};

// b is not read by xyzlam, so it is passed as null.
inline Primal primal_point(const Subproblem &s, const std::vector<double> &ulam,
                           const std::vector<int64_t> &iyfree) {
  Primal p{std::vector<double>(s.n), std::vector<double>(s.m), 0};
  asymopt_xyzlam(&s.m, &s.n, p.x.data(), p.y.data(), &p.z, ulam.data(),
                 s.xlow.data(), s.xupp.data(), s.alfa.data(), s.beta.data(),
                 s.a.data(), nullptr, s.c.data(), s.p_mma.data(), s.q.data(),
                 s.p0.data(), s.q0.data(), iyfree.data());
  return p;
}

inline Primal primal_point(const Subproblem &s,
                           const std::vector<double> &ulam) {
  return primal_point(s, ulam, s.iyfree);
}

// The dual gradient of gradi, every component.
inline std::vector<double> dual_gradient(const Subproblem &s,
                                         const std::vector<double> &ulam,
                                         const std::vector<int64_t> &iyfree) {
  std::vector<double> x(s.n), y(s.m), g(s.m);
  asymopt_gradi(&s.m, &s.n, x.data(), y.data(), ulam.data(), s.xlow.data(),
                s.xupp.data(), s.alfa.data(), s.beta.data(), s.a.data(),
                s.b.data(), s.c.data(), s.p_mma.data(), s.q.data(), s.p0.data(),
                s.q0.data(), g.data(), iyfree.data());
  return g;
}

inline std::vector<double> dual_gradient(const Subproblem &s,
                                         const std::vector<double> &ulam) {
  return dual_gradient(s, ulam, s.iyfree);
}

// The packed negative dual Hessian of hessi; x, y and b are not read and are
// passed as null.
inline std::vector<double> dual_hessian(const Subproblem &s,
                                        const std::vector<double> &ulam,
                                        const std::vector<int64_t> &iyfree) {
  std::vector<double> h(packed_size(s.m));
  asymopt_hessi(&s.m, &s.n, ulam.data(), h.data(), nullptr, nullptr,
                s.alfa.data(), s.beta.data(), s.a.data(), nullptr, s.c.data(),
                s.p_mma.data(), s.q.data(), s.p0.data(), s.q0.data(),
                s.xlow.data(), s.xupp.data(), iyfree.data());
  return h;
}

inline std::vector<double> dual_hessian(const Subproblem &s,
                                        const std::vector<double> &ulam) {
  return dual_hessian(s, ulam, s.iyfree);
}

// Value of the dual function at ulam: the Lagrangian of the subproblem at the
// primal point that xyzlam gives, with fixed multipliers taken as zero. Summed
// in long double so that finite differences of it stay accurate.
inline long double dual_value(const Subproblem &s,
                              const std::vector<double> &ulam) {
  std::vector<double> lam(ulam);
  for (int64_t i = 0; i < s.m; ++i)
    if (s.iyfree[i] == 0) lam[i] = 0;
  const Primal p = primal_point(s, ulam);
  long double w = 0;
  for (int64_t j = 0; j < s.n; ++j) {
    long double P = s.p0[j], Q = s.q0[j];
    for (int64_t i = 0; i < s.m; ++i) {
      P += static_cast<long double>(lam[i]) * s.p_mma[colmajor(i, j, s.m)];
      Q += static_cast<long double>(lam[i]) * s.q[colmajor(i, j, s.m)];
    }
    w += P / (static_cast<long double>(s.xupp[j]) - p.x[j]) +
         Q / (static_cast<long double>(p.x[j]) - s.xlow[j]);
  }
  const long double z = p.z;
  w += z + z * z / 20;
  for (int64_t i = 0; i < s.m; ++i) {
    const long double y = p.y[i];
    w += s.c[i] * y + y * y / 2 - lam[i] * (s.a[i] * z + y + s.b[i]);
  }
  return w;
}

inline double uniform(std::mt19937_64 &rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Random free flags: mostly free (1, and the other non-zero values 2 and -1),
// some fixed.
inline std::vector<int64_t> random_flags(std::mt19937_64 &rng, int64_t m) {
  static const int64_t kFlags[] = {1, 1, 2, -1, 0};
  std::vector<int64_t> f(m);
  for (auto &v : f) v = kFlags[rng() % 5];
  return f;
}

// A random problem with m constraints and n variables, taken through asympt
// (first iteration, or a later one with a random history) and gensub; a and c
// random, free flags random.
inline Subproblem random_subproblem(std::mt19937_64 &rng, int64_t m,
                                    int64_t n) {
  Subproblem s;
  s.m = m;
  s.n = n;
  std::vector<double> xmin(n), xmax(n), xold1(n), xold2(n);
  s.xval.resize(n);
  s.xlow.resize(n);
  s.xupp.resize(n);
  s.alfa.resize(n);
  s.beta.resize(n);
  for (int64_t j = 0; j < n; ++j) {
    xmin[j] = uniform(rng, -2, 1);
    xmax[j] = xmin[j] + uniform(rng, 0.1, 3);
    s.xval[j] = uniform(rng, xmin[j], xmax[j]);
    xold1[j] = uniform(rng, xmin[j], xmax[j]);
    xold2[j] = uniform(rng, xmin[j], xmax[j]);
  }
  // The asymptotes of an earlier step serve as the history of a later one.
  const int64_t first = 1;
  asymopt_asympt(&first, &m, &n, xold1.data(), xmin.data(), xmax.data(),
                 nullptr, nullptr, s.xlow.data(), s.xupp.data(), s.alfa.data(),
                 s.beta.data());
  const int64_t iter = rng() % 2 ? 1 : 5;
  asymopt_asympt(&iter, &m, &n, s.xval.data(), xmin.data(), xmax.data(),
                 xold1.data(), xold2.data(), s.xlow.data(), s.xupp.data(),
                 s.alfa.data(), s.beta.data());

  const double f0val = uniform(rng, -5, 5);
  std::vector<double> df0dx(n), fval(m), fmax(m), dfdx(m * n);
  for (auto &v : df0dx) v = uniform(rng, -2, 2);
  for (auto &v : fval) v = uniform(rng, -1, 1);
  for (auto &v : fmax) v = uniform(rng, -1, 1);
  for (auto &v : dfdx) v = rng() % 8 ? uniform(rng, -2, 2) : 0.0;
  s.p0.resize(n);
  s.q0.resize(n);
  s.p_mma.resize(m * n);
  s.q.resize(m * n);
  s.b.resize(m);
  double r0;
  asymopt_gensub(&m, &n, s.xval.data(), nullptr, nullptr, &f0val, df0dx.data(),
                 fmax.data(), fval.data(), dfdx.data(), s.p_mma.data(),
                 s.q.data(), s.b.data(), s.p0.data(), s.q0.data(), &r0,
                 s.xlow.data(), s.xupp.data());

  s.a.resize(m);
  s.c.resize(m);
  for (auto &v : s.a) v = rng() % 4 ? uniform(rng, 0, 1) : 0.0;
  for (auto &v : s.c) v = uniform(rng, 0, 2);
  s.iyfree = random_flags(rng, m);
  return s;
}

// Which smooth piece of the dual the point ulam lies in: for every design
// variable whether its unclipped minimiser is below, inside or above the move
// limits, for every free multiplier whether it exceeds c(i), and whether the
// sum for z exceeds 1. The dual is smooth where this does not change.
inline std::vector<int> smooth_piece(const Subproblem &s,
                                     const std::vector<double> &ulam) {
  // With the move limits at the asymptotes, xyzlam returns the unclipped
  // minimiser itself.
  Subproblem wide = s;
  wide.alfa = s.xlow;
  wide.beta = s.xupp;
  const Primal p = primal_point(wide, ulam);
  std::vector<int> piece;
  for (int64_t j = 0; j < s.n; ++j)
    piece.push_back(p.x[j] <= s.alfa[j] ? -1 : p.x[j] >= s.beta[j] ? 1 : 0);
  double sum = 0;
  for (int64_t i = 0; i < s.m; ++i) {
    if (s.iyfree[i] == 0) continue;
    piece.push_back(ulam[i] > s.c[i]);
    sum += s.a[i] * ulam[i];
  }
  piece.push_back(sum > 1);
  return piece;
}

// A random dual vector whose neighbourhood of radius h (in every free
// coordinate, relative to 1 + |ulam(i)|) lies in one smooth piece of the
// dual. Fixed entries get values that must be ignored. Returns false when
// none was found.
inline bool smooth_dual_point(std::mt19937_64 &rng, const Subproblem &s,
                              double h, std::vector<double> &ulam) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    ulam.assign(s.m, 0);
    const double scale = std::vector<double>{0.3, 1, 4}[rng() % 3];
    for (int64_t i = 0; i < s.m; ++i)
      ulam[i] =
          s.iyfree[i] ? uniform(rng, 0.01, 1) * scale : uniform(rng, -5, 1e3);
    const std::vector<int> piece = smooth_piece(s, ulam);
    bool smooth = true;
    for (int64_t k = 0; k < s.m && smooth; ++k) {
      if (s.iyfree[k] == 0) continue;
      for (const double sign : {-1.0, 1.0}) {
        std::vector<double> u = ulam;
        u[k] += sign * h * (1 + std::fabs(ulam[k]));
        smooth = smooth && smooth_piece(s, u) == piece;
      }
    }
    if (smooth) return true;
  }
  return false;
}

// Draws inputs with `draw` until it reports that they tell two evaluations
// apart (separate roundings against a fused multiply-add, or a sum in its
// stated order against another order); false if no such inputs turned up.
template <class Draw>
bool find_telling_inputs(std::mt19937_64 &rng, Draw draw, int tries = 200000) {
  for (int k = 0; k < tries; ++k)
    if (draw(rng)) return true;
  return false;
}

} // namespace asymopt_test
