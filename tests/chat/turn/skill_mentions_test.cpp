/*
 * Checks how "@skill:" mentions are read from chat messages and how the call that loads a
 * mentioned skill is built. The parser looks only at the last message whose role is exactly
 * "user", and its list is compared whole, so order, case and repeats matter. The call builder is
 * tested apart, with an index and a name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/turn/skill_mentions.h"

namespace halvet {
namespace {

TEST(SkillMentionsTest, MentionsOfTheLatestUserMessageInFirstOccurrenceOrder) {
  struct Case {
    const char* label;
    std::vector<ChatMessageInput> messages;
    std::vector<std::string> expected;
  };
  // A name runs up to a blank or comma and then loses its trailing colons: "@skill:pdf-report:"
  // gives "pdf-report", "@skill:team:pdf" keeps its inner colon, and "@skill:::" is left with
  // nothing and skipped. A last user message without a mention gives an empty list; older ones are
  // not searched.
  const std::vector<Case> cases = {
      {"repeated mention; a comma ends the run",
       {{"user", "use @skill:pdf-report, then @skill:pdf-report again", {}}},
       {"pdf-report"}},
      {"trailing colon removed, inner colon kept",
       {{"user", "@skill:pdf-report: and @skill:team:pdf", {}}},
       {"pdf-report", "team:pdf"}},
      {"a blank after the marker gives nothing", {{"user", "@skill: pdf-report", {}}}, {}},
      {"case kept: two mentions", {{"user", "@skill:PDF-Report @skill:pdf-report", {}}}, {"PDF-Report", "pdf-report"}},
      {"earlier and assistant messages ignored",
       {{"user", "@skill:old", {}}, {"user", "no mention here", {}}, {"assistant", "@skill:assistant", {}}},
       {}},
      {"role must be exactly user", {{"user", "@skill:kept", {}}, {"User", "@skill:other", {}}}, {"kept"}},
      {"only colons is empty", {{"user", "@skill::: @skill:_x", {}}}, {"_x"}},
      {"no user message", {{"assistant", "@skill:a", {}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(collect_explicit_skill_mentions(c.messages), c.expected);
  }
}

TEST(SkillMentionsTest, PreflightCallLoadsTheNamedSkill) {
  const LlmToolCall call = build_preflight_skill_load_call(2, "PDF-Report");
  // The index becomes the end of the id, so calls with different indexes have different ids.
  EXPECT_EQ(call.id, "preflight_explicit_skill_2");
  EXPECT_EQ(call.name, "skills");
  EXPECT_EQ(call.arguments, (nlohmann::json{{"action", "load"}, {"name", "PDF-Report"}}));
}

}  // namespace
}  // namespace halvet
