// Every path of the exact sums gives the bits of the plain accumulator. The
// stages choose among equivalent ways of forming their sums (bins or the
// accumulators alone, the interleaved kernels, two terms at a time in SSE2
// registers or one after the other) by the number of constraints, the number
// of variables and the free set; here each way is forced through
// ExactSums::Paths, on both sides of every threshold, and each result is
// compared bit for bit with the path that adds one term after the other
// straight into the accumulators.
#include "detail.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace asymopt_test {
namespace {

using asymopt::detail::ExactSums;
using Bins = ExactSums::Paths::Bins;

struct Path {
  const char *name;
  ExactSums::Paths paths;
};

// The reference first.
const Path kPaths[] = {
    {"plain", {Bins::never, false, false}},
    {"bins", {Bins::always, false, false}},
    {"bins_vector", {Bins::always, true, false}},
    {"bins_vector_interleaved", {Bins::always, true, true}},
    {"vector", {Bins::never, true, false}},
    {"automatic", {}},
};

// What the stages with exact sums write for one subproblem and dual point.
struct Results {
  std::vector<double> x, y, gradf, hessf, x_trial, y_trial, uu, b, p0;
  double z = 0, dfdt = 0, r0 = 0;
};

struct Case {
  int64_t m, n;
  bool all_free;
  bool hessian; // also the Hessian (costly for large m and n)
};

Results run(const Case &c, const Subproblem &s, const std::vector<double> &ulam,
            const std::vector<double> &dsrch, double t,
            const ExactSums::Paths &paths) {
  const int64_t m = c.m, n = c.n;
  Results r;
  r.x.assign(size_t(n), 0.0);
  r.y.assign(size_t(m), 0.0);
  r.gradf.assign(size_t(m), 0.0);
  r.hessf.assign(packed_size(m), 0.0);
  r.x_trial = r.x;
  r.y_trial = r.y;
  r.uu = r.y;
  r.b = r.y;
  r.p0 = r.x;
  std::vector<int64_t> work(size_t(ExactSums::work_words(m)));
  const asymopt::detail::Subproblem sp{m,
                                       n,
                                       s.xlow.data(),
                                       s.xupp.data(),
                                       s.alfa.data(),
                                       s.beta.data(),
                                       s.a.data(),
                                       s.b.data(),
                                       s.c.data(),
                                       s.p_mma.data(),
                                       s.q.data(),
                                       s.p0.data(),
                                       s.q0.data(),
                                       s.iyfree.data()};
  {
    ExactSums sums(m, n, work.data(), nullptr, nullptr, paths);
    asymopt::detail::dual_gradient(sp, sums, ulam.data(), r.x.data(),
                                   r.y.data(), r.z, r.gradf.data(),
                                   c.hessian ? r.hessf.data() : nullptr);
  }
  {
    ExactSums sums(m, n, work.data(), nullptr, nullptr, paths);
    r.dfdt = asymopt::detail::directional_derivative(
        sp, sums, t, ulam.data(), dsrch.data(), r.x_trial.data(),
        r.y_trial.data(), r.uu.data());
  }
  {
    // The subproblem of the design s.xval with the slopes of p_mma and q as
    // constraint gradients.
    ExactSums sums(m, n, work.data(), nullptr, nullptr, paths);
    std::vector<double> fval(size_t(m), 0.5), fmax(size_t(m), 1.0);
    std::vector<double> p(s.p_mma.size()), q(s.q.size()),
        q0(static_cast<size_t>(n));
    std::vector<double> dfdx(s.p_mma.size());
    for (size_t k = 0; k < dfdx.size(); ++k) dfdx[k] = s.p_mma[k] - s.q[k];
    std::vector<double> df0dx(static_cast<size_t>(n));
    for (size_t j = 0; j < size_t(n); ++j) df0dx[j] = s.p0[j] - s.q0[j];
    asymopt::detail::subproblem(sums, m, n, s.xval.data(), 1.5, df0dx.data(),
                                fmax.data(), fval.data(), dfdx.data(), p.data(),
                                q.data(), r.b.data(), r.p0.data(), q0.data(),
                                r.r0, s.xlow.data(), s.xupp.data());
  }
  return r;
}

class ExactPaths : public ::testing::TestWithParam<Case> {};

TEST_P(ExactPaths, SameBitsAsThePlainAccumulator) {
  const Case c = GetParam();
  std::mt19937_64 rng(uint64_t(7919 * c.m + c.n) + (c.all_free ? 1 : 0));
  Subproblem s = random_subproblem(rng, c.m, c.n);
  if (c.all_free) s.iyfree.assign(size_t(c.m), 1);
  std::vector<double> ulam(size_t(c.m)), dsrch(size_t(c.m));
  for (auto &v : ulam) v = uniform(rng, 0, 2);
  for (auto &v : dsrch) v = uniform(rng, -1, 1);
  // Some terms zero, subnormal or of a huge range: the split kernels fall
  // back to one term at a time for the variables that have them.
  for (int k = 0; k < 6 && !s.p_mma.empty(); ++k) {
    const size_t at = size_t(rng() % s.p_mma.size());
    s.p_mma[at] = k % 3 == 0 ? 0.0 : k % 3 == 1 ? 1e-310 : 1e200;
  }
  const double t = 0.25;

  const Results want = run(c, s, ulam, dsrch, t, kPaths[0].paths);
  for (const Path &path : kPaths) {
    SCOPED_TRACE(path.name);
    const Results got = run(c, s, ulam, dsrch, t, path.paths);
    EXPECT_TRUE(same_bits(got.x, want.x)) << "x";
    EXPECT_TRUE(same_bits(got.y, want.y)) << "y";
    EXPECT_TRUE(same_bits(got.z, want.z)) << "z";
    EXPECT_TRUE(same_bits(got.gradf, want.gradf)) << "gradf";
    EXPECT_TRUE(same_bits(got.hessf, want.hessf)) << "hessf";
    EXPECT_TRUE(same_bits(got.x_trial, want.x_trial)) << "x at the trial";
    EXPECT_TRUE(same_bits(got.uu, want.uu)) << "trial gradient";
    EXPECT_TRUE(same_bits(got.dfdt, want.dfdt)) << "dfdt";
    EXPECT_TRUE(same_bits(got.b, want.b)) << "b";
    EXPECT_TRUE(same_bits(got.r0, want.r0)) << "r0";
    EXPECT_TRUE(same_bits(got.p0, want.p0)) << "p0";
  }
}

// The numbers of constraints around every threshold of the kernels (one
// constraint, pairs of rows and the odd last row, the interleaved kernels'
// 32, the block of 64 quotients, the rows with bins), each with n on both
// sides of the bin threshold and a short odd n; the Hessian where it costs
// little.
std::vector<Case> cases() {
  const int64_t nb = ExactSums::binned_min;
  std::vector<Case> v;
  for (const int64_t m : {1, 2, 3, 14, 15, 31, 32, 33, 40, 129})
    for (const int64_t n : {int64_t{37}, nb - 1, nb + 1}) {
      const bool hessian = packed_size(m) * size_t(n) <= 6000000;
      v.push_back({m, n, false, hessian});
      if (m == 15 || m == 32) v.push_back({m, n, true, hessian});
    }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExactPaths, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return "m" + std::to_string(info.param.m) + "_n" +
                                  std::to_string(info.param.n) +
                                  (info.param.all_free ? "_all_free" : "");
                         });

} // namespace
} // namespace asymopt_test
