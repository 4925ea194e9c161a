// A fuzz case: a call of one core routine with arguments laid out from the
// routine table, and the checks made around the call. See fuzz_case.hpp.
#include "fuzz_case.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "problem.hpp"
#include "source.hpp"

namespace asymopt::fuzz {

namespace {

using table::Arg;
using table::Kind;
using table::Role;

// One argument's storage: a heap block of exactly its length.
struct Buffer {
  const Arg *info = nullptr;
  bool integer = false;
  bool null = false; // passed as a null pointer (the reducer's context)
  Role role = Role::in;
  std::size_t len = 0;
  std::unique_ptr<double[]> d;
  std::unique_ptr<int64_t[]> i;

  void *data() const {
    if (null) return nullptr;
    return integer ? static_cast<void *>(i.get())
                   : static_cast<void *>(d.get());
  }
  uint64_t bits(std::size_t k) const {
    return integer ? uint64_t(i[k]) : to_bits(d[k]);
  }
  void set_bits(std::size_t k, uint64_t w) {
    if (integer)
      i[k] = int64_t(w);
    else
      d[k] = from_bits(w);
  }
};

struct Args {
  std::vector<Buffer> b;
};

constexpr int max_params = table::kMaxArgs + table::kMaxExtras;

// The routine, or the entry when there is one, on the buffers through the
// table's invoker, with a null reducer. Returns the entry's status (0 for a
// routine).
int call(const table::Routine &r, const table::Entry *e, const Args &args) {
  void *argv[max_params] = {};
  for (std::size_t k = 0; k < args.b.size(); ++k) argv[k] = args.b[k].data();
  if (e) return e->binding.invoke(argv, nullptr);
  r.binding.invoke(argv);
  return 0;
}

// The extras of an entry as the checks see them: the counter is written, the
// work space holds nothing to compare, the reducer and its context are null.
const Arg kLimitHits = {"limit_hits", Kind::qarray, table::Need::none,
                        table::When::always, Role::out};
const Arg kWork = {"work", Kind::qarray, table::Need::none, table::When::always,
                   Role::unread};
const Arg kNull = {"reduce/context", Kind::qarray, table::Need::none,
                   table::When::always, Role::unread};

// The routines that run the dual solver: their counts stay small.
bool runs_dual_solver(const char *name) {
  return std::strcmp(name, "mmasub") == 0 || std::strcmp(name, "maxim") == 0 ||
         std::strcmp(name, "subspa") == 0;
}

// Elements of the argument that the routine touches for this shape.
std::size_t length(const Arg &a, const Shape &sh) {
  if (!table::is_array_kind(a.kind)) return 1;
  switch (a.need) {
  case table::Need::none:
    return 0;
  case table::Need::m:
    return sh.M;
  case table::Need::n:
    return sh.N;
  case table::Need::mn:
    return sh.M * sh.N;
  case table::Need::packed_m:
    return sh.M * (sh.M + 1) / 2;
  case table::Need::packed_n:
    return sh.N * (sh.N + 1) / 2;
  }
  return 0;
}

// What the routine does with the argument in this case.
Role role(const Arg &a, const Shape &sh) {
  if (a.role == Role::history) return sh.iter > 2 ? Role::inout : Role::out;
  if (a.when == table::When::iter_gt_2 && sh.iter <= 2) return Role::unread;
  if (a.when == table::When::ihity_set && sh.ihity == 0) return Role::unread;
  return a.role;
}

Buffer make_buffer(const Arg &info, Role rl, std::size_t len) {
  Buffer buf;
  buf.info = &info;
  buf.integer = table::is_integer_kind(info.kind);
  buf.role = rl;
  buf.len = len;
  // new T[0] still gives a block of its own, on which every access is
  // reported, where an empty vector might hand out a null pointer.
  if (buf.integer)
    buf.i.reset(new int64_t[len]);
  else
    buf.d.reset(new double[len]);
  return buf;
}

// Mode of a case: 0 every value hostile; 1 a well-formed problem; 2 and 3 a
// well-formed problem with a few values replaced by hostile ones.
Args generate(Source &s, const table::Routine &r, const Shape &sh, int mode) {
  World w;
  if (mode != 0) w = well_formed(s, r.name, sh);
  Args args;
  for (int pos = 0; pos < table::arg_count(r); ++pos) {
    const Arg &info = r.args[pos];
    const Role rl = role(info, sh);
    const std::size_t len = rl == Role::unread ? 0 : length(info, sh);
    Buffer buf = make_buffer(info, rl, len);
    const std::string name = info.name;
    if (name == "m_mma" && rl != Role::unread) {
      buf.i[0] = sh.m;
    } else if (name == "n") {
      buf.i[0] = sh.n;
    } else if (name == "iter") {
      buf.i[0] = sh.iter;
    } else if (name == "ihity" && rl == Role::in) {
      buf.i[0] = sh.ihity;
    } else {
      const bool world = rl != Role::out;
      for (std::size_t k = 0; k < len; ++k) {
        if (buf.integer) {
          const auto it = w.i.find(name);
          buf.i[k] = world && it != w.i.end() && it->second.size() == len
                         ? it->second[k]
                         : hostile_int(s);
        } else {
          const auto it = w.d.find(name);
          buf.d[k] = world && it != w.d.end() && it->second.size() == len
                         ? it->second[k]
                         : hostile_double(s);
        }
      }
    }
    args.b.push_back(std::move(buf));
  }
  if (mode >= 2) {
    // Replace a few read values (never the counts) by hostile ones; the
    // tolerance geps is among them, so it takes every sign too.
    const int corruptions = 1 + s.byte() % 4;
    for (int c = 0; c < corruptions; ++c) {
      Buffer &buf = args.b[s.byte() % args.b.size()];
      const std::string name = buf.info->name;
      // The counts, iter and ihity decide which arrays are read and how long
      // they are; they stay as the shape says.
      if (buf.len == 0 || buf.role == Role::out || name == "m_mma" ||
          name == "n" || name == "iter" || name == "ihity")
        continue;
      const std::size_t k = s.byte() % buf.len;
      if (buf.integer)
        buf.i[k] = hostile_int(s);
      else
        buf.d[k] = hostile_double(s);
    }
  }
  return args;
}

// The buffers of an entry's extras, after those of its routine's arguments.
void add_extras(const table::Entry &e, const Shape &sh, Args &args) {
  for (int k = 0; k < table::extra_count(e); ++k) {
    switch (e.extras[k]) {
    case table::Extra::limit_hits:
      args.b.push_back(make_buffer(kLimitHits, Role::out, 1));
      args.b.back().i[0] = 0;
      break;
    case table::Extra::work: {
      // Exactly the words the entry asks for; what they hold does not
      // matter, so they start as a pattern.
      const int64_t words = asymopt_dist_work_size(&sh.m);
      args.b.push_back(
          make_buffer(kWork, Role::unread, std::size_t(words > 0 ? words : 0)));
      for (std::size_t w = 0; w < args.b.back().len; ++w)
        args.b.back().i[w] = int64_t(0x5a5a5a5a5a5a5a5aULL + w);
      break;
    }
    case table::Extra::reduce:
    case table::Extra::context:
    case table::Extra::none:
      args.b.push_back(make_buffer(kNull, Role::unread, 0));
      args.b.back().null = true;
      break;
    }
  }
}

// A copy of args; with poison its write-only arrays hold a fixed pattern
// instead.
Args copy_args(const Args &src, bool poison) {
  Args dst;
  for (const Buffer &b : src.b) {
    Buffer c = make_buffer(*b.info, b.role, b.len);
    c.null = b.null;
    for (std::size_t k = 0; k < b.len; ++k)
      c.set_bits(k, poison && b.role == Role::out ? 0xfff5a5a5a5a5a5a5ULL + k
                                                  : b.bits(k));
    dst.b.push_back(std::move(c));
  }
  return dst;
}

// Index of the first element where two runs disagree, skipping elements that
// both runs left as they came in (work arrays a call did not reach), or
// len when they agree.
std::size_t first_difference(const Buffer &run1, const Buffer &in1,
                             const Buffer &run2, const Buffer &in2) {
  for (std::size_t k = 0; k < run1.len; ++k) {
    if (run1.bits(k) == run2.bits(k)) continue;
    if (run1.bits(k) == in1.bits(k) && run2.bits(k) == in2.bits(k)) continue;
    return k;
  }
  return run1.len;
}

void describe(const char *name, const Shape &sh) {
  std::fprintf(stderr, "  case %s, m_mma = %lld, n = %lld, iter = %lld\n", name,
               (long long)sh.m, (long long)sh.n, (long long)sh.iter);
}

// Row sums of k rows of n terms: exact, so the same bits whatever the order
// of the terms. The terms are hostile values or, for long rows that need
// carry passes, values of a generator seeded from the input.
bool sums_case(Source &s) {
  const bool long_rows = s.byte() % 4 == 0;
  const int64_t k = hostile_count(s, 4, long_rows ? 3 : 40);
  const int64_t n =
      long_rows ? 1000 + 16 * s.pick(0, 200) : hostile_count(s, 8, 300);
  const std::size_t K = k > 0 ? std::size_t(k) : 0;
  const std::size_t N = n > 0 ? std::size_t(n) : 0;
  std::vector<double> terms(K * N), reversed(K * N);
  uint64_t state = s.word() | 1;
  for (double &t : terms) {
    if (!long_rows) {
      t = hostile_double(s);
      continue;
    }
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    t = from_bits((state >> 12) | 0x3ff0000000000000ULL) *
        double(int64_t(state % 2001) - 1000);
  }
  for (std::size_t r = 0; r < K; ++r)
    for (std::size_t j = 0; j < N; ++j)
      reversed[r * N + j] = terms[r * N + (N - 1 - j)];
  const std::vector<double> before = terms;
  std::unique_ptr<double[]> sums(new double[K]), sums_reversed(new double[K]);
  std::unique_ptr<int64_t[]> work(new int64_t[K * ASYMOPT_DIST_WORDS]);
  bool ok = asymopt_dist_sums(&k, &n, terms.data(), sums.get(), work.get(),
                              nullptr, nullptr) == 0 &&
            asymopt_dist_sums(&k, &n, reversed.data(), sums_reversed.get(),
                              work.get(), nullptr, nullptr) == 0;
  if (!ok) std::fprintf(stderr, "asymopt fuzz: sums failed without reducer\n");
  for (std::size_t r = 0; r < K; ++r) {
    const bool nan = sums[r] != sums[r] && sums_reversed[r] != sums_reversed[r];
    if (!nan && to_bits(sums[r]) != to_bits(sums_reversed[r])) {
      std::fprintf(stderr,
                   "asymopt fuzz: row sum %zu depends on the order of the "
                   "terms\n",
                   r);
      ok = false;
    }
  }
  for (std::size_t t = 0; t < K * N; ++t)
    if (to_bits(terms[t]) != to_bits(before[t])) {
      std::fprintf(stderr, "asymopt fuzz: sums wrote its terms\n");
      ok = false;
      break;
    }
  if (!ok) {
    Shape sh;
    sh.m = k;
    sh.n = n;
    describe("sums", sh);
  }
  return ok;
}

} // namespace

const char *routine_name(int r) {
  if (r < table::kRoutineCount) return table::kRoutines[r].name;
  // "dist." and the entry's name, in storage that is never destroyed: the
  // libFuzzer target prints its tallies at exit.
  static char names[table::kEntryCount + 1][40] = {};
  const int e = r - table::kRoutineCount;
  char *const name = names[e];
  if (name[0] == '\0')
    std::snprintf(name, sizeof names[e], "dist.%s",
                  e < table::kEntryCount ? table::kEntries[e].name : "sums");
  return name;
}

Outcome run_case(const uint8_t *data, std::size_t size) {
  Source s(data, size);
  Outcome out;
  out.routine = s.byte() % routine_count;
  if (out.routine == routine_count - 1) {
    out.ok = sums_case(s);
    return out;
  }
  // An entry runs on the arguments of its routine, then its extras.
  const table::Entry *entry =
      out.routine >= table::kRoutineCount
          ? &table::kEntries[out.routine - table::kRoutineCount]
          : nullptr;
  const table::Routine &r =
      entry ? table::routine_of(*entry) : table::kRoutines[out.routine];
  const char *name = routine_name(out.routine);
  const bool ldl =
      std::strcmp(r.name, "ldlfac") == 0 || std::strcmp(r.name, "ldlsol") == 0;
  const bool hessi = std::strcmp(r.name, "hessi") == 0;

  Shape sh;
  const int mode = s.byte() % 4;
  // Beyond 256 constraints hessi takes its path without the slope buffer.
  const bool heavy = runs_dual_solver(r.name);
  sh.m = hostile_count(s, 8, heavy ? 12 : hessi ? 300 : 40);
  sh.n = hostile_count(s, 8, heavy ? 12 : ldl ? 48 : 40);
  sh.M = sh.m > 0 ? std::size_t(sh.m) : 0;
  sh.N = sh.n > 0 ? std::size_t(sh.n) : 0;
  sh.iter = mode == 0 ? hostile_int(s) : s.pick(0, 5);
  sh.ihity = mode == 0 ? hostile_int(s) : s.pick(0, int64_t(sh.M));

  Args first = generate(s, r, sh, mode);
  if (entry) add_extras(*entry, sh, first);
  Args second = copy_args(first, true);
  const Args in1 = copy_args(first, false);
  const Args in2 = copy_args(second, false);

  // A null reducer never fails.
  if (call(r, entry, first) != 0 || call(r, entry, second) != 0) {
    std::fprintf(stderr, "asymopt fuzz: non-zero status without reducer\n");
    describe(name, sh);
    out.ok = false;
  }

  for (std::size_t k = 0; k < first.b.size(); ++k) {
    const Buffer &b1 = first.b[k];
    if (b1.role == Role::in) {
      std::size_t at = 0;
      while (at < b1.len && b1.bits(at) == in1.b[k].bits(at)) ++at;
      if (at < b1.len) {
        std::fprintf(stderr,
                     "asymopt fuzz: read-only argument %s written at "
                     "element %zu\n",
                     b1.info->name, at);
        describe(name, sh);
        out.ok = false;
      }
    }
    if (b1.role == Role::out || b1.role == Role::inout) {
      const std::size_t at =
          first_difference(b1, in1.b[k], second.b[k], in2.b[k]);
      if (at < b1.len) {
        std::fprintf(stderr,
                     "asymopt fuzz: %s differs at element %zu "
                     "between two runs that differ only in the "
                     "incoming contents of write-only arrays\n",
                     b1.info->name, at);
        describe(name, sh);
        out.ok = false;
      }
    }
  }

  // An entry with ordered sums is its routine with a counter: the same bits
  // in every argument of the routine.
  if (entry && !entry->binding.returns_status) {
    Args plain = copy_args(in1, false);
    call(r, nullptr, plain);
    for (int k = 0; k < table::arg_count(r); ++k) {
      const Buffer &b1 = first.b[std::size_t(k)];
      const Buffer &b0 = plain.b[std::size_t(k)];
      const std::size_t at = first_difference(b1, in1.b[std::size_t(k)], b0,
                                              in1.b[std::size_t(k)]);
      if (at < b1.len) {
        std::fprintf(stderr,
                     "asymopt fuzz: %s differs at element %zu from the "
                     "routine %s\n",
                     b1.info->name, at, r.name);
        describe(name, sh);
        out.ok = false;
      }
    }
  }
  return out;
}

} // namespace asymopt::fuzz
