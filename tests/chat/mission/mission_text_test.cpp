// The mission's text helpers: cleaning, the capped unique list and the list normaliser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/mission/mission_text.h"

namespace halvet {
namespace {

// Feeds literal strings and JSON values to the cleaner, the capped push and the two reply readers,
// and compares what comes back. A list built from a reply has the same twelve-entry limit as the
// push, so both are tried with more input than fits.
TEST(MissionText, CleanMessageText) {
  EXPECT_EQ(clean_message_text("  a  b\n\n\n\nc  "), "a b\n\nc");
  EXPECT_EQ(clean_message_text("<long_term_memory>x</long_term_memory>"), "");
  EXPECT_EQ(clean_message_text(std::string(12500, 'z')), std::string(12000, 'z') + "...");
}

TEST(MissionText, PushUniqueCapped) {
  std::vector<std::string> list{"a"};
  // Duplicates are found with surrounding blanks ignored, so " a " meets the stored "a" and is
  // refused.
  EXPECT_FALSE(push_unique_capped(list, " a "));
  EXPECT_TRUE(push_unique_capped(list, " b "));
  EXPECT_EQ(list, (std::vector<std::string>{"a", " b "}));  // kept untrimmed
  std::vector<std::string> full;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(push_unique_capped(full, std::to_string(i)));
  EXPECT_FALSE(push_unique_capped(full, "new"));
  EXPECT_EQ(full.size(), 12u);
}

TEST(MissionText, ListsFromReplyValues) {
  using nlohmann::json;
  // The number is skipped, " a " repeats "a" and the word null counts as nothing, which leaves two
  // of the five elements.
  const json mixed = json::parse(R"([1, "a", " a ", "null", "b"])");
  EXPECT_EQ(json_text_list(&mixed), (std::vector<std::string>{"a", "b"}));
  const json single = "one rule";
  EXPECT_EQ(json_text_list(&single), (std::vector<std::string>{"one rule"}));
  const json number = 5;
  EXPECT_TRUE(json_text_list(&number).empty());
  EXPECT_TRUE(json_text_list(nullptr).empty());

  json many = json::array();
  for (int i = 0; i < 20; ++i) many.push_back("item " + std::to_string(i));
  // Items 0 to 11 survive, so the limit keeps the earliest elements.
  const auto capped = json_text_list(&many);
  ASSERT_EQ(capped.size(), 12u);
  EXPECT_EQ(capped.back(), "item 11");

  const json long_item = json::array({std::string(300, 'q')});
  EXPECT_EQ(json_text_list(&long_item), (std::vector<std::string>{std::string(240, 'q') + "..."}));
  const json long_text = std::string(1500, 'w');
  EXPECT_EQ(capped_json_text(&long_text), std::string(1200, 'w') + "...");
  const json null_word = " NuLL ";
  EXPECT_FALSE(capped_json_text(&null_word));
}

}  // namespace
}  // namespace halvet
