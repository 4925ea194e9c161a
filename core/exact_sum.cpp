// Rounding of the superaccumulator and the row sums entry point.
#include "exact_sum.hpp"

#include <cmath>
#include <limits>

#include "asymopt.h"
#include "sums.hpp"

namespace asymopt::exact {

namespace {

// Full normalisation: chunks 0..65 in [0, 2^32), the top chunk signed. The
// sign of the whole value is then the sign of the top chunk.
void normalise(int64_t *acc) {
  for (int k = 0; k < chunks - 1; ++k) {
    const int64_t c = acc[k] >> chunk_bits;
    acc[k] &= 0xffffffff;
    acc[k + 1] += c;
  }
}

// An unsigned value of up to 128 bits in two 64-bit halves.
struct Wide {
  uint64_t hi;
  uint64_t lo;
};

int bit_length(uint64_t v) {
  int L = 0;
  for (int step = 32; step > 0; step /= 2)
    if ((v >> step) != 0) {
      v >>= step;
      L += step;
    }
  return v != 0 ? L + 1 : L;
}

int bit_length(Wide v) {
  return v.hi != 0 ? 64 + bit_length(v.hi) : bit_length(v.lo);
}

// v >> s and the bits of v below 2^s, for 1 <= s <= 127.
Wide shifted(Wide v, int s) {
  if (s >= 64) return {0, v.hi >> (s - 64)};
  return {v.hi >> s, (v.lo >> s) | (v.hi << (64 - s))};
}

Wide below(Wide v, int s) {
  if (s >= 64) {
    const uint64_t mask = (uint64_t{1} << (s - 64)) - 1;
    return {v.hi & mask, v.lo};
  }
  return {0, v.lo & ((uint64_t{1} << s) - 1)};
}

// 2^s for 0 <= s <= 127.
Wide power(int s) {
  if (s >= 64) return {uint64_t{1} << (s - 64), 0};
  return {0, uint64_t{1} << s};
}

int compare(Wide a, Wide b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  return 0;
}

// Rounds the non-negative normalised value of the chunks.
double round_magnitude(const int64_t *acc) {
  int h = chunks - 1;
  while (h >= 0 && acc[h] == 0) --h;
  if (h < 0) return 0.0;
  // The top three chunks (at least 65 bits), their lowest bit worth
  // 2^base, and whether anything non-zero lies below them. Chunks below
  // the top are below 2^32, so the three join without carries.
  auto chunk = [&](int k) -> uint64_t {
    return k >= 0 ? static_cast<uint64_t>(acc[k]) : 0;
  };
  const Wide V{chunk(h), (chunk(h - 1) << 32) | chunk(h - 2)};
  bool sticky = false;
  for (int k = 0; k < h - 2; ++k) sticky = sticky || acc[k] != 0;
  const int base = chunk_bits * (h - 2) - 1074;
  const int L = bit_length(V);
  // Weight of the last kept bit: 53 significant bits, but no finer than the
  // least subnormal.
  const int top = base + L - 1;
  const int q = top - 52 > -1074 ? top - 52 : -1074;
  const int s = q - base;
  if (s <= 0) // everything fits (then nothing lies below either)
    return std::ldexp(static_cast<double>(V.lo), base);
  // mant < 2^53 since s >= L - 53.
  uint64_t mant = shifted(V, s).lo;
  const int c = compare(below(V, s), power(s - 1));
  if (c > 0 || (c == 0 && (sticky || (mant & 1) != 0))) ++mant;
  // mant <= 2^53: exact in a double; the scaling overflows to infinity
  // exactly when the rounded value exceeds the largest double.
  return std::ldexp(static_cast<double>(mant), q);
}

} // namespace

void spill_bins(uint64_t *slots, int64_t step, int64_t sums, int64_t *acc) {
  for (int64_t s = 0; s < sums; ++s) carry(acc + s * words);
  // Exponent by exponent, so the block is read in storage order.
  for (int index = 0; index < bin_count; ++index) {
    uint64_t *bin = slots + index * step;
    for (int64_t k = 0; k < sums; ++k) {
      const uint64_t v = bin[k];
      if (v == 0) continue;
      add_scaled(acc + k * words, v, static_cast<uint64_t>(index) & 0x7ff,
                 index >> 11);
      bin[k] = 0;
    }
  }
}

double round(int64_t *acc) {
  if (acc[nan_word] != 0 || (acc[pos_inf_word] != 0 && acc[neg_inf_word] != 0))
    return std::numeric_limits<double>::quiet_NaN();
  if (acc[pos_inf_word] != 0) return std::numeric_limits<double>::infinity();
  if (acc[neg_inf_word] != 0) return -std::numeric_limits<double>::infinity();
  normalise(acc);
  if (acc[chunks - 1] >= 0) return round_magnitude(acc);
  for (int k = 0; k < chunks; ++k) acc[k] = -acc[k];
  normalise(acc);
  return -round_magnitude(acc);
}

} // namespace asymopt::exact

extern "C" int asymopt_dist_sums(const int64_t *k, const int64_t *n,
                                 const double *terms, double *sums,
                                 int64_t *work, asymopt_reducer reduce,
                                 void *context) {
  namespace ex = asymopt::exact;
  const int64_t rows = *k;
  const int64_t cols = *n;
  if (rows <= 0) return 0;
  ex::clear(work, rows);
  for (int64_t r = 0; r < rows; ++r) {
    int64_t *acc = work + r * ex::words;
    const double *row = terms + (cols > 0 ? r * cols : 0);
    int64_t room = ex::adds_per_carry;
    for (int64_t j = 0; j < cols; ++j) {
      ex::add(acc, row[j]);
      if (--room == 0) {
        ex::carry(acc);
        room = ex::adds_per_carry;
      }
    }
    ex::carry(acc);
  }
  if (reduce != nullptr) {
    const int status = reduce(work, rows * ex::words, context);
    if (status != 0) return status;
  }
  for (int64_t r = 0; r < rows; ++r) sums[r] = ex::round(work + r * ex::words);
  return 0;
}

namespace asymopt::detail {

void ExactSums::flush() {
  const int64_t used = used_;
  const int pending = pending_;
  used_ = 0;
  pending_ = 0;
  const int64_t binned = binned_used_;
  binned_used_ = 0;
  if (used == 0 || status_ != 0) return;
  // spill_bins gives the rows with bins their carry pass.
  if (binned > 0) exact::spill_bins(bins_, bin_rows_, binned, local_);
  for (int64_t r = binned; r < used; ++r)
    exact::carry(local_ + r * exact::words);
  if (reduce_ != nullptr) {
    status_ = reduce_(local_, used * exact::words, context_);
    if (status_ != 0) return;
  }
  for (int o = 0; o < pending; ++o) {
    const Output &out = outputs_[o];
    for (int64_t r = 0; r < out.count; ++r) {
      int64_t *acc = local_ + (out.first + r) * exact::words;
      const int64_t *shared = shared_ + (out.first + r) * exact::words;
      for (int w = 0; w < exact::words; ++w) acc[w] += shared[w];
      out.out[r] = exact::round(acc);
    }
  }
}

} // namespace asymopt::detail
