// Decoding of a fuzz input into a call of one core routine, and the checks
// made around the call. See fuzz_case.hpp.
#include "fuzz_case.hpp"

#include <asymopt.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asymopt::fuzz {

const char *const routine_names[routine_count] = {
    "mmasub", "asympt", "gensub", "maxim", "subspa", "hessi",
    "ldlfac", "ldlsol", "xyzlam", "gradi", "linder", "linese"};

namespace {

// ---------------------------------------------------------------------------
// Bytes to numbers.

// Reads the input front to back; past its end every read gives 0, so any
// byte string, the empty one included, decodes to a case.
class Source {
public:
  Source(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t word() {
    uint64_t w = 0;
    for (int k = 0; k < 8; ++k) w = (w << 8) | byte();
    return w;
  }
  // Uniform in [lo, hi] with 16-bit resolution.
  double uniform(double lo, double hi) {
    const unsigned hi8 = byte();
    const double u = double((hi8 << 8) | byte()) / 65535.0;
    return lo + (hi - lo) * u;
  }
  // One of lo..hi, for small ranges.
  int64_t pick(int64_t lo, int64_t hi) {
    return lo + int64_t(byte() % uint64_t(hi - lo + 1));
  }

private:
  const uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

double from_bits(uint64_t w) {
  double d;
  std::memcpy(&d, &w, sizeof d);
  return d;
}

uint64_t to_bits(double d) {
  uint64_t w;
  std::memcpy(&w, &d, sizeof w);
  return w;
}

constexpr int64_t int_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();

// Any double, with the values that break arithmetic well represented: NaN of
// both signs and with a payload, infinities, signed zeros, subnormals, the
// extremes, and magnitudes across the whole exponent range.
double hostile_double(Source &s) {
  using lim = std::numeric_limits<double>;
  static const double special[] = {lim::quiet_NaN(),
                                   -lim::quiet_NaN(),
                                   from_bits(0x7ff800000000dead),
                                   lim::infinity(),
                                   -lim::infinity(),
                                   0.0,
                                   -0.0,
                                   lim::denorm_min(),
                                   -lim::denorm_min(),
                                   1e-310,
                                   lim::min(),
                                   -lim::min(),
                                   lim::max(),
                                   -lim::max(),
                                   1e300,
                                   -1e300,
                                   1e-300,
                                   1.0,
                                   -1.0,
                                   0.5,
                                   2.0,
                                   1e20,
                                   -1e20,
                                   1e-5,
                                   -1e-5,
                                   1e-7,
                                   lim::epsilon(),
                                   9007199254740992.0};
  constexpr int n_special = sizeof special / sizeof special[0];
  const uint8_t sel = s.byte();
  if (sel < 96) return special[sel % n_special];
  if (sel < 150) return from_bits(s.word());
  if (sel < 210) return s.uniform(-10, 10);
  // A mantissa in [-1, 1] with an exponent anywhere from -1024 to 1016.
  const double mant = s.uniform(-1, 1);
  return std::ldexp(mant, int(int8_t(s.byte())) * 8);
}

int64_t hostile_int(Source &s) {
  static const int64_t special[] = {
      0,           1,           -1,        2,           3,       4,
      5,           6,           7,         -2,          int_min, int_max,
      int_min + 1, int_max - 1, 1LL << 32, -(1LL << 32)};
  constexpr int n_special = sizeof special / sizeof special[0];
  const uint8_t sel = s.byte();
  if (sel < 128) return special[sel % n_special];
  if (sel < 192) return int64_t(s.word());
  return int64_t(int8_t(s.byte()));
}

// A count: mostly 0..small, sometimes up to big, sometimes zero or less
// (including the most negative integer, which no array length can follow).
int64_t hostile_count(Source &s, int64_t small, int64_t big) {
  static const int64_t negative[] = {-1, -2,      -3,          -4,
                                     -5, int_min, int_min + 1, -(1LL << 40)};
  const uint8_t sel = s.byte();
  if (sel < 16) return negative[sel % 8];
  if (sel < 28 && big > small) return small + 1 + s.byte() % (big - small);
  return sel % (small + 1);
}

// ---------------------------------------------------------------------------
// Argument tables.

enum class Role {
  In,     // read, never written: bits must stay
  Out,    // written; its incoming contents must not matter
  InOut,  // read and written
  Unread, // documented as not read: passed as a block of zero elements
  History // In when iter > 2, otherwise Out (xlow, xupp of asympt, mmasub)
};

enum class Len {
  One,
  M,
  N,
  MN,
  PackedM,
  PackedK,    // ldlfac, ldlsol: order k = n
  NHistory,   // n when iter > 2, otherwise not read
  OneIfBound, // tmax of linese: read only when ihity != 0
};

struct ArgInfo {
  const char *name;
  bool integer;
  Role role;
  Len len;
};

// One argument's storage: a heap block of exactly its length.
struct Buffer {
  const ArgInfo *info = nullptr;
  Role role = Role::In;
  std::size_t len = 0;
  std::unique_ptr<double[]> d;
  std::unique_ptr<int64_t[]> i;

  uint64_t bits(std::size_t k) const {
    return info->integer ? uint64_t(i[k]) : to_bits(d[k]);
  }
  void set_bits(std::size_t k, uint64_t w) {
    if (info->integer)
      i[k] = int64_t(w);
    else
      d[k] = from_bits(w);
  }
};

struct Args {
  std::vector<Buffer> b;
  double *D(int k) {
    if (b[k].info->integer) std::abort();
    return b[k].d.get();
  }
  int64_t *I(int k) {
    if (!b[k].info->integer) std::abort();
    return b[k].i.get();
  }
};

using Call = void (*)(Args &);

struct Routine {
  const char *name;
  std::vector<ArgInfo> args;
  Call call;
  bool heavy; // runs the dual solver: keep its counts small
};

constexpr bool I64 = true;
constexpr bool F64 = false;

// The subproblem arrays as most dual routines take them, in their order.
#define SUBPROBLEM_ARGS                                                        \
  {"xlow", F64, Role::In, Len::N}, {"xupp", F64, Role::In, Len::N},            \
      {"alfa", F64, Role::In, Len::N}, {"beta", F64, Role::In, Len::N},        \
      {"a", F64, Role::In, Len::M}, {"b", F64, Role::In, Len::M},              \
      {"c", F64, Role::In, Len::M}, {"p_mma", F64, Role::In, Len::MN},         \
      {"q", F64, Role::In, Len::MN}, {"p0", F64, Role::In, Len::N}, {          \
    "q0", F64, Role::In, Len::N                                                \
  }

const std::vector<Routine> &routines() {
  static const std::vector<Routine> table = {
      {"mmasub",
       {{"iter", I64, Role::In, Len::One},
        {"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"geps", F64, Role::In, Len::One},
        {"iyfree", I64, Role::Out, Len::M},
        {"xval", F64, Role::In, Len::N},
        {"xmma", F64, Role::Out, Len::N},
        {"xmin", F64, Role::In, Len::N},
        {"xmax", F64, Role::In, Len::N},
        {"xold1", F64, Role::In, Len::NHistory},
        {"xold2", F64, Role::In, Len::NHistory},
        {"xlow", F64, Role::History, Len::N},
        {"xupp", F64, Role::History, Len::N},
        {"alfa", F64, Role::Out, Len::N},
        {"beta", F64, Role::Out, Len::N},
        {"a", F64, Role::In, Len::M},
        {"b", F64, Role::Out, Len::M},
        {"c", F64, Role::In, Len::M},
        {"y", F64, Role::Out, Len::M},
        {"z", F64, Role::Out, Len::One},
        {"ulam", F64, Role::Out, Len::M},
        {"f0val", F64, Role::In, Len::One},
        {"fval", F64, Role::In, Len::M},
        {"fmax", F64, Role::In, Len::M},
        {"df0dx", F64, Role::In, Len::N},
        {"dfdx", F64, Role::In, Len::MN},
        {"p_mma", F64, Role::Out, Len::MN},
        {"q", F64, Role::Out, Len::MN},
        {"p0", F64, Role::Out, Len::N},
        {"q0", F64, Role::Out, Len::N},
        {"uu", F64, Role::Out, Len::M},
        {"gradf", F64, Role::Out, Len::M},
        {"dsrch", F64, Role::Out, Len::M},
        {"hessf", F64, Role::Out, Len::PackedM}},
       [](Args &a) {
         asymopt_mmasub(a.I(0), a.I(1), a.I(2), a.D(3), a.I(4), a.D(5), a.D(6),
                        a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                        a.D(13), a.D(14), a.D(15), a.D(16), a.D(17), a.D(18),
                        a.D(19), a.D(20), a.D(21), a.D(22), a.D(23), a.D(24),
                        a.D(25), a.D(26), a.D(27), a.D(28), a.D(29), a.D(30),
                        a.D(31), a.D(32), a.D(33));
       },
       true},
      {"asympt",
       {{"iter", I64, Role::In, Len::One},
        {"m_mma", I64, Role::Unread, Len::One},
        {"n", I64, Role::In, Len::One},
        {"xval", F64, Role::In, Len::N},
        {"xmin", F64, Role::In, Len::N},
        {"xmax", F64, Role::In, Len::N},
        {"xold1", F64, Role::In, Len::NHistory},
        {"xold2", F64, Role::In, Len::NHistory},
        {"xlow", F64, Role::History, Len::N},
        {"xupp", F64, Role::History, Len::N},
        {"alfa", F64, Role::Out, Len::N},
        {"beta", F64, Role::Out, Len::N}},
       [](Args &a) {
         asymopt_asympt(a.I(0), a.I(1), a.I(2), a.D(3), a.D(4), a.D(5), a.D(6),
                        a.D(7), a.D(8), a.D(9), a.D(10), a.D(11));
       },
       false},
      {"gensub",
       {{"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"xval", F64, Role::In, Len::N},
        {"xmin", F64, Role::Unread, Len::N},
        {"xmax", F64, Role::Unread, Len::N},
        {"f0val", F64, Role::In, Len::One},
        {"df0dx", F64, Role::In, Len::N},
        {"fmax", F64, Role::In, Len::M},
        {"fval", F64, Role::In, Len::M},
        {"dfdx", F64, Role::In, Len::MN},
        {"p_mma", F64, Role::Out, Len::MN},
        {"q", F64, Role::Out, Len::MN},
        {"b", F64, Role::Out, Len::M},
        {"p0", F64, Role::Out, Len::N},
        {"q0", F64, Role::Out, Len::N},
        {"r0", F64, Role::Out, Len::One},
        {"xlow", F64, Role::In, Len::N},
        {"xupp", F64, Role::In, Len::N}},
       [](Args &a) {
         asymopt_gensub(a.I(0), a.I(1), a.D(2), a.D(3), a.D(4), a.D(5), a.D(6),
                        a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                        a.D(13), a.D(14), a.D(15), a.D(16), a.D(17));
       },
       false},
      {"maxim",
       {{"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"geps", F64, Role::In, Len::One},
        {"iyfree", I64, Role::Out, Len::M},
        {"gradf", F64, Role::Out, Len::M},
        {"dsrch", F64, Role::Out, Len::M},
        {"hessf", F64, Role::Out, Len::PackedM},
        {"x", F64, Role::Out, Len::N},
        {"y", F64, Role::Out, Len::M},
        {"z", F64, Role::Out, Len::One},
        {"ulam", F64, Role::Out, Len::M},
        {"uu", F64, Role::Out, Len::M},
        SUBPROBLEM_ARGS},
       [](Args &a) {
         asymopt_maxim(a.I(0), a.I(1), a.D(2), a.I(3), a.D(4), a.D(5), a.D(6),
                       a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                       a.D(13), a.D(14), a.D(15), a.D(16), a.D(17), a.D(18),
                       a.D(19), a.D(20), a.D(21), a.D(22));
       },
       true},
      {"subspa",
       {{"itr", I64, Role::Unread, Len::One},
        {"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"geps", F64, Role::In, Len::One},
        {"f", F64, Role::Unread, Len::One},
        {"iyfree", I64, Role::In, Len::M},
        {"gradf", F64, Role::Out, Len::M},
        {"dsrch", F64, Role::Out, Len::M},
        {"hessf", F64, Role::Out, Len::PackedM},
        {"x", F64, Role::Out, Len::N},
        {"y", F64, Role::Out, Len::M},
        {"ulam", F64, Role::InOut, Len::M},
        {"uu", F64, Role::Out, Len::M},
        SUBPROBLEM_ARGS,
        {"ihity", I64, Role::Out, Len::One}},
       [](Args &a) {
         asymopt_subspa(a.I(0), a.I(1), a.I(2), a.D(3), a.D(4), a.I(5), a.D(6),
                        a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                        a.D(13), a.D(14), a.D(15), a.D(16), a.D(17), a.D(18),
                        a.D(19), a.D(20), a.D(21), a.D(22), a.D(23), a.I(24));
       },
       true},
      {"hessi",
       {{"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"ulam", F64, Role::In, Len::M},
        {"hessf", F64, Role::Out, Len::PackedM},
        {"x", F64, Role::Unread, Len::N},
        {"y", F64, Role::Unread, Len::M},
        {"alfa", F64, Role::In, Len::N},
        {"beta", F64, Role::In, Len::N},
        {"a", F64, Role::In, Len::M},
        {"b", F64, Role::Unread, Len::M},
        {"c", F64, Role::In, Len::M},
        {"p_mma", F64, Role::In, Len::MN},
        {"q", F64, Role::In, Len::MN},
        {"p0", F64, Role::In, Len::N},
        {"q0", F64, Role::In, Len::N},
        {"xlow", F64, Role::In, Len::N},
        {"xupp", F64, Role::In, Len::N},
        {"iyfree", I64, Role::In, Len::M}},
       [](Args &a) {
         asymopt_hessi(a.I(0), a.I(1), a.D(2), a.D(3), a.D(4), a.D(5), a.D(6),
                       a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                       a.D(13), a.D(14), a.D(15), a.D(16), a.I(17));
       },
       false},
      {"ldlfac",
       {{"n", I64, Role::In, Len::One},
        {"eps", F64, Role::In, Len::One},
        {"adl", F64, Role::InOut, Len::PackedK},
        {"e", F64, Role::Out, Len::N}},
       [](Args &a) { asymopt_ldlfac(a.I(0), a.D(1), a.D(2), a.D(3)); },
       false},
      {"ldlsol",
       {{"n", I64, Role::In, Len::One},
        {"b", F64, Role::In, Len::N},
        {"dl", F64, Role::In, Len::PackedK},
        {"x", F64, Role::Out, Len::N}},
       [](Args &a) { asymopt_ldlsol(a.I(0), a.D(1), a.D(2), a.D(3)); },
       false},
      {"xyzlam",
       {{"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"x", F64, Role::Out, Len::N},
        {"y", F64, Role::Out, Len::M},
        {"z", F64, Role::Out, Len::One},
        {"ulam", F64, Role::In, Len::M},
        {"xlow", F64, Role::In, Len::N},
        {"xupp", F64, Role::In, Len::N},
        {"alfa", F64, Role::In, Len::N},
        {"beta", F64, Role::In, Len::N},
        {"a", F64, Role::In, Len::M},
        {"b", F64, Role::Unread, Len::M},
        {"c", F64, Role::In, Len::M},
        {"p_mma", F64, Role::In, Len::MN},
        {"q", F64, Role::In, Len::MN},
        {"p0", F64, Role::In, Len::N},
        {"q0", F64, Role::In, Len::N},
        {"iyfree", I64, Role::In, Len::M}},
       [](Args &a) {
         asymopt_xyzlam(a.I(0), a.I(1), a.D(2), a.D(3), a.D(4), a.D(5), a.D(6),
                        a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                        a.D(13), a.D(14), a.D(15), a.D(16), a.I(17));
       },
       false},
      {"gradi",
       {{"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"x", F64, Role::Out, Len::N},
        {"y", F64, Role::Out, Len::M},
        {"ulam", F64, Role::In, Len::M},
        SUBPROBLEM_ARGS,
        {"gradf", F64, Role::Out, Len::M},
        {"iyfree", I64, Role::In, Len::M}},
       [](Args &a) {
         asymopt_gradi(a.I(0), a.I(1), a.D(2), a.D(3), a.D(4), a.D(5), a.D(6),
                       a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                       a.D(13), a.D(14), a.D(15), a.D(16), a.I(17));
       },
       false},
      {"linder",
       {{"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"t", F64, Role::In, Len::One},
        {"dfdt", F64, Role::Out, Len::One},
        {"ulam", F64, Role::In, Len::M},
        {"dsrch", F64, Role::In, Len::M},
        {"x", F64, Role::Out, Len::N},
        {"y", F64, Role::Out, Len::M},
        {"uu", F64, Role::Out, Len::M},
        SUBPROBLEM_ARGS,
        {"iyfree", I64, Role::In, Len::M}},
       [](Args &a) {
         asymopt_linder(a.I(0), a.I(1), a.D(2), a.D(3), a.D(4), a.D(5), a.D(6),
                        a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                        a.D(13), a.D(14), a.D(15), a.D(16), a.D(17), a.D(18),
                        a.D(19), a.I(20));
       },
       false},
      {"linese",
       {{"m_mma", I64, Role::In, Len::One},
        {"n", I64, Role::In, Len::One},
        {"tmax", F64, Role::In, Len::OneIfBound},
        {"topt", F64, Role::Out, Len::One},
        {"ulam", F64, Role::In, Len::M},
        {"dsrch", F64, Role::In, Len::M},
        {"x", F64, Role::Out, Len::N},
        {"y", F64, Role::Out, Len::M},
        {"uu", F64, Role::Out, Len::M},
        SUBPROBLEM_ARGS,
        {"iyfree", I64, Role::In, Len::M},
        {"ihity", I64, Role::In, Len::One},
        {"ihitmx", I64, Role::Out, Len::One},
        {"itesub", I64, Role::In, Len::One}},
       [](Args &a) {
         asymopt_linese(a.I(0), a.I(1), a.D(2), a.D(3), a.D(4), a.D(5), a.D(6),
                        a.D(7), a.D(8), a.D(9), a.D(10), a.D(11), a.D(12),
                        a.D(13), a.D(14), a.D(15), a.D(16), a.D(17), a.D(18),
                        a.D(19), a.I(20), a.I(21), a.I(22), a.I(23));
       },
       false},
  };
  return table;
}

#undef SUBPROBLEM_ARGS

// ---------------------------------------------------------------------------
// Case generation.

// The counts and the scalars that decide lengths and roles.
struct Shape {
  int64_t m = 0, n = 0;
  std::size_t M = 0, N = 0; // the counts as lengths: 0 for a count <= 0
  int64_t iter = 1, ihity = 0;
};

std::size_t length(Len len, const Shape &sh) {
  switch (len) {
  case Len::One:
    return 1;
  case Len::M:
    return sh.M;
  case Len::N:
    return sh.N;
  case Len::MN:
    return sh.M * sh.N;
  case Len::PackedM:
    return sh.M * (sh.M + 1) / 2;
  case Len::PackedK:
    return sh.N * (sh.N + 1) / 2;
  case Len::NHistory:
    return sh.iter > 2 ? sh.N : 0;
  case Len::OneIfBound:
    return sh.ihity != 0 ? 1 : 0;
  }
  return 0;
}

Role role(const ArgInfo &info, const Shape &sh) {
  if (info.role == Role::History) return sh.iter > 2 ? Role::InOut : Role::Out;
  if (info.len == Len::NHistory && sh.iter <= 2) return Role::Unread;
  if (info.len == Len::OneIfBound && sh.ihity == 0) return Role::Unread;
  return info.role;
}

// Values of a well-formed problem, by argument name: a design inside its box,
// asymptotes and subproblem made by the library itself, non-negative
// multipliers and a positive tolerance. Arguments missing here get hostile
// values.
struct World {
  std::map<std::string, std::vector<double>> d;
  std::map<std::string, std::vector<int64_t>> i;
};

World well_formed(Source &s, const Routine &r, const Shape &sh) {
  World w;
  const std::size_t M = sh.M, N = sh.N;
  auto vec = [&](std::size_t len, double lo, double hi) {
    std::vector<double> v(len);
    for (double &x : v) x = s.uniform(lo, hi);
    return v;
  };
  static const double tolerances[] = {1e-5, 1e-3, 1e-9, 1e-12};
  const double geps = tolerances[s.byte() % 4];

  if (std::strcmp(r.name, "ldlfac") == 0 ||
      std::strcmp(r.name, "ldlsol") == 0) {
    // A symmetric matrix B^T B + diagonal, or an arbitrary symmetric one.
    const std::size_t k = N;
    std::vector<double> full(k * k, 0.0);
    const bool spd = s.byte() % 2 == 0;
    const std::vector<double> B = vec(k * k, -2, 2);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double v = 0;
        if (spd) {
          for (std::size_t h = 0; h < k; ++h) v += B[h * k + i] * B[h * k + j];
          if (i == j) v += s.uniform(0, 1);
        } else {
          v = B[i * k + j];
        }
        full[i * k + j] = v;
      }
    std::vector<double> packed;
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = j; i < k; ++i) packed.push_back(full[i * k + j]);
    w.d["adl"] = packed;
    w.d["eps"] = {geps};
    w.d["b"] = vec(k, -5, 5);
    std::vector<double> e(k);
    const int64_t kk = int64_t(k);
    asymopt_ldlfac(&kk, &geps, packed.data(), e.data());
    w.d["dl"] = packed;
    return w;
  }

  // Design, box and history.
  std::vector<double> xmin(N), xmax(N), xval(N), xold1(N), xold2(N);
  for (std::size_t j = 0; j < N; ++j) {
    xmin[j] = s.uniform(-5, 5);
    xmax[j] = xmin[j] + (s.byte() % 8 == 0 ? 0.0 : s.uniform(0.01, 10));
    xval[j] = s.uniform(xmin[j], xmax[j]);
    xold1[j] = s.uniform(xmin[j], xmax[j]);
    xold2[j] = s.uniform(xmin[j], xmax[j]);
  }
  std::vector<double> xlow(N), xupp(N), alfa(N), beta(N);
  const int64_t first = 1, nn = int64_t(N), mm = int64_t(M);
  asymopt_asympt(&first, &mm, &nn, xval.data(), xmin.data(), xmax.data(),
                 xold1.data(), xold2.data(), xlow.data(), xupp.data(),
                 alfa.data(), beta.data());
  if (sh.iter > 2)
    asymopt_asympt(&sh.iter, &mm, &nn, xval.data(), xmin.data(), xmax.data(),
                   xold1.data(), xold2.data(), xlow.data(), xupp.data(),
                   alfa.data(), beta.data());
  // mmasub and asympt read the asymptotes of the previous step, the others
  // the ones just made.
  w.d["xmin"] = xmin;
  w.d["xmax"] = xmax;
  w.d["xval"] = xval;
  w.d["xold1"] = xold1;
  w.d["xold2"] = xold2;
  w.d["xlow"] = xlow;
  w.d["xupp"] = xupp;
  w.d["alfa"] = alfa;
  w.d["beta"] = beta;

  // Functions and the subproblem.
  const std::vector<double> f0val = vec(1, -10, 10), fval = vec(M, -10, 10),
                            fmax = vec(M, -10, 10), df0dx = vec(N, -10, 10),
                            dfdx = vec(M * N, -10, 10);
  std::vector<double> p_mma(M * N), q(M * N), b(M), p0(N), q0(N);
  double r0;
  asymopt_gensub(&mm, &nn, xval.data(), xmin.data(), xmax.data(), f0val.data(),
                 df0dx.data(), fmax.data(), fval.data(), dfdx.data(),
                 p_mma.data(), q.data(), b.data(), p0.data(), q0.data(), &r0,
                 xlow.data(), xupp.data());
  w.d["f0val"] = f0val;
  w.d["fval"] = fval;
  w.d["fmax"] = fmax;
  w.d["df0dx"] = df0dx;
  w.d["dfdx"] = dfdx;
  w.d["p_mma"] = p_mma;
  w.d["q"] = q;
  w.d["b"] = b;
  w.d["p0"] = p0;
  w.d["q0"] = q0;

  std::vector<double> a(M), c(M), ulam(M), dsrch(M);
  std::vector<int64_t> iyfree(M);
  for (std::size_t i = 0; i < M; ++i) {
    const uint8_t sel = s.byte();
    a[i] = sel % 3 == 0 ? 0.0 : sel % 3 == 1 ? 1.0 : s.uniform(0, 5);
    c[i] = sel % 4 == 0 ? 1000.0 : s.uniform(0, 100);
    ulam[i] = sel % 5 == 0 ? 0.0 : s.uniform(0, 10);
    dsrch[i] = s.uniform(-10, 10);
    iyfree[i] = s.byte() % 3 == 0 ? 0 : 1;
  }
  w.d["a"] = a;
  w.d["c"] = c;
  w.d["ulam"] = ulam;
  w.d["dsrch"] = dsrch;
  w.i["iyfree"] = iyfree;
  w.d["geps"] = {geps};
  w.d["t"] = {s.byte() % 4 == 0 ? 0.0 : s.uniform(0, 4)};
  w.d["tmax"] = {s.byte() % 4 == 0 ? 1e20 : s.uniform(0, 4)};
  w.i["itesub"] = {s.pick(1, 8)};
  return w;
}

Buffer make_buffer(const ArgInfo &info, Role rl, std::size_t len) {
  Buffer buf;
  buf.info = &info;
  buf.role = rl;
  buf.len = len;
  // new T[0] still gives a block of its own, on which every access is
  // reported, where an empty vector might hand out a null pointer.
  if (info.integer)
    buf.i.reset(new int64_t[len]);
  else
    buf.d.reset(new double[len]);
  return buf;
}

// Mode of a case: 0 every value hostile; 1 a well-formed problem; 2 and 3 a
// well-formed problem with a few values replaced by hostile ones.
Args generate(Source &s, const Routine &r, const Shape &sh, int mode) {
  World w;
  if (mode != 0) w = well_formed(s, r, sh);
  Args args;
  for (const ArgInfo &info : r.args) {
    const Role rl = role(info, sh);
    const std::size_t len = rl == Role::Unread ? 0 : length(info.len, sh);
    Buffer buf = make_buffer(info, rl, len);
    const std::string name = info.name;
    if (name == "m_mma" && rl != Role::Unread) {
      buf.i[0] = sh.m;
    } else if (name == "n") {
      buf.i[0] = sh.n;
    } else if (name == "iter") {
      buf.i[0] = sh.iter;
    } else if (name == "ihity" && rl == Role::In) {
      buf.i[0] = sh.ihity;
    } else {
      const bool world = rl != Role::Out;
      for (std::size_t k = 0; k < len; ++k) {
        if (info.integer) {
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
      if (buf.len == 0 || buf.role == Role::Out || name == "m_mma" ||
          name == "n" || name == "iter" || name == "ihity")
        continue;
      const std::size_t k = s.byte() % buf.len;
      if (buf.info->integer)
        buf.i[k] = hostile_int(s);
      else
        buf.d[k] = hostile_double(s);
    }
  }
  return args;
}

// A copy of args; with poison its write-only arrays hold a fixed pattern
// instead.
Args copy_args(const Args &src, bool poison) {
  Args dst;
  for (const Buffer &b : src.b) {
    Buffer c = make_buffer(*b.info, b.role, b.len);
    for (std::size_t k = 0; k < b.len; ++k)
      c.set_bits(k, poison && b.role == Role::Out ? 0xfff5a5a5a5a5a5a5ULL + k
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

void describe(const Routine &r, const Shape &sh) {
  std::fprintf(stderr, "  routine %s, m_mma = %lld, n = %lld, iter = %lld\n",
               r.name, (long long)sh.m, (long long)sh.n, (long long)sh.iter);
}

} // namespace

Outcome run_case(const uint8_t *data, std::size_t size) {
  Source s(data, size);
  Outcome out;
  out.routine = s.byte() % routine_count;
  const Routine &r = routines()[out.routine];
  const bool ldl =
      std::strcmp(r.name, "ldlfac") == 0 || std::strcmp(r.name, "ldlsol") == 0;
  const bool hessi = std::strcmp(r.name, "hessi") == 0;

  Shape sh;
  const int mode = s.byte() % 4;
  // Beyond 256 constraints hessi takes its path without the slope buffer.
  sh.m = hostile_count(s, 8, r.heavy ? 12 : hessi ? 300 : 40);
  sh.n = hostile_count(s, 8, r.heavy ? 12 : ldl ? 48 : 40);
  sh.M = sh.m > 0 ? std::size_t(sh.m) : 0;
  sh.N = sh.n > 0 ? std::size_t(sh.n) : 0;
  sh.iter = mode == 0 ? hostile_int(s) : s.pick(0, 5);
  sh.ihity = mode == 0 ? hostile_int(s) : s.pick(0, int64_t(sh.M));

  Args first = generate(s, r, sh, mode);
  Args second = copy_args(first, true);
  const Args in1 = copy_args(first, false);
  const Args in2 = copy_args(second, false);

  r.call(first);
  r.call(second);

  for (std::size_t k = 0; k < first.b.size(); ++k) {
    const Buffer &b1 = first.b[k];
    if (b1.role == Role::In) {
      std::size_t at = 0;
      while (at < b1.len && b1.bits(at) == in1.b[k].bits(at)) ++at;
      if (at < b1.len) {
        std::fprintf(stderr,
                     "asymopt fuzz: read-only argument %s written at "
                     "element %zu\n",
                     b1.info->name, at);
        describe(r, sh);
        out.ok = false;
      }
    }
    if (b1.role == Role::Out || b1.role == Role::InOut) {
      const std::size_t at =
          first_difference(b1, in1.b[k], second.b[k], in2.b[k]);
      if (at < b1.len) {
        std::fprintf(stderr,
                     "asymopt fuzz: %s differs at element %zu "
                     "between two runs that differ only in the "
                     "incoming contents of write-only arrays\n",
                     b1.info->name, at);
        describe(r, sh);
        out.ok = false;
      }
    }
  }
  return out;
}

} // namespace asymopt::fuzz
