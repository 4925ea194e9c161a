/*
 * Draws one optimisation problem from the fuzz bytes and lets the library derive what depends on
 * it, so that arguments passed together agree. Values flow one way: box and design points, then
 * asymptotes and move limits, then gradients and the subproblem, then multipliers and scalars.
 * Reads from the Source are sequential, so adding, dropping or reordering a draw changes how
 * stored inputs decode.
 */
#include "problem.hpp"

#include <asymopt.h>

#include <cstring>

namespace asymopt::fuzz {

World well_formed(Source &s, const char *name, const Shape &sh) {
  World w;
  const std::size_t M = sh.M, N = sh.N;
  auto vec = [&](std::size_t len, double lo, double hi) {
    std::vector<double> v(len);
    for (double &x : v) x = s.uniform(lo, hi);
    return v;
  };
  static const double tolerances[] = {1e-5, 1e-3, 1e-9, 1e-12};
  const double geps = tolerances[s.byte() % 4];

  if (std::strcmp(name, "ldlfac") == 0 || std::strcmp(name, "ldlsol") == 0) {
    // A symmetric matrix B^T B + diagonal, or an arbitrary symmetric one.
    const std::size_t k = N;
    // Row-major; only the lower triangle (j <= i) is filled, and the packing below reads nothing
    // else.
    std::vector<double> full(k * k, 0.0);
    const bool spd = s.byte() % 2 == 0;
    const std::vector<double> B = vec(k * k, -2, 2);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double v = 0;
        if (spd) {
          for (std::size_t h = 0; h < k; ++h) v += B[h * k + i] * B[h * k + j];
          if (i == j) v += s.uniform(0, 1);
        } else {
          v = B[i * k + j];
        }
        full[i * k + j] = v;
      }
    // Lower triangle by columns: for k = 3 the order is (0,0), (1,0), (2,0), (1,1), (2,1), (2,2).
    std::vector<double> packed;
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = j; i < k; ++i) packed.push_back(full[i * k + j]);
    w.d["adl"] = packed;
    w.d["eps"] = {geps};
    w.d["b"] = vec(k, -5, 5);
    std::vector<double> e(k);
    const int64_t kk = int64_t(k);
    // Factors packed in place, so adl has to be copied before this call and dl after it.
    asymopt_ldlfac(&kk, &geps, packed.data(), e.data());
    w.d["dl"] = packed;
    return w;
  }

  // Design, box and history.
  std::vector<double> xmin(N), xmax(N), xval(N), xold1(N), xold2(N);
  for (std::size_t j = 0; j < N; ++j) {
    xmin[j] = s.uniform(-5, 5);
    // A byte divisible by 8 gives a box of zero width, where xval, xold1 and xold2 all equal xmin.
    xmax[j] = xmin[j] + (s.byte() % 8 == 0 ? 0.0 : s.uniform(0.01, 10));
    xval[j] = s.uniform(xmin[j], xmax[j]);
    xold1[j] = s.uniform(xmin[j], xmax[j]);
    xold2[j] = s.uniform(xmin[j], xmax[j]);
  }
  std::vector<double> xlow(N), xupp(N), alfa(N), beta(N);
  // Lengths come from M and N, not the raw counts, so a count <= 0 is passed as 0 and matches the
  // empty vectors.
  const int64_t first = 1, nn = int64_t(N), mm = int64_t(M);
  asymopt_asympt(&first, &mm, &nn, xval.data(), xmin.data(), xmax.data(),
                 xold1.data(), xold2.data(), xlow.data(), xupp.data(),
                 alfa.data(), beta.data());
  // The call with iteration 1 has already filled xlow and xupp, so this one finds asymptotes
  // there, not the zeros the vectors start with.
  if (sh.iter > 2)
    asymopt_asympt(&sh.iter, &mm, &nn, xval.data(), xmin.data(), xmax.data(),
                   xold1.data(), xold2.data(), xlow.data(), xupp.data(),
                   alfa.data(), beta.data());
  // mmasub and asympt read the asymptotes of the previous step, the others
  // the ones just made.
  w.d["xmin"] = xmin;
  w.d["xmax"] = xmax;
  w.d["xval"] = xval;
  w.d["xold1"] = xold1;
  w.d["xold2"] = xold2;
  w.d["xlow"] = xlow;
  w.d["xupp"] = xupp;
  w.d["alfa"] = alfa;
  w.d["beta"] = beta;

  // Functions and the subproblem.
  const std::vector<double> f0val = vec(1, -10, 10), fval = vec(M, -10, 10),
                            fmax = vec(M, -10, 10), df0dx = vec(N, -10, 10),
                            dfdx = vec(M * N, -10, 10);
  std::vector<double> p_mma(M * N), q(M * N), b(M), p0(N), q0(N);
  double r0;
  asymopt_gensub(&mm, &nn, xval.data(), xmin.data(), xmax.data(), f0val.data(),
                 df0dx.data(), fmax.data(), fval.data(), dfdx.data(),
                 p_mma.data(), q.data(), b.data(), p0.data(), q0.data(), &r0,
                 xlow.data(), xupp.data());
  w.d["f0val"] = f0val;
  w.d["fval"] = fval;
  w.d["fmax"] = fmax;
  w.d["df0dx"] = df0dx;
  w.d["dfdx"] = dfdx;
  w.d["p_mma"] = p_mma;
  w.d["q"] = q;
  w.d["b"] = b;
  w.d["p0"] = p0;
  w.d["q0"] = q0;

  std::vector<double> a(M), c(M), ulam(M), dsrch(M);
  std::vector<int64_t> iyfree(M);
  for (std::size_t i = 0; i < M; ++i) {
    // One byte steers three choices through different moduli, so special values meet in varied
    // combinations: 0 gives a = 0, c = 1000, ulam = 0, while 4 gives a = 1, c = 1000 and a drawn
    // ulam.
    const uint8_t sel = s.byte();
    a[i] = sel % 3 == 0 ? 0.0 : sel % 3 == 1 ? 1.0 : s.uniform(0, 5);
    c[i] = sel % 4 == 0 ? 1000.0 : s.uniform(0, 100);
    ulam[i] = sel % 5 == 0 ? 0.0 : s.uniform(0, 10);
    dsrch[i] = s.uniform(-10, 10);
    iyfree[i] = s.byte() % 3 == 0 ? 0 : 1;
  }
  w.d["a"] = a;
  w.d["c"] = c;
  w.d["ulam"] = ulam;
  w.d["dsrch"] = dsrch;
  w.i["iyfree"] = iyfree;
  w.d["geps"] = {geps};
  w.d["t"] = {s.byte() % 4 == 0 ? 0.0 : s.uniform(0, 4)};
  w.d["tmax"] = {s.byte() % 4 == 0 ? 1e20 : s.uniform(0, 4)};
  w.i["itesub"] = {s.pick(1, 8)};
  return w;
}

} // namespace asymopt::fuzz
