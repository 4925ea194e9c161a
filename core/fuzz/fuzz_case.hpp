// One fuzz case of the core: a byte string decoded into a routine, its counts
// and arguments of exactly the documented lengths (laid out from the routine
// table), run twice and checked.
//
// Both the libFuzzer target and the seeded random driver feed bytes into
// run_case, so a crash file of one can be replayed with the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "routine_table.hpp"

namespace asymopt::fuzz {

constexpr int routine_count = table::kRoutineCount;

// Name of routine r, numbered as run_case numbers them.
inline const char *routine_name(int r) { return table::kRoutines[r].name; }

struct Outcome {
  int routine = -1; // routine number, see routine_name
  bool ok = true;   // false: a property was violated (message on stderr)
};

// Decodes data into one case and runs it. Every array is its own heap block
// of exactly the documented length (zero elements for arguments documented
// as not read), so AddressSanitizer reports any access outside it. Checks
// that arrays the routine must not write keep their bits, and that a second
// run with other incoming contents in the write-only arrays gives the same
// bits everywhere. A violated check is reported and marks the outcome.
Outcome run_case(const uint8_t *data, std::size_t size);

} // namespace asymopt::fuzz
