// Google Benchmark of the core routines on one realistic MMA subproblem per
// size (n design variables, m constraints), and of the floor of one dual
// evaluation at m = 1. bench/make_tables.py turns the JSON output into the
// tables of bench/README.md (time per design variable, ratios to the floor).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "asymopt.h"
#include "floor_kernels.hpp"

namespace {

using Vec = std::vector<double>;

// The arrays of one MMA step for a problem that pulls the design up through
// its objective and down through m constraints that are violated at xval, so
// that every multiplier is active at the dual solution.
struct Problem {
  int64_t m, n;
  double geps = 1e-7, f0val = 1, z = 0;
  Vec xval, xmma, xmin, xmax, xold1, xold2, xlow, xupp, alfa, beta, a, b, c, y,
      ulam, fval, fmax, df0dx, dfdx, p, q, p0, q0, uu, gradf, dsrch, hessf;
  std::vector<int64_t> iyfree;

  Problem(int64_t m_, int64_t n_) : m(m_), n(n_) {
    const size_t N = n, M = m, MN = m * n, H = m * (m + 1) / 2;
    std::mt19937_64 rng(12345 + m * 7 + n);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    xval.resize(N);
    for (auto &v : xval) v = 0.2 + 0.6 * u01(rng);
    xmin.assign(N, 0.0);
    xmax.assign(N, 1.0);
    xold1 = xval;
    xold2 = xval;
    for (Vec *v : {&xmma, &xlow, &xupp, &alfa, &beta, &p0, &q0}) v->resize(N);
    df0dx.resize(N);
    for (auto &v : df0dx) v = -(0.5 + u01(rng)) / double(n);
    dfdx.resize(MN);
    for (auto &v : dfdx) v = (0.1 + u01(rng)) / double(n);
    p.resize(MN);
    q.resize(MN);
    a.assign(M, 0.0);
    c.assign(M, 1000.0);
    fval.resize(M);
    for (auto &v : fval) v = 0.05 + 0.1 * u01(rng);
    fmax.assign(M, 0.0);
    for (Vec *v : {&b, &y, &ulam, &uu, &gradf, &dsrch}) v->resize(M);
    hessf.resize(std::max<size_t>(H, 1));
    iyfree.resize(M);
  }

  void mmasub(int64_t iter = 1) {
    asymopt_mmasub(&iter, &m, &n, &geps, iyfree.data(), xval.data(),
                   xmma.data(), xmin.data(), xmax.data(), xold1.data(),
                   xold2.data(), xlow.data(), xupp.data(), alfa.data(),
                   beta.data(), a.data(), b.data(), c.data(), y.data(), &z,
                   ulam.data(), &f0val, fval.data(), fmax.data(), df0dx.data(),
                   dfdx.data(), p.data(), q.data(), p0.data(), q0.data(),
                   uu.data(), gradf.data(), dsrch.data(), hessf.data());
  }
  void gradi(const double *u) {
    asymopt_gradi(&m, &n, xmma.data(), y.data(), u, xlow.data(), xupp.data(),
                  alfa.data(), beta.data(), a.data(), b.data(), c.data(),
                  p.data(), q.data(), p0.data(), q0.data(), gradf.data(),
                  iyfree.data());
  }
  void hessi(const double *u) {
    asymopt_hessi(&m, &n, u, hessf.data(), xmma.data(), y.data(), alfa.data(),
                  beta.data(), a.data(), b.data(), c.data(), p.data(), q.data(),
                  p0.data(), q0.data(), xlow.data(), xupp.data(),
                  iyfree.data());
  }
  double linder(double t, const double *u, const double *d) {
    double dfdt;
    asymopt_linder(&m, &n, &t, &dfdt, u, d, xmma.data(), y.data(), uu.data(),
                   xlow.data(), xupp.data(), alfa.data(), beta.data(), a.data(),
                   b.data(), c.data(), p.data(), q.data(), p0.data(), q0.data(),
                   iyfree.data());
    return dfdt;
  }
};

// One step at iteration 1 fixes the subproblem; the dual solution of that
// step (every multiplier free) is the point where the dual routines are
// measured, as in the late iterations of the dual solver.
struct Setup {
  Problem pb;
  Vec ulam_opt;
  Setup(int64_t m, int64_t n) : pb(m, n) {
    pb.mmasub();
    ulam_opt = pb.ulam;
    std::fill(pb.iyfree.begin(), pb.iyfree.end(), 1);
  }
};

// The last problem is kept, since Google Benchmark calls a benchmark function
// several times while it sizes the iteration count.
Setup &setup(int64_t m, int64_t n) {
  static std::unique_ptr<Setup> last;
  if (!last || last->pb.m != m || last->pb.n != n) {
    last.reset();
    last = std::make_unique<Setup>(m, n);
  }
  return *last;
}

void per_variable(benchmark::State &st, int64_t m, int64_t n) {
  st.counters["m"] = double(m);
  st.counters["n"] = double(n);
}

void BM_dual_eval(benchmark::State &st) {
  const int64_t m = st.range(0), n = st.range(1);
  Setup &s = setup(m, n);
  for (auto _ : st) {
    s.pb.gradi(s.ulam_opt.data());
    benchmark::ClobberMemory();
  }
  per_variable(st, m, n);
}

void BM_hessi(benchmark::State &st) {
  const int64_t m = st.range(0), n = st.range(1);
  Setup &s = setup(m, n);
  for (auto _ : st) {
    s.pb.hessi(s.ulam_opt.data());
    benchmark::ClobberMemory();
  }
  per_variable(st, m, n);
}

// Processor seconds per call of fn, over reps calls.
template <class Fn> double seconds_per_call(Fn &&fn, int64_t reps) {
  const std::clock_t start = std::clock();
  for (int64_t r = 0; r < reps; ++r) {
    fn();
    benchmark::ClobberMemory();
  }
  return double(std::clock() - start) / CLOCKS_PER_SEC / double(reps);
}

// Time of one call of a over that of one call of b: the two alternate in
// five rounds, and the fastest round of each counts, which keeps the load of
// other processes out of the ratio.
template <class A, class B> double time_ratio(A &&a, B &&b, int64_t reps) {
  const int64_t per_round = std::max<int64_t>(1, reps / 5);
  double ta = 1e300, tb = 1e300;
  for (int round = 0; round < 5; ++round) {
    ta = std::min(ta, seconds_per_call(a, per_round));
    tb = std::min(tb, seconds_per_call(b, per_round));
  }
  return ta / tb;
}

// The line search of the first subspace iteration: from ulam = 0 along the
// gradient there, with the growth factor 256. Its cost in evaluations of the
// directional derivative is measured, not counted inside it: the time of one
// search over that of one linder call at the unit step, on the same arrays.
void BM_linese(benchmark::State &st) {
  const int64_t m = st.range(0), n = st.range(1);
  Setup &s = setup(m, n);
  Problem &pb = s.pb;
  const Vec zero(m, 0.0);
  pb.gradi(zero.data());
  const Vec dsrch = pb.gradf;
  const double tmax = 1e20;
  const int64_t ihity = 0, itesub = 1;
  int64_t ihitmx = 0;
  double topt = 0;
  auto search = [&] {
    asymopt_linese(&m, &n, &tmax, &topt, zero.data(), dsrch.data(),
                   pb.xmma.data(), pb.y.data(), pb.uu.data(), pb.xlow.data(),
                   pb.xupp.data(), pb.alfa.data(), pb.beta.data(), pb.a.data(),
                   pb.b.data(), pb.c.data(), pb.p.data(), pb.q.data(),
                   pb.p0.data(), pb.q0.data(), pb.iyfree.data(), &ihity,
                   &ihitmx, &itesub);
  };
  for (auto _ : st) {
    search();
    benchmark::ClobberMemory();
  }
  const auto eval = [&] { pb.linder(1.0, zero.data(), dsrch.data()); };
  st.counters["evals"] =
      time_ratio(search, eval, std::max<int64_t>(5, st.iterations()));
  per_variable(st, m, n);
}

void BM_mmasub(benchmark::State &st) {
  const int64_t m = st.range(0), n = st.range(1);
  Problem pb(m, n);
  for (auto _ : st) {
    pb.mmasub();
    benchmark::ClobberMemory();
  }
  per_variable(st, m, n);
}

// ldlfac + ldlsol on the dual Hessian of order m (shifted as the subspace
// iteration shifts it); the copy of the matrix that ldlfac overwrites is
// part of the measured time.
void BM_ldl(benchmark::State &st) {
  const int64_t m = st.range(0);
  const int64_t n = 1000;
  Setup &s = setup(m, n);
  s.pb.hessi(s.ulam_opt.data());
  Vec H(s.pb.hessf.begin(), s.pb.hessf.begin() + m * (m + 1) / 2);
  for (int64_t k = 0, d = 0; k < m; d += m - k, ++k) H[d] += 1e-4;
  Vec work(H.size()), e(m), rhs(m, 1.0), x(m);
  const double eps = 1e-7;
  for (auto _ : st) {
    std::memcpy(work.data(), H.data(), H.size() * sizeof(double));
    asymopt_ldlfac(&m, &eps, work.data(), e.data());
    asymopt_ldlsol(&m, rhs.data(), work.data(), x.data());
    benchmark::ClobberMemory();
  }
  st.counters["m"] = double(m);
}

// ---- floor of one dual evaluation at m = 1, per design variable ----------

void BM_floor_add_chain(benchmark::State &st) {
  const int64_t n = st.range(0);
  const int64_t len = 1024;
  Vec t1(len, 1e-3), t2(len, 2e-3);
  for (auto _ : st)
    benchmark::DoNotOptimize(
        floor_kernels::add_chain(t1.data(), t2.data(), len, n / len));
  st.counters["n"] = double(n);
}

void BM_floor_sqrt_div(benchmark::State &st, floor_kernels::SqrtDivFn fn) {
  const int64_t n = st.range(0);
  const int64_t len = 512; // operands stay in the first-level cache
  Vec a(len), b(len), c(len), out(len);
  for (int64_t j = 0; j < len; ++j) {
    a[j] = 1.0 + j;
    b[j] = 2.0 + j;
    c[j] = 3.0 + j;
  }
  for (auto _ : st) {
    for (int64_t r = 0; r < n / len; ++r) {
      fn(a.data(), b.data(), c.data(), out.data(), len);
      benchmark::ClobberMemory();
    }
  }
  st.counters["n"] = double(n);
}

void BM_floor_traffic(benchmark::State &st) {
  const int64_t n = st.range(0);
  std::vector<Vec> in(8, Vec(n, 1.0));
  Vec out(n);
  const double *ptrs[8];
  for (int k = 0; k < 8; ++k) ptrs[k] = in[k].data();
  for (auto _ : st) {
    floor_kernels::traffic(ptrs, out.data(), n);
    benchmark::ClobberMemory();
  }
  st.counters["n"] = double(n);
  st.SetBytesProcessed(int64_t(st.iterations()) * n * 9 * 8);
}

void register_all() {
  const std::vector<int64_t> ns{100, 1000, 10000, 100000, 1000000};
  const std::vector<int64_t> ms{1, 10, 100};
  // Grouped by size, so that the subproblem of one size is built once for
  // all the routines measured on it.
  for (int64_t m : ms)
    for (int64_t n : ns) {
      const double mn = double(m) * double(n);
      auto add = [&](const char *name, void (*fn)(benchmark::State &)) {
        benchmark::RegisterBenchmark(name, fn)
            ->Args({m, n})
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.05);
      };
      if (mn <= 1e7) add("dual_eval", BM_dual_eval);
      if (mn * double(m) <= 1e8) add("hessi", BM_hessi);
      if (mn <= 1e7) add("linese", BM_linese);
      if (mn <= 1e6) add("mmasub", BM_mmasub);
    }
  for (int64_t m : {1, 2, 5, 10, 20, 50, 100})
    benchmark::RegisterBenchmark("ldlfac+ldlsol", BM_ldl)
        ->Arg(m)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.05);

  const int64_t n = 1000000;
  benchmark::RegisterBenchmark("floor/add_chain", BM_floor_add_chain)
      ->Arg(n)
      ->Unit(benchmark::kMicrosecond);
  for (const auto &k : floor_kernels::sqrt_div_kernels())
    benchmark::RegisterBenchmark(
        (std::string("floor/sqrt_div/") + k.name).c_str(),
        [fn = k.fn](benchmark::State &st) { BM_floor_sqrt_div(st, fn); })
        ->Arg(n)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("floor/traffic", BM_floor_traffic)
      ->Arg(n)
      ->Unit(benchmark::kMicrosecond);
  // The dual evaluation it is compared with, measured next to the floor.
  benchmark::RegisterBenchmark("floor/dual_eval", BM_dual_eval)
      ->Args({1, n})
      ->Unit(benchmark::kMicrosecond);
}

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
