// Bounded random driver over the C header, for builds without libFuzzer: the
// same cases as the libFuzzer target (fuzz_case.hpp), decoded from byte
// strings drawn from a seeded generator, so a run is reproducible.
//
//   fuzz_random [--cases N] [--seed S] [--seconds T] [--timeout T] [FILE...]
//
// Without FILE it runs N cases (default 20000) from seed S (default 1), or
// fewer if T seconds pass first. With FILEs it replays each file as one case
// (for example a crash file of the libFuzzer target). Each call runs under a
// watchdog: a case that takes longer than --timeout seconds (default 20) is
// a hang; its input is written to fuzz-hang-<case>.bin and the driver exits
// with status 2. Standard output, where the subspace iteration writes its
// warning line, is discarded.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_case.hpp"

namespace {

// The input of the running case, for the watchdog's signal handler.
std::vector<uint8_t> current;
volatile sig_atomic_t current_case = 0;

void write_all(int fd, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    const ssize_t w = write(fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= size_t(w);
  }
}

// Async-signal-safe: only write, open and _exit.
void on_hang(int) {
  char name[64] = "fuzz-hang-";
  char digits[24];
  int len = 0;
  long long v = current_case;
  do {
    digits[len++] = char('0' + v % 10);
    v /= 10;
  } while (v > 0);
  size_t pos = std::strlen(name);
  while (len > 0) name[pos++] = digits[--len];
  std::memcpy(name + pos, ".bin", 5);
  const char msg[] = "asymopt fuzz: HANG: a call exceeded the time bound; "
                     "input written to ";
  write_all(2, msg, sizeof msg - 1);
  write_all(2, name, std::strlen(name));
  write_all(2, "\n", 1);
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) write_all(fd, current.data(), current.size());
  _exit(2);
}

bool run_one(const std::vector<uint8_t> &input, unsigned timeout,
             long long (&runs)[asymopt::fuzz::routine_count]) {
  current = input;
  alarm(timeout);
  const asymopt::fuzz::Outcome out =
      asymopt::fuzz::run_case(input.data(), input.size());
  alarm(0);
  ++runs[out.routine];
  return out.ok;
}

} // namespace

int main(int argc, char **argv) {
  long long cases = 20000;
  unsigned long long seed = 1;
  double seconds = 0;
  unsigned timeout = 20;
  std::vector<std::string> files;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    auto value = [&]() -> const char * {
      if (k + 1 >= argc) {
        std::fprintf(stderr, "fuzz_random: %s needs a value\n", arg.c_str());
        std::exit(64);
      }
      return argv[++k];
    };
    if (arg == "--cases")
      cases = std::atoll(value());
    else if (arg == "--seed")
      seed = std::strtoull(value(), nullptr, 10);
    else if (arg == "--seconds")
      seconds = std::atof(value());
    else if (arg == "--timeout")
      timeout = unsigned(std::atoi(value()));
    else
      files.push_back(arg);
  }
  if (!std::freopen("/dev/null", "w", stdout)) return 70;
  signal(SIGALRM, on_hang);

  long long runs[asymopt::fuzz::routine_count] = {};
  long long failures = 0;
  long long done = 0;
  const auto start = std::chrono::steady_clock::now();
  if (!files.empty()) {
    for (const std::string &f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
      current_case = done;
      if (!run_one(input, timeout, runs)) {
        std::fprintf(stderr, "  input file %s\n", f.c_str());
        ++failures;
      }
      ++done;
    }
  } else {
    std::mt19937_64 gen(seed);
    for (; done < cases; ++done) {
      if (seconds > 0 && std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start)
                                 .count() > seconds)
        break;
      // Lengths up to 4 KiB: enough bytes for every value of the largest
      // cases, while short inputs leave the tail at zero.
      std::vector<uint8_t> input(gen() % 4097);
      for (uint8_t &b : input) b = uint8_t(gen());
      current_case = done;
      if (!run_one(input, timeout, runs)) {
        std::fprintf(stderr, "  case %lld of seed %llu\n", done, seed);
        ++failures;
      }
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::fprintf(stderr,
               "asymopt fuzz: %lld cases in %.1f s, inputs per "
               "routine:",
               done, elapsed);
  for (int r = 0; r < asymopt::fuzz::routine_count; ++r)
    std::fprintf(stderr, " %s %lld", asymopt::fuzz::routine_name(r), runs[r]);
  std::fprintf(stderr, "\nasymopt fuzz: %lld property violations, 0 hangs\n",
               failures);
  return failures == 0 ? 0 : 1;
}
