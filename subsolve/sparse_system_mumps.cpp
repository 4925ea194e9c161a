// The sparse reduced system factorized by MUMPS (the sequential library: one
// process, no MPI) as a symmetric positive definite matrix: a multifrontal
// LDL^T factorization without pivoting whose frontal matrices go through the
// BLAS. The default build's choice for systems whose factorization needs
// many flops (sparse_system.cpp).
//
// On construction MUMPS analyses S's lower pattern once, given in coordinate
// form (its own index type, 1-based): the fill-reducing ordering and the tree
// of frontal matrices. Each Newton iteration then only sums the products into
// the fixed places of S's values and asks MUMPS for the numeric
// factorization; the two solves of an iteration reuse it.
//
// MUMPS 5.5 keeps part of its working state in variables of the process (its
// Fortran modules), so two instances must not run at once: every call of
// the library takes one lock, and the factorizations and solves of solves
// running at once in several threads take turns.
#include "sparse_factorizations.hpp"

#include <dmumps_c.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace asymopt_ipm {
namespace {

// MUMPS's jobs and the communicator value of its sequential library.
constexpr MUMPS_INT kInit = -1, kEnd = -2, kAnalyse = 1, kFactor = 2,
                    kSolve = 3;
constexpr MUMPS_INT kCommWorld = -987654;
// Its error codes for a work array too small for the factorization: the
// factorization is retried with more room.
constexpr MUMPS_INT kRealSpace = -9, kIntegerSpace = -8;
// ICNTL(14): the room added to the analysis's estimate of the work arrays,
// in percent; raised by kMoreRoom on each retry, at most kRetries times.
constexpr MUMPS_INT kRoom = 30, kMoreRoom = 100;
constexpr int kRetries = 3;

// MUMPS's control parameters are numbered from 1 in its documentation.
MUMPS_INT &icntl(DMUMPS_STRUC_C &id, int k) { return id.icntl[k - 1]; }

// Every call of MUMPS, one at a time in the process.
std::mutex mumps_mutex;
void call(DMUMPS_STRUC_C &id, MUMPS_INT job) {
  const std::lock_guard<std::mutex> lock(mumps_mutex);
  id.job = job;
  dmumps_c(&id);
}

// A new instance, silent (no messages, no statistics); false when MUMPS
// could not set it up.
bool start(DMUMPS_STRUC_C &id) {
  id.par = 1; // this process works (it is the only one)
  id.sym = 1; // symmetric positive definite
  id.comm_fortran = kCommWorld;
  call(id, kInit);
  if (id.info[0] < 0) return false;
  icntl(id, 1) = -1;
  icntl(id, 2) = -1;
  icntl(id, 3) = -1;
  icntl(id, 4) = 0;
  return true;
}

class MultifrontalSystem final : public ReducedSystem {
public:
  explicit MultifrontalSystem(SparsePattern pat)
      : pat_(std::move(pat)), order_(pat_.order) {
    if (order_ == 0) return;
    const int64_t nz = static_cast<int64_t>(pat_.lidx.size());
    // MUMPS's indices are its own (32-bit) integers.
    if (order_ >= INT_MAX) return;
    lower_places(pat_, &diag_, &place_);
    pat_.gidx = {};
    irn_.resize(static_cast<size_t>(nz));
    jcn_.resize(static_cast<size_t>(nz));
    for (int64_t c = 0; c < order_; ++c) {
      for (int64_t t = pat_.lptr[c]; t < pat_.lptr[c + 1]; ++t) {
        irn_[t] = static_cast<MUMPS_INT>(pat_.lidx[t] + 1);
        jcn_[t] = static_cast<MUMPS_INT>(c + 1);
      }
    }
    pat_.lptr = {};
    pat_.lidx = {};
    values_.assign(static_cast<size_t>(nz), 0.0);

    started_ = start(id_);
    if (!started_) return;
    // The matrix is positive definite and its diagonal of the size of the
    // rest: no scaling.
    icntl(id_, 8) = 0;
    icntl(id_, 14) = kRoom;
    id_.n = static_cast<MUMPS_INT>(order_);
    id_.nnz = nz;
    id_.irn = irn_.data();
    id_.jcn = jcn_.data();
    id_.a = values_.data();
    call(id_, kAnalyse);
    analysed_ = id_.info[0] >= 0;
  }

  ~MultifrontalSystem() override {
    if (started_) call(id_, kEnd);
  }

  MultifrontalSystem(const MultifrontalSystem &) = delete;
  MultifrontalSystem &operator=(const MultifrontalSystem &) = delete;

  bool factor(const double *avals, const double *d, const double *e) override {
    if (order_ == 0) return true;
    factored_ = false;
    if (!analysed_) return false;
    sum_products(pat_, diag_.data(), place_.data(), avals, d, e, values_.data(),
                 static_cast<int64_t>(values_.size()));
    for (int retry = 0;; ++retry) {
      call(id_, kFactor);
      const MUMPS_INT err = id_.info[0];
      if (err >= 0) break;
      if ((err != kRealSpace && err != kIntegerSpace) || retry == kRetries)
        return false;
      icntl(id_, 14) += kMoreRoom;
    }
    // Without pivoting a matrix that is not positive definite shows as a
    // negative pivot (INFOG(12) counts them).
    factored_ = id_.infog[11] == 0;
    return factored_;
  }

  void solve(double *rhs) override {
    if (order_ == 0) return;
    if (factored_) {
      id_.rhs = rhs;
      id_.nrhs = 1;
      id_.lrhs = static_cast<MUMPS_INT>(order_);
      call(id_, kSolve);
      id_.rhs = nullptr;
      if (id_.info[0] >= 0) return;
    }
    for (int64_t k = 0; k < order_; ++k) rhs[k] = NAN;
  }

private:
  SparsePattern pat_;
  int64_t order_;
  std::vector<int64_t> diag_;        // place of S_ii in values_
  std::vector<int64_t> place_;       // place of each product, group by group
  std::vector<MUMPS_INT> irn_, jcn_; // S's lower pattern, 1-based
  std::vector<double> values_;
  DMUMPS_STRUC_C id_{};
  bool started_ = false, analysed_ = false, factored_ = false;
};

} // namespace

std::unique_ptr<ReducedSystem> make_multifrontal_system(SparsePattern pat) {
  return std::make_unique<MultifrontalSystem>(std::move(pat));
}

void multifrontal_version(char *out, size_t size) {
  // The version of the library loaded, which MUMPS reports once an instance
  // is set up (no matrix is given, so this costs little).
  if (size == 0) return;
  out[0] = '\0';
  DMUMPS_STRUC_C id{};
  if (!start(id)) return;
  std::snprintf(out, size, "%s", id.version_number);
  call(id, kEnd);
  // Fortran pads the version with blanks.
  for (size_t k = std::strlen(out); k > 0 && out[k - 1] == ' '; --k)
    out[k - 1] = '\0';
}

void *multifrontal_entry() { return reinterpret_cast<void *>(&dmumps_c); }

} // namespace asymopt_ipm
