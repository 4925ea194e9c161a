// Every argument of one MMA step in vectors, for the tests of the step
// entries: the ordered, counted and exact steps on it, a slice of its design
// variables, and a random state with a design history.
#pragma once

#include "asymopt.h"
#include "fixtures.hpp"

#include <cstdint>
#include <random>
#include <vector>

namespace asymopt_test {

// Every argument of one step for m constraints and n variables.
struct State {
  int64_t m, n;
  double geps = 1e-9, z = 0, f0val = 0;
  std::vector<double> xval, xmma, xmin, xmax, xold1, xold2, xlow, xupp, alfa,
      beta, a, b, c, y, ulam, fval, fmax, df0dx, dfdx, p_mma, q, p0, q0, uu,
      gradf, dsrch, hessf;
  std::vector<int64_t> iyfree;

  State(int64_t m_, int64_t n_) : m(m_), n(n_) {
    for (auto *v : {&xval, &xmma, &xmin, &xmax, &xold1, &xold2, &xlow, &xupp,
                    &alfa, &beta, &df0dx, &p0, &q0})
      v->assign(size_t(n), 0.0);
    for (auto *v : {&a, &b, &c, &y, &ulam, &fval, &fmax, &uu, &gradf, &dsrch})
      v->assign(size_t(m), 0.0);
    for (auto *v : {&dfdx, &p_mma, &q}) v->assign(size_t(m * n), 0.0);
    hessf.assign(packed_size(m), 0.0);
    iyfree.assign(size_t(m), 0);
  }

  // The variables lo..hi-1 of this state: n-sized arrays cut, columns of the
  // m x n matrices cut, m-sized arrays and scalars copied.
  State slice(int64_t lo, int64_t hi) const {
    State s = *this;
    s.n = hi - lo;
    for (auto v :
         {&State::xval, &State::xmma, &State::xmin, &State::xmax, &State::xold1,
          &State::xold2, &State::xlow, &State::xupp, &State::alfa, &State::beta,
          &State::df0dx, &State::p0, &State::q0})
      (s.*v).assign((this->*v).begin() + lo, (this->*v).begin() + hi);
    for (auto v : {&State::dfdx, &State::p_mma, &State::q})
      (s.*v).assign((this->*v).begin() + lo * m, (this->*v).begin() + hi * m);
    return s;
  }

  void ordered_step(int64_t iter) {
    asymopt_mmasub(&iter, &m, &n, &geps, iyfree.data(), xval.data(),
                   xmma.data(), xmin.data(), xmax.data(), xold1.data(),
                   xold2.data(), xlow.data(), xupp.data(), alfa.data(),
                   beta.data(), a.data(), b.data(), c.data(), y.data(), &z,
                   ulam.data(), &f0val, fval.data(), fmax.data(), df0dx.data(),
                   dfdx.data(), p_mma.data(), q.data(), p0.data(), q0.data(),
                   uu.data(), gradf.data(), dsrch.data(), hessf.data());
  }

  // asymopt_mmasub_counted with the same arguments.
  void counted_step(int64_t iter, int64_t *limit_hits) {
    asymopt_mmasub_counted(
        &iter, &m, &n, &geps, iyfree.data(), xval.data(), xmma.data(),
        xmin.data(), xmax.data(), xold1.data(), xold2.data(), xlow.data(),
        xupp.data(), alfa.data(), beta.data(), a.data(), b.data(), c.data(),
        y.data(), &z, ulam.data(), &f0val, fval.data(), fmax.data(),
        df0dx.data(), dfdx.data(), p_mma.data(), q.data(), p0.data(), q0.data(),
        uu.data(), gradf.data(), dsrch.data(), hessf.data(), limit_hits);
  }

  int exact_step(int64_t iter, asymopt_reducer reduce = nullptr,
                 void *context = nullptr, int64_t *limit_hits = nullptr) {
    std::vector<int64_t> work(size_t(asymopt_dist_work_size(&m)));
    return asymopt_dist_mmasub(
        &iter, &m, &n, &geps, iyfree.data(), xval.data(), xmma.data(),
        xmin.data(), xmax.data(), xold1.data(), xold2.data(), xlow.data(),
        xupp.data(), alfa.data(), beta.data(), a.data(), b.data(), c.data(),
        y.data(), &z, ulam.data(), &f0val, fval.data(), fmax.data(),
        df0dx.data(), dfdx.data(), p_mma.data(), q.data(), p0.data(), q0.data(),
        uu.data(), gradf.data(), dsrch.data(), hessf.data(), limit_hits,
        work.data(), reduce, context);
  }

  // Moves the design history on by the step just made.
  void shift() {
    xold2 = xold1;
    xold1 = xval;
    xval = xmma;
  }
};

// A design inside its box with a history, asymptotes of an earlier step and
// random values and gradients; some constraints use the extra variable.
inline State random_state(std::mt19937_64 &rng, int64_t m, int64_t n) {
  State s(m, n);
  auto u = [&](double lo, double hi) { return uniform(rng, lo, hi); };
  for (size_t j = 0; j < size_t(n); ++j) {
    s.xmin[j] = u(-2, 1);
    s.xmax[j] = s.xmin[j] + u(0.1, 3);
    s.xval[j] = u(s.xmin[j], s.xmax[j]);
    s.xold1[j] = u(s.xmin[j], s.xmax[j]);
    s.xold2[j] = u(s.xmin[j], s.xmax[j]);
    const double w = s.xmax[j] - s.xmin[j];
    s.xlow[j] = s.xold1[j] - u(0.05, 2) * w;
    s.xupp[j] = s.xold1[j] + u(0.05, 2) * w;
    s.df0dx[j] = u(-2, 2);
  }
  s.f0val = u(-3, 3);
  for (size_t i = 0; i < size_t(m); ++i) {
    s.fval[i] = u(0, 2) * double(n);
    s.fmax[i] = u(-1, 1);
    s.a[i] = rng() % 3 ? 0.0 : u(0, 1);
    s.c[i] = u(1, 100);
  }
  for (auto &v : s.dfdx) v = u(-2, 2);
  return s;
}

} // namespace asymopt_test
