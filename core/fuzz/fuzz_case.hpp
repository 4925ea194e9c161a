// One fuzz case of the core: a byte string decoded into a routine, its counts
// and arguments of exactly the documented lengths, run twice and checked.
//
// Both the libFuzzer target and the seeded random driver feed bytes into
// run_case, so a crash file of one can be replayed with the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace asymopt::fuzz {

constexpr int routine_count = 12;

// Names of the routines, indexed as run_case numbers them.
extern const char *const routine_names[routine_count];

struct Outcome {
  int routine = -1; // index into routine_names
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
