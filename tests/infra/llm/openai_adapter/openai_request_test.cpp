/*
 * Checks how a conversation becomes an OpenAI chat body, and how a refused request is classified
 * for a retry. The tests follow the order of the work: messages are converted, trailing assistant
 * messages are cut, cache marks are set, and the whole body is put together. The classifiers then
 * map a status and an error body to a yes or no, and the last test fixes the log line for each
 * kind of retry. Most comparisons use serialised text, so key order and null against absent keys
 * count as much as the values. Only the log fixture needs a home folder; the other tests work on
 * values in memory.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "infra/llm/anthropic_adapter/cache_blocks.h"
#include "infra/llm/openai_adapter/classifiers.h"
#include "infra/llm/openai_adapter/request.h"
#include "infra/llm/tool_schema.h"
#include "infra/logger.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using P = LlmContentPart;

Json parse(std::string_view text) { return Json::parse(text); }

// ---- message conversion ----

TEST(OpenAiMessagesTest, EmptyListGivesOnlyTheSystemMessageEvenWhenThePromptIsEmpty) {
  EXPECT_EQ(to_json_text(build_openai_messages("", {}, false)), R"([{"content":"","role":"system"}])");
  EXPECT_EQ(to_json_text(build_openai_messages("  be brief \n", {}, false)),
            R"([{"content":"  be brief \n","role":"system"}])");
}

TEST(OpenAiMessagesTest, UserPartsGiveToolMessagesFirstThenOneJoinedUserMessage) {
  // The parts are interleaved on purpose: r1 sits between "A" and the context, r2 after "B". Both
  // results must still come out ahead of the user text, because the chat API expects tool messages
  // directly after the assistant message that made the calls. What remains is joined with line
  // feeds into "A", the context's compact JSON, and "B".
  const std::vector<LlmMessage> messages = {
      make_llm_message("user", {P::text("A"), P::tool_result("r1", Json{{"ok", true}, {"n", 2}}, true),
                                P::context("progress_v1", Json{{"k", 1}}), P::text("B"),
                                P::tool_result("r2", Json("plain result")), P::reasoning("ignored"),
                                P::tool_use("u", "files", Json::object())}),
  };
  // Keys in byte order, tool results as text (a string unchanged, other values compact
  // JSON), no is_error, reasoning and tool use in a user message dropped.
  EXPECT_EQ(to_json_text(build_openai_messages("sys", messages, false)),
            R"([{"content":"sys","role":"system"},)"
            R"({"content":"{\"n\":2,\"ok\":true}","role":"tool","tool_call_id":"r1"},)"
            R"({"content":"plain result","role":"tool","tool_call_id":"r2"},)"
            R"({"content":"A\n{\"k\":1}\nB","role":"user"}])");
}

TEST(OpenAiMessagesTest, UserMessagesWithoutVisibleTextGiveNoUserMessage) {
  // Five messages go in and two come out after the system message: the tool result and " hi ". The
  // blank test applies to the joined text, so two single spaces, which join to a space, a line
  // feed and a space, still count as nothing to send.
  const std::vector<LlmMessage> messages = {
      make_llm_message("user", {P::tool_result("r1", Json("x"))}),
      make_llm_message("user", {P::text("  ")}),
      make_llm_message("user", {P::text(" "), P::text(" ")}),  // joins to " \n "
      make_llm_message("user", {}),
      make_llm_message("user", {P::text(" hi ")}),  // sent untrimmed
  };
  const Json out = build_openai_messages("s", messages, false);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]["role"], "tool");
  EXPECT_EQ(out[2], parse(R"({"content":" hi ","role":"user"})"));
}

TEST(OpenAiMessagesTest, AssistantToolCallsCarryArgumentsAsTextAndNullContentWhenBlank) {
  const std::vector<LlmMessage> messages = {make_llm_message(
      "assistant", {P::text(" "), P::tool_use("call_1", "files", Json{{"path", "a.txt"}, {"action", "read"}}),
                    P::tool_use("call_2", "stat", Json("raw"))})};
  // Arguments are serialised even when the input is a plain string, so "raw" arrives with its own
  // quotes. Tool results differ here, since a string result is sent without them. The blank text
  // turns into null content because the message is still needed to carry its calls.
  EXPECT_EQ(to_json_text(build_openai_messages("s", messages, false)[1]),
            R"({"content":null,"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"action\":\"read\",\"path\":\"a.txt\"}","name":"files"},)"
            R"("id":"call_1","type":"function"},)"
            R"({"function":{"arguments":"\"raw\"","name":"stat"},"id":"call_2","type":"function"}]})");
}

TEST(OpenAiMessagesTest, AssistantTextAndReasoningJoiningAndTheReasoningFallback) {
  // Each row is a single assistant message. The fallback flag is set per row, so that rows
  // differing in it show when an empty reasoning_content is added and when it must stay out.
  struct Case {
    const char* name;
    std::vector<LlmContentPart> parts;
    bool fallback;
    const char* expected;  // the assistant message, or "" for none
  };
  const Json input = Json{{"q", 1}};
  // Reasoning is sent just with messages that carry tool calls: the row with "answer" drops it
  // even though the fallback is on. The fallback itself fills a blank with an empty string and
  // leaves "r" alone. In the last row reasoning is present, but the blank text and the lack of
  // calls mean that no message is made.
  const std::vector<Case> cases = {
      {"reasoning pieces join without separator, text with a line feed",
       {P::reasoning("x"), P::text("a"), P::reasoning("y"), P::text("b"), P::tool_use("c", "t", input)},
       false,
       R"({"content":"a\nb","reasoning_content":"xy","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":1}","name":"t"},"id":"c","type":"function"}]})"},
      {"blank reasoning is left out without the fallback",
       {P::reasoning(" "), P::text("a"), P::tool_use("c", "t", input)},
       false,
       R"({"content":"a","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":1}","name":"t"},"id":"c","type":"function"}]})"},
      {"blank reasoning becomes empty with the fallback",
       {P::reasoning(" "), P::tool_use("c", "t", input)},
       true,
       R"({"content":null,"reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":1}","name":"t"},"id":"c","type":"function"}]})"},
      {"the fallback does not replace real reasoning",
       {P::reasoning("r"), P::tool_use("c", "t", input)},
       true,
       R"({"content":null,"reasoning_content":"r","role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":1}","name":"t"},"id":"c","type":"function"}]})"},
      {"reasoning without tool calls is not sent", {P::reasoning("r"), P::text("answer")}, true,
       R"({"content":"answer","role":"assistant"})"},
      {"context and tool results in an assistant message are skipped",
       {P::text("t"), P::context("progress_v1", Json{{"k", 1}}), P::tool_result("r", Json("x"))},
       false,
       R"({"content":"t","role":"assistant"})"},
      {"blank text without tool calls gives no message", {P::text(" "), P::reasoning("r")}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = build_openai_messages("s", {make_llm_message("assistant", c.parts)}, c.fallback);
    // An empty expectation means the assistant message vanished, leaving the system message as the
    // single entry.
    if (std::string_view(c.expected).empty()) {
      EXPECT_EQ(out.size(), 1u);
    } else {
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(to_json_text(out[1]), c.expected);
    }
  }
}

// A private log folder with every line kept.
class OpenAiRequestLogTest : public testing::IsolatedHomeTest {
 protected:
  // The skip notices are written at info level, so the profile must be one that keeps them.
  OpenAiRequestLogTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  std::string log() const { return home_.log_text(); }
};

TEST_F(OpenAiRequestLogTest, OtherRolesAreSkippedWithAnInfoLineAndRolesCompareExactly) {
  // A "system" entry in the history is skipped like an unknown role; the system message comes from
  // the prompt argument alone. "Assistant" is skipped because of its capital letter.
  const std::vector<LlmMessage> messages = {
      make_text_message("Assistant", "capitalised"),
      make_text_message("system", "second system"),
      make_text_message("tool", "tool text"),
      make_text_message("user", "kept"),
  };
  const Json out = build_openai_messages("s", messages, false);
  EXPECT_EQ(to_json_text(out), R"([{"content":"s","role":"system"},{"content":"kept","role":"user"}])");
  const std::string text = log();
  // The line feed after the role makes the match cover the end of the log line, so extra text
  // after the role name would fail the test.
  for (const char* role : {"Assistant", "system", "tool"}) {
    EXPECT_NE(text.find(std::string("[INFO] [llm] Skip unsupported message role in OpenAI conversion: ") + role + "\n"),
              std::string::npos)
        << role << "\n"
        << text;
  }
  // The converted role must not be reported, which shows that the notice depends on the skip and
  // is not written for every message.
  EXPECT_EQ(text.find("conversion: user"), std::string::npos);
}

// ---- trailing assistant messages ----

TEST(OpenAiRequestTest, TrailingAssistantMessagesAreDroppedFromAnIndependentCopy) {
  // The first assistant message, "early", stands before a user message and has to survive. Just
  // the unbroken run at the end is removed, so four messages become two and the count is 2.
  std::vector<LlmMessage> messages = {
      make_text_message("assistant", "early"),
      make_text_message("user", "question"),
      make_text_message("assistant", "prefill one"),
      make_text_message("assistant", "prefill two"),
  };
  TrailingAssistantDrop drop = drop_trailing_assistant_messages(messages);
  EXPECT_EQ(drop.dropped, 2u);
  ASSERT_EQ(drop.messages.size(), 2u);
  EXPECT_EQ(drop.messages.back().role, "user");
  // Writing through the returned list and reading the caller's list shows that the parts were
  // copied deeply. A shared part would change the stored conversation when the outgoing copy is
  // edited.
  drop.messages[0].parts[0].get<LlmTextPart>()->text = "changed";
  EXPECT_EQ(messages[0].parts[0].get<LlmTextPart>()->text, "early");
  EXPECT_EQ(messages.size(), 4u);

  // An empty list and a list ending in a user message both report zero, so a caller can use the
  // count to decide whether anything was cut.
  EXPECT_EQ(drop_trailing_assistant_messages({}).dropped, 0u);
  const TrailingAssistantDrop none = drop_trailing_assistant_messages({make_text_message("user", "q")});
  EXPECT_EQ(none.dropped, 0u);
  EXPECT_EQ(none.messages.size(), 1u);
  // Only the exact role counts.
  EXPECT_EQ(drop_trailing_assistant_messages({make_text_message("Assistant", "x")}).dropped, 0u);
  // A list made up of assistant messages alone is emptied completely; no last message is held
  // back.
  EXPECT_EQ(drop_trailing_assistant_messages({make_text_message("assistant", "x")}).messages.size(), 0u);

  // The step comes before the dropped count in the arguments: 3 is the step and 2 the number of
  // messages removed.
  EXPECT_EQ(dropped_trailing_assistant_line("openai", "req-1", 3, 2),
            "[llm] provider=openai request=req-1 step=3 dropped 2 trailing assistant message(s) before "
            "openai-compatible send because the conversation must not end with assistant prefill");
}

// ---- cache marks ----

TEST(OpenAiRequestTest, ClaudeModelsAreRecognisedInAnyLetterCase) {
  // The match is a plain substring test. A vendor prefix, a region prefix and even letters on both
  // sides, as in "xclaudex", are accepted.
  for (const char* name : {"claude-3-5-sonnet", "anthropic/Claude-Opus", "us.anthropic.CLAUDE-v2", "xclaudex"}) {
    EXPECT_TRUE(is_claude_model(name)) << name;
  }
  // The letters must be complete and adjacent, so "claud-3" and the hyphenated spelling fail, as
  // does an empty name.
  for (const char* name : {"gpt-4o", "claud-3", "", "c-l-a-u-d-e"}) {
    EXPECT_FALSE(is_claude_model(name)) << name;
  }
}

TEST(OpenAiRequestTest, AssistantBreakpointsMarkTheNewestPlainTextMessagesOnly) {
  // With a budget of two, the search runs from the end. The list content, the message with calls,
  // the null content and the blank text are passed over without using up the budget. "third" and
  // "second" are then marked, and "first" is left alone because the budget is spent.
  Json messages = parse(R"([
    {"content":"sys","role":"system"},
    {"content":"first","role":"assistant"},
    {"content":"second","role":"assistant"},
    {"content":"u","role":"user"},
    {"content":"third","role":"assistant"},
    {"content":"   ","role":"assistant"},
    {"content":null,"role":"assistant","tool_calls":[]},
    {"content":"with calls","role":"assistant","tool_calls":[{"id":"c"}]},
    {"content":[{"text":"already a list","type":"text"}],"role":"assistant"}
  ])");
  // The copy is taken before marking and then changed at indexes 2 and 4. Comparing whole arrays
  // therefore also proves that the seven other messages kept their exact content.
  Json expected = messages;
  mark_assistant_cache_breakpoints(messages, 2);
  const Json marked_second = parse(R"([{"cache_control":{"type":"ephemeral"},"text":"second","type":"text"}])");
  const Json marked_third = parse(R"([{"cache_control":{"type":"ephemeral"},"text":"third","type":"text"}])");
  expected[2]["content"] = marked_second;
  expected[4]["content"] = marked_third;
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(to_json_text(messages[4]["content"][0]),
            R"({"cache_control":{"type":"ephemeral"},"text":"third","type":"text"})");

  Json untouched = parse(R"([{"content":"a","role":"assistant"}])");
  // A budget of zero marks nothing, even though this message would qualify.
  mark_assistant_cache_breakpoints(untouched, 0);
  EXPECT_EQ(untouched, parse(R"([{"content":"a","role":"assistant"}])"));
}

TEST(OpenAiRequestTest, SystemCacheBlocksReplaceOnlyTheFirstSystemMessagesStringContent) {
  // The prompt has three sections, and each heading starts a new block. The blank lines between
  // sections are removed by the split. The first two blocks carry a cache mark and the runtime
  // block does not, so text that changes from one request to the next stays outside the cached
  // prefix.
  const std::string prompt = "Stable rules\n\n## DYNAMIC CAPABILITIES\ncaps\n\n## RUNTIME\nnow";
  Json messages = Json::array({Json{{"content", prompt}, {"role", "system"}},
                               Json{{"content", "later"}, {"role", "system"}}});
  apply_system_cache_blocks(messages);
  // The first check ties the result to the shared Anthropic splitter, and the second spells the
  // blocks out, so a change in the splitter itself is noticed here too.
  EXPECT_EQ(messages[0]["content"], Json(anthropic_system_blocks(prompt)));
  EXPECT_EQ(messages[0]["content"],
            parse(R"([{"cache_control":{"type":"ephemeral"},"text":"Stable rules","type":"text"},
                      {"cache_control":{"type":"ephemeral"},"text":"## DYNAMIC CAPABILITIES\ncaps","type":"text"},
                      {"text":"## RUNTIME\nnow","type":"text"}])"));
  EXPECT_EQ(messages[1]["content"], "later");

  // A first system message without string content stops the search.
  Json no_string = parse(R"([{"content":[{"text":"x","type":"text"}],"role":"system"},
                              {"content":"second","role":"system"}])");
  // The first system message already holds a list and is left as it is. The second has a string
  // that could be split, but it must not be reached.
  const Json before = no_string;
  apply_system_cache_blocks(no_string);
  EXPECT_EQ(no_string, before);
}

// ---- request body ----

std::vector<LlmMessage> history_with_two_plain_replies() {
  // With the system message placed in front, these seven messages take indexes 1 to 7 in the body.
  // The plain replies land at 2 and 4, the tool call at 6 and its result at 7. The tests below
  // address them by those numbers, so inserting a message here shifts them.
  return {
      make_text_message("user", "one"),
      make_text_message("assistant", "reply one"),
      make_text_message("user", "two"),
      make_text_message("assistant", "reply two"),
      make_text_message("user", "three"),
      make_llm_message("assistant", {P::tool_use("c1", "stat", Json::object())}),
      make_llm_message("user", {P::tool_result("c1", Json("done"))}),
  };
}

TEST(OpenAiRequestTest, BodyHasItsFixedKeysAndStreamOptionsOnlyWhileUsageIsAsked) {
  const ToolDefinition tool{"stat", "Stats", parse(R"({"type":"object","properties":{}})")};
  // A single tool is passed as a span of length one over the local object. The flag asks for
  // strict entries, and the list must hold exactly what the single-entry builder gives for the
  // same flag.
  const Json tools = build_openai_tool_list(std::span<const ToolDefinition>(&tool, 1), true);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0], openai_tool_entry(tool, true));
  // No tools give an empty array rather than null.
  EXPECT_EQ(build_openai_tool_list({}, true), Json::array());

  const std::vector<LlmMessage> messages = {make_text_message("user", "hi")};
  // The default options ask for usage and use max_tokens. The tool list is appended as text in the
  // expected string, which works because "tools" sorts last: the underscore in "tool_choice" comes
  // before the "s" in byte order.
  const Json body = build_openai_chat_body("gpt-4o", 16000, "sys", messages, tools, {});
  EXPECT_EQ(to_json_text(body), R"({"max_tokens":16000,"messages":[{"content":"sys","role":"system"},)"
                                R"({"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,)"
                                R"("stream_options":{"include_usage":true},"tool_choice":"auto","tools":)" +
                                    to_json_text(tools) + "}");

  // No tools: neither `tools` nor `tool_choice` (the API refuses both without a tool).
  const Json without_usage =
      build_openai_chat_body("gpt-4o", 5, "sys", messages, Json::array(), {.include_usage = false});
  EXPECT_FALSE(without_usage.contains("stream_options"));
  EXPECT_FALSE(without_usage.contains("tools"));
  EXPECT_FALSE(without_usage.contains("tool_choice"));
  // Leaving out the usage option does not turn streaming off.
  EXPECT_EQ(without_usage["stream"], true);
  // The test server's own refusal rules are run on the body, so the absence of both tool keys is
  // checked against the behaviour it stands for.
  EXPECT_EQ(testing::openai_refusal(without_usage), std::nullopt);
  // A null tool list is handled like an empty one.
  EXPECT_FALSE(build_openai_chat_body("gpt-4o", 5, "sys", messages, Json(), {}).contains("tools"));

  // Just the name of the limit changes. The value 7 moves to the newer key, and the old key must
  // be gone rather than sent beside it.
  const Json newer_limit = build_openai_chat_body("o3", 7, "sys", messages, tools, {.max_completion_tokens = true});
  EXPECT_EQ(newer_limit["max_completion_tokens"], 7);
  EXPECT_FALSE(newer_limit.contains("max_tokens"));
}

TEST(OpenAiRequestTest, BodyMarksCacheOnlyForClaudeModelsAndPassesTheReasoningFallback) {
  const std::vector<LlmMessage> messages = history_with_two_plain_replies();
  const Json plain = build_openai_chat_body("gpt-4o", 100, "rules", messages, Json::array(), {});
  // For a model outside the Claude family the body holds the converted messages untouched, with
  // plain strings as content.
  EXPECT_EQ(plain["messages"], build_openai_messages("rules", messages, false));

  const Json claude = build_openai_chat_body("Anthropic/Claude-Sonnet", 100, "rules", messages, Json::array(), {});
  const Json& chat = claude["messages"];
  // One system message and the seven from the history. A tool result has a message of its own, so
  // nothing is merged here.
  ASSERT_EQ(chat.size(), 8u);
  // A prompt without section headings becomes one marked block.
  EXPECT_EQ(chat[0]["content"], parse(R"([{"cache_control":{"type":"ephemeral"},"text":"rules","type":"text"}])"));
  EXPECT_EQ(chat[2]["content"][0]["text"], "reply one");
  EXPECT_EQ(chat[4]["content"][0]["text"], "reply two");
  EXPECT_TRUE(chat[6]["content"].is_null());  // the tool-call message stays as it was
  // The tool-call message has no reasoning, and with default options that key is left out. The
  // same message is read again below with the fallback on, where the key appears as an empty
  // string.
  EXPECT_FALSE(chat[6].contains("reasoning_content"));

  const Json fallback = build_openai_chat_body("gpt-4o", 100, "rules", messages, Json::array(),
                                               {.include_usage = true, .reasoning_content_fallback = true});
  EXPECT_EQ(fallback["messages"][6]["reasoning_content"], "");
}

// ---- retry classifiers ----

using Classifier = bool (*)(std::uint16_t, std::string_view);

// The classifiers share one signature, so a single table and loop can drive them all. The body is
// an owned string because some rows are built at run time, while the name points at a literal that
// outlives the table.
struct ClassifierCase {
  const char* name;
  Classifier classify;
  std::uint16_t status;
  std::string body;
  bool expected;
};

TEST(OpenAiClassifiersTest, RefusalTable) {
  const Classifier so = is_stream_options_rejected;
  const Classifier strict = is_strict_tools_rejected;
  const Classifier too_long = is_input_too_long_error;
  const Classifier reasoning = is_reasoning_content_required;
  const Classifier newer_limit = is_max_completion_tokens_required;
  // The text comes from the test server's refusal, so the classifier is tried on the same wording
  // that the server gives a real request in the route tests.
  const std::string unsupported_max_tokens =
      testing::openai_refusal(Json{{"max_tokens", 1}}, {.refuses_max_tokens = true})->steps.at(0).bytes;
  // Rows come in near pairs that differ in one condition, such as 399 against 400 and 499 against
  // 500 at the edges of the client error range. "max_completion_tokens" does not contain
  // "max_tokens" as a substring, so the row with just the newer name really lacks the older one.
  // Strict rules 1 and 2 match without the word "strict". A body that fails rule 2 for want of
  // "false" can still pass through rule 3.
  std::vector<ClassifierCase> cases = {
      // max_completion_tokens: exactly 400, both names
      {"max_tokens refused", newer_limit, 400, unsupported_max_tokens, true},
      {"max_tokens refused on 422", newer_limit, 422, unsupported_max_tokens, false},
      {"only the newer name", newer_limit, 400, "max_completion_tokens must be at least 1", false},
      {"only the older name", newer_limit, 400, "max_tokens is too large: 900000", false},
      // stream options: key and refusal phrase, within 400..499
      {"stream options 422 capitals", so, 422, R"({"error":{"message":"STREAM_OPTIONS: Unknown Parameter"}})", true},
      {"stream options 500", so, 500, R"({"error":{"message":"stream_options: unknown parameter"}})", false},
      {"stream options 399", so, 399, "stream_options unsupported", false},
      {"stream options 400", so, 400, "stream_options unsupported", true},
      {"stream options 499", so, 499, "stream_options unsupported", true},
      {"include_usage without refusal", so, 400, "include_usage must be a boolean", false},
      {"refusal without the key", so, 400, "temperature is not allowed", false},
      // strict rule 1
      {"strict rule 1", strict, 400,
       "Invalid schema for function 'files': In context=(), 'required' is required to be supplied and to be an "
       "array including every key in properties. Missing 'path'.",
       true},
      // strict rule 2
      {"strict rule 2", strict, 400,
       "Invalid schema for function 'files': In context=(), 'additionalProperties' is required to be supplied and "
       "to be false.",
       true},
      {"rule 2 without false", strict, 400,
       "Invalid schema for function 'f': additionalProperties is required to be supplied", false},
      {"rule 2 without false but strict and function", strict, 400,
       "Invalid schema for function 'f' (strict mode): additionalProperties is required to be supplied", true},
      // strict rule 3
      {"strict and function", strict, 400, "strict is set on function f", true},
      {"strict and tool", strict, 400, "Tools[0].strict: bad", true},
      {"strict and extra_forbidden", strict, 422, R"({"detail":[{"type":"extra_forbidden","loc":["strict"]}]})",
       true},
      {"strict alone", strict, 400, "strict mode on", false},
      {"strict 500", strict, 500, "strict function tool unsupported", false},
      {"strict 399", strict, 399, "strict function tool unsupported", false},
      // input too long
      {"prompt is too long 413", too_long, 413, "Prompt Is Too Long: 250000 tokens > 200000 maximum", true},
      {"too long for requested model", too_long, 400, "input is 9000 tokens, too long for requested model", true},
      {"maximum context length", too_long, 400, "This model's maximum context length is 128000 tokens", true},
      {"context length", too_long, 400, "exceeds the context length", true},
      {"input is too long", too_long, 400, "Input is too long for this model", true},
      {"token limit exceeded", too_long, 400, "Token limit exceeded", true},
      {"validationexception alone", too_long, 400, "ValidationException: bad request", false},
      {"validationexception and too long", too_long, 400, "ValidationException: input Too Long", true},
      {"too long 500", too_long, 500, "prompt is too long", false},
      {"too long 399", too_long, 399, "prompt is too long", false},
      // reasoning content
      {"reasoning 400", reasoning, 400,
       "Thinking is enabled but reasoning_content is missing in assistant tool call message at index 3", true},
      {"reasoning 422", reasoning, 422,
       "thinking is enabled but reasoning_content is missing in assistant tool call message", false},
      {"reasoning missing a phrase", reasoning, 400, "thinking is enabled but reasoning_content is missing", false},
  };
  // Every refusal phrase, alone, next to the key.
  for (const char* phrase : {"unsupported", "unknown field", "unknown parameter", "unrecognized", "invalid field",
                             "additional properties are not allowed", "extra_forbidden", "not permitted",
                             "not allowed"}) {
    // These rows use include_usage, the other key that marks a stream options refusal. Every
    // phrase must be enough by itself once a key is present.
    cases.push_back({phrase, so, 400, std::string("include_usage: ") + phrase, true});
    // Here the word "strict" comes with neither "function" nor "tool", so the refusal phrase alone
    // has to complete the match.
    cases.push_back({phrase, strict, 400, std::string("Strict: ") + phrase, true});
  }
  // The failure text carries the status and body, since many rows share a classifier and a name
  // alone may not show which condition failed.
  for (const ClassifierCase& c : cases) {
    EXPECT_EQ(c.classify(c.status, c.body), c.expected) << c.name << ": " << c.status << " " << c.body;
  }
}

TEST(OpenAiClassifiersTest, RetryLinesNameTheProviderAndTheBudget) {
  EXPECT_EQ(stream_options_retry_line("openai"),
            "[llm] provider=openai stream usage options unsupported, retrying once without "
            "stream_options.include_usage");
  EXPECT_EQ(strict_tools_retry_line("openai"),
            "[llm] provider=openai strict tools unsupported, retrying once with non-strict schema");
  // The flag is written as the word true or false, and the budget as a bare number without
  // separators.
  EXPECT_EQ(input_too_long_retry_line("openai", 24000, true),
            "[llm] provider=openai input too long, retrying once with compact budget=24000 strict_fallback_used=true");
  EXPECT_EQ(input_too_long_retry_line("openai", 7, false),
            "[llm] provider=openai input too long, retrying once with compact budget=7 strict_fallback_used=false");
  EXPECT_EQ(max_completion_tokens_retry_line("openai"),
            "[llm] provider=openai max_tokens unsupported, retrying once with max_completion_tokens (kept for this "
            "endpoint and model)");
  EXPECT_EQ(reasoning_content_retry_line("openai"),
            "[llm] provider=openai requires reasoning_content on assistant tool-call history; retrying once with "
            "empty reasoning_content fallback for missing entries");
}

}  // namespace
}  // namespace halvet
