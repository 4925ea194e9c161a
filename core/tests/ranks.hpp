// Simulated processes for the distributed entries: each rank runs on its own
// thread, and the reducer they share sums their words element by element, as
// an integer allreduce over MPI ranks would.
#pragma once

#include "asymopt.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace asymopt_test {

class Ranks {
public:
  explicit Ranks(int size) : size_(size) {}

  // Runs body(rank) for every rank, each on its own thread, and waits.
  void run(const std::function<void(int)> &body) {
    std::vector<std::thread> threads;
    for (int r = 0; r < size_; ++r) threads.emplace_back(body, r);
    for (std::thread &t : threads) t.join();
  }

  // The reducer: every rank's words are added into one total, which each
  // rank then copies back. Returns 1 (a failure) if the ranks call it with
  // different counts or not all of them arrive within the time limit, so a
  // rank that takes another path fails the test instead of hanging it.
  static int reduce(int64_t *words, int64_t count, void *context) {
    return static_cast<Ranks *>(context)->reduce(words, count);
  }

  int reductions() const { return rounds_; }

private:
  int reduce(int64_t *words, int64_t count) {
    const auto limit = std::chrono::seconds(20);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !draining_; })) return 1;
    if (arrived_ == 0) total_.assign(static_cast<size_t>(count), 0);
    if (total_.size() != static_cast<size_t>(count)) failed_ = true;
    for (int64_t i = 0; i < count && i < int64_t(total_.size()); ++i)
      total_[i] += words[i];
    if (++arrived_ == size_) {
      draining_ = true;
      ++rounds_;
      changed_.notify_all();
    } else if (!changed_.wait_for(lock, limit, [&] { return draining_; })) {
      failed_ = true;
      return 1;
    }
    for (int64_t i = 0; i < count && i < int64_t(total_.size()); ++i)
      words[i] = total_[i];
    if (--arrived_ == 0) {
      draining_ = false;
      changed_.notify_all();
    }
    return failed_ ? 1 : 0;
  }

  const int size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> total_;
  int arrived_ = 0;
  int rounds_ = 0;
  bool draining_ = false;
  bool failed_ = false;
};

// Cuts [0, n) into `parts` consecutive slices at random points (slices may
// be empty); returns the part + 1 boundaries.
template <class Rng>
std::vector<int64_t> random_cuts(Rng &rng, int64_t n, int parts) {
  std::vector<int64_t> cuts{0};
  for (int p = 1; p < parts; ++p)
    cuts.push_back(n > 0 ? static_cast<int64_t>(rng() % (n + 1)) : 0);
  cuts.push_back(n);
  std::sort(cuts.begin() + 1, cuts.end() - 1);
  return cuts;
}

} // namespace asymopt_test
