/*
 * Checks how a system prompt and a chat history become Anthropic request blocks, and where the
 * prompt-cache markers land in them. A prompt is cut into stable, dynamic and runtime parts, and
 * each part that is not blank becomes one text block. A history is converted to one JSON object
 * per message, marked on at most one block, and only then stripped of messages without blocks.
 * Marking reads the message list and the converted list by the same position, so dropping empty
 * messages earlier would shift the marker or lose it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/llm/system_prompt.h"
#include "infra/llm/anthropic_adapter/cache_blocks.h"
#include "infra/llm/anthropic_adapter/messages.h"
#include "infra/llm/messages.h"

namespace halvet {
namespace {

using nlohmann::json;

// Spelled out by hand instead of taken from ephemeral_cache_control(), so a change in what that
// function returns makes the comparisons fail.
const json kMarker = {{"type", "ephemeral"}};

// Builds an expected block from the text exactly as given. The code under test trims prompt text,
// so callers pass strings that are already trimmed.
json text_block(const std::string& text, bool cached) {
  json block = {{"type", "text"}, {"text", text}};
  // An uncached block has no cache_control key at all; a null value there would make the JSON
  // objects unequal.
  if (cached) block["cache_control"] = kMarker;
  return block;
}

// ---- split_system_prompt ----------------------------------------------------------------

struct SplitCase {
  const char* name;
  std::string prompt;
  std::string stable, dynamic, runtime;
};

// The results follow three rules. The outer ends of the prompt are trimmed; the dynamic heading
// cuts only where two line feeds precede it; the runtime heading counts only after that cut. A
// prompt without a dynamic cut therefore stays whole in the stable part, even when it holds a
// runtime heading.
TEST(SplitSystemPrompt, CutsAtTheHeadingsThatFollowABlankLine) {
  // In the case with kept inner white space, "S  " is followed by three line feeds. The last two
  // belong to the cut, so the stable part keeps the first one and is "S  \n". The dynamic heading
  // there is followed by two spaces and four line feeds; two remain and two go with the runtime
  // cut.
  const std::vector<SplitCase> cases = {
      {"empty", "", "", "", ""},
      // U+00A0, U+2003 and U+3000 are Unicode white space.
      {"white space only", " \n\t\u00a0\u2003\u3000\n", "", "", ""},
      {"no headings", "  You are Halvet.\n\nRules  \n", "You are Halvet.\n\nRules", "", ""},
      {"both headings", "\n Stable\n\n## DYNAMIC CAPABILITIES\n- a\n\n## RUNTIME\nnow \n", "Stable",
       "## DYNAMIC CAPABILITIES\n- a", "## RUNTIME\nnow"},
      {"dynamic heading only", "Stable\n\n## DYNAMIC CAPABILITIES\n- a\n## RUNTIME inline",
       "Stable", "## DYNAMIC CAPABILITIES\n- a\n## RUNTIME inline", ""},
      {"runtime heading only", "Stable\n\n## RUNTIME\nnow", "Stable\n\n## RUNTIME\nnow", "", ""},
      {"dynamic heading at the very start", "## DYNAMIC CAPABILITIES\n- a\n\n## RUNTIME\nnow",
       "## DYNAMIC CAPABILITIES\n- a\n\n## RUNTIME\nnow", "", ""},
      {"dynamic heading after one line feed", "Stable\n## DYNAMIC CAPABILITIES\n- a",
       "Stable\n## DYNAMIC CAPABILITIES\n- a", "", ""},
      {"runtime heading before the dynamic one stays in the prefix",
       "Stable\n\n## RUNTIME\nold\n\n## DYNAMIC CAPABILITIES\n- a", "Stable\n\n## RUNTIME\nold",
       "## DYNAMIC CAPABILITIES\n- a", ""},
      {"runtime headings before and after: only the one after counts",
       "S\n\n## RUNTIME\nx\n\n## DYNAMIC CAPABILITIES\nd\n\n## RUNTIME\ny\n\n## RUNTIME\nz",
       "S\n\n## RUNTIME\nx", "## DYNAMIC CAPABILITIES\nd", "## RUNTIME\ny\n\n## RUNTIME\nz"},
      {"first occurrence of each heading", "S\n\n## DYNAMIC CAPABILITIES\nd\n\n## DYNAMIC CAPABILITIES\ne",
       "S", "## DYNAMIC CAPABILITIES\nd\n\n## DYNAMIC CAPABILITIES\ne", ""},
      // Only the two line feeds right before a heading are dropped; white space inside a
      // part is kept, even at its edges.
      {"inner white space kept", "S  \n\n\n## DYNAMIC CAPABILITIES  \n\n\n\n## RUNTIME\t\nr",
       "S  \n", "## DYNAMIC CAPABILITIES  \n\n", "## RUNTIME\t\nr"},
      {"empty sections between adjacent headings",
       "S\n\n## DYNAMIC CAPABILITIES\n\n## RUNTIME", "S", "## DYNAMIC CAPABILITIES", "## RUNTIME"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemPromptParts parts = split_system_prompt(c.prompt);
    EXPECT_EQ(parts.stable, c.stable);
    EXPECT_EQ(parts.dynamic, c.dynamic);
    EXPECT_EQ(parts.runtime, c.runtime);
  }
}

// ---- markers and text blocks ------------------------------------------------------------

TEST(CacheBreakpoint, MarksObjectsOnlyAndReplacesAnEarlierMarker) {
  // The old marker carries a ttl. Comparing the whole object shows that the marker is replaced and
  // not merged, as a merge would leave the ttl behind.
  json block = {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"cache_control", {{"type", "persistent"}, {"ttl", "1h"}}}};
  mark_cache_breakpoint(block);
  EXPECT_EQ(block, (json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"cache_control", kMarker}}));

  // An array is left alone even when it holds an object, so the marker is not passed down to
  // elements. Each value is copied out of the initializer list because the elements there are
  // const and the call changes its argument in place.
  for (json value : {json::array({json::object()}), json("text"), json(nullptr), json(3), json(true)}) {
    const json before = value;
    mark_cache_breakpoint(value);
    EXPECT_EQ(value, before);
  }
  // Every marker is a fresh object: changing one does not change the next.
  json first = ephemeral_cache_control();
  first["type"] = "changed";
  EXPECT_EQ(ephemeral_cache_control(), kMarker);
}

// A nullopt result means there is no block to send, so blank input does not turn into a block with
// empty text. Trimming covers Unicode spaces as well: U+3000 before and U+00A0 after "hello" both
// go.
TEST(CacheBreakpoint, TextBlockIsTrimmedAndDroppedWhenBlank) {
  EXPECT_EQ(anthropic_text_block("\u3000 hello\n\u00a0", true), text_block("hello", true));
  EXPECT_EQ(anthropic_text_block("\thello world ", false), text_block("hello world", false));
  EXPECT_EQ(anthropic_text_block(" \n\u2003", true), std::nullopt);
  EXPECT_EQ(anthropic_text_block("", false), std::nullopt);
  // The provider expects its own key order; blocks serialise with keys in byte order.
  EXPECT_EQ(anthropic_text_block("x", true)->dump(),
            R"({"cache_control":{"type":"ephemeral"},"text":"x","type":"text"})");
}

// ---- system blocks -------------------------------------------------------------------------

TEST(AnthropicSystemBlocks, OneBlockPerSectionFirstTwoMarked) {
  struct Case {
    const char* name;
    std::string prompt;
    // In request order. Stable and dynamic text carry a marker, runtime text does not: it comes
    // last, so a change in it leaves the marked prefix as it was.
    std::vector<json> blocks;
  };
  // The split keeps white space at inner edges, and building the block trims it. With both
  // headings, the dynamic part leaves the split ending in "- files\n " and reaches its block
  // ending in "- files".
  const std::vector<Case> cases = {
      {"blank", " \n\u2003 ", {}},
      {"no dynamic heading", "  Be brief.\n\n## RUNTIME\nnow \n", {text_block("Be brief.\n\n## RUNTIME\nnow", true)}},
      {"dynamic heading only", "Be brief.  \n\n## DYNAMIC CAPABILITIES\n- files \n",
       {text_block("Be brief.", true), text_block("## DYNAMIC CAPABILITIES\n- files", true)}},
      {"both headings", "Be brief.\n\n## DYNAMIC CAPABILITIES\n- files\n \n\n## RUNTIME\n2026-12-17\n",
       {text_block("Be brief.", true), text_block("## DYNAMIC CAPABILITIES\n- files", true),
        text_block("## RUNTIME\n2026-12-17", false)}},
      {"heading at the start is no cut", "## DYNAMIC CAPABILITIES\n- files",
       {text_block("## DYNAMIC CAPABILITIES\n- files", true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anthropic_system_blocks(c.prompt), c.blocks);
  }
}

// ---- message conversion --------------------------------------------------------------------

TEST(AnthropicMessages, ConvertsEachPartKind) {
  // Reasoning gives no block. Text is dropped when blank but otherwise sent untrimmed. A tool
  // result or context that is a string goes out as it is, while other JSON is serialised to text.
  // is_error appears only when the part was given a flag. Context labels are not sent, and the
  // role is copied, "developer" included.
  const std::vector<LlmMessage> messages = {
      make_llm_message("assistant", {LlmContentPart::reasoning("thinking"), LlmContentPart::text(""),
                                     LlmContentPart::text(" \n\t"), LlmContentPart::text(" kept as sent "),
                                     LlmContentPart::tool_use("toolu_1", "files", json{{"action", "read"}, {"path", "a.txt"}})}),
      make_llm_message("user", {LlmContentPart::tool_result("toolu_1", json("plain \"text\"")),
                                LlmContentPart::tool_result("toolu_2", json{{"ok", true}, {"n", 2}}, false),
                                LlmContentPart::tool_result("toolu_3", json::array({1, "x"}), true)}),
      make_llm_message("user", {LlmContentPart::context("progress_v1", json("step 2 of 3")),
                                LlmContentPart::context("empty_v1", json("  ")),
                                LlmContentPart::context("registry_v1", json{{"tools", json::array({"files"})}})}),
      make_llm_message("assistant", {LlmContentPart::reasoning("only reasoning")}),
      make_llm_message("developer", {}),
  };
  // Has one entry per message, with an empty content array where no part gave a block, so
  // positions still match the input. Objects serialised to text have sorted keys, which puts n
  // before ok.
  const std::vector<json> expected = {
      {{"role", "assistant"},
       {"content", {{{"type", "text"}, {"text", " kept as sent "}},
                    {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "files"},
                     {"input", {{"action", "read"}, {"path", "a.txt"}}}}}}},
      {{"role", "user"},
       {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "plain \"text\""}},
                    {{"type", "tool_result"}, {"tool_use_id", "toolu_2"}, {"content", R"({"n":2,"ok":true})"}, {"is_error", false}},
                    {{"type", "tool_result"}, {"tool_use_id", "toolu_3"}, {"content", R"([1,"x"])"}, {"is_error", true}}}}},
      {{"role", "user"},
       {"content", {{{"type", "text"}, {"text", "step 2 of 3"}},
                    {{"type", "text"}, {"text", R"({"tools":["files"]})"}}}}},
      {{"role", "assistant"}, {"content", json::array()}},
      {{"role", "developer"}, {"content", json::array()}},
  };
  const std::vector<json> converted = anthropic_messages_json(messages);
  // Stops the test on a wrong count, because the loop below indexes converted by the positions of
  // expected.
  ASSERT_EQ(converted.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(converted[i], expected[i]);
  }
  EXPECT_EQ(anthropic_content_block(LlmContentPart::reasoning("r")), std::nullopt);
  EXPECT_TRUE(anthropic_messages_json({}).empty());

  // The messages without blocks are left out of the request.
  const json sent = drop_empty_messages(converted);
  // Five messages minus the two with empty content leaves three. The check must stop the test, as
  // reading past the end of a const JSON array is undefined.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], expected[2]);
}

// ---- history breakpoint --------------------------------------------------------------------

LlmMessage text_msg(std::string role, std::string text) { return make_text_message(std::move(role), std::move(text)); }
// The context part comes first and a text part second, so the last block is at index 1. A volatile
// label rules out the whole message, including that trailing text.
LlmMessage context_msg(std::string label) {
  return make_llm_message("user", {LlmContentPart::context(std::move(label), json("payload")),
                                   LlmContentPart::text("after the context")});
}

// Positions (message, block) of every block carrying a marker, and whether each marker is
// exactly the ephemeral one.
std::vector<std::pair<std::size_t, std::size_t>> marked_blocks(const std::vector<json>& converted) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t m = 0; m < converted.size(); ++m) {
    // Throws if a message has no content key, so callers pass only conversions in which each
    // message has one.
    const json& content = converted[m].at("content");
    for (std::size_t b = 0; b < content.size(); ++b) {
      if (content[b].contains("cache_control")) {
        // A failure here is recorded against the running test and the scan goes on, so the
        // positions are still collected.
        EXPECT_EQ(content[b]["cache_control"], kMarker);
        found.emplace_back(m, b);
      }
    }
  }
  return found;
}

// The expected position is found from the newest message back. A message with a volatile context
// label is passed over, as is one whose converted content is empty, and the last block of the
// first message left gets the marker. If none is left, nothing is marked.
TEST(HistoryCacheBreakpoint, MarksTheLastBlockOfTheNewestStableMessage) {
  using Marks = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::vector<LlmMessage> messages;
    Marks marks;
  };
  // Both tool turns convert to two blocks, so a marker at index 1 shows that the last block was
  // chosen and not the first.
  const LlmMessage tool_turn = make_llm_message(
      "assistant", {LlmContentPart::text("reading"), LlmContentPart::tool_use("t1", "files", json::object())});
  const LlmMessage result_turn = make_llm_message(
      "user", {LlmContentPart::tool_result("t1", json("ok")), LlmContentPart::tool_result("t2", json("ok"))});
  // With "a", a blank answer and a progress context, position 2 is volatile and position 1
  // converts to no blocks, so the mark falls on {0, 0}. Labels must match exactly: "Progress_v1",
  // or "progress_v1 " with a trailing space, counts as ordinary context.
  const std::vector<Case> cases = {
      {"no messages", {}, {}},
      {"newest plain message", {text_msg("user", "a"), text_msg("assistant", "b")}, {{1, 0}}},
      {"progress context skipped", {text_msg("user", "a"), text_msg("assistant", "b"), context_msg("progress_v1")}, {{1, 0}}},
      {"all four volatile kinds skipped",
       {text_msg("user", "a"), context_msg("transcript_v1"), context_msg("working_set_v1"),
        context_msg("skill_resource_directive_v1"), context_msg("progress_v1")},
       {{0, 0}}},
      {"every message volatile", {context_msg("progress_v1"), context_msg("working_set_v1")}, {}},
      {"other context kind is not skipped", {text_msg("user", "a"), context_msg("registry_v1")}, {{1, 1}}},
      {"kind compared case-sensitively", {text_msg("user", "a"), context_msg("Progress_v1")}, {{1, 1}}},
      {"kind compared whole", {text_msg("user", "a"), context_msg("progress_v1 ")}, {{1, 1}}},
      // Messages that are not sent cannot hold the marker: it goes to the newest sent one.
      {"newest without parts is passed over", {text_msg("user", "a"), make_llm_message("assistant", {})}, {{0, 0}}},
      {"only reasoning is passed over",
       {text_msg("user", "a"), make_llm_message("assistant", {LlmContentPart::reasoning("r")})}, {{0, 0}}},
      {"blank answer is passed over",
       {text_msg("user", "a"), text_msg("assistant", " "), context_msg("progress_v1")}, {{0, 0}}},
      {"nothing sent, nothing marked", {text_msg("assistant", ""), make_llm_message("user", {})}, {}},
      {"tool use is the last block", {text_msg("user", "a"), tool_turn}, {{1, 1}}},
      {"tool result is the last block", {tool_turn, result_turn, context_msg("progress_v1")}, {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> converted = anthropic_messages_json(c.messages);
    // Needs both lists: labels are read from the messages, since the converted blocks no longer
    // hold them, and the marker is written into the converted objects.
    mark_history_cache_breakpoint(c.messages, converted);
    EXPECT_EQ(marked_blocks(converted), c.marks);
  }
}

TEST(HistoryCacheBreakpoint, LeavesMismatchedOrMalformedConversionsAlone) {
  const std::vector<LlmMessage> messages = {text_msg("user", "a"), text_msg("assistant", "b")};

  // Fewer converted objects than messages: the chosen position is out of range.
  std::vector<json> shorter = anthropic_messages_json({messages[0]});
  mark_history_cache_breakpoint(messages, shorter);
  // The marker does not fall back to position 0, although that entry could hold it.
  EXPECT_TRUE(marked_blocks(shorter).empty());

  for (const json& odd : {json{{"role", "assistant"}}, json{{"role", "assistant"}, {"content", "b"}}}) {
    // The odd object sits at position 1, where the marker would go, behind a well-formed entry.
    std::vector<json> converted = {anthropic_messages_json({messages[0]})[0], odd};
    const std::vector<json> before = converted;
    mark_history_cache_breakpoint(messages, converted);
    // Comparing the whole list also catches a content key created by accident, which operator[] on
    // a missing key of a JSON object would do.
    EXPECT_EQ(converted, before);
  }

  // A block already marked keeps exactly one ephemeral marker.
  std::vector<json> converted = anthropic_messages_json(messages);
  // Put on the very block that is to be marked, with another type, so the equality below holds
  // only if the old value is overwritten.
  converted[1]["content"][0]["cache_control"] = {{"type", "persistent"}};
  mark_history_cache_breakpoint(messages, converted);
  EXPECT_EQ(converted[1]["content"][0], text_block("b", true));
}

}  // namespace
}  // namespace halvet
