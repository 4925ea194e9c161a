// Exact sums of doubles in an integer superaccumulator.
//
// An accumulator is a block of `words` 64-bit integers. Words 0..66 are
// chunks of radix 2^32: the finite part of the sum is exactly
//   sum over k of chunk(k) * 2^(32k - 1074),
// which covers every double from the least subnormal 2^-1074 up (a double
// spans bit positions -1074 .. 1023; chunks 65 and 66 take the carries). The
// chunks are signed and need not be normalised, so two accumulators merge by
// adding their words one by one: an integer sum over MPI ranks combines the
// partial sums of any split of the terms into the same exact value.
// Words 67..69 count the terms that are NaN, +infinity and -infinity.
//
// A finite term is split exactly into two chunk increments, each below 2^52
// in magnitude, so 1024 terms may be added between carry passes without
// overflow. The result is rounded once, to nearest with ties to even.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define ASYMOPT_EXACT_SSE2 1
#endif

// Branch hint for the rare paths of the inner loops.
#if defined(__GNUC__) || defined(__clang__)
#define ASYMOPT_UNLIKELY(c) __builtin_expect(!!(c), 0)
#define ASYMOPT_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define ASYMOPT_ALWAYS_INLINE inline
#define ASYMOPT_UNLIKELY(c) (c)
#endif

namespace asymopt::exact {

constexpr int chunk_bits = 32;
constexpr int chunks = 67;
constexpr int nan_word = 67;
constexpr int pos_inf_word = 68;
constexpr int neg_inf_word = 69;
constexpr int words = 70;

// Terms per accumulator between two carry passes: a chunk holds less than
// 2^33 after a pass and each term adds less than 2^52 to it.
constexpr int64_t adds_per_carry = 1024;

// Counts a NaN or infinite term (biased exponent 2047) given its bits.
inline void add_special(int64_t *acc, uint64_t u) {
  if ((u << 12) != 0)
    ++acc[nan_word];
  else if (u >> 63)
    ++acc[neg_inf_word];
  else
    ++acc[pos_inf_word];
}

// Adds the double x exactly. The value is M * 2^(p - 1074) with the 53-bit
// integer significand M and p = max(biased exponent, 1) - 1; M * 2^(p mod 32)
// is split at bit 32 between chunks p/32 and p/32 + 1.
inline void add(int64_t *acc, double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  const uint64_t e = (u >> 52) & 0x7ff;
  if (e == 0x7ff) {
    add_special(acc, u);
    return;
  }
  const uint64_t normal = e != 0;
  const uint64_t M = (u & ((uint64_t{1} << 52) - 1)) | (normal << 52);
  const uint64_t p = e - normal;
  const uint64_t k = p >> 5;
  const uint64_t shift = p & 31;
  const uint64_t lo = (M << shift) & 0xffffffffu;
  const uint64_t hi = M >> (32 - shift);
  // Two's complement negation when the sign bit is set: (v ^ -1) + 1.
  const uint64_t neg = uint64_t{0} - (u >> 63);
  acc[k] += static_cast<int64_t>((lo ^ neg) - neg);
  acc[k + 1] += static_cast<int64_t>((hi ^ neg) - neg);
}

// One carry pass: every chunk keeps its low 32 bits and passes the rest
// (floor division) to the chunk above; the top chunk keeps all. The value is
// unchanged and afterwards every chunk below the top is below 2^33 in
// magnitude. The chunks are independent of one another within the pass.
inline void carry(int64_t *acc) {
  int64_t up[chunks];
  up[0] = 0;
  for (int k = 1; k < chunks; ++k) up[k] = acc[k - 1] >> chunk_bits;
  for (int k = 0; k < chunks - 1; ++k) acc[k] = (acc[k] & 0xffffffff) + up[k];
  acc[chunks - 1] += up[chunks - 1];
}

// The sum of the accumulator, rounded to nearest with ties to even. Any NaN
// term, or infinities of both signs, give NaN; infinities of one sign give
// that infinity; otherwise the exact finite sum is rounded (to +-infinity
// when it lies beyond the largest double by half an ulp or more, and to +0
// when it is exactly zero). The chunks are normalised in place.
double round(int64_t *acc);

// Bins for long sums: one 64-bit integer per sign and biased exponent (the
// top 12 bits of a double), in which the 53-bit significands of the terms
// with that sign and exponent are added, so a term costs one integer
// addition. A bin whose top bit gets set is spilled into the accumulator
// (each addition is below 2^53, so it cannot wrap before); all bins are
// spilled by spill_bins before the accumulator is used. Zeros, subnormals,
// infinities and NaN go to the accumulator directly.
constexpr int bin_count = 4096;
// Distance between the bins of consecutive rows: one cache line more than
// the bins, so that the same bin of many rows falls into different sets of
// the cache (at 4096 words, they would all share one set).
constexpr int bin_stride = bin_count + 8;

// Adds v * 2^(e - 1075), v < 2^64, e the biased exponent 1..2046, negated
// when `negative`: three chunk increments below 2^32.
inline void add_scaled(int64_t *acc, uint64_t v, uint64_t e, bool negative) {
  const uint64_t p = e - 1;
  const uint64_t shift = p & 31;
  // v * 2^shift < 2^96 in three 32-bit pieces; (v >> 1) >> (63 - shift) is
  // v >> (64 - shift) without a shift by 64 when shift is 0.
  const uint64_t low = v << shift;
  const int64_t c0 = static_cast<int64_t>(low & 0xffffffffu);
  const int64_t c1 = static_cast<int64_t>(low >> 32);
  const int64_t c2 = static_cast<int64_t>((v >> 1) >> (63 - shift));
  int64_t *at = acc + (p >> 5);
  if (negative) {
    at[0] -= c0;
    at[1] -= c1;
    at[2] -= c2;
  } else {
    at[0] += c0;
    at[1] += c1;
    at[2] += c2;
  }
}

// Adds a normal double (biased exponent 1..2046), given its bits, to its bin.
inline void add_normal(uint64_t *bins, int64_t *acc, uint64_t u) {
  const uint64_t index = u >> 52;
  uint64_t v =
      bins[index] + ((u & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52));
  if (ASYMOPT_UNLIKELY(v >> 63)) {
    add_scaled(acc, v, index & 0x7ff, index >> 11);
    v = 0;
  }
  bins[index] = v;
}

inline uint64_t bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline void add_binned(uint64_t *bins, int64_t *acc, double x) {
  const uint64_t u = bits(x);
  const uint64_t e = (u >> 52) & 0x7ff;
  if (ASYMOPT_UNLIKELY(e - 1 >= 0x7fe)) { // zero, subnormal, inf, NaN
    if ((u << 1) != 0) add(acc, x);
    return;
  }
  add_normal(bins, acc, u);
}

// Splits t(0..len-1) into the byte offsets of their bins and their 53-bit
// significands, side by side in vector registers; false (and nothing
// usable) unless every term is a normal double (no zero, subnormal,
// infinity or NaN).
inline bool split_normal(const double *t, int64_t len, uint64_t *offset,
                         uint64_t *significand) {
  const double least = 2.2250738585072014e-308; // 2^-1022
  const double most = 1.7976931348623157e308;
  const uint64_t fraction = (uint64_t{1} << 52) - 1;
  const uint64_t implicit = uint64_t{1} << 52;
  int64_t r = 0;
#ifdef ASYMOPT_EXACT_SSE2
  const __m128d lo = _mm_set1_pd(least), hi = _mm_set1_pd(most);
  const __m128i sign = _mm_set1_epi64x(0x7fffffffffffffff);
  const __m128i fmask = _mm_set1_epi64x(static_cast<int64_t>(fraction));
  const __m128i one = _mm_set1_epi64x(static_cast<int64_t>(implicit));
  __m128d ok = _mm_cmpeq_pd(lo, lo);
  for (; r + 2 <= len; r += 2) {
    const __m128i u = _mm_castpd_si128(_mm_loadu_pd(t + r));
    const __m128d a = _mm_castsi128_pd(_mm_and_si128(u, sign));
    ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(a, lo), _mm_cmple_pd(a, hi)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(offset + r),
                     _mm_slli_epi64(_mm_srli_epi64(u, 52), 3));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(significand + r),
                     _mm_or_si128(_mm_and_si128(u, fmask), one));
  }
  if (_mm_movemask_pd(ok) != 3) return false;
#endif
  bool good = true;
  for (; r < len; ++r) {
    const double a = t[r] < 0 ? -t[r] : t[r];
    good = good && a >= least && a <= most;
    const uint64_t u = bits(t[r]);
    offset[r] = (u >> 52) * 8;
    significand[r] = (u & fraction) | implicit;
  }
  return good;
}

// Adds a split normal term to its bin (bins of one row).
inline void add_split(uint64_t *bins, int64_t *acc, uint64_t offset,
                      uint64_t significand) {
  uint64_t *bin =
      reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(bins) + offset);
  uint64_t v = *bin + significand;
  if (ASYMOPT_UNLIKELY(v >> 63)) {
    const uint64_t index = offset / 8;
    add_scaled(acc, v, index & 0x7ff, index >> 11);
    v = 0;
  }
  *bin = v;
}

// Empties the bins into the accumulator. At most 192 bins reach any one
// chunk, each with less than 2^32.
void spill_bins(uint64_t *bins, int64_t *acc);

// Zeroes `count` accumulators stored one after the other.
inline void clear(int64_t *acc, int64_t count) {
  std::memset(acc, 0, sizeof(int64_t) * static_cast<size_t>(count * words));
}

} // namespace asymopt::exact
