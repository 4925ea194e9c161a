// Bytes to numbers: the reader of a fuzz input and the hostile values drawn
// from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace asymopt::fuzz {

// Reads the input front to back; past its end every read gives 0, so any
// byte string, the empty one included, decodes to a case.
class Source {
public:
  Source(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t word() {
    uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w = (w << 8) | byte();
    return w;
  }
  // Uniform in [lo, hi] with 16-bit resolution.
  double uniform(double lo, double hi) {
    const unsigned hi8 = byte();
    const double u = double((hi8 << 8) | byte()) / 65535.0;
    return lo + (hi - lo) * u;
  }
  // One of lo..hi, for small ranges.
  int64_t pick(int64_t lo, int64_t hi) {
    return lo + int64_t(byte() % uint64_t(hi - lo + 1));
  }

private:
  const uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline double from_bits(uint64_t w) {
  double d;
  std::memcpy(&d, &w, sizeof d);
  return d;
}

inline uint64_t to_bits(double d) {
  uint64_t w;
  std::memcpy(&w, &d, sizeof w);
  return w;
}

// Any double, with the values that break arithmetic well represented: NaN of
// both signs and with a payload, infinities, signed zeros, subnormals, the
// extremes, and magnitudes across the whole exponent range.
double hostile_double(Source &s);

// Any 64-bit integer, the extremes and small values well represented.
int64_t hostile_int(Source &s);

// A count: mostly 0..small, sometimes up to big, sometimes zero or less
// (including the most negative integer, which no array length can follow).
int64_t hostile_count(Source &s, int64_t small, int64_t big);

} // namespace asymopt::fuzz
