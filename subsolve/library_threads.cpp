#include "library_threads.hpp"

#include <cholmod.h>
#include <dlfcn.h>

#include <cstddef>

extern "C" void dsyrk_(const char *uplo, const char *trans, const int *n,
                       const int *k, const double *alpha, const double *a,
                       const int *lda, const double *beta, double *c,
                       const int *ldc, size_t, size_t);

namespace asymopt_ipm {
namespace {

// The library that holds the code at addr, and the entry point name in it or
// in the libraries it loaded; nullptr when there is none.
void *entry_beside(void *addr, const char *name) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void *lib = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  void *entry = dlsym(lib, name);
  // The library stays loaded: this one links it.
  dlclose(lib);
  return entry;
}

} // namespace

LibraryThreads::LibraryThreads(int64_t blas_threads, int64_t serial_openmp) {
  using Get = int (*)();
  using Set = void (*)(int);
  if (blas_threads > 0) {
    auto *blas = reinterpret_cast<void *>(&dsyrk_);
    auto get =
        reinterpret_cast<Get>(entry_beside(blas, "openblas_get_num_threads"));
    auto set =
        reinterpret_cast<Set>(entry_beside(blas, "openblas_set_num_threads"));
    if (get != nullptr && set != nullptr) {
      saved_blas_ = get();
      if (saved_blas_ != static_cast<int>(blas_threads)) {
        set_blas_ = set;
        set_blas_(static_cast<int>(blas_threads));
      }
    }
  }
  if (serial_openmp != 0) {
    // No active level of parallel regions: each runs on its own thread.
    auto *cholmod = reinterpret_cast<void *>(&cholmod_l_start);
    auto get = reinterpret_cast<Get>(
        entry_beside(cholmod, "omp_get_max_active_levels"));
    auto set = reinterpret_cast<Set>(
        entry_beside(cholmod, "omp_set_max_active_levels"));
    if (get != nullptr && set != nullptr) {
      saved_levels_ = get();
      if (saved_levels_ != 0) {
        set_levels_ = set;
        set_levels_(0);
      }
    }
  }
}

LibraryThreads::~LibraryThreads() {
  if (set_levels_ != nullptr) set_levels_(saved_levels_);
  if (set_blas_ != nullptr) set_blas_(saved_blas_);
}

} // namespace asymopt_ipm
