// One fuzz case of the core: a byte string decoded into a routine or an entry
// of asymopt_dist, its counts and arguments of exactly the documented lengths
// (laid out from the routine and entry tables), run twice and checked.
//
// Both the libFuzzer target and the seeded random driver feed bytes into
// run_case, so a crash file of one can be replayed with the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "routine_table.hpp"

namespace asymopt::fuzz {

// The cases: each routine of the routine table, each entry of the entry
// table (with a null reducer), and the row sums asymopt_dist_sums.
constexpr int routine_count = table::kRoutineCount + table::kEntryCount + 1;

// Name of case r, numbered as run_case numbers them.
const char *routine_name(int r);

struct Outcome {
  int routine = -1; // case number, see routine_name
  bool ok = true;   // false: a property was violated (message on stderr)
};

// Decodes data into one case and runs it. Every array is its own heap block
// of exactly the documented length (zero elements for arguments documented
// as not read; the work space of the exact-sum entries exactly the words
// asymopt_dist_work_size gives), so AddressSanitizer reports any access
// outside it. Checks that arrays the routine must not write keep their bits,
// and that a second run with other incoming contents in the write-only
// arrays gives the same bits everywhere; an entry with ordered sums must
// give the bits of its routine, and the row sums must not depend on the
// order of the terms. A violated check is reported and marks the outcome.
Outcome run_case(const uint8_t *data, std::size_t size);

} // namespace asymopt::fuzz
