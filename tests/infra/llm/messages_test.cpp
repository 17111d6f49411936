/*
 * Checks the in-memory helpers for LLM messages: token estimates, matching tool calls with their
 * results, turning JSON into text, counting characters and copying messages. Most tests are tables
 * of inputs with expected values. The message estimates build on the text estimate, adding a flat
 * 8 per message to the estimates of its parts, so a change to the text formula moves both sets of
 * numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "infra/llm/messages.h"
#include "infra/llm/token_estimate.h"

namespace halvet {
namespace {

using nlohmann::json;

TEST(TokenEstimateTest, TextEstimates) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  };
  // ASCII characters count as a quarter token and others as a half, each group rounded up on its
  // own and counted by character, not byte. The last row has 15 ASCII and one CJK character: (15 +
  // 3) / 4 = 4 plus (1 + 1) / 2 = 1 gives 5. Its literal is split because the hex escape would
  // otherwise swallow the letters after it.
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 1},
      {"abcd", 1},
      {"abcde", 2},
      {"\xe4\xb8\xad\xe6\x96\x87", 1},                           // two CJK characters
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 2},               // three
      {"abcde\xe4\xb8\xad\xe6\x96\x87", 3},                      // 5 ASCII + 2 CJK
      {"\xc3\xa9", 1},                                           // one two-byte letter
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2},   // three four-byte emoji
      {std::string(17, 'a'), 5},                                 // crosses the 8-byte words
      {"abcdefg\xe4\xb8\xad" "abcdefgh", 5},                     // CJK split across two words
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text;
}

// Random mixtures of one- to four-byte characters at every alignment agree with the
// formula applied to the counts they were built from.
TEST(TokenEstimateTest, MixedTextsMatchTheirCharacterCounts) {
  const std::vector<std::string> pieces = {"x", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::uint64_t ascii = 0;
    std::uint64_t other = 0;
    const int length = static_cast<int>(rng() % 70);
    for (int i = 0; i < length; ++i) {
      // The first two pieces are the ASCII ones, and the counter is chosen by k < 2. A new ASCII
      // piece must therefore go to the front and the bound must move with it.
      const std::size_t k = rng() % pieces.size();
      text += pieces[k];
      (k < 2 ? ascii : other) += 1;
    }
    EXPECT_EQ(estimate_text_tokens(text), (ascii + 3) / 4 + (other + 1) / 2) << text;
  }
}

TEST(TokenEstimateTest, MessageEstimatesCountEachPartKind) {
  struct Case {
    const char* name;
    std::vector<LlmMessage> messages;
    std::uint64_t tokens;
  };
  // Each part is rounded up separately: "abcde" and "abc" give 2 + 1, though their 8 characters
  // together would give 2. For the tool use, "ab" is 1, "files" is 2 and the 7 characters of
  // {"a":1} are 2, which with the flat 8 makes 13.
  const std::vector<Case> cases = {
      {"empty list", {}, 0},
      {"one empty text", {make_text_message("user", "")}, 8},
      {"role is not counted", {make_text_message("a-very-long-role-name", "")}, 8},
      {"tool use: id, name and compact input",
       {make_llm_message("assistant", {LlmContentPart::tool_use("ab", "files", json{{"a", 1}})})}, 8 + 1 + 2 + 2},
      {"tool result string counts its content, not its quoted form",
       {make_llm_message("user", {LlmContentPart::tool_result("", json("abcd"))})}, 8 + 1},
      {"tool result object counts its compact JSON, error flag not counted",
       {make_llm_message("user", {LlmContentPart::tool_result("t1", json{{"ok", true}}, true)})}, 8 + 1 + 3},
      {"context part counts its payload only",
       {make_llm_message("user", {LlmContentPart::context("registry_v1", json{{"k", "v"}})})}, 8 + 3},
      {"reasoning counts like text",
       {make_llm_message("assistant", {LlmContentPart::reasoning("abcde"), LlmContentPart::text("abc")})}, 8 + 2 + 1},
      {"sum over messages",
       {make_text_message("user", "abcd"), make_text_message("assistant", "\xe4\xb8\xad")}, 9 + 9},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_messages_tokens(c.messages), c.tokens) << c.name;
}

TEST(MessagesTest, ToolExchangePairs) {
  const auto call = [](std::string role, std::vector<std::string> ids) {
    // The text part in front makes sure that the pair check looks past a message's first part to
    // find the tool use.
    LlmMessage m{std::move(role), {LlmContentPart::text("calling")}};
    for (auto& id : ids) m.parts.push_back(LlmContentPart::tool_use(id, "files", json::object()));
    return m;
  };
  const auto results = [](std::string role, std::vector<std::string> ids) {
    LlmMessage m{std::move(role), {}};
    for (auto& id : ids) m.parts.push_back(LlmContentPart::tool_result(id, json("done")));
    return m;
  };
  struct Case {
    const char* name;
    LlmMessage first;
    LlmMessage second;
    bool pair;
  };
  // A pair needs the exact roles assistant and user in that order, and at least one shared id. Ids
  // left unmatched on either side do not spoil it: t1, t2 against t9, t2 is still a pair.
  const std::vector<Case> cases = {
      {"matching ids", call("assistant", {"t1"}), results("user", {"t1"}), true},
      {"one of several matches", call("assistant", {"t1", "t2"}), results("user", {"t9", "t2"}), true},
      {"results answer other calls", call("assistant", {"t1"}), results("user", {"t2", "t3"}), false},
      {"ids compared case-sensitively", call("assistant", {"T1"}), results("user", {"t1"}), false},
      {"capital A in the role", call("Assistant", {"t1"}), results("user", {"t1"}), false},
      {"results not in a user message", call("assistant", {"t1"}), results("tool", {"t1"}), false},
      {"reversed order", results("user", {"t1"}), call("assistant", {"t1"}), false},
      {"no tool use", make_text_message("assistant", "t1"), results("user", {"t1"}), false},
      {"no tool result", call("assistant", {"t1"}), make_text_message("user", "t1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tool_exchange_pair(c.first, c.second), c.pair) << c.name;
}

// A JSON string gives its bare content without quotes or escapes, while other values give compact
// JSON with sorted keys.
TEST(MessagesTest, JsonValueText) {
  struct Case {
    json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json("plain \"quoted\" \xe4\xb8\xad"), "plain \"quoted\" \xe4\xb8\xad"},
      {json(""), ""},
      {json(12), "12"},
      {json(nullptr), "null"},
      {json{{"b", 1}, {"a", json::array({"x", false})}}, R"({"a":["x",false],"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_text(c.value), c.text) << c.value.dump();
  // A value that cannot be written as strict JSON still gives a text instead of throwing.
  EXPECT_EQ(json_value_text(json::array({std::string("a\xff")})), "[\"a\xef\xbf\xbd\"]");
}

TEST(MessagesTest, CharCountOpt) {
  // A missing text stays missing and does not become 0, so callers can tell it from an empty one.
  EXPECT_EQ(char_count_opt(std::nullopt), std::nullopt);
  EXPECT_EQ(char_count_opt(std::string()), 0u);
  EXPECT_EQ(char_count_opt(std::string("\xc3\xa9")), 1u);
  // Characters are counted, not bytes: this text has 8 bytes but 3 characters.
  EXPECT_EQ(char_count_opt(std::string("a\xe4\xb8\xad\xf0\x9f\x98\x80")), 3u);
}

TEST(MessagesTest, ClonesAreIndependent) {
  const std::vector<LlmMessage> original = {
      make_llm_message("assistant", {LlmContentPart::tool_use("t1", "files", json{{"path", "a.txt"}})}),
      make_llm_message("user", {LlmContentPart::tool_result("t1", json{{"rows", {1, 2}}}, false)}),
  };
  auto copy = clone_messages(original);
  // Both edits reach into nested JSON, so a copy that shared its parts or payloads with the
  // original would fail the checks below.
  copy[0].parts[0].get<LlmToolUsePart>()->input["path"] = "b.txt";
  copy[1].parts[0].get<LlmToolResultPart>()->content["rows"].push_back(3);
  copy[1].role = "assistant";
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(original[0].parts[0].get<LlmToolUsePart>()->input, (json{{"path", "a.txt"}}));
  EXPECT_EQ(original[1].parts[0].get<LlmToolResultPart>()->content, (json{{"rows", {1, 2}}}));
  EXPECT_EQ(original[1].parts[0].get<LlmToolResultPart>()->is_error, false);
  EXPECT_EQ(original[1].role, "user");
}

}  // namespace
}  // namespace halvet
