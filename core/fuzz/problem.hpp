// The well-formed problem behind a fuzz case: values that a caller following
// the documentation would pass, made with the library's own routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "source.hpp"

namespace asymopt::fuzz {

// The counts and the scalars that decide lengths and roles.
struct Shape {
  int64_t m = 0, n = 0;
  std::size_t M = 0, N = 0; // the counts as lengths: 0 for a count <= 0
  int64_t iter = 1, ihity = 0;
};

// Values by argument name.
struct World {
  std::map<std::string, std::vector<double>> d;
  std::map<std::string, std::vector<int64_t>> i;
};

// Values of a well-formed problem for routine `name`: a design inside its
// box, asymptotes and subproblem made by the library itself, non-negative
// multipliers and a positive tolerance (for ldlfac and ldlsol a symmetric
// matrix, positive definite or not, and its factors). Arguments missing here
// get hostile values.
World well_formed(Source &s, const char *name, const Shape &sh);

} // namespace asymopt::fuzz
