// The table of the twelve signatures and the table of the entries of
// asymopt_dist: their compile-time checks reject rows that disagree with
// asymopt.h, and their invokers hand the arguments to the routine or entry in
// declared order.
#include "routine_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace asymopt_test {
namespace {

using namespace asymopt::table;
using namespace asymopt::table::rows;

constexpr const Routine &row(const char *name) {
  return kRoutines[routine_index(name)];
}

// ldlfac(n, eps, adl, e) with one argument of the row changed.
constexpr Routine ldlfac_row(Arg second, Arg third, int first_order) {
  return {"ldlfac",
          bind<asymopt_ldlfac>(),
          {L("n"), second, third, d("e", n, out)},
          {first_order, 1, 3, 2}};
}

static_assert(row_is_consistent(ldlfac_row(F("eps"), d("adl", pn, inout), 4)));
// eps as an integer, where the header takes a double.
static_assert(!row_is_consistent(ldlfac_row(L("eps"), d("adl", pn, inout), 4)));
// adl as an int64 array.
static_assert(!row_is_consistent(ldlfac_row(F("eps"), q("adl", pn, inout), 4)));
// eps marked as written, where the header takes it through a const pointer.
static_assert(!row_is_consistent(ldlfac_row(F("eps", out), d("adl", pn), 4)));
// A conversion order that is not a permutation of 1..4.
static_assert(!row_is_consistent(ldlfac_row(F("eps"), d("adl", pn, inout), 3)));
// One argument too few.
static_assert(!row_is_consistent(Routine{"ldlfac",
                                         bind<asymopt_ldlfac>(),
                                         {L("n"), F("eps"), d("adl", pn)},
                                         {1, 2, 3}}));

using entries::context;
using entries::hits;
using entries::reduce;
using entries::work;

constexpr Entry gensub_entry(const char *routine, const char *n_from,
                             Extra last) {
  return {"gensub",
          bind_entry<asymopt_dist_gensub>(),
          routine_index(routine),
          n_from,
          {work, reduce, last}};
}

static_assert(entry_is_consistent(gensub_entry("gensub", "xval", context)));
// The arguments of another routine.
static_assert(!entry_is_consistent(gensub_entry("maxim", "x", context)));
// A routine the table does not have.
static_assert(!entry_is_consistent(gensub_entry("gensup", "xval", context)));
// n from an array of m elements.
static_assert(!entry_is_consistent(gensub_entry("gensub", "fmax", context)));
// The context where the header takes a counter.
static_assert(!entry_is_consistent(gensub_entry("gensub", "xval", hits)));
// The step with ordered sums takes no reducer.
static_assert(!entry_is_consistent(Entry{"ordered_mmasub",
                                         bind_entry<asymopt_mmasub_counted>(),
                                         routine_index("mmasub"),
                                         "xval",
                                         {hits, reduce}}));

TEST(RoutineTable, InvokerPassesTheArgumentsInDeclaredOrder) {
  // ldlfac of a 2x2 matrix through the table and directly: same bits.
  const int64_t k = 2;
  const double eps = 1e-9;
  double adl_table[3] = {4.0, 2.0, 3.0}, e_table[2] = {-1.0, -1.0};
  double adl_direct[3] = {4.0, 2.0, 3.0}, e_direct[2] = {-1.0, -1.0};
  void *argv[] = {const_cast<int64_t *>(&k), const_cast<double *>(&eps),
                  adl_table, e_table};
  row("ldlfac").binding.invoke(argv);
  asymopt_ldlfac(&k, &eps, adl_direct, e_direct);
  EXPECT_EQ(std::memcmp(adl_table, adl_direct, sizeof adl_table), 0);
  EXPECT_EQ(std::memcmp(e_table, e_direct, sizeof e_table), 0);
  EXPECT_EQ(adl_table[2], 2.0); // D(2) = 3 - 2*2/4
}

// The entry invoker hands the reducer to the entry: one reduction for the
// subproblem, and the same bits as a direct call.
TEST(RoutineTable, EntryInvokerPassesTheReducer) {
  const int64_t m = 1, n = 2;
  const double xval[2] = {0.5, 0.25}, f0val = 1, df0dx[2] = {1, -2};
  const double fmax[1] = {1}, fval[1] = {3}, dfdx[2] = {1, 0.5};
  const double xlow[2] = {-1, -1}, xupp[2] = {2, 2};
  double out[2][9] = {}; // p_mma, q, b, p0, q0, r0 of each call
  std::vector<int64_t> work(size_t(asymopt_dist_work_size(&m)));
  int calls = 0;
  auto count = [](int64_t *, int64_t, void *c) {
    ++*static_cast<int *>(c);
    return 0;
  };
  void *argv[] = {const_cast<int64_t *>(&m),
                  const_cast<int64_t *>(&n),
                  const_cast<double *>(xval),
                  nullptr,
                  nullptr,
                  const_cast<double *>(&f0val),
                  const_cast<double *>(df0dx),
                  const_cast<double *>(fmax),
                  const_cast<double *>(fval),
                  const_cast<double *>(dfdx),
                  out[0],
                  out[0] + 2,
                  out[0] + 4,
                  out[0] + 5,
                  out[0] + 7,
                  out[0] + 8,
                  const_cast<double *>(xlow),
                  const_cast<double *>(xupp),
                  work.data(),
                  nullptr,
                  &calls};
  int found = -1;
  for (int e = 0; e < kEntryCount; ++e)
    if (std::strcmp(kEntries[e].name, "gensub") == 0) found = e;
  ASSERT_GE(found, 0);
  EXPECT_EQ(kEntries[found].binding.invoke(argv, count), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asymopt_dist_gensub(&m, &n, xval, nullptr, nullptr, &f0val, df0dx,
                                fmax, fval, dfdx, out[1], out[1] + 2,
                                out[1] + 4, out[1] + 5, out[1] + 7, out[1] + 8,
                                xlow, xupp, work.data(), nullptr, nullptr),
            0);
  EXPECT_EQ(std::memcmp(out[0], out[1], sizeof out[0]), 0);
}

TEST(RoutineTable, EntryAddressIsTheRoutine) {
  EXPECT_EQ(row("linese").binding.address(),
            reinterpret_cast<void *>(&asymopt_linese));
  EXPECT_STREQ(row("linese").name, "linese");
}

} // namespace
} // namespace asymopt_test
