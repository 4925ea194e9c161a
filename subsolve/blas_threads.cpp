#include "blas_threads.hpp"

#include <dlfcn.h>

#include <cstddef>

extern "C" void dsyrk_(const char *uplo, const char *trans, const int *n,
                       const int *k, const double *alpha, const double *a,
                       const int *lda, const double *beta, double *c,
                       const int *ldc, size_t, size_t);

namespace asymopt_ipm {

BlasThreads::BlasThreads(int64_t threads) {
  if (threads <= 0) return;
  // The library dsyrk_ resolved to, and OpenBLAS's own entry points in it
  // (or in the libraries it loaded).
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&dsyrk_), &info) == 0 ||
      info.dli_fname == nullptr)
    return;
  void *lib = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) return;
  using Get = int (*)();
  using Set = void (*)(int);
  auto get = reinterpret_cast<Get>(dlsym(lib, "openblas_get_num_threads"));
  auto set = reinterpret_cast<Set>(dlsym(lib, "openblas_set_num_threads"));
  // The library stays loaded: this one links it.
  dlclose(lib);
  if (get == nullptr || set == nullptr) return;
  saved_ = get();
  if (saved_ == static_cast<int>(threads)) return;
  set_ = set;
  set_(static_cast<int>(threads));
}

BlasThreads::~BlasThreads() {
  if (set_ != nullptr) set_(saved_);
}

} // namespace asymopt_ipm
