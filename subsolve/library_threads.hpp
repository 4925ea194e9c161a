// Holds the libraries the solver runs on at one thread while solves run.
//
// The factorizations of one Newton iteration are small. A threaded BLAS that
// waits for its second thread on a busy machine made them many times slower,
// and an OpenMP-parallel factorization (CHOLMOD's supernodal loops run on
// four OpenMP threads whatever the machine has) spent more time on two busy
// cores in thread switches than in arithmetic. So the solver can hold both at
// one thread. OpenBLAS keeps its thread count, and OpenMP its number of
// active levels of parallel regions, as settings of the process; the holds
// are counted: the first solve that asks for a hold saves the setting and
// sets it, solves that start while it is held only join it, and the last one
// to finish restores the saved value. So solves running at once in several
// threads never restore a value another solve set, and the setting is
// changed only while no held solve is running. OpenBLAS is found as the
// library that provides the dsyrk_ this library calls (the one LAPACK and the
// sparse factorization run on), OpenMP among the libraries of the sparse
// factorization; what is not there is left alone.
#ifndef ASYMOPT_IPM_LIBRARY_THREADS_HPP
#define ASYMOPT_IPM_LIBRARY_THREADS_HPP

#include <cstdint>

namespace asymopt_ipm {

class LibraryThreads {
public:
  // blas_threads > 0: OpenBLAS's thread count while held (the first hold's
  // count stays until the last hold ends); serial_openmp: OpenMP's parallel
  // regions run on one thread. 0 leaves either as it is.
  LibraryThreads(int64_t blas_threads, int64_t serial_openmp);
  ~LibraryThreads();
  LibraryThreads(const LibraryThreads &) = delete;
  LibraryThreads &operator=(const LibraryThreads &) = delete;

private:
  bool blas_ = false;   // this object holds OpenBLAS
  bool openmp_ = false; // this object holds OpenMP
};

// What the solver runs on, found at run time: the file of the BLAS library
// (empty when it cannot be told), OpenBLAS's configuration string (empty for
// another BLAS) and its current thread count (-1 for another BLAS), and
// OpenMP's maximum thread count where the sparse factorization or the BLAS
// uses OpenMP (-1 where neither does).
struct RuntimeLibraries {
  char blas[256];
  char blas_config[256];
  int64_t blas_threads;
  int64_t openmp_threads;
};
void runtime_libraries(RuntimeLibraries *out);

} // namespace asymopt_ipm

#endif
