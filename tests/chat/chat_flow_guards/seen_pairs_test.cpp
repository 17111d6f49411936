/*
 * Checks that mark_seen_pair numbers the distinct items under a key from 1, gives a known item its
 * number again and trims both strings; a blank key or item yields 1 and is not stored.
 */
#include <gtest/gtest.h>

#include "chat/chat_flow_guards/seen_pairs.h"

namespace halvet {
namespace {

TEST(SeenPairsTest, NumbersDistinctItemsPerKey) {
  ToolCallAttemptTable table;
  EXPECT_EQ(mark_seen_pair(table, "r1", "A"), 1u);
  EXPECT_EQ(mark_seen_pair(table, "r1", "B"), 2u);
  EXPECT_EQ(mark_seen_pair(table, " r1 ", " A "), 1u);
  EXPECT_EQ(mark_seen_pair(table, "r2", "B"), 1u);
  EXPECT_EQ(mark_seen_pair(table, "r1", "C"), 3u);
  EXPECT_EQ(mark_seen_pair(table, "r1", "  "), 1u);
  EXPECT_EQ(mark_seen_pair(table, "", "A"), 1u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table["r1"].size(), 3u);
}

}  // namespace
}  // namespace halvet
