// Holds OpenBLAS at a given number of threads while a solve runs.
//
// The factorizations of one Newton iteration are small, and a threaded BLAS
// that waits for its second thread on a busy machine made them many times
// slower, so the solver can run its BLAS on one thread. OpenBLAS keeps its
// thread count in a setting of the whole process; an object of this class
// sets it on construction and restores the previous value on destruction.
// The BLAS is the library that provides the dsyrk_ this library calls (the
// same one LAPACK and CHOLMOD run on); when it is not OpenBLAS, nothing is
// changed.
#ifndef ASYMOPT_IPM_BLAS_THREADS_HPP
#define ASYMOPT_IPM_BLAS_THREADS_HPP

#include <cstdint>

namespace asymopt_ipm {

class BlasThreads {
public:
  // threads <= 0 leaves the BLAS as it is.
  explicit BlasThreads(int64_t threads);
  ~BlasThreads();
  BlasThreads(const BlasThreads &) = delete;
  BlasThreads &operator=(const BlasThreads &) = delete;

private:
  void (*set_)(int) = nullptr; // openblas_set_num_threads, when held
  int saved_ = 0;              // the count to restore
};

} // namespace asymopt_ipm

#endif
