/*
 * Turns fuzz bytes into doubles, integers and counts that favour edge cases. Each function spends
 * one selector byte on the class of value and reads more bytes only if that class needs them, so
 * the choice also shifts what later draws see. On a used-up input the selector is 0, which gives
 * NaN, 0 and -1 respectively.
 */
#include "source.hpp"

#include <cmath>
#include <limits>

namespace asymopt::fuzz {

namespace {
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();
} // namespace

double hostile_double(Source &s) {
  using lim = std::numeric_limits<double>;
  static const double special[] = {lim::quiet_NaN(),
                                   -lim::quiet_NaN(),
                                   from_bits(0x7ff800000000dead),
                                   lim::infinity(),
                                   -lim::infinity(),
                                   0.0,
                                   -0.0,
                                   lim::denorm_min(),
                                   -lim::denorm_min(),
                                   1e-310,
                                   lim::min(),
                                   -lim::min(),
                                   lim::max(),
                                   -lim::max(),
                                   1e300,
                                   -1e300,
                                   1e-300,
                                   1.0,
                                   -1.0,
                                   0.5,
                                   2.0,
                                   1e20,
                                   -1e20,
                                   1e-5,
                                   -1e-5,
                                   1e-7,
                                   lim::epsilon(),
                                   9007199254740992.0};
  constexpr int n_special = sizeof special / sizeof special[0];
  const uint8_t sel = s.byte();
  // The thresholds split the 256 selectors into 96 table picks, 54 raw bit patterns, 60 moderate
  // values and 46 scaled ones.
  if (sel < 96) return special[sel % n_special];
  if (sel < 150) return from_bits(s.word());
  if (sel < 210) return s.uniform(-10, 10);
  // A mantissa in [-1, 1] with an exponent anywhere from -1024 to 1016.
  const double mant = s.uniform(-1, 1);
  // The signed byte times 8 sets the exponent: -128 gives -1024, 127 gives 1016. As |mant| <= 1,
  // the result cannot overflow.
  return std::ldexp(mant, int(int8_t(s.byte())) * 8);
}

int64_t hostile_int(Source &s) {
  static const int64_t special[] = {
      0,           1,           -1,        2,           3,       4,
      5,           6,           7,         -2,          int_min, int_max,
      int_min + 1, int_max - 1, 1LL << 32, -(1LL << 32)};
  constexpr int n_special = sizeof special / sizeof special[0];
  const uint8_t sel = s.byte();
  if (sel < 128) return special[sel % n_special];
  if (sel < 192) return int64_t(s.word());
  return int64_t(int8_t(s.byte()));
}

int64_t hostile_count(Source &s, int64_t small, int64_t big) {
  static const int64_t negative[] = {-1, -2,      -3,          -4,
                                     -5, int_min, int_min + 1, -(1LL << 40)};
  const uint8_t sel = s.byte();
  if (sel < 16) return negative[sel % 8];
  // Gives small + 1 to big: with small = 4, big = 12 and a byte of 9, 5 + 9 % 8 = 6. If big <=
  // small, these selectors fall through to the line below.
  if (sel < 28 && big > small) return small + 1 + s.byte() % (big - small);
  // Needs small >= 0, since -1 would make the divisor zero.
  return sel % (small + 1);
}

} // namespace asymopt::fuzz
