// asymopt_ipm_solve: the primal-dual interior-point iteration on the
// subproblem of asymopt_ipm.h. The phases live in their own files: the
// iterate and its step (iterate.hpp), the residuals and the stopping
// measure (evaluation.hpp), the Newton step with Mehrotra's
// predictor-corrector (newton.hpp) over one of the two reduced forms
// (reduced_form.hpp, rows_form.cpp, columns_form.cpp), the starting point
// (start.hpp) and the returned point (polish.hpp).
#include "asymopt_ipm.h"
#include "columns.hpp"
#include "evaluation.hpp"
#include "iterate.hpp"
#include "library_threads.hpp"
#include "newton.hpp"
#include "polish.hpp"
#include "problem.hpp"
#include "reduced_form.hpp"
#include "reduced_system.hpp"
#include "start.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace asymopt_ipm {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The iteration. make_form(rows) builds the reduced form of either kind.
// The columns form divides by D_y, which tends to 0 on rows that hold; when
// it fails near the solution, the iteration goes on from the same iterate in
// the rows form, which has no such division.
template <class C, class Make>
int64_t run(const Problem &d, const C &cols, int64_t nnz, Make &&make_form,
            bool rows, const asymopt_ipm_options &opt, double *x, double *y,
            double *w, double *z, double *lam, asymopt_ipm_info *info) {
  const auto t0 = Clock::now();
  double factor_time = 0.0;
  Iterate pt;
  Evaluation ev;
  Newton nw;
  pt.resize(d.n, d.m);
  ev.resize(d.n, d.m, nnz);
  nw.resize(d.n, d.m);
  const int64_t npairs = count_pairs(d, pt, nw.none);
  int64_t status = ASYMOPT_IPM_ITERATIONS, it = 0;
  double kkt = std::numeric_limits<double>::infinity();
  if (std::none_of(d.kind.begin(), d.kind.end(),
                   [](unsigned char k) { return k != 0; })) {
    // No row for the iteration: the subproblem separates, and the returned
    // point (each variable's minimiser, z = 0, the constant rows' own
    // solutions) solves it exactly.
    status = ASYMOPT_IPM_CONVERGED;
    kkt = 0.0;
  } else {
    cold_start(d, cols, pt, ev);
    std::unique_ptr<ReducedForm> form = make_form(rows);
    // Switches a failing columns form to the rows form, to redo the
    // iteration from the same iterate; false when the rows form is already
    // in use.
    auto to_rows = [&] {
      if (rows) return false;
      rows = true;
      form = make_form(rows);
      --it;
      return true;
    };
    for (;; ++it) {
      evaluate(d, cols, pt, ev);
      double mu = 0.0;
      kkt = kkt_measure(d, pt, ev, npairs, &mu);
      if (kkt <= opt.tol) {
        status = ASYMOPT_IPM_CONVERGED;
        break;
      }
      if (!(kkt == kkt)) {
        status = ASYMOPT_IPM_NUMERICAL;
        break;
      }
      if (it >= opt.max_iter) break;
      diagonals(d, pt, ev, nw.dg);
      const auto tf = Clock::now();
      const bool ok = form->factor(ev, nw.dg);
      factor_time += seconds_since(tf);
      if (!ok) {
        if (to_rows()) continue;
        status = ASYMOPT_IPM_NUMERICAL;
        break;
      }
      const double t = predictor_corrector(d, pt, ev, *form, mu, npairs, nw);
      if (t == 0.0) {
        if (to_rows()) continue;
        status = ASYMOPT_IPM_NUMERICAL;
        break;
      }
      take_step(d, pt, nw.dir, t);
    }
  }
  polish(d, cols, pt, x, y, w, z, lam);
  info->status = status;
  info->iterations = it;
  info->system = rows ? ASYMOPT_IPM_ROWS : ASYMOPT_IPM_COLUMNS;
  info->kkt = kkt;
  info->factor_seconds = factor_time;
  info->seconds = seconds_since(t0);
  return status;
}

} // namespace
} // namespace asymopt_ipm

extern "C" void asymopt_ipm_default_options(asymopt_ipm_options *opts) {
  *opts =
      asymopt_ipm_options{ASYMOPT_IPM_DEFAULT_TOL, ASYMOPT_IPM_DEFAULT_MAX_ITER,
                          ASYMOPT_IPM_AUTO, 0, 0};
}

extern "C" int64_t asymopt_ipm_solve(const asymopt_ipm_problem *prob,
                                     const asymopt_ipm_options *opts, double *x,
                                     double *y, double *w, double *z,
                                     double *lam, asymopt_ipm_info *info) {
  using namespace asymopt_ipm;
  *info = asymopt_ipm_info{};
  try {
    const LibraryThreads threads(opts->blas_threads, opts->serial_openmp);
    ColumnData data(*prob);
    const Problem &d = data.problem();
    const int64_t n = d.n, m = d.m;
    bool rows = m <= n;
    if (opts->system == ASYMOPT_IPM_ROWS) rows = true;
    if (opts->system == ASYMOPT_IPM_COLUMNS) rows = false;
    if (data.dense()) {
      const DenseColumns cols{m};
      auto make = [&](bool r) {
        auto sys = make_dense_system(m, n, r);
        return r ? make_rows_form(d, cols, std::move(sys))
                 : make_columns_form(d, cols, std::move(sys));
      };
      return run(d, cols, data.nnz(), make, rows, *opts, x, y, w, z, lam, info);
    }
    const SparseColumns cols{data.cptr(), data.cidx()};
    auto make = [&](bool r) {
      auto sys = make_sparse_system(m, n, data.cptr(), data.cidx(), r);
      return r ? make_rows_form(d, cols, std::move(sys))
               : make_columns_form(d, cols, std::move(sys));
    };
    return run(d, cols, data.nnz(), make, rows, *opts, x, y, w, z, lam, info);
  } catch (const std::bad_alloc &) {
    info->status = ASYMOPT_IPM_NO_MEMORY;
    return info->status;
  }
}
