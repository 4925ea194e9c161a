// Element counts of up to 128 bits for the length checks of the extension
// modules.
#ifndef ASYMOPT_PYTHON_COUNT_HPP
#define ASYMOPT_PYTHON_COUNT_HPP

#include "numpy_api.hpp"
#include "routine_table.hpp"

#include <cstdint>
#include <string>

namespace asymopt_py {

// An element count of up to 128 bits in two 64-bit halves: m*n and k(k+1)/2
// of 64-bit counts need more than 64. Formed without a compiler's 128-bit
// integer type, which not every compiler has.
struct Count {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

// a*b exactly, from the 32-bit halves of a and b.
inline Count product(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t low32 = 0xffffffffu;
  const std::uint64_t p00 = (a & low32) * (b & low32);
  const std::uint64_t p01 = (a & low32) * (b >> 32);
  const std::uint64_t p10 = (a >> 32) * (b & low32);
  const std::uint64_t p11 = (a >> 32) * (b >> 32);
  const std::uint64_t mid = (p00 >> 32) + (p01 & low32) + (p10 & low32);
  Count c;
  c.lo = (mid << 32) | (p00 & low32);
  c.hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return c;
}

inline std::uint64_t positive(std::int64_t v) {
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// k(k+1)/2 for 0 <= k < 2^63: the even factor is halved first.
inline Count packed(std::uint64_t k) {
  return k % 2 == 0 ? product(k / 2, k + 1) : product(k, (k + 1) / 2);
}

// Elements that an argument of the kind `need` must hold for m constraints
// and n design variables (or order n of a packed matrix).
inline Count needed_elements(asymopt::table::Need need, std::int64_t m,
                             std::int64_t n) {
  using asymopt::table::Need;
  switch (need) {
  case Need::none:
    return {};
  case Need::m:
    return {0, positive(m)};
  case Need::n:
    return {0, positive(n)};
  case Need::mn:
    return product(positive(m), positive(n));
  case Need::packed_m:
    return packed(positive(m));
  case Need::packed_n:
    return packed(positive(n));
  }
  return {};
}

inline bool covers(npy_intp have, const Count &need) {
  return need.hi == 0 && static_cast<std::uint64_t>(have) >= need.lo;
}

// Decimal digits of v, by long division over its four 32-bit limbs.
inline std::string to_decimal(const Count &v) {
  std::uint32_t limbs[4] = {
      static_cast<std::uint32_t>(v.hi >> 32), static_cast<std::uint32_t>(v.hi),
      static_cast<std::uint32_t>(v.lo >> 32), static_cast<std::uint32_t>(v.lo)};
  std::string digits;
  do {
    std::uint64_t rem = 0;
    for (std::uint32_t &limb : limbs) {
      const std::uint64_t cur = (rem << 32) | limb;
      limb = static_cast<std::uint32_t>(cur / 10);
      rem = cur % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rem));
  } while ((limbs[0] | limbs[1] | limbs[2] | limbs[3]) != 0);
  return digits;
}

} // namespace asymopt_py

#endif
