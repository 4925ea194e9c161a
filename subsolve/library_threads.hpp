// Holds the libraries the solver runs on at one thread while a solve runs.
//
// The factorizations of one Newton iteration are small. A threaded BLAS that
// waits for its second thread on a busy machine made them many times slower,
// and Debian's CHOLMOD runs its supernodal loops on four OpenMP threads
// whatever the machine has, which on two busy cores spent more time in
// thread switches than in arithmetic. So the solver can hold both at one
// thread. OpenBLAS keeps its thread count, and OpenMP its number of active
// levels of parallel regions, as settings of the process; an object of this
// class sets them on construction and restores the previous values on
// destruction. OpenBLAS is found as the library that provides the dsyrk_
// this library calls (the one LAPACK and CHOLMOD run on), OpenMP among
// CHOLMOD's libraries; what is not there is left alone.
#ifndef ASYMOPT_IPM_LIBRARY_THREADS_HPP
#define ASYMOPT_IPM_LIBRARY_THREADS_HPP

#include <cstdint>

namespace asymopt_ipm {

class LibraryThreads {
public:
  // blas_threads > 0: OpenBLAS's thread count during the solve;
  // serial_openmp: OpenMP's parallel regions run on one thread. 0 leaves
  // either as it is.
  LibraryThreads(int64_t blas_threads, int64_t serial_openmp);
  ~LibraryThreads();
  LibraryThreads(const LibraryThreads &) = delete;
  LibraryThreads &operator=(const LibraryThreads &) = delete;

private:
  void (*set_blas_)(int) = nullptr;   // openblas_set_num_threads, when held
  int saved_blas_ = 0;                // the count to restore
  void (*set_levels_)(int) = nullptr; // omp_set_max_active_levels, when held
  int saved_levels_ = 0;              // the levels to restore
};

} // namespace asymopt_ipm

#endif
