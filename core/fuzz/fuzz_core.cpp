// libFuzzer target over the C header: every input is one call of one of the
// twelve routines (see fuzz_case.hpp). Build with
//   clang++ -fsanitize=fuzzer,address,undefined
// and run with a time bound per input, for example
//   fuzz_core -max_total_time=60 -timeout=10 -close_fd_mask=1 corpus/
// (-close_fd_mask=1 silences the subspace iteration's warning line).
#include <cstdio>
#include <cstdlib>

#include "fuzz_case.hpp"

namespace {

// Inputs per routine, printed when the fuzzer exits.
struct Tally {
  long long runs[asymopt::fuzz::routine_count] = {};
  ~Tally() {
    std::fprintf(stderr, "asymopt fuzz: inputs per routine:");
    for (int r = 0; r < asymopt::fuzz::routine_count; ++r)
      std::fprintf(stderr, " %s %lld", asymopt::fuzz::routine_name(r), runs[r]);
    std::fprintf(stderr, "\n");
  }
};

Tally tally;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const asymopt::fuzz::Outcome out = asymopt::fuzz::run_case(data, size);
  ++tally.runs[out.routine];
  if (!out.ok) std::abort();
  return 0;
}
