// Kernels that measure the floor of one dual evaluation with one constraint,
// each isolating one resource that the evaluation must use per design
// variable: two serial additions (the gradient sum runs in ascending order),
// two square roots and three divisions, and the traffic of eight arrays read
// and one written.
#include "floor_kernels.hpp"

#include <cmath>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FLOOR_X86 1
#endif

namespace floor_kernels {

double add_chain(const double *t1, const double *t2, int64_t len,
                 int64_t reps) {
  double g = 0;
  for (int64_t r = 0; r < reps; ++r)
    for (int64_t j = 0; j < len; ++j) g = (g + t1[j]) + t2[j];
  return g;
}

// out(j) = ((sqrt(a) + sqrt(b)) / c + b / a) + a / c: two square roots and
// three divisions per element, all independent across j.
void sqrt_div_scalar(const double *a, const double *b, const double *c,
                     double *out, int64_t len) {
  for (int64_t j = 0; j < len; ++j)
    out[j] = ((std::sqrt(a[j]) + std::sqrt(b[j])) / c[j] + b[j] / a[j]) +
             a[j] / c[j];
}

#ifdef FLOOR_X86
void sqrt_div_sse2(const double *a, const double *b, const double *c,
                   double *out, int64_t len) {
  for (int64_t j = 0; j + 2 <= len; j += 2) {
    const __m128d va = _mm_loadu_pd(a + j);
    const __m128d vb = _mm_loadu_pd(b + j);
    const __m128d vc = _mm_loadu_pd(c + j);
    const __m128d s = _mm_add_pd(_mm_sqrt_pd(va), _mm_sqrt_pd(vb));
    const __m128d r = _mm_add_pd(
        _mm_add_pd(_mm_div_pd(s, vc), _mm_div_pd(vb, va)), _mm_div_pd(va, vc));
    _mm_storeu_pd(out + j, r);
  }
}

__attribute__((target("avx2"))) void sqrt_div_avx2(const double *a,
                                                   const double *b,
                                                   const double *c, double *out,
                                                   int64_t len) {
  for (int64_t j = 0; j + 4 <= len; j += 4) {
    const __m256d va = _mm256_loadu_pd(a + j);
    const __m256d vb = _mm256_loadu_pd(b + j);
    const __m256d vc = _mm256_loadu_pd(c + j);
    const __m256d s = _mm256_add_pd(_mm256_sqrt_pd(va), _mm256_sqrt_pd(vb));
    const __m256d r = _mm256_add_pd(
        _mm256_add_pd(_mm256_div_pd(s, vc), _mm256_div_pd(vb, va)),
        _mm256_div_pd(va, vc));
    _mm256_storeu_pd(out + j, r);
  }
}

__attribute__((target("avx512f"))) void
sqrt_div_avx512(const double *a, const double *b, const double *c, double *out,
                int64_t len) {
  for (int64_t j = 0; j + 8 <= len; j += 8) {
    const __m512d va = _mm512_loadu_pd(a + j);
    const __m512d vb = _mm512_loadu_pd(b + j);
    const __m512d vc = _mm512_loadu_pd(c + j);
    // The masked form with every lane selected: the plain one trips a
    // maybe-uninitialized warning inside GCC 12's header.
    const __m512d s = _mm512_add_pd(_mm512_mask_sqrt_pd(va, 0xFF, va),
                                    _mm512_mask_sqrt_pd(vb, 0xFF, vb));
    const __m512d r = _mm512_add_pd(
        _mm512_add_pd(_mm512_div_pd(s, vc), _mm512_div_pd(vb, va)),
        _mm512_div_pd(va, vc));
    _mm512_storeu_pd(out + j, r);
  }
}
#endif

std::vector<SqrtDivKernel> sqrt_div_kernels() {
  std::vector<SqrtDivKernel> k{{"scalar", sqrt_div_scalar}};
#ifdef FLOOR_X86
  k.push_back({"sse2", sqrt_div_sse2});
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) k.push_back({"avx2", sqrt_div_avx2});
  if (__builtin_cpu_supports("avx512f"))
    k.push_back({"avx512", sqrt_div_avx512});
#endif
  return k;
}

void traffic(const double *const in[8], double *out, int64_t len) {
  const double *a0 = in[0], *a1 = in[1], *a2 = in[2], *a3 = in[3];
  const double *a4 = in[4], *a5 = in[5], *a6 = in[6], *a7 = in[7];
  for (int64_t j = 0; j < len; ++j)
    out[j] = ((a0[j] + a1[j]) + (a2[j] + a3[j])) +
             ((a4[j] + a5[j]) + (a6[j] + a7[j]));
}

} // namespace floor_kernels
