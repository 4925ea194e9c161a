// Private to the core: index arithmetic, the subproblem view and the internal
// entry points that the exported routines share. Indices here are 0-based.
//
// Bit reproducibility. Every routine gives the same bits on every platform and
// build, so its arithmetic is fixed: double precision throughout, rounded to
// nearest, with no fused multiply-add (the build turns contraction off and
// refuses -ffast-math). Parentheses fix the grouping of every expression of
// three or more operands, and a note marks the places where a shorter or more
// natural grouping would change the last bit. Sums run in ascending index
// order unless a loop says otherwise. The constants with an f suffix are
// single-precision values on purpose (0.7f is 0.699999988079071, not 0.7);
// they are written widen(0.7f) so the widening to double is visible, and a
// product of two of them is formed in double from the widened values.
// Constants that both precisions hold exactly (0.5, 1, 10, 256) are plain.
//
// Call chain of one step, asymopt_mmasub -> mma_step (mmasub.cpp):
//   move_asymptotes (asympt.cpp)         xlow, xupp, alfa, beta
//   subproblem (gensub.cpp)              p0, q0, p_mma, q, b
//   dual_maximization (maxim.cpp)        active set over iyfree, ulam from 0
//     dual_gradient (gradi.cpp)          elastic_and_extra, primal_sweep
//     subspace_iteration (subspa.cpp)    once per change of the free set
//       line_search_linder (linese.cpp)  line_search (line_search.hpp) over
//         directional_derivative (linder.cpp), itself a primal_sweep
//       dual_hessian (hessi.cpp), ldl_factor, ldl_solve (ldlfac, ldlsol.cpp)
//     primal_point (xyzlam.cpp)          the new design xmma, y and z
// Every other exported asymopt_<name> is a thin wrapper over one of these.
#pragma once

#include <cmath>
#include <cstdint>

#include "sums.hpp"

namespace asymopt::detail {

// A single-precision literal widened to double: widen(0.97f) is
// 0.9700000286102295.
constexpr double widen(float v) { return static_cast<double>(v); }

// Element (i,j) of an m x n matrix stored column by column.
inline int64_t colmajor(int64_t i, int64_t j, int64_t m) { return j * m + i; }

// Element (i,j), i >= j, of a packed symmetric matrix of order k whose lower
// triangle is stored column by column. Column j starts at j*(2k-j+1)/2.
inline int64_t packed(int64_t i, int64_t j, int64_t k) {
  return i + j * (2 * k - j - 1) / 2;
}

// Number of elements of a packed symmetric matrix of order k.
inline int64_t packed_size(int64_t k) { return k * (k + 1) / 2; }

// Any non-zero flag marks a free dual variable.
inline bool is_free(int64_t flag) { return flag != 0; }

// Clip to [lo, hi], the lower limit first so that hi prevails when lo > hi.
// A NaN passes both comparisons unchanged.
inline double clip(double v, double lo, double hi) {
  v = lo > v ? lo : v;
  return hi < v ? hi : v;
}

// The arrays that define one MMA subproblem: everything the dual routines read
// and never write.
struct Subproblem {
  int64_t m;
  int64_t n;
  const double *xlow;
  const double *xupp;
  const double *alfa;
  const double *beta;
  const double *a;
  const double *b;
  const double *c;
  const double *p_mma;
  const double *q;
  const double *p0;
  const double *q0;
  const int64_t *iyfree;
};

// P = p0(j) + sum over free i of p(i,j)*ulam(i), Q likewise with q, in
// ascending i: the coefficients of variable j in the Lagrangian.
inline void lagrangian_coefficients(const Subproblem &sp, int64_t j,
                                    const double *ulam, double &P, double &Q) {
  P = sp.p0[j];
  Q = sp.q0[j];
  const double *pj = sp.p_mma + colmajor(0, j, sp.m);
  const double *qj = sp.q + colmajor(0, j, sp.m);
  for (int64_t i = 0; i < sp.m; ++i) {
    if (is_free(sp.iyfree[i])) {
      P = P + pj[i] * ulam[i];
      Q = Q + ulam[i] * qj[i];
    }
  }
}

// Minimiser of P/(xupp - t) + Q/(t - xlow) over xlow < t < xupp.
inline double unclipped_minimizer(double P, double Q, double xlow,
                                  double xupp) {
  const double sp = std::sqrt(P);
  const double sq = std::sqrt(Q);
  return (xlow * sp + xupp * sq) / (sp + sq);
}

// Asymptotes and move limits of one step (asympt and stage 1 of mmasub).
void move_asymptotes(int64_t iter, int64_t n, const double *xval,
                     const double *xmin, const double *xmax,
                     const double *xold1, const double *xold2, double *xlow,
                     double *xupp, double *alfa, double *beta);

// The subproblem at xval (gensub): p0, q0, p_mma, q, and the sums b and r0
// formed by the policy (sums.hpp). r0 may alias nothing else.
template <class Sums>
void subproblem(Sums &sums, int64_t m, int64_t nn, const double *xval,
                double f0val, const double *df0dx, const double *fmax,
                const double *fval, const double *dfdx, double *p_mma,
                double *q, double *b, double *p0, double *q0, double &r0,
                const double *xlow, const double *xupp);

// Explicit instantiation of the stage template `stage` for `Policy` (a
// summation policy, or its Rows for primal_sweep), in the stage's own file;
// the stage's declaration in this header gives the signature.
#define ASYMOPT_INSTANTIATE(stage, Policy)                                     \
  template decltype(stage<Policy>) stage<Policy>;

// Primal point x, y, z of the dual vector ulam (xyzlam).
void primal_point(const Subproblem &sp, const double *ulam, double *x,
                  double *y, double &z);

// The design part of the primal point: x(j) for every j. When acc is given
// (m >= 1), the same sweep adds, for every constraint i and in ascending j,
// the terms p(i,j)/(xupp(j) - x(j)) and q(i,j)/(x(j) - xlow(j)) formed from
// the x(j) just computed to row i of acc (sums.hpp; for ordered sums
//   acc(i) = (acc(i) + p(i,j)/(xupp(j) - x(j))) + q(i,j)/(x(j) - xlow(j))).
// acc must not overlap ulam or x.
template <class Rows>
void primal_sweep(const Subproblem &sp, const double *ulam, double *x,
                  Rows *acc);
void primal_sweep(const Subproblem &sp, const double *ulam, double *x,
                  double *acc);

// The rest of the primal point: y(i) for m >= 1 (y untouched otherwise) and z.
void elastic_and_extra(const Subproblem &sp, const double *ulam, double *y,
                       double &z);

// Largest m for which the directional derivative keeps its ordered gradient
// in a local array and so sweeps the arrays once; beyond it, twice.
constexpr int64_t fused_gradient_max = 256;

// The stages below take the summation policy (sums.hpp): OrderedSums for the
// exported routines, ExactSums for the distributed step. The logic on the
// m-vectors is the same for both. Each stage's file instantiates it for both
// policies with ASYMOPT_INSTANTIATE.

// Primal point of ulam into x, y, z, then every component of the dual
// gradient into gradf (gradi with its z exposed). For m <= 0 only x and z.
// With hessf given and a policy that forms the Hessian together with the
// gradient (ExactSums), the negative dual Hessian at ulam goes to hessf in
// the same reduction.
template <class Sums>
void dual_gradient(const Subproblem &sp, Sums &sums, const double *ulam,
                   double *x, double *y, double &z, double *gradf,
                   double *hessf = nullptr);

// Directional derivative at the trial vector ulam + t*dsrch (linder).
template <class Sums>
double directional_derivative(const Subproblem &sp, Sums &sums, double t,
                              const double *ulam, const double *dsrch,
                              double *x, double *y, double *uu);

// Negative dual Hessian on the free set, packed (hessi). hessian_terms takes
// the rows of the policy without flushing them.
template <class Sums>
void dual_hessian(const Subproblem &sp, Sums &sums, const double *ulam,
                  double *hessf);
template <class Sums>
void hessian_terms(const Subproblem &sp, Sums &sums, const double *ulam,
                   double *hessf);

// Packed LDL^T factorization with pivot floor, and its solve.
void ldl_factor(int64_t k, double eps, double *adl, double *e);
void ldl_solve(int64_t k, const double *b, const double *dl, double *x);

// Line search along dsrch (linese); see line_search.hpp for the algorithm.
template <class Sums>
void line_search_linder(const Subproblem &sp, Sums &sums, double tmax,
                        double &topt, const double *ulam, const double *dsrch,
                        double *x, double *y, double *uu, int64_t ihity,
                        int64_t &ihitmx, int64_t itesub);

// Where a subspace iteration that ends on its iteration limit reports it:
// with a null counter it prints the line " WARNING IN SUBROUTINE SUBSPA" to
// standard output (the exported routines); otherwise it adds 1 to *counter
// and prints nothing.
void report_limit_hit(int64_t *counter);

// Subspace Newton iteration over the free set (subspa). limit_hits: see
// report_limit_hit.
template <class Sums>
void subspace_iteration(const Subproblem &sp, Sums &sums, double geps,
                        double *gradf, double *dsrch, double *hessf, double *x,
                        double *y, double *ulam, double *uu, int64_t &ihity,
                        int64_t *limit_hits);

// Dual maximization driver (maxim). iyfree is written here, so the
// subproblem view's iyfree must point at the same array.
template <class Sums>
void dual_maximization(const Subproblem &sp, Sums &sums, double geps,
                       int64_t *iyfree, double *gradf, double *dsrch,
                       double *hessf, double *x, double *y, double &z,
                       double *ulam, double *uu, int64_t *limit_hits);

// One MMA step (mmasub): asymptotes, subproblem, dual solve.
template <class Sums>
void mma_step(Sums &sums, int64_t iter, int64_t m, int64_t n, double geps,
              int64_t *iyfree, const double *xval, double *xmma,
              const double *xmin, const double *xmax, const double *xold1,
              const double *xold2, double *xlow, double *xupp, double *alfa,
              double *beta, const double *a, double *b, const double *c,
              double *y, double &z, double *ulam, double f0val,
              const double *fval, const double *fmax, const double *df0dx,
              const double *dfdx, double *p_mma, double *q, double *p0,
              double *q0, double *uu, double *gradf, double *dsrch,
              double *hessf, int64_t *limit_hits);

} // namespace asymopt::detail
