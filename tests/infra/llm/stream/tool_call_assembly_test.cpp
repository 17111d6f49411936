/*
 * Checks how the collected pieces of streamed tool calls become finished calls. The lenient
 * argument reader and the brace counter are tested on their own first, then
 * finalize_stream_tool_calls is fed whole sets of pending calls. Its two outputs, the call list
 * and the assistant parts, have to agree on id, name and arguments. Arguments that cannot be read
 * do not fail the result: a marker object takes their place, so the call still reaches the caller.
 * In these tests an error comes back only through the announcer callback. The last test counts the
 * log lines left by repaired and malformed calls.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/logger.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;

// Results are compared as dumped text. nlohmann::json keeps object keys sorted, so the expected
// strings put content before path whatever order the input had; a new row must follow that order
// too.
TEST(LenientArgumentsTest, ReadsWholeQuotedSlicedAndRepairedText) {
  // The repaired rows show how many braces are added. The write that ends in "abc" is one level
  // open and gets one brace; the one that ends in {"k":1 is two levels open and gets two. Its
  // content, a lone brace inside a string, does not lower that count.
  struct Case {
    std::string text;
    const char* expected;  // compact JSON, or nullptr for nothing
    // Compared only in rows that expect a result; where expected is nullptr the value has no
    // effect.
    bool repaired;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})", false},
      // An empty object, whole: the arguments of a tool that takes none; not when quoted or sliced.
      {R"({})", "{}", false},
      {" { \n} ", "{}", false},
      {"\xEF\xBB\xBF{}", "{}", false},
      {R"(noise {} tail)", nullptr, false},
      {" \n\t", nullptr, false},
      {"", nullptr, false},
      {R"([1,2])", nullptr, false},
      {R"( "{\"a\":1}" )", R"({"a":1})", false},
      {R"("{}")", nullptr, false},
      {R"(noise {"a":{"b":2}} tail)", R"({"a":{"b":2}})", false},
      {R"({"a":1,"b":{"c":1,"c":2},"a":3})", R"({"a":3,"b":{"c":2}})", false},  // a repeated key: the later wins
      // Nesting deeper than the reader's limit is refused, whole or quoted.
      {"{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}", nullptr, false},
      {"\"{\\\"a\\\":" + std::string(300, '[') + std::string(300, ']') + "}\"", nullptr, false},
      // Cut-off file writes whose content string is closed are closed up.
      {R"({"action":"write","path":"p","content":"abc")", R"({"action":"write","content":"abc","path":"p"})", true},
      {"{\"action\":\"append\",\"path\":\"p\",\"content\":\"x\", \r\n,", R"({"action":"append","content":"x","path":"p"})",
       true},
      {R"(x {"action":"write","path":"p","content":"}","m":{"k":1)",
       R"({"action":"write","content":"}","m":{"k":1},"path":"p"})", true},
      // Not repaired: inside a string, wrong action spelling, no content, no brace depth.
      {R"({"action":"write","path":"p","content":"ab)", nullptr, false},
      {R"({"action":"write","path":"p","content":"ab\)", nullptr, false},
      {R"({"action":"Write","path":"p","content":"abc")", nullptr, false},
      {R"({"action":"read","path":"p","content":"abc")", nullptr, false},
      {R"({"action":"write","path":"p")", nullptr, false},
      {R"({"action":"write","path":"p","content":"abc"}})", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_tool_arguments_lenient(c.text);
    if (c.expected == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, which here means
      // parsed holds a value, so the dereference in the message does not touch an empty optional.
      EXPECT_FALSE(parsed.has_value()) << parsed->object.dump();
      continue;
    }
    // An ASSERT leaves the whole test, so the rows after an unexpected refusal are not run; the
    // EXPECT checks let the loop go on.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->object.dump(), c.expected);
    EXPECT_EQ(parsed->repaired, c.repaired);
  }
}

// The depth is the number of braces still open at the end of the text. A closed object gives 0,
// which differs from nullopt: that stands for text that ends inside a string, closes more than it
// opened, or has no brace outside strings.
TEST(LenientArgumentsTest, BraceDepthCountsOnlyOutsideStrings) {
  // Square brackets do not count: {"a":{"b":[{ gives 3 for its three braces, and a lone [ gives
  // nullopt. In {"a":"}{" the two quoted braces are skipped, which leaves 1.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> depth;
  } cases[] = {
      {"{", 1},           {"{}", 0},          {R"({"a":"}{")", 1}, {R"({"a":{"b":[{)", 3},
      {"}", std::nullopt}, {"{}}", std::nullopt}, {R"("{")", std::nullopt}, {R"({"a)", std::nullopt},
      {R"({"a\)", std::nullopt}, {"[", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_brace_depth(c.text), c.depth) << c.text;
}

// Fields not named here, such as authoring_emitted, keep their defaults; a test that needs the
// flag sets it afterwards.
PendingStreamToolCall pending(std::string id, std::string name, std::string arguments) {
  return PendingStreamToolCall{.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments)};
}

// The reasoning text passed in does not show up in the parts when there are no calls: the count is
// 0 for an empty answer and 1 for "answer". With calls present it comes back as the first part, as
// the next test shows.
TEST(FinalizeToolCallsTest, PartsWithoutCallsAreJustTheText) {
  for (const std::string text : {"", "answer"}) {
    auto out = finalize_stream_tool_calls("openai", false, text, std::string("thinking"), {}, nullptr);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->tool_calls.empty());
    ASSERT_EQ(out->assistant_parts.size(), text.empty() ? 0u : 1u);
    if (!text.empty()) {
      EXPECT_EQ(out->assistant_parts[0].get<LlmTextPart>()->text, "answer");
    }
  }
}

// The order list decides what comes out. A key listed twice yields one call, a listed key without
// a call is skipped, and a call whose key is not listed is dropped, so four list entries and three
// stored calls give two results.
TEST(FinalizeToolCallsTest, CallsFollowTheKeyListOnceEach) {
  // Filling the map and the list by hand lets the two disagree. Other tests use entry(), and rely
  // on it to list the key as well as create the call.
  PendingStreamToolCalls calls;
  calls.calls["k1"] = pending("call_1", "  files ", R"({"action":"read","path":"a"})");
  // The arguments are a JSON string that itself holds an object, and have to come out as that
  // object. The empty id is kept as it is, not replaced by the key k2.
  calls.calls["k2"] = pending("", "search", R"("{\"q\":\"x\"}")");
  calls.calls["unlisted"] = pending("call_3", "files", R"({"x":1})");
  calls.order = {"k2", "k1", "k1", "missing"};

  auto out = finalize_stream_tool_calls("openai", false, "", std::string("replayed"), std::move(calls), nullptr);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->tool_calls.size(), 2u);
  EXPECT_EQ(out->tool_calls[0].id, "");
  EXPECT_EQ(out->tool_calls[0].name, "search");
  EXPECT_EQ(out->tool_calls[0].arguments, json({{"q", "x"}}));
  EXPECT_EQ(out->tool_calls[1].id, "call_1");
  EXPECT_EQ(out->tool_calls[1].name, "files");
  EXPECT_EQ(out->tool_calls[1].arguments, json({{"action", "read"}, {"path", "a"}}));

  // Reasoning replay first, no text part for an empty answer, then one tool use per call.
  ASSERT_EQ(out->assistant_parts.size(), 3u);
  EXPECT_EQ(out->assistant_parts[0].get<LlmReasoningPart>()->text, "replayed");
  // Part 0 is the reasoning, so the tool use for call i sits at i + 1.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* use = out->assistant_parts[i + 1].get<LlmToolUsePart>();
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->id, out->tool_calls[i].id);
    EXPECT_EQ(use->name, out->tool_calls[i].name);
    EXPECT_EQ(use->input, out->tool_calls[i].arguments);
  }
}

// Each malformed call has to come back as one call whose arguments are a marker object describing
// the failure. A blank name is reported ahead of argument trouble, is not retryable and is
// replaced by "tool"; the argument failures are retryable and keep the trimmed name.
TEST(FinalizeToolCallsTest, MalformedCallsCarryTheirMarker) {
  // The content string is still open, so this cannot be repaired, yet the closed fields before it
  // supply hints. With both path_ref and path present, the path hint is the path_ref value, h1.
  const std::string cut_write = R"({"action":"write","path_ref":"h1","path":"notes/a.md","content":"ab)";
  const std::string cut_append = R"({"action":"append","path":"notes/b.md","content":"x)";
  // One quote and 600 x make 601 characters, one over the preview limit. The first 600 alone are
  // shown whole; all 601 are cut to 600 plus "...", while raw_arguments_len still says 601.
  const std::string s601 = "\"" + std::string(600, 'x');
  struct Case {
    std::string name;
    std::string arguments;
    json expected;  // marker keys beyond the common ones
    std::string call_name;
  } cases[] = {
      {" \t", R"({"a":1})",
       {{"__reason", "missing_tool_name"}, {"__category", "missing_fields"}, {"__retryable", false},
        {"__tool_name", "tool"}},
       "tool"},
      {"files", "",
       {{"__reason", "missing_tool_arguments"}, {"__category", "missing_fields"}, {"__retryable", true},
        {"__tool_name", "files"}},
       "files"},
      {"files", " \n ",
       {{"__reason", "missing_tool_arguments"}, {"__category", "missing_fields"}, {"__retryable", true},
        {"__tool_name", "files"}},
       "files"},
      {"files", "{} {}",
       {{"__reason", "invalid_or_truncated_tool_arguments"}, {"__category", "invalid_arguments"},
        {"__retryable", true}, {"__tool_name", "files"}},
       "files"},
      {" files ", cut_write,
       {{"__reason", "invalid_or_truncated_tool_arguments"}, {"__category", "invalid_arguments"},
        {"__retryable", true}, {"__tool_name", "files"}, {"__action_hint", "write"}, {"__path_hint", "h1"}},
       "files"},
      {"files", cut_append,
       {{"__reason", "invalid_or_truncated_tool_arguments"}, {"__category", "invalid_arguments"},
        {"__retryable", true}, {"__tool_name", "files"}, {"__action_hint", "append"},
        {"__path_hint", "notes/b.md"}},
       "files"},
      {"files", R"({"action":"Write","path":"p","content":"x)",
       {{"__reason", "invalid_or_truncated_tool_arguments"}, {"__category", "invalid_arguments"},
        {"__retryable", true}, {"__tool_name", "files"}},
       "files"},
      {"", R"({"action":"write","path":"p","content":"c")",
       {{"__reason", "missing_tool_name"}, {"__category", "missing_fields"}, {"__retryable", false},
        {"__tool_name", "tool"}, {"__repaired", true}, {"__action_hint", "write"}, {"__path_hint", "p"}},
       "tool"},
      {"x", s601.substr(0, 600),
       {{"__reason", "invalid_or_truncated_tool_arguments"}, {"__category", "invalid_arguments"},
        {"__retryable", true}, {"__tool_name", "x"}},
       "x"},
      {"x", s601,
       {{"__reason", "invalid_or_truncated_tool_arguments"}, {"__category", "invalid_arguments"},
        {"__retryable", true}, {"__tool_name", "x"}, {"raw_arguments_preview", s601.substr(0, 600) + "..."}},
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.arguments.substr(0, 80));
    PendingStreamToolCalls calls;
    // The row is copied, not moved from, because its arguments are needed below for the expected
    // length and preview.
    calls.entry("k") = pending("id-1", c.name, c.arguments);
    auto out = finalize_stream_tool_calls("gemini", true, "text", std::nullopt, std::move(calls), nullptr);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->tool_calls.size(), 1u);
    json expected = {{"__malformed_tool_call", true},
                     {"__provider", "gemini"},
                     {"__repaired", false},
                     {"__strict_fallback_used", true},
                     {"raw_arguments_len", c.arguments.size()},
                     {"raw_arguments_preview", c.arguments}};
    // update() overwrites as well as adds, so a row can replace a common value: the nameless write
    // sets __repaired to true and the 601-character row sets its shortened preview.
    expected.update(c.expected);
    EXPECT_EQ(out->tool_calls[0].arguments, expected);
    EXPECT_EQ(out->tool_calls[0].id, "id-1");
    EXPECT_EQ(out->tool_calls[0].name, c.call_name);
    ASSERT_EQ(out->assistant_parts.size(), 2u);
    // Part 0 is the text answer. The tool use part has to carry the same marker as the call.
    EXPECT_EQ(out->assistant_parts[1].get<LlmToolUsePart>()->input, expected);
  }
}

// A tool without parameters is called with `{}`: the call carries an empty object, not a
// malformed marker; an empty text stays the missing-arguments marker for the turn to judge.
TEST(FinalizeToolCallsTest, AnEmptyObjectIsACallWithoutArguments) {
  PendingStreamToolCalls calls;
  calls.entry("a") = pending("a", "mcp_srv__ping", "{}");
  calls.entry("b") = pending("b", "mcp_srv__ping", " { } ");
  calls.entry("c") = pending("c", "mcp_srv__ping", "");
  auto out = finalize_stream_tool_calls("openai", false, "", std::nullopt, std::move(calls), nullptr);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->tool_calls.size(), 3u);
  EXPECT_EQ(out->tool_calls[0].arguments, json::object());
  EXPECT_EQ(out->tool_calls[1].arguments, json::object());
  // value() falls back to "" when the key is absent, so a call without the marker fails the
  // comparison instead of throwing.
  EXPECT_EQ(out->tool_calls[2].arguments.value("__reason", ""), "missing_tool_arguments");
}

// Only call a is announced: b is not marked, and c is marked but has no readable arguments. All
// three still come out, as announcing does not filter the result.
TEST(FinalizeToolCallsTest, AnnouncerRunsForMarkedCallsAndItsErrorDropsTheResult) {
  PendingStreamToolCalls calls;
  calls.entry("a") = pending("a", "skills", R"({"action":"create","skill":"s"})");
  calls.entry("b") = pending("b", "skills", R"({"action":"update","skill":"t"})");
  calls.entry("c") = pending("c", "skills", "");
  calls.calls["a"].authoring_emitted = true;
  calls.calls["c"].authoring_emitted = true;  // malformed: never announced

  std::vector<std::string> announced;
  auto record = [&](const std::string& id, const Json& args, PendingStreamToolCall& call) -> Status {
    announced.push_back(id + ":" + args.dump() + ":" + call.name);
    return {};
  };
  // Passed without std::move because the same calls are used again for the cancelled run.
  auto ok = finalize_stream_tool_calls("openai", false, "", std::nullopt, calls, record);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->tool_calls.size(), 3u);
  EXPECT_EQ(announced, std::vector<std::string>{R"(a:{"action":"create","skill":"s"}:skills)"});

  // The callback's error becomes the error of the whole call; the calls that could have been
  // finished are not returned.
  auto cancelled = finalize_stream_tool_calls(
      "openai", false, "", std::nullopt, calls,
      [](const std::string&, const Json&, PendingStreamToolCall&) -> Status { return fail("E_REQUEST_CANCELLED"); });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "E_REQUEST_CANCELLED");
}

class FinalizeLogTest : public testing::IsolatedHomeTest {
 protected:
  FinalizeLogTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  std::string log() const { return home_.log_text(); }
};

// The write lacks only its closing brace and is repaired; the other call has good arguments but no
// name. Both raw lengths are those of the text as received: 45 characters for the write without
// its brace, 7 for {"a":1}.
TEST_F(FinalizeLogTest, RepairedAndForwardedCallsAreLoggedOnce) {
  PendingStreamToolCalls calls;
  calls.entry("w") = pending("w1", "files", R"({"action":"write","path":"p","content":"done")");
  calls.entry("m") = pending("m1", "", R"({"a":1})");
  auto out = finalize_stream_tool_calls("openai", true, "", std::nullopt, std::move(calls), nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->tool_calls[0].arguments, json({{"action", "write"}, {"content", "done"}, {"path", "p"}}));

  const std::string text = log();
  // Counts occurrences of the needle, restarting one character after each hit. Expecting exactly 1
  // catches a line logged twice as well as a missing one.
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[llm] provider=openai repaired tool arguments id=w1 name='files' raw_arguments_len=45 "
                  "strict_fallback_used=true"),
            1u)
      << text;
  EXPECT_EQ(count("[llm] provider=openai forwarding malformed tool call id=m1 name='tool' reason=missing_tool_name "
                  "raw_arguments_len=7 repaired=false strict_fallback_used=true"),
            1u)
      << text;
}

}  // namespace
}  // namespace halvet
