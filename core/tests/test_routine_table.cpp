// The table of the twelve signatures: its compile-time check rejects rows
// that disagree with asymopt.h, and its invoker hands the arguments to the
// routine in declared order.
#include "routine_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace asymopt_test {
namespace {

using namespace asymopt::table;
using namespace asymopt::table::rows;

constexpr const Routine &row(const char *name) {
  for (const Routine &r : kRoutines) {
    const char *a = r.name;
    const char *b = name;
    while (*a != '\0' && *a == *b) ++a, ++b;
    if (*a == *b) return r;
  }
  return kRoutines[0];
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

TEST(RoutineTable, EntryAddressIsTheRoutine) {
  EXPECT_EQ(row("linese").binding.address(),
            reinterpret_cast<void *>(&asymopt_linese));
  EXPECT_STREQ(row("linese").name, "linese");
}

} // namespace
} // namespace asymopt_test
