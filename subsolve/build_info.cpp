// asymopt_ipm_build_info: the sparse factorization this build links, its
// licence and version, and the BLAS and thread settings found at run time.
#include "asymopt_ipm.h"
#include "library_threads.hpp"
#include "reduced_system.hpp"

#include <cstring>

extern "C" void asymopt_ipm_build_info(asymopt_ipm_build *out) {
  *out = asymopt_ipm_build{};
  asymopt_ipm::describe_sparse_factorization(out);
  asymopt_ipm::RuntimeLibraries libs{};
  asymopt_ipm::runtime_libraries(&libs);
  std::memcpy(out->blas, libs.blas, sizeof out->blas);
  std::memcpy(out->blas_config, libs.blas_config, sizeof out->blas_config);
  out->blas_threads = libs.blas_threads;
  out->openmp_threads = libs.openmp_threads;
}
