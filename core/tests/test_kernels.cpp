// Differential tests of the optimized dual kernels: each exported routine
// against a straightforward scalar version of its formulas, written here one
// statement per formula step in the order of the algorithm, compared bit for
// bit on random inputs that include NaN, infinities, signed zeros,
// negative values, every kind of free flag (0, 1, 2, -1) and zero or
// negative counts. Guard elements around every array catch writes out of
// bounds, and arrays a routine must not touch are compared whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "asymopt.h"
#include "fixtures.hpp"

namespace {

using asymopt_test::bits;
using asymopt_test::Guarded;
using Vec = Guarded<double>;
using Flags = Guarded<int64_t>;

// ---- plain scalar versions ------------------------------------------------

bool is_free(int64_t f) { return f != 0; }

double clip(double v, double lo, double hi) {
  v = lo > v ? lo : v;
  return hi < v ? hi : v;
}

struct Sub {
  int64_t m, n;
  const double *xlow, *xupp, *alfa, *beta, *a, *b, *c, *p, *q, *p0, *q0;
  const int64_t *iyfree;
};

void plain_xyzlam(const Sub &s, const double *ulam, double *x, double *y,
                  double &z) {
  for (int64_t j = 0; j < s.n; ++j) {
    double P = s.p0[j];
    double Q = s.q0[j];
    for (int64_t i = 0; i < s.m; ++i) {
      if (is_free(s.iyfree[i])) {
        P = P + s.p[j * s.m + i] * ulam[i];
        Q = Q + ulam[i] * s.q[j * s.m + i];
      }
    }
    const double sP = std::sqrt(P);
    const double sQ = std::sqrt(Q);
    const double xt = (s.xlow[j] * sP + s.xupp[j] * sQ) / (sP + sQ);
    x[j] = clip(xt, s.alfa[j], s.beta[j]);
  }
  if (s.m <= 0) {
    z = 0;
    return;
  }
  for (int64_t i = 0; i < s.m; ++i) y[i] = 0;
  double sum = 0;
  for (int64_t i = 0; i < s.m; ++i) {
    if (is_free(s.iyfree[i])) {
      sum = sum + s.a[i] * ulam[i];
      const double d = ulam[i] - s.c[i];
      if (d > 0) y[i] = d;
    }
  }
  z = sum - 1 > 0 ? 10 * (sum - 1) : 0;
}

void plain_gradi(const Sub &s, const double *ulam, double *x, double *y,
                 double *gradf) {
  double z;
  plain_xyzlam(s, ulam, x, y, z);
  if (s.m <= 0) return;
  for (int64_t i = 0; i < s.m; ++i) gradf[i] = (-s.b[i] - y[i]) - s.a[i] * z;
  for (int64_t j = 0; j < s.n; ++j) {
    const double u = s.xupp[j] - x[j];
    const double w = x[j] - s.xlow[j];
    for (int64_t i = 0; i < s.m; ++i)
      gradf[i] = (gradf[i] + s.p[j * s.m + i] / u) + s.q[j * s.m + i] / w;
  }
}

double plain_linder(const Sub &s, double t, const double *ulam,
                    const double *dsrch, double *x, double *y, double *uu) {
  for (int64_t i = 0; i < s.m; ++i) {
    uu[i] = 0;
    if (is_free(s.iyfree[i])) {
      const double v = t * dsrch[i] + ulam[i];
      uu[i] = 0 > v ? 0 : v;
    }
  }
  double z;
  plain_xyzlam(s, uu, x, y, z);
  if (s.m <= 0) return 0;
  for (int64_t i = 0; i < s.m; ++i) {
    uu[i] = 0;
    if (is_free(s.iyfree[i])) uu[i] = (-s.b[i] - y[i]) - s.a[i] * z;
  }
  for (int64_t j = 0; j < s.n; ++j) {
    const double u = s.xupp[j] - x[j];
    const double w = x[j] - s.xlow[j];
    for (int64_t i = 0; i < s.m; ++i)
      if (is_free(s.iyfree[i]))
        uu[i] = (uu[i] + s.p[j * s.m + i] / u) + s.q[j * s.m + i] / w;
  }
  double dfdt = 0;
  for (int64_t i = 0; i < s.m; ++i)
    if (is_free(s.iyfree[i])) dfdt = uu[i] * dsrch[i] + dfdt;
  return dfdt;
}

void plain_hessi(const Sub &s, const double *ulam, double *hessf) {
  const int64_t m = s.m;
  if (m <= 0) return;
  auto H = [&](int64_t i, int64_t k) -> double & {
    return hessf[i + k * (2 * m - k - 1) / 2];
  };
  for (int64_t p = 0; p < m * (m + 1) / 2; ++p) hessf[p] = 0;
  double sum = 0;
  for (int64_t i = 0; i < m; ++i) {
    if (is_free(s.iyfree[i])) {
      if (ulam[i] > s.c[i]) H(i, i) = 1;
      sum = sum + ulam[i] * s.a[i];
    }
  }
  if (sum > 1)
    for (int64_t i = 0; i < m; ++i)
      for (int64_t k = i; k < m; ++k)
        if (is_free(s.iyfree[i]) && is_free(s.iyfree[k]))
          H(k, i) = (s.a[k] * 10) * s.a[i] + H(k, i);
  for (int64_t j = 0; j < s.n; ++j) {
    double P = s.p0[j];
    double Q = s.q0[j];
    for (int64_t i = 0; i < m; ++i) {
      if (is_free(s.iyfree[i])) {
        P = P + s.p[j * m + i] * ulam[i];
        Q = Q + ulam[i] * s.q[j * m + i];
      }
    }
    const double sP = std::sqrt(P);
    const double sQ = std::sqrt(Q);
    const double xt = (s.xupp[j] * sQ + s.xlow[j] * sP) / (sQ + sP);
    if (xt >= s.beta[j] || s.alfa[j] >= xt) continue;
    const double u = s.xupp[j] - xt;
    const double w = xt - s.xlow[j];
    const double u2 = u * u;
    const double w2 = w * w;
    const double N = (Q + Q) / (w * w2) + (P + P) / (u * u2);
    for (int64_t k = 0; k < m; ++k) {
      if (!is_free(s.iyfree[k])) continue;
      const double gk = s.p[j * m + k] / u2 - s.q[j * m + k] / w2;
      H(k, k) = (gk * gk) / N + H(k, k);
      for (int64_t r = k + 1; r < m; ++r) {
        if (!is_free(s.iyfree[r])) continue;
        const double gr = s.p[j * m + r] / u2 - s.q[j * m + r] / w2;
        H(r, k) = (gk * gr) / N + H(r, k);
      }
    }
  }
}

// ---- random inputs --------------------------------------------------------

// The NaN that this machine's arithmetic produces itself (0/0, sqrt(-1),
// inf - inf). When two NaNs of different bits meet in one operation, the
// hardware keeps one of them by operand position, and for a commutative
// operation the compiler chooses that position in either version; with every
// input NaN equal to the generated one, each NaN result has the same bits
// whichever operand is kept, so NaN results are compared bit for bit too.
// (b enters the formulas negated, so its NaN is the negated machine NaN.)
double machine_nan() {
  volatile double zero = 0.0;
  return zero / zero;
}

// Mostly values that satisfy the subproblem's invariants, with a share of
// special values: NaN, infinities, zeros of both signs, negative, subnormal
// and huge numbers.
class Source {
public:
  Source(uint64_t seed, double special) : rng_(seed), special_(special) {}

  double value(double lo, double hi, bool negated = false) {
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < special_) {
      static const double kSpecial[] = {
          machine_nan(),
          machine_nan(),
          std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(),
          0.0,
          -0.0,
          -1.5,
          std::numeric_limits<double>::denorm_min(),
          1e300};
      const double v = kSpecial[std::uniform_int_distribution<int>(0, 8)(rng_)];
      return negated && std::isnan(v) ? -v : v;
    }
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  // A free flag of any kind; fixed (0) only when allowed.
  int64_t flag(bool fixed_allowed) {
    static const int64_t kFlags[] = {1, 2, -1, 1, 0};
    return kFlags[std::uniform_int_distribution<int>(0, fixed_allowed ? 4 : 3)(
        rng_)];
  }
  bool chance(double p) {
    return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }

private:
  std::mt19937_64 rng_;
  double special_;
};

size_t count(int64_t k) { return k > 0 ? static_cast<size_t>(k) : 0; }

// A random subproblem; the sizes of the arrays follow m and n (empty for
// counts of zero or less).
struct Data {
  int64_t m, n;
  Vec xlow, xupp, alfa, beta, a, b, c, p, q, p0, q0, ulam, dsrch;
  Flags iyfree;
  double t;

  Data(int64_t m_, int64_t n_, bool all_free, Source &src)
      : m(m_), n(n_), xlow(count(n_)), xupp(count(n_)), alfa(count(n_)),
        beta(count(n_)), a(count(m_)), b(count(m_)), c(count(m_)),
        p(count(m_) * count(n_)), q(count(m_) * count(n_)), p0(count(n_)),
        q0(count(n_)), ulam(count(m_)), dsrch(count(m_)), iyfree(count(m_)) {
    for (size_t j = 0; j < count(n); ++j) {
      xlow[j] = src.value(-1.0, -0.5);
      xupp[j] = src.value(1.5, 2.0);
      // Move limits that sometimes cross, so the upper one prevails.
      alfa[j] = src.value(-0.4, 0.6);
      beta[j] = src.chance(0.1) ? src.value(-0.4, 0.0) : src.value(0.4, 1.4);
      p0[j] = src.value(0.0, 2.0);
      q0[j] = src.value(0.0, 2.0);
    }
    for (size_t k = 0; k < p.size(); ++k) {
      p[k] = src.value(0.0, 1.0);
      q[k] = src.value(0.0, 1.0);
    }
    for (size_t i = 0; i < count(m); ++i) {
      a[i] = src.value(0.0, 1.0);
      b[i] = src.value(-1.0, 1.0, true);
      c[i] = src.value(0.0, 2.0);
      ulam[i] = src.chance(0.2) ? 0.0 : src.value(0.0, 3.0);
      dsrch[i] = src.value(-2.0, 2.0);
      iyfree[i] = src.flag(!all_free);
    }
    t = src.chance(0.2) ? src.value(0.0, 0.0) : src.value(0.0, 4.0);
  }

  Sub sub() const {
    return Sub{m,           n,         xlow.data(), xupp.data(),  alfa.data(),
               beta.data(), a.data(),  b.data(),    c.data(),     p.data(),
               q.data(),    p0.data(), q0.data(),   iyfree.data()};
  }
};

// Whole buffers, guards included, equal bit for bit.
template <class T>
::testing::AssertionResult same(const char *what, const Guarded<T> &got,
                                const Guarded<T> &want) {
  if (!got.guards_intact())
    return ::testing::AssertionFailure() << what << ": guard overwritten";
  for (size_t i = 0; i < got.size(); ++i) {
    uint64_t g, w;
    if constexpr (std::is_same_v<T, double>) {
      g = bits(got[i]);
      w = bits(want[i]);
    } else {
      g = static_cast<uint64_t>(got[i]);
      w = static_cast<uint64_t>(want[i]);
    }
    if (g != w)
      return ::testing::AssertionFailure()
             << what << "[" << i << "]: got " << got[i] << " (0x" << std::hex
             << g << "), want " << want[i] << " (0x" << w << ")";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same(const char *what, double got, double want) {
  if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << what << ": got " << got << ", want " << want;
}

struct Case {
  const char *name;
  int64_t m, n;
  double special; // share of special values among the inputs
  bool all_free;  // no fixed dual variable
  int trials;
};

class Kernels : public ::testing::TestWithParam<Case> {};

TEST_P(Kernels, MatchPlainVersionsBitForBit) {
  const Case cs = GetParam();
  for (int trial = 0; trial < cs.trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Source src(1000003u * static_cast<uint64_t>(trial) + cs.m * 131 + cs.n,
               cs.special);
    const Data d(cs.m, cs.n, cs.all_free, src);
    const Sub s = d.sub();
    const size_t N = count(cs.n), M = count(cs.m);

    { // xyzlam
      Vec x(N), y(M), xr(N), yr(M);
      double z = 7, zr = 7;
      asymopt_xyzlam(&d.m, &d.n, x.data(), y.data(), &z, d.ulam.data(),
                     d.xlow.data(), d.xupp.data(), d.alfa.data(), d.beta.data(),
                     d.a.data(), d.b.data(), d.c.data(), d.p.data(), d.q.data(),
                     d.p0.data(), d.q0.data(), d.iyfree.data());
      plain_xyzlam(s, d.ulam.data(), xr.data(), yr.data(), zr);
      EXPECT_TRUE(same("xyzlam x", x, xr));
      EXPECT_TRUE(same("xyzlam y", y, yr));
      EXPECT_TRUE(same("xyzlam z", z, zr));
    }
    { // gradi
      Vec x(N), y(M), g(M), xr(N), yr(M), gr(M);
      asymopt_gradi(&d.m, &d.n, x.data(), y.data(), d.ulam.data(),
                    d.xlow.data(), d.xupp.data(), d.alfa.data(), d.beta.data(),
                    d.a.data(), d.b.data(), d.c.data(), d.p.data(), d.q.data(),
                    d.p0.data(), d.q0.data(), g.data(), d.iyfree.data());
      plain_gradi(s, d.ulam.data(), xr.data(), yr.data(), gr.data());
      EXPECT_TRUE(same("gradi x", x, xr));
      EXPECT_TRUE(same("gradi y", y, yr));
      EXPECT_TRUE(same("gradi gradf", g, gr));
    }
    { // linder
      Vec x(N), y(M), uu(M), xr(N), yr(M), uur(M);
      double dfdt = 7;
      asymopt_linder(&d.m, &d.n, &d.t, &dfdt, d.ulam.data(), d.dsrch.data(),
                     x.data(), y.data(), uu.data(), d.xlow.data(),
                     d.xupp.data(), d.alfa.data(), d.beta.data(), d.a.data(),
                     d.b.data(), d.c.data(), d.p.data(), d.q.data(),
                     d.p0.data(), d.q0.data(), d.iyfree.data());
      const double dfdtr = plain_linder(s, d.t, d.ulam.data(), d.dsrch.data(),
                                        xr.data(), yr.data(), uur.data());
      EXPECT_TRUE(same("linder x", x, xr));
      EXPECT_TRUE(same("linder y", y, yr));
      EXPECT_TRUE(same("linder uu", uu, uur));
      EXPECT_TRUE(same("linder dfdt", dfdt, dfdtr));
    }
    { // hessi
      Vec h(count(cs.m) * (count(cs.m) + 1) / 2), hr(h.size());
      asymopt_hessi(&d.m, &d.n, d.ulam.data(), h.data(), nullptr, nullptr,
                    d.alfa.data(), d.beta.data(), d.a.data(), d.b.data(),
                    d.c.data(), d.p.data(), d.q.data(), d.p0.data(),
                    d.q0.data(), d.xlow.data(), d.xupp.data(), d.iyfree.data());
      plain_hessi(s, d.ulam.data(), hr.data());
      EXPECT_TRUE(same("hessi hessf", h, hr));
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Sizes around the vector width (odd and even n, single variables), the
// one-constraint path, several constraints, and more constraints than the
// local gradient buffer of the directional derivative holds.
const Case kCases[] = {
    {"m0_n0", 0, 0, 0.1, false, 20},
    {"negative_counts", -2, -3, 0.1, false, 20},
    {"m1_n_negative", 1, -1, 0.1, false, 20},
    {"m0_n7", 0, 7, 0.1, false, 200},
    {"m1_n1", 1, 1, 0.2, false, 400},
    {"m1_n2", 1, 2, 0.2, false, 400},
    {"m1_n9_valid", 1, 9, 0.0, false, 200},
    {"m1_n9", 1, 9, 0.1, false, 400},
    {"m1_n64", 1, 64, 0.02, false, 200},
    {"m2_n5", 2, 5, 0.1, false, 300},
    {"m3_n8", 3, 8, 0.1, false, 300},
    {"m3_n8_all_free", 3, 8, 0.1, true, 300},
    {"m7_n33_valid", 7, 33, 0.0, false, 100},
    {"m7_n33", 7, 33, 0.05, false, 200},
    {"m7_n33_all_free_valid", 7, 33, 0.0, true, 100},
    {"m7_n33_all_free", 7, 33, 0.05, true, 200},
    {"m17_n4", 17, 4, 0.05, false, 100},
    {"m40_n6_all_free", 40, 6, 0.02, true, 50},
    {"m300_n3", 300, 3, 0.01, false, 20},
    {"m300_n3_all_free", 300, 3, 0.01, true, 20},
};

INSTANTIATE_TEST_SUITE_P(DualKernels, Kernels, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           return i.param.name;
                         });

} // namespace
