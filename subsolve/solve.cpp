// asymopt_ipm_solve and the workspace's solve (workspace.hpp): the
// primal-dual interior-point iteration on the subproblem of asymopt_ipm.h,
// and the C API around it. The phases live in their own files: the
// iterate and its step (iterate.hpp), the residuals and the stopping
// measure (evaluation.hpp), the Newton step with Mehrotra's
// predictor-corrector (newton.hpp) over one of the two reduced forms
// (reduced_form.hpp, rows_form.cpp, columns_form.cpp), the starting points
// (start.hpp, warm_start.hpp) and the returned point (polish.hpp).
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
#include "warm_start.hpp"
#include "workspace.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

namespace asymopt_ipm {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The KKT measure at which an iterate is held for the next solve's warm
// start: far enough from the solution to be near the central path, near
// enough to say which limits hold.
constexpr double kWarmLevel = 1e-4;

} // namespace

// The iteration. The columns form divides by D_y, which tends to 0 on rows
// that hold; when it fails near the solution, the iteration goes on from the
// same iterate in the rows form, which has no such division.
template <class C>
int64_t Workspace::run(const C &cols, bool rows, const asymopt_ipm_options &opt,
                       double *x, double *y, double *w, double *z, double *lam,
                       asymopt_ipm_info *info) {
  const auto t0 = Clock::now();
  const Problem &d = data_.problem();
  Iterate &pt = pt_;
  Evaluation &ev = ev_;
  Newton &nw = nw_;
  double factor_time = 0.0;
  const int64_t npairs = count_pairs(d, pt, nw.none);
  int64_t status = ASYMOPT_IPM_ITERATIONS, it = 0;
  double kkt = std::numeric_limits<double>::infinity();
  const bool warm = opt.warm_start && held_ && held_n_ == d.n && held_m_ == d.m;
  bool started_warm = false;
  // An iterate for the next solve is held only from this solve on.
  held_ = false;
  if (std::none_of(d.kind.begin(), d.kind.end(),
                   [](unsigned char k) { return k != 0; })) {
    // No row for the iteration: the subproblem separates, and the returned
    // point (each variable's minimiser, z = 0, the constant rows' own
    // solutions) solves it exactly.
    status = ASYMOPT_IPM_CONVERGED;
    kkt = 0.0;
  } else {
    started_warm = warm;
    if (warm)
      warm_start(d, cols, held_pt_, held_mu_, pt, ev);
    else
      cold_start(d, cols, pt, ev);
    ReducedForm *form = &this->form(rows);
    // Switches a failing columns form to the rows form, to redo the
    // iteration from the same iterate; false when the rows form is already
    // in use.
    auto to_rows = [&] {
      if (rows) return false;
      rows = true;
      form = &this->form(rows);
      --it;
      return true;
    };
    for (;; ++it) {
      evaluate(d, cols, pt, ev);
      double mu = 0.0;
      kkt = kkt_measure(d, pt, ev, npairs, &mu);
      if (opt.warm_start && !held_ && kkt <= kWarmLevel) hold(mu);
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
  if (status == ASYMOPT_IPM_NUMERICAL) held_ = false;
  polish(d, cols, pt, x, y, w, z, lam);
  info->status = status;
  info->iterations = it;
  info->system = rows ? ASYMOPT_IPM_ROWS : ASYMOPT_IPM_COLUMNS;
  info->kkt = kkt;
  info->factor_seconds = factor_time;
  info->seconds = seconds_since(t0);
  info->warm_start = started_warm;
  return status;
}

template int64_t Workspace::run(const DenseColumns &, bool,
                                const asymopt_ipm_options &, double *, double *,
                                double *, double *, double *,
                                asymopt_ipm_info *);
template int64_t Workspace::run(const SparseColumns &, bool,
                                const asymopt_ipm_options &, double *, double *,
                                double *, double *, double *,
                                asymopt_ipm_info *);

} // namespace asymopt_ipm

struct asymopt_ipm_workspace {
  asymopt_ipm::Workspace impl;
};

extern "C" void asymopt_ipm_default_options(asymopt_ipm_options *opts) {
  *opts = asymopt_ipm_options{ASYMOPT_IPM_DEFAULT_TOL,
                              ASYMOPT_IPM_DEFAULT_MAX_ITER,
                              ASYMOPT_IPM_AUTO,
                              0,
                              0,
                              1};
}

extern "C" asymopt_ipm_workspace *asymopt_ipm_workspace_create(void) {
  try {
    return new asymopt_ipm_workspace;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" void asymopt_ipm_workspace_free(asymopt_ipm_workspace *ws) {
  delete ws;
}

extern "C" int64_t asymopt_ipm_workspace_solve(asymopt_ipm_workspace *ws,
                                               const asymopt_ipm_problem *prob,
                                               const asymopt_ipm_options *opts,
                                               double *x, double *y, double *w,
                                               double *z, double *lam,
                                               asymopt_ipm_info *info) {
  *info = asymopt_ipm_info{};
  try {
    const asymopt_ipm::LibraryThreads threads(opts->blas_threads,
                                              opts->serial_openmp);
    return ws->impl.solve(*prob, *opts, x, y, w, z, lam, info);
  } catch (const std::bad_alloc &) {
    // The workspace may hold a partly resized pattern: it starts afresh.
    ws->impl = asymopt_ipm::Workspace{};
    info->status = ASYMOPT_IPM_NO_MEMORY;
    return info->status;
  }
}

extern "C" int64_t asymopt_ipm_solve(const asymopt_ipm_problem *prob,
                                     const asymopt_ipm_options *opts, double *x,
                                     double *y, double *w, double *z,
                                     double *lam, asymopt_ipm_info *info) {
  *info = asymopt_ipm_info{};
  asymopt_ipm_workspace *ws = asymopt_ipm_workspace_create();
  if (ws == nullptr) {
    info->status = ASYMOPT_IPM_NO_MEMORY;
    return info->status;
  }
  const int64_t status =
      asymopt_ipm_workspace_solve(ws, prob, opts, x, y, w, z, lam, info);
  asymopt_ipm_workspace_free(ws);
  return status;
}

extern "C" int64_t
asymopt_ipm_workspace_state_length(const asymopt_ipm_workspace *ws) {
  return ws->impl.state_length();
}

extern "C" void asymopt_ipm_workspace_get_state(const asymopt_ipm_workspace *ws,
                                                double *state) {
  ws->impl.get_state(state);
}

extern "C" int64_t asymopt_ipm_workspace_set_state(asymopt_ipm_workspace *ws,
                                                   const double *state,
                                                   int64_t length) {
  try {
    return ws->impl.set_state(state, length) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}
