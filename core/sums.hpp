// The two ways the step forms its sums over design variables.
//
// A stage asks its policy for rows (one sum each, written to an output
// array), gives each row its terms that every process holds alike
// (residual, shared) and the terms of the design variables (add, add2) during a
// sweep, and calls flush() once the sums of one point are complete.
//
// OrderedSums: today's double sums, formed in the output array in program
// order (ascending j); flush does nothing. The exported routines use it.
//
// ExactSums: every row is an exact accumulator (exact_sum.hpp). The design
// terms go into accumulators that are combined over processes by the
// reducer, the shared terms into accumulators that are added after the
// reduction (so they count once); flush makes one reduction for all rows
// taken since the last flush and rounds each sum once into its output. After
// a reducer failure, failed() holds its status, later flushes do nothing and
// the stages return as soon as they see it.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "asymopt.h"
#include "exact_sum.hpp"

namespace asymopt::detail {

struct OrderedSums {
  static constexpr bool exact = false;

  struct Rows {
    static constexpr bool exact = false;
    static constexpr bool vector = true;
    double *out;
    // out(i) = (-b - y) - az: the start of a dual gradient component.
    void residual(int64_t i, double b, double y, double az) {
      out[i] = (-b - y) - az;
    }
    // out(i) = t + out(i): the term first.
    void shared(int64_t i, double t) { out[i] = t + out[i]; }
    void add(int64_t i, double t) { out[i] = t + out[i]; }
    // out(i) = (out(i) + t1) + t2: the running sum first.
    void add2(int64_t i, double t1, double t2) { out[i] = (out[i] + t1) + t2; }
    // The forms of the subproblem's right-hand sides: out(i) = v,
    // out(i) = a - b, out(i) = out(i) - t, out(i) = (t1 + out(i)) + t2.
    void first(int64_t i, double v) { out[i] = v; }
    void difference(int64_t i, double a, double b) { out[i] = a - b; }
    void subtract(int64_t i, double t) { out[i] = out[i] - t; }
    void add2_after(int64_t i, double t1, double t2) {
      out[i] = (t1 + out[i]) + t2;
    }
    void next() {}
  };

  // One running sum held in a register by the one-constraint kernels.
  struct One {
    static constexpr bool vector = true;
    double g;
    double *out;
    void add(double t) { g = t + g; }
    void add2(double t1, double t2) { g = (g + t1) + t2; }
#ifdef ASYMOPT_SSE2
    // The two lanes of t as add does, the low one first.
    void add_pair(__m128d t) {
      add(_mm_cvtsd_f64(t));
      add(_mm_cvtsd_f64(_mm_unpackhi_pd(t, t)));
    }
    // The two lanes of t as add2 does (one variable's two terms).
    void add2_pair(__m128d t) {
      add2(_mm_cvtsd_f64(t), _mm_cvtsd_f64(_mm_unpackhi_pd(t, t)));
    }
#endif
    void next() {}
    void store() { *out = g; }
  };

  Rows rows(int64_t /*count*/, double *out) { return {out}; }
  void flush() {}
  static constexpr bool failed() { return false; }
};

// Which of the equivalent ways of forming exact sums run. Every choice gives
// the same bits (an exact sum does not depend on the order or grouping of
// its terms); the entry points take the default, the tests force each one.
struct ExactPaths {
  enum class Bins : char { automatic, never, always };
  // automatic: bins for sums of at least ExactSums::binned_min terms.
  Bins bins = Bins::automatic;
  // Two terms at a time in SSE2 registers, and blocks of terms split
  // without a test each; false: one term after the other.
  bool vector = true;
  // With bins, vector and m <= ExactSums::interleaved_rows: the kernels that
  // split the terms of one variable while they add those of the one before.
  bool interleaved = true;
};

class ExactSums {
public:
  static constexpr bool exact = true;

  // Which of the equivalent ways of forming the sums run (ExactPaths).
  using Paths = ExactPaths;

  // Most constraints for the interleaved kernels.
  static constexpr int64_t interleaved_rows = 32;

  // Variables per carry pass: a row gets at most two terms per variable.
  static constexpr int64_t variables_per_carry = exact::adds_per_carry / 2;

  // Accumulators of one point that the work space holds: the gradient and
  // the packed Hessian, or the right-hand sides and r0.
  static int64_t capacity(int64_t m) {
    const int64_t mm = m > 0 ? m : 0;
    const int64_t point = mm + mm * (mm + 1) / 2;
    return point > mm + 1 ? point : mm + 1;
  }
  // Long sums (n of at least binned_min) add their terms into bins
  // (exact_sum.hpp), for up to binned_rows rows of a point; emptying the
  // bins then costs at most a quarter of an operation per term.
  static constexpr int64_t binned_min = 4 * exact::bin_count;
  static constexpr int64_t binned_rows = 128;
  static int64_t bin_rows(int64_t m) {
    return capacity(m) < binned_rows ? capacity(m) : binned_rows;
  }
  // Words of work space: local and shared accumulators, and the bins.
  static int64_t work_words(int64_t m) {
    return 2 * capacity(m) * exact::words + exact::bin_count * bin_rows(m);
  }

  // Outputs that the rows of one point go to: at most two rows() calls
  // between flushes (the gradient and the Hessian, or r0 and b).
  static constexpr int max_outputs = 2;

  // The bins are zeroed here and left zero by every flush.
  ExactSums(int64_t m, int64_t n, int64_t *work, asymopt_reducer reduce,
            void *context, Paths paths = {})
      : local_(work), shared_(work + capacity(m) * exact::words),
        bins_(use_bins(n, paths.bins)
                  ? reinterpret_cast<uint64_t *>(work +
                                                 2 * capacity(m) * exact::words)
                  : nullptr),
        capacity_(capacity(m)), bin_rows_(bin_rows(m)), reduce_(reduce),
        context_(context), vector_(paths.vector),
        interleaved_(paths.vector && paths.interleaved) {
    if (bins_)
      std::memset(bins_, 0,
                  sizeof(uint64_t) * size_t(exact::bin_count * bin_rows_));
  }

  struct Rows {
    static constexpr bool exact = true;
    int64_t *local;
    int64_t *shared_acc;
    uint64_t *bins; // slot of row 0; null: terms go to the accumulators
    int64_t step;   // words between the bins of consecutive exponents
    int64_t count;
    int64_t room;
    bool vector;      // see Paths
    bool interleaved; // see Paths

    uint64_t *slot(int64_t i) const { return bins + i; }
    void deposit(int64_t i, double t) {
      if (bins)
        exact::add_binned(slot(i), step, local + i * exact::words, t);
      else
        exact::add(local + i * exact::words, t);
    }

    // A term of row i split by exact::split2 with the address of the row's
    // slot as base: `address` is that of its bin.
    void add_at(int64_t i, uint64_t address, uint64_t significand) {
      exact::add_to_bin(reinterpret_cast<uint64_t *>(address), slot(i), step,
                        local + i * exact::words, significand);
    }

    void residual(int64_t i, double b, double y, double az) {
      int64_t *acc = shared_acc + i * exact::words;
      exact::add(acc, -b);
      exact::add(acc, -y);
      exact::add(acc, -az);
    }
    void shared(int64_t i, double t) {
      exact::add(shared_acc + i * exact::words, t);
    }
    void add(int64_t i, double t) { deposit(i, t); }
    void add2(int64_t i, double t1, double t2) {
      deposit(i, t1);
      deposit(i, t2);
    }
    // Terms per split block.
    static constexpr int64_t split_block = 64;

    // Rows first..first+len-1 get t1(r) and t2(r). When the bins are in use
    // and every term is normal, the terms are split in vector registers and
    // go to their bins without a test each.
    ASYMOPT_ALWAYS_INLINE void add2_block(int64_t first, const double *t1,
                                          const double *t2, int64_t len) {
      uint64_t o1[split_block], s1[split_block], o2[split_block],
          s2[split_block];
      for (int64_t r0 = 0; r0 < len; r0 += split_block) {
        const int64_t k = len - r0 < split_block ? len - r0 : split_block;
        if (bins && vector && exact::split_normal(t1 + r0, k, step, o1, s1) &&
            exact::split_normal(t2 + r0, k, step, o2, s2)) {
          for (int64_t r = 0; r < k; ++r) {
            uint64_t *b = slot(first + r0 + r);
            int64_t *a = local + (first + r0 + r) * exact::words;
            exact::add_split(b, step, a, o1[r], s1[r]);
            exact::add_split(b, step, a, o2[r], s2[r]);
          }
        } else {
          for (int64_t r = 0; r < k; ++r)
            add2(first + r0 + r, t1[r0 + r], t2[r0 + r]);
        }
      }
    }
    void first(int64_t i, double v) { shared(i, v); }
    void difference(int64_t i, double a, double b) {
      shared(i, a);
      shared(i, -b);
    }
    void subtract(int64_t i, double t) { add(i, -t); }
    void add2_after(int64_t i, double t1, double t2) { add2(i, t1, t2); }
    // After each design variable: a carry pass over all rows now and then.
    void next() {
      if (--room != 0) return;
      for (int64_t r = 0; r < count; ++r)
        exact::carry(local + r * exact::words);
      room = variables_per_carry;
    }
  };

  // One row's running sum.
  struct One {
    int64_t *acc;
    uint64_t *bins;
    int64_t step;
    int64_t room;
    bool vector; // see Paths
    void add(double t) {
      if (bins)
        exact::add_binned(bins, step, acc, t);
      else
        exact::add(acc, t);
    }
    void add2(double t1, double t2) {
      add(t1);
      add(t2);
    }
    void next() {
      if (--room != 0) return;
      exact::carry(acc);
      room = variables_per_carry;
    }
#ifdef ASYMOPT_SSE2
    // Pairs of terms wait for `lag` more pairs before they are added: the
    // additions then never wait for the divisions that form the newest
    // terms, and run while those are under way.
    static constexpr int lag = 4; // a power of two
    // Starts as zeros, which add nothing.
    __m128d waiting[lag] = {};
    int oldest = 0;
    void add_pair(__m128d t) {
      add_lanes(waiting[oldest]);
      waiting[oldest] = t;
      oldest = (oldest + 1) & (lag - 1);
    }
    // The order of the terms does not change an exact sum.
    void add2_pair(__m128d t) { add_pair(t); }
    void add_lanes(__m128d t) {
      add(_mm_cvtsd_f64(t));
      add(_mm_cvtsd_f64(_mm_unpackhi_pd(t, t)));
    }
    // Adds the pairs still waiting.
    void store() {
      for (int k = 0; k < lag; ++k) {
        add_lanes(waiting[k]);
        waiting[k] = _mm_setzero_pd();
      }
    }
#else
    void store() {}
#endif
  };

  // `count` new rows whose sums flush() rounds into out(0..count-1).
  Rows rows(int64_t count, double *out) {
    const int64_t first = used_;
    used_ += count > 0 ? count : 0;
    // The stages take at most one point's rows between flushes.
    assert(used_ <= capacity_ && pending_ < max_outputs);
    const bool binned = bins_ && count > 0 && used_ <= bin_rows_;
    if (binned) binned_used_ = used_;
    outputs_[pending_++] = {first, count, out};
    int64_t *local = local_ + first * exact::words;
    int64_t *shared = shared_ + first * exact::words;
    if (count > 0) {
      exact::clear(local, count);
      exact::clear(shared, count);
    }
    return {local,     shared,      binned ? bins_ + first : nullptr,
            bin_rows_, count,       variables_per_carry,
            vector_,   interleaved_};
  }

  // One reduction for every row taken since the last flush, then rounding.
  void flush();
  // The reducer's non-zero status once a reduction has failed, else 0.
  int status() const { return status_; }
  bool failed() const { return status_ != 0; }

private:
  struct Output {
    int64_t first;
    int64_t count;
    double *out;
  };
  static bool use_bins(int64_t n, Paths::Bins bins) {
    return bins == Paths::Bins::always ||
           (bins == Paths::Bins::automatic && n >= binned_min);
  }

  int64_t *local_;
  int64_t *shared_;
  uint64_t *bins_;   // null when the sums are too short for bins
  int64_t capacity_; // rows that local_ and shared_ hold
  int64_t bin_rows_; // also the step between the bins of two exponents
  asymopt_reducer reduce_;
  void *context_;
  bool vector_;
  bool interleaved_;
  int64_t used_ = 0;
  int64_t binned_used_ = 0; // rows 0..binned_used_-1 have bins in use
  Output outputs_[max_outputs] = {};
  int pending_ = 0;
  int status_ = 0;
};

// The running sum of row 0 for a one-constraint kernel.
inline OrderedSums::One single(OrderedSums::Rows &rows) {
  return {rows.out[0], rows.out};
}
inline ExactSums::One single(ExactSums::Rows &rows) {
  return {rows.local, rows.bins, rows.step, ExactSums::variables_per_carry,
          rows.vector};
}

} // namespace asymopt::detail
