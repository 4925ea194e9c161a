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

__extension__ typedef unsigned __int128 u128;

int bit_length(u128 v) {
  int L = 0;
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  const uint64_t lo = static_cast<uint64_t>(v);
  if (lo != 0) L = 64 - __builtin_clzll(lo);
  return L;
}

// Rounds the non-negative normalised value of the chunks.
double round_magnitude(const int64_t *acc) {
  int h = chunks - 1;
  while (h >= 0 && acc[h] == 0) --h;
  if (h < 0) return 0.0;
  // The top three chunks (at least 65 bits), their lowest bit worth
  // 2^base, and whether anything non-zero lies below them.
  auto chunk = [&](int k) -> u128 {
    return k >= 0 ? static_cast<u128>(static_cast<uint64_t>(acc[k])) : 0;
  };
  const u128 V = (chunk(h) << 64) | (chunk(h - 1) << 32) | chunk(h - 2);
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
    return std::ldexp(static_cast<double>(static_cast<uint64_t>(V)), base);
  u128 mant = V >> s;
  const u128 rem = V & ((u128{1} << s) - 1);
  const u128 half = u128{1} << (s - 1);
  if (rem > half || (rem == half && (sticky || (mant & 1) != 0))) ++mant;
  // mant <= 2^53: exact in a double; the scaling overflows to infinity
  // exactly when the rounded value exceeds the largest double.
  return std::ldexp(static_cast<double>(static_cast<uint64_t>(mant)), q);
}

} // namespace

void spill_bins(uint64_t *bins, int64_t *acc) {
  carry(acc);
  for (int index = 0; index < bin_count; ++index) {
    const uint64_t v = bins[index];
    if (v == 0) continue;
    add_scaled(acc, v, static_cast<uint64_t>(index) & 0x7ff, index >> 11);
    bins[index] = 0;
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
  if (used == 0 || status_ != 0) return;
  for (int o = 0; o < pending; ++o) {
    const Output &out = outputs_[o];
    if (out.bins == nullptr) continue;
    for (int64_t r = 0; r < out.count; ++r)
      exact::spill_bins(out.bins + r * exact::bin_count,
                        local_ + (out.first + r) * exact::words);
  }
  for (int64_t r = 0; r < used; ++r) exact::carry(local_ + r * exact::words);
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
