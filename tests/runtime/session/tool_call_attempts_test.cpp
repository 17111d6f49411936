/*
 * Checks that attempt numbers start at 1 for each request, stay with a call already seen, and stop
 * at the 32-bit maximum.
 */
#include <gtest/gtest.h>

#include "runtime/session/turn_state_records.h"

namespace halvet {
namespace {

TEST(ToolCallAttempts, NumbersDistinctCallsPerRequest) {
  ToolCallAttemptTable table;
  EXPECT_EQ(next_mutation_attempt_seq(table, "r1", "A"), 1u);
  EXPECT_EQ(next_mutation_attempt_seq(table, "r1", "B"), 2u);
  // Both ids are trimmed before lookup, so this repeats A's number instead of taking 3.
  EXPECT_EQ(next_mutation_attempt_seq(table, " r1 ", " A "), 1u);
  EXPECT_EQ(next_mutation_attempt_seq(table, "r2", "B"), 1u);
  EXPECT_EQ(next_mutation_attempt_seq(table, "r1", "C"), 3u);
  // A blank call or request id gets 1 and is not stored, as the sizes below confirm.
  EXPECT_EQ(next_mutation_attempt_seq(table, "r1", "  "), 1u);
  EXPECT_EQ(next_mutation_attempt_seq(table, "", "A"), 1u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table["r1"].size(), 3u);
}

TEST(ToolCallAttempts, TheHighestNumberIsNeverWrappedToZero) {
  ToolCallAttemptTable table;
  table["r1"]["A"] = UINT32_MAX;
  EXPECT_EQ(next_mutation_attempt_seq(table, "r1", "B"), UINT32_MAX);
  EXPECT_EQ(next_mutation_attempt_seq(table, "r1", "A"), UINT32_MAX);
}

}  // namespace
}  // namespace halvet
