#include "library_threads.hpp"
#include "reduced_system.hpp"

#include <dlfcn.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" void dsyrk_(const char *uplo, const char *trans, const int *n,
                       const int *k, const double *alpha, const double *a,
                       const int *lda, const double *beta, double *c,
                       const int *ldc, size_t, size_t);

namespace asymopt_ipm {
namespace {

using Get = int (*)();
using Set = void (*)(int);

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

void *blas_anchor() { return reinterpret_cast<void *>(&dsyrk_); }

// An OpenMP entry point among the sparse factorization's libraries, else
// among the BLAS's.
void *openmp_entry(const char *name) {
  void *entry = entry_beside(sparse_factorization_entry(), name);
  return entry != nullptr ? entry : entry_beside(blas_anchor(), name);
}

// One process-wide setting held by counted holds.
struct Hold {
  int count = 0;     // holds taken and not yet ended
  Set set = nullptr; // the setter, when the first hold changed the value
  int saved = 0;     // the value to restore
};

std::mutex hold_mutex;
Hold blas_hold, openmp_hold;

// Takes a hold; the first one saves the current value and sets want.
void take(Hold &hold, Get get, Set set, int want) {
  if (hold.count++ > 0) return;
  hold.set = nullptr;
  hold.saved = get();
  if (hold.saved != want) {
    hold.set = set;
    set(want);
  }
}

// Ends a hold; the last one restores the saved value.
void end(Hold &hold) {
  if (--hold.count > 0 || hold.set == nullptr) return;
  hold.set(hold.saved);
  hold.set = nullptr;
}

} // namespace

LibraryThreads::LibraryThreads(int64_t blas_threads, int64_t serial_openmp) {
  const std::lock_guard<std::mutex> lock(hold_mutex);
  if (blas_threads > 0) {
    auto get = reinterpret_cast<Get>(
        entry_beside(blas_anchor(), "openblas_get_num_threads"));
    auto set = reinterpret_cast<Set>(
        entry_beside(blas_anchor(), "openblas_set_num_threads"));
    if (get != nullptr && set != nullptr) {
      const int want =
          blas_threads > INT_MAX ? INT_MAX : static_cast<int>(blas_threads);
      take(blas_hold, get, set, want);
      blas_ = true;
    }
  }
  if (serial_openmp != 0) {
    // No active level of parallel regions: each runs on its own thread.
    auto get = reinterpret_cast<Get>(openmp_entry("omp_get_max_active_levels"));
    auto set = reinterpret_cast<Set>(openmp_entry("omp_set_max_active_levels"));
    if (get != nullptr && set != nullptr) {
      take(openmp_hold, get, set, 0);
      openmp_ = true;
    }
  }
}

LibraryThreads::~LibraryThreads() {
  const std::lock_guard<std::mutex> lock(hold_mutex);
  if (openmp_) end(openmp_hold);
  if (blas_) end(blas_hold);
}

void runtime_libraries(RuntimeLibraries *out) {
  *out = RuntimeLibraries{};
  out->blas_threads = -1;
  out->openmp_threads = -1;
  Dl_info info{};
  if (dladdr(blas_anchor(), &info) != 0 && info.dli_fname != nullptr) {
    // The file itself, not the name it was loaded by (Debian reaches its
    // BLAS through a link chosen by update-alternatives).
    char *real = realpath(info.dli_fname, nullptr);
    const char *name = real != nullptr ? real : info.dli_fname;
    std::strncpy(out->blas, name, sizeof out->blas - 1);
    std::free(real);
  }
  using Config = const char *(*)();
  auto config = reinterpret_cast<Config>(
      entry_beside(blas_anchor(), "openblas_get_config"));
  if (config != nullptr && config() != nullptr)
    std::strncpy(out->blas_config, config(), sizeof out->blas_config - 1);
  auto threads = reinterpret_cast<Get>(
      entry_beside(blas_anchor(), "openblas_get_num_threads"));
  if (threads != nullptr) out->blas_threads = threads();
  auto omp = reinterpret_cast<Get>(openmp_entry("omp_get_max_threads"));
  if (omp != nullptr) out->openmp_threads = omp();
}

} // namespace asymopt_ipm
