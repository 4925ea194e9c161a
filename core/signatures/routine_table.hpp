// The twelve routines of asymopt.h described once, for every program that
// drives them from a description instead of a hand-written call: the Python
// module and the fuzzer. A row gives the arguments in declared order (name,
// kind, the length the routine touches, whether it reads or writes them),
// the order in which the Python module converts them, and the bridge to the
// routine itself. The static_asserts at the end check every row against the
// routine's signature in asymopt.h: the number of arguments, their element
// types, and that an argument the routine writes is not const there.
#ifndef ASYMOPT_ROUTINE_TABLE_HPP
#define ASYMOPT_ROUTINE_TABLE_HPP

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "asymopt.h"

namespace asymopt::table {

// The longest argument list (mmasub).
constexpr int kMaxArgs = 34;
constexpr int kRoutineCount = 12;

// How an argument is passed: the address of an integer or a double scalar,
// or the first element of a double or int64 array.
enum class Kind : char { integer, real, darray, qarray };

// The number of elements a routine touches in an array, from the values of
// m_mma (m) and n: none, m, n, m*n, or a packed symmetric matrix of order m
// (hessf) or of order n (the factors of ldlfac and ldlsol, whose n is the
// order k). Scalars: none.
enum class Need : char { none, m, n, mn, packed_m, packed_n };

// When the routine touches the argument at all: always, only when `iter` is
// greater than 2 (the design history of asympt and mmasub), or only when
// `ihity` is not 0 (the step bound tmax of linese).
enum class When : char { always, iter_gt_2, ihity_set };

// What the routine does with the argument: reads it only; writes it without
// reading what came in; reads and writes it; never touches it; or, for the
// asymptotes of asympt and mmasub, reads and writes it when iter > 2 and
// only writes it otherwise.
enum class Role : char { in, out, inout, unread, history };

struct Arg {
  const char *name = nullptr;
  Kind kind = Kind::integer;
  Need need = Need::none;
  When when = When::always;
  Role role = Role::in;
};

// Calls a routine with the addresses of its arguments, in declared order.
using Invoker = void (*)(void *const *argv);
// Returns the address of the routine itself.
using EntryAddress = void *(*)();

struct Binding {
  Invoker invoke = nullptr;
  EntryAddress address = nullptr;
  int arity = 0;
  // Per parameter: whether the routine takes an int64_t (integer scalar or
  // int64 array) rather than a double there, and whether through a pointer
  // to const.
  bool integer_param[kMaxArgs] = {};
  bool const_param[kMaxArgs] = {};
};

struct Routine {
  const char *name;
  Binding binding;
  Arg args[kMaxArgs];  // declared order; unused tail has name == nullptr
  int order[kMaxArgs]; // conversion order as 1-based declared positions
};

namespace detail {

template <typename... P, std::size_t... I>
void call_with(void (*f)(P...), void *const *argv, std::index_sequence<I...>) {
  f(static_cast<P>(argv[I])...);
}

template <typename R, typename... P> constexpr int arity_of(R (*)(P...)) {
  return static_cast<int>(sizeof...(P));
}

template <typename P> constexpr bool is_integer_param() {
  using T = std::remove_cv_t<std::remove_pointer_t<P>>;
  static_assert(std::is_pointer_v<P>, "core arguments are addresses");
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>,
                "core arguments are int64_t or double");
  return std::is_same_v<T, std::int64_t>;
}

template <typename P> constexpr bool is_const_param() {
  return std::is_const_v<std::remove_pointer_t<P>>;
}

template <auto F> void invoke(void *const *argv) {
  call_with(F, argv, std::make_index_sequence<arity_of(F)>{});
}

template <auto F> void *address() { return reinterpret_cast<void *>(F); }

template <typename... P>
constexpr Binding make_binding(void (*)(P...), Invoker invoke,
                               EntryAddress address) {
  static_assert(sizeof...(P) <= kMaxArgs, "argument list too long");
  Binding b;
  b.invoke = invoke;
  b.address = address;
  b.arity = static_cast<int>(sizeof...(P));
  const bool integer[] = {is_integer_param<P>()...};
  const bool constant[] = {is_const_param<P>()...};
  for (std::size_t i = 0; i < sizeof...(P); ++i) {
    b.integer_param[i] = integer[i];
    b.const_param[i] = constant[i];
  }
  return b;
}

} // namespace detail

template <auto F> constexpr Binding bind() {
  return detail::make_binding(F, &detail::invoke<F>, &detail::address<F>);
}

namespace rows {

// Shorthands for the rows below: L integer, F float, d float64 array,
// q int64 array; arrays with the length the routine touches.
constexpr Role in = Role::in;
constexpr Role out = Role::out;
constexpr Role inout = Role::inout;
constexpr Role unread = Role::unread;
constexpr Role history = Role::history;

constexpr Arg L(const char *name, Role role = in) {
  return {name, Kind::integer, Need::none, When::always, role};
}
constexpr Arg F(const char *name, Role role = in, When when = When::always) {
  return {name, Kind::real, Need::none, when, role};
}
constexpr Arg d(const char *name, Need need, Role role = in,
                When when = When::always) {
  return {name, Kind::darray, need, when, role};
}
constexpr Arg q(const char *name, Need need, Role role = in) {
  return {name, Kind::qarray, need, When::always, role};
}

constexpr Need m = Need::m;
constexpr Need n = Need::n;
constexpr Need mn = Need::mn;
constexpr Need pm = Need::packed_m;
constexpr Need pn = Need::packed_n;
constexpr Need none = Need::none;
constexpr When old = When::iter_gt_2;
constexpr When bound = When::ihity_set;

// clang-format off
inline constexpr Routine kRoutines[kRoutineCount] = {
    {"mmasub", bind<asymopt_mmasub>(),
     {L("iter"), L("m_mma"), L("n"), F("geps"), q("iyfree", m, out),
      d("xval", n), d("xmma", n, out), d("xmin", n), d("xmax", n),
      d("xold1", n, in, old), d("xold2", n, in, old), d("xlow", n, history),
      d("xupp", n, history), d("alfa", n, out), d("beta", n, out), d("a", m),
      d("b", m, out), d("c", m), d("y", m, out), F("z", out),
      d("ulam", m, out), F("f0val"), d("fval", m), d("fmax", m),
      d("df0dx", n), d("dfdx", mn), d("p_mma", mn, out), d("q", mn, out),
      d("p0", n, out), d("q0", n, out), d("uu", m, out), d("gradf", m, out),
      d("dsrch", m, out), d("hessf", pm, out)},
     {13, 7, 14, 21, 32, 8, 6, 12, 5, 30, 23, 4, 22, 24, 18, 19, 26, 17, 10,
      11, 16, 29, 27, 33, 31, 15, 1, 3, 28, 9, 25, 2, 20, 34}},
    {"asympt", bind<asymopt_asympt>(),
     {L("iter"), L("m_mma", unread), L("n"), d("xval", n), d("xmin", n),
      d("xmax", n), d("xold1", n, in, old), d("xold2", n, in, old),
      d("xlow", n, history), d("xupp", n, history), d("alfa", n, out),
      d("beta", n, out)},
     {10, 2, 11, 1, 3, 12, 6, 4, 5, 7, 8, 9}},
    {"gensub", bind<asymopt_gensub>(),
     {L("m_mma"), L("n"), d("xval", n), d("xmin", none, unread),
      d("xmax", none, unread), F("f0val"), d("df0dx", n), d("fmax", m),
      d("fval", m), d("dfdx", mn), d("p_mma", mn, out), d("q", mn, out),
      d("b", m, out), d("p0", n, out), d("q0", n, out), F("r0", out),
      d("xlow", n), d("xupp", n)},
     {18, 8, 14, 10, 4, 3, 17, 9, 15, 1, 13, 16, 2, 12, 5, 7, 6, 11}},
    {"maxim", bind<asymopt_maxim>(),
     {L("m_mma"), L("n"), F("geps"), q("iyfree", m, out), d("gradf", m, out),
      d("dsrch", m, out), d("hessf", pm, out), d("x", n, out), d("y", m, out),
      F("z", out), d("ulam", m, out), d("uu", m, out), d("xlow", n),
      d("xupp", n), d("alfa", n), d("beta", n), d("a", m), d("b", m),
      d("c", m), d("p_mma", mn), d("q", mn), d("p0", n), d("q0", n)},
     {11, 15, 14, 5, 19, 16, 18, 1, 13, 4, 17, 23, 22, 20, 6, 12, 2, 21, 3, 9,
      8, 10, 7}},
    {"subspa", bind<asymopt_subspa>(),
     {L("itr", unread), L("m_mma"), L("n"), F("geps"), F("f", unread),
      q("iyfree", m), d("gradf", m, out), d("dsrch", m, out),
      d("hessf", pm, out), d("x", n, out), d("y", m, out), d("ulam", m, inout),
      d("uu", m, out), d("xlow", n), d("xupp", n), d("alfa", n), d("beta", n),
      d("a", m), d("b", m), d("c", m), d("p_mma", mn), d("q", mn), d("p0", n),
      d("q0", n), L("ihity", out)},
     {12, 16, 15, 7, 14, 1, 6, 24, 25, 4, 20, 17, 19, 2, 18, 23, 21, 8, 13, 5,
      3, 22, 11, 10, 9}},
    {"hessi", bind<asymopt_hessi>(),
     {L("m_mma"), L("n"), d("ulam", m), d("hessf", pm, out),
      d("x", none, unread), d("y", none, unread), d("alfa", n), d("beta", n),
      d("a", m), d("b", none, unread), d("c", m), d("p_mma", mn), d("q", mn),
      d("p0", n), d("q0", n), d("xlow", n), d("xupp", n), q("iyfree", m)},
     {3, 7, 17, 1, 10, 16, 18, 9, 15, 14, 12, 11, 8, 2, 13, 6, 5, 4}},
    {"ldlfac", bind<asymopt_ldlfac>(),
     {L("n"), F("eps"), d("adl", pn, inout), d("e", n, out)},
     {4, 1, 3, 2}},
    {"ldlsol", bind<asymopt_ldlsol>(),
     {L("n"), d("b", n), d("dl", pn), d("x", n, out)},
     {3, 2, 1, 4}},
    {"xyzlam", bind<asymopt_xyzlam>(),
     {L("m_mma"), L("n"), d("x", n, out), d("y", m, out), F("z", out),
      d("ulam", m), d("xlow", n), d("xupp", n), d("alfa", n), d("beta", n),
      d("a", m), d("b", none, unread), d("c", m), d("p_mma", mn), d("q", mn),
      d("p0", n), d("q0", n), q("iyfree", m)},
     {8, 9, 6, 1, 10, 14, 7, 18, 11, 17, 13, 12, 16, 2, 15, 4, 3, 5}},
    {"gradi", bind<asymopt_gradi>(),
     {L("m_mma"), L("n"), d("x", n, out), d("y", m, out), d("ulam", m),
      d("xlow", n), d("xupp", n), d("alfa", n), d("beta", n), d("a", m),
      d("b", m), d("c", m), d("p_mma", mn), d("q", mn), d("p0", n),
      d("q0", n), d("gradf", m, out), q("iyfree", m)},
     {7, 8, 5, 17, 1, 9, 13, 6, 18, 10, 16, 12, 11, 15, 2, 14, 4, 3}},
    {"linder", bind<asymopt_linder>(),
     {L("m_mma"), L("n"), F("t"), F("dfdt", out), d("ulam", m), d("dsrch", m),
      d("x", n, out), d("y", m, out), d("uu", m, out), d("xlow", n),
      d("xupp", n), d("alfa", n), d("beta", n), d("a", m), d("b", m),
      d("c", m), d("p_mma", mn), d("q", mn), d("p0", n), d("q0", n),
      q("iyfree", m)},
     {5, 12, 11, 16, 13, 15, 1, 10, 21, 4, 14, 20, 19, 17, 6, 9, 2, 18, 8, 7,
      3}},
    {"linese", bind<asymopt_linese>(),
     {L("m_mma"), L("n"), F("tmax", in, bound), F("topt", out), d("ulam", m),
      d("dsrch", m), d("x", n, out), d("y", m, out), d("uu", m, out),
      d("xlow", n), d("xupp", n), d("alfa", n), d("beta", n), d("a", m),
      d("b", m), d("c", m), d("p_mma", mn), d("q", mn), d("p0", n),
      d("q0", n), q("iyfree", m), L("ihity"), L("ihitmx", out),
      L("itesub")},
     {5, 12, 11, 4, 16, 8, 13, 15, 1, 10, 2, 21, 14, 20, 19, 17, 6, 9, 3, 23,
      22, 18, 24, 7}},
};
// clang-format on

} // namespace rows

using rows::kRoutines;

constexpr int arg_count(const Routine &r) {
  int k = 0;
  while (k < kMaxArgs && r.args[k].name != nullptr) ++k;
  return k;
}

constexpr bool is_integer_kind(Kind kind) {
  return kind == Kind::integer || kind == Kind::qarray;
}

constexpr bool is_array_kind(Kind kind) {
  return kind == Kind::darray || kind == Kind::qarray;
}

constexpr bool is_written(Role role) {
  return role == Role::out || role == Role::inout || role == Role::history;
}

// A row is consistent when its argument kinds match the signature, no
// argument it marks as written is const there, and its conversion order is
// a permutation of 1..k.
constexpr bool row_is_consistent(const Routine &r) {
  const int k = arg_count(r);
  if (k != r.binding.arity) return false;
  for (int i = 0; i < k; ++i) {
    if (is_integer_kind(r.args[i].kind) != r.binding.integer_param[i])
      return false;
    if (is_written(r.args[i].role) && r.binding.const_param[i]) return false;
  }
  bool seen[kMaxArgs] = {};
  for (int i = 0; i < kMaxArgs; ++i) {
    const int pos = r.order[i];
    if (i >= k) {
      if (pos != 0) return false;
      continue;
    }
    if (pos < 1 || pos > k || seen[pos - 1]) return false;
    seen[pos - 1] = true;
  }
  return true;
}

constexpr bool table_is_consistent() {
  for (const Routine &r : kRoutines) {
    if (!row_is_consistent(r)) return false;
  }
  return true;
}

static_assert(table_is_consistent(),
              "routine table disagrees with the signatures of asymopt.h");

constexpr bool same_name(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// The position of the routine called `name` in kRoutines; -1 if none.
constexpr int routine_index(const char *name) {
  for (int r = 0; r < kRoutineCount; ++r)
    if (same_name(kRoutines[r].name, name)) return r;
  return -1;
}

// ---------------------------------------------------------------------------
// The entries of the extension module asymopt_dist, described the same way.
// Each entry takes the arguments of one of the routines above, in the same
// order and with the same types, then some of the extras below: the step, the
// subproblem and the dual solve with exact sums (asymopt_dist_*), and the same
// three with the ordered sums of the routines themselves and a counter in place
// of the warning line (asymopt_mmasub_counted, asymopt_gensub,
// asymopt_maxim_counted). A row names the entry, binds it, names its routine
// (whose row gives every argument's kind, length and role), the array whose
// length is the local n, and the extras in order. The static_assert after the
// rows checks each entry's signature in asymopt.h against its row.

// What an entry takes after the arguments of its routine: the counter of
// subspace iterations that end on their limit (int64_t *, may be null), the
// work space (int64_t *), the reducer and its context.
enum class Extra : char { none, limit_hits, work, reduce, context };

constexpr int kMaxExtras = 4;
constexpr int kEntryCount = 6;

// The C type of an entry's parameter.
enum class Param : char {
  int64_in,   // const int64_t *
  int64_out,  // int64_t *
  double_in,  // const double *
  double_out, // double *
  reducer,    // asymopt_reducer
  context     // void *
};

// Calls an entry with the addresses of its arguments in declared order; the
// reducer's slot takes `reduce` instead. Returns the entry's status (0 for an
// entry that returns nothing).
using EntryInvoker = int (*)(void *const *argv, asymopt_reducer reduce);

struct EntryBinding {
  EntryInvoker invoke = nullptr;
  int arity = 0;
  bool returns_status = false;
  Param params[kMaxArgs + kMaxExtras] = {};
};

struct Entry {
  const char *name; // in asymopt_dist
  EntryBinding binding;
  int routine;        // position in kRoutines of the routine whose
                      // arguments come first
  const char *n_from; // the array whose length is the local n
  Extra extras[kMaxExtras];
};

namespace detail {

template <typename P> constexpr Param param_of() {
  if constexpr (std::is_same_v<P, asymopt_reducer>) {
    return Param::reducer;
  } else if constexpr (std::is_same_v<P, void *>) {
    return Param::context;
  } else {
    const bool integer = is_integer_param<P>();
    if (is_const_param<P>())
      return integer ? Param::int64_in : Param::double_in;
    return integer ? Param::int64_out : Param::double_out;
  }
}

template <typename P> P entry_argument(void *arg, asymopt_reducer reduce) {
  if constexpr (std::is_same_v<P, asymopt_reducer>) {
    static_cast<void>(arg);
    return reduce;
  } else {
    static_cast<void>(reduce);
    return static_cast<P>(arg);
  }
}

template <typename R, typename... P, std::size_t... I>
int call_entry(R (*f)(P...), void *const *argv, asymopt_reducer reduce,
               std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    f(entry_argument<P>(argv[I], reduce)...);
    return 0;
  } else {
    return f(entry_argument<P>(argv[I], reduce)...);
  }
}

template <auto F> int invoke_entry(void *const *argv, asymopt_reducer reduce) {
  return call_entry(F, argv, reduce, std::make_index_sequence<arity_of(F)>{});
}

template <typename R, typename... P>
constexpr EntryBinding make_entry_binding(R (*)(P...), EntryInvoker invoke) {
  static_assert(std::is_void_v<R> || std::is_same_v<R, int>,
                "entries return nothing or a status");
  static_assert(sizeof...(P) <= kMaxArgs + kMaxExtras,
                "argument list too long");
  EntryBinding b;
  b.invoke = invoke;
  b.arity = static_cast<int>(sizeof...(P));
  b.returns_status = std::is_same_v<R, int>;
  const Param params[] = {param_of<P>()...};
  for (std::size_t i = 0; i < sizeof...(P); ++i) b.params[i] = params[i];
  return b;
}

} // namespace detail

template <auto F> constexpr EntryBinding bind_entry() {
  return detail::make_entry_binding(F, &detail::invoke_entry<F>);
}

namespace entries {

constexpr Extra hits = Extra::limit_hits;
constexpr Extra work = Extra::work;
constexpr Extra reduce = Extra::reduce;
constexpr Extra context = Extra::context;

// clang-format off
inline constexpr Entry kEntries[kEntryCount] = {
    {"mmasub", bind_entry<asymopt_dist_mmasub>(), routine_index("mmasub"), "xval",
     {hits, work, reduce, context}},
    {"gensub", bind_entry<asymopt_dist_gensub>(), routine_index("gensub"), "xval",
     {work, reduce, context}},
    {"maxim", bind_entry<asymopt_dist_maxim>(), routine_index("maxim"), "x",
     {hits, work, reduce, context}},
    {"ordered_mmasub", bind_entry<asymopt_mmasub_counted>(),
     routine_index("mmasub"), "xval", {hits}},
    {"ordered_gensub", bind_entry<asymopt_gensub>(), routine_index("gensub"),
     "xval", {}},
    {"ordered_maxim", bind_entry<asymopt_maxim_counted>(),
     routine_index("maxim"), "x", {hits}},
};
// clang-format on

} // namespace entries

using entries::kEntries;

// The routine whose arguments the entry takes first.
constexpr const Routine &routine_of(const Entry &e) {
  return kRoutines[e.routine];
}

constexpr int extra_count(const Entry &e) {
  int k = 0;
  while (k < kMaxExtras && e.extras[k] != Extra::none) ++k;
  return k;
}

constexpr bool has_extra(const Entry &e, Extra x) {
  for (int k = 0; k < extra_count(e); ++k)
    if (e.extras[k] == x) return true;
  return false;
}

constexpr Param param_of_extra(Extra x) {
  switch (x) {
  case Extra::limit_hits:
  case Extra::work:
    return Param::int64_out;
  case Extra::reduce:
    return Param::reducer;
  case Extra::context:
  case Extra::none:
    break;
  }
  return Param::context;
}

// An entry is consistent when it takes its routine's arguments with the
// routine's own types and constness, then its extras with theirs; when it
// returns a status exactly if it takes a reducer, and a reducer exactly with
// work space and a context; when its n comes from an array of n elements;
// and when its routine writes at most one scalar (the value it returns).
constexpr bool entry_is_consistent(const Entry &e) {
  if (e.routine < 0 || e.routine >= kRoutineCount) return false;
  const Routine &r = kRoutines[e.routine];
  const int k = arg_count(r);
  const int x = extra_count(e);
  if (e.binding.arity != k + x) return false;
  for (int i = 0; i < k; ++i) {
    const Param p = e.binding.params[i];
    const bool integer = p == Param::int64_in || p == Param::int64_out;
    const bool constant = p == Param::int64_in || p == Param::double_in;
    if (p == Param::reducer || p == Param::context) return false;
    if (integer != r.binding.integer_param[i]) return false;
    if (constant != r.binding.const_param[i]) return false;
  }
  for (int i = 0; i < x; ++i)
    if (e.binding.params[k + i] != param_of_extra(e.extras[i])) return false;
  const bool reduces = has_extra(e, Extra::reduce);
  if (reduces != e.binding.returns_status) return false;
  if (reduces != has_extra(e, Extra::work) ||
      reduces != has_extra(e, Extra::context))
    return false;
  bool n_found = false;
  int scalars_out = 0;
  for (int i = 0; i < k; ++i) {
    const Arg &a = r.args[i];
    if (same_name(a.name, e.n_from))
      n_found = is_array_kind(a.kind) && a.need == Need::n;
    if (a.kind == Kind::real && is_written(a.role)) ++scalars_out;
  }
  return n_found && scalars_out <= 1;
}

constexpr bool entries_are_consistent() {
  for (const Entry &e : kEntries)
    if (!entry_is_consistent(e)) return false;
  return true;
}

static_assert(entries_are_consistent(),
              "entry table disagrees with the signatures of asymopt.h");

} // namespace asymopt::table

#endif // ASYMOPT_ROUTINE_TABLE_HPP
