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

// The kernels that work on two doubles at a time in SSE2 registers (x86-64
// always has them) are compiled where this is defined; elsewhere only the
// scalar forms, which give the same bits.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define ASYMOPT_SSE2 1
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
// (each addition is below 2^53, so it cannot wrap before); spill_bins empties
// all bins before the accumulator is used. Zeros, subnormals, infinities and
// NaN go to the accumulator directly.
//
// The bins of many sums are interleaved by exponent: bin `index` of sum s
// (its slot) is word index * step + s of one block, so the terms of many
// sums with like magnitudes fall into a few cache lines and pages (a block
// of 4096 words per sum would touch another page for every sum).
constexpr int bin_count = 4096;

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

inline uint64_t bits(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Adds a normal double (biased exponent 1..2046), given its bits, to its bin
// of the slot.
inline void add_normal(uint64_t *slot, int64_t step, int64_t *acc, uint64_t u) {
  const uint64_t index = u >> 52;
  uint64_t *bin = slot + index * static_cast<uint64_t>(step);
  const uint64_t v =
      *bin + ((u & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52));
  *bin = v;
  if (ASYMOPT_UNLIKELY(v >> 63)) {
    add_scaled(acc, v, index & 0x7ff, index >> 11);
    *bin = 0;
  }
}

inline void add_binned(uint64_t *slot, int64_t step, int64_t *acc, double x) {
  const uint64_t u = bits(x);
  const uint64_t e = (u >> 52) & 0x7ff;
  if (ASYMOPT_UNLIKELY(e - 1 >= 0x7fe)) { // zero, subnormal, inf, NaN
    if ((u << 1) != 0) add(acc, x);
    return;
  }
  add_normal(slot, step, acc, u);
}

// The least normal double (2^-1022) and the largest finite one.
constexpr double least_normal = 2.2250738585072014e-308;
constexpr double most_finite = 1.7976931348623157e308;

#ifdef ASYMOPT_SSE2
// Range of a run of terms for split2: the 16-bit signed minimum and maximum
// of the magnitudes' bits, of which the words holding each lane's top 16
// bits (sign 0, the 11 exponent bits and 4 fraction bits) count.
struct Range {
  __m128i least = _mm_set1_epi16(0x7fff);
  __m128i most = _mm_setzero_si128();
  // True when every term so far is a normal double: biased exponent 1..2046,
  // that is top 16 bits in 0x0010..0x7fef.
  bool normal() const {
    const int lo0 = _mm_extract_epi16(least, 3),
              lo1 = _mm_extract_epi16(least, 7);
    const int hi0 = _mm_extract_epi16(most, 3),
              hi1 = _mm_extract_epi16(most, 7);
    return lo0 >= 0x0010 && lo1 >= 0x0010 && hi0 < 0x7ff0 && hi1 < 0x7ff0;
  }
};

// The two terms of t split for their bins: the byte offsets index * step * 8
// plus `base` (`bytes` holding step * 8 < 2^32 in each lane) and the 53-bit
// significands, stored to at(0..1) and significand(0..1); `range` takes
// their magnitudes. For a term that is not a normal double the split values
// are of no use, and range.normal() tells.
ASYMOPT_ALWAYS_INLINE void split2(__m128d t, __m128i bytes, __m128i base,
                                  uint64_t *at, uint64_t *significand,
                                  Range &range) {
  const __m128i u = _mm_castpd_si128(t);
  const __m128i a = _mm_and_si128(u, _mm_set1_epi64x(0x7fffffffffffffff));
  range.least = _mm_min_epi16(range.least, a);
  range.most = _mm_max_epi16(range.most, a);
  // The index (below 2^12) times step * 8: one unsigned 32 x 32 -> 64 bit
  // product per lane.
  _mm_storeu_si128(
      reinterpret_cast<__m128i *>(at),
      _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(u, 52), bytes), base));
  const __m128i fraction = _mm_set1_epi64x((int64_t{1} << 52) - 1);
  const __m128i implicit = _mm_set1_epi64x(int64_t{1} << 52);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(significand),
                   _mm_or_si128(_mm_and_si128(u, fraction), implicit));
}
#endif

// Splits t(0..len-1) into the byte offsets of their bins and their
// significands as split2 does; false (and nothing usable) unless every term
// is a normal double.
inline bool split_normal(const double *t, int64_t len, int64_t step,
                         uint64_t *offset, uint64_t *significand) {
  const uint64_t bytes = static_cast<uint64_t>(step) * 8;
  int64_t r = 0;
  bool good = true;
#ifdef ASYMOPT_SSE2
  const __m128i scale = _mm_set1_epi64x(static_cast<int64_t>(bytes));
  Range range;
  for (; r + 2 <= len; r += 2)
    split2(_mm_loadu_pd(t + r), scale, _mm_setzero_si128(), offset + r,
           significand + r, range);
  good = range.normal();
#endif
  for (; r < len; ++r) {
    const double a = t[r] < 0 ? -t[r] : t[r];
    good = good && a >= least_normal && a <= most_finite;
    const uint64_t u = bits(t[r]);
    offset[r] = (u >> 52) * bytes;
    significand[r] = (u & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  }
  return good;
}

// Adds a split normal term to `bin`, a bin of the slot `slot`.
inline void add_to_bin(uint64_t *bin, uint64_t *slot, int64_t step,
                       int64_t *acc, uint64_t significand) {
  // Added in place; the sign of the sum is tested after, so the compiler
  // makes this one read-modify-write addition and a branch on its sign.
  const uint64_t v = *bin + significand;
  *bin = v;
  if (ASYMOPT_UNLIKELY(v >> 63)) {
    const uint64_t index =
        static_cast<uint64_t>(bin - slot) / static_cast<uint64_t>(step);
    add_scaled(acc, v, index & 0x7ff, index >> 11);
    *bin = 0;
  }
}

// The same with the bin given by its byte offset from the slot.
inline void add_split(uint64_t *slot, int64_t step, int64_t *acc,
                      uint64_t offset, uint64_t significand) {
  add_to_bin(
      reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(slot) + offset),
      slot, step, acc, significand);
}

// Empties the bins of `sums` consecutive slots, the first at `slots`, into
// their accumulators (`acc`, one after the other) and leaves them zero.
// Every accumulator gets a carry pass first; then at most 192 bins reach
// any one chunk, each with less than 2^32.
void spill_bins(uint64_t *slots, int64_t step, int64_t sums, int64_t *acc);

// Zeroes `count` accumulators stored one after the other.
inline void clear(int64_t *acc, int64_t count) {
  std::memset(acc, 0, sizeof(int64_t) * static_cast<size_t>(count * words));
}

} // namespace asymopt::exact
