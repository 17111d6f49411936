/*
 * Checks how OpenAI-style JSON is read, first through single reader functions, then through a
 * stream of events folded into one running result. The reader tests pass JSON straight in and
 * compare the return value. The stream tests go through a fixture that owns the state, the
 * context, the stop source and a recorder: frames are built as JSON, dumped to text and applied in
 * order. Order matters because the state carries half-read tags, unfinished tool calls and token
 * counts from one event to the next. A test then looks at both the gathered state and the recorded
 * progress items; text held back as a possible tag comes out only with the final flush.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/llm/openai_adapter/response.h"
#include "infra/llm/openai_adapter/stream_parse.h"
#include "support/recording_emitter.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

// ---- readers ----

TEST(OpenAiReadersTest, TextRule) {
  // One input value and the text expected from it; nullopt means that the value holds no usable
  // text.
  struct Case {
    json value;
    std::optional<std::string> text;
  };
  // Whitespace decides only whether there is text at all: "  hi  " comes back untrimmed, while a
  // blank string gives nullopt. Array parts are joined without a separator, so "a" and "b" give
  // "ab". In an object an empty "text" does not stop the search, "refusal" is taken before
  // "content", and "content" may itself be an array. Numbers, booleans and null are not turned
  // into text.
  const std::vector<Case> cases = {
      {"  hi  ", "  hi  "},
      {" \n\t ", std::nullopt},
      {json::array({{{"type", "text"}, {"text", "a"}}, {{"text", "b"}}}), "ab"},
      {json::array({" ", {{"text", " "}}}), std::nullopt},
      {{{"text", ""}, {"content", "x"}}, "x"},
      {{{"refusal", "r"}, {"content", "c"}}, "r"},
      {{{"content", json::array({"p", {{"content", "q"}}})}}, "pq"},
      {nullptr, std::nullopt},
      {42, std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_text_value(c.value), c.text) << c.value.dump();
}

TEST(OpenAiReadersTest, ChoiceTextAndReasoningPlaces) {
  // An empty delta content does not count as found, so the search goes on to the refusal. The
  // checks below fix the rest of the order: delta content, message content, delta refusal. A delta
  // that is not an object is passed over without hiding the message.
  EXPECT_EQ(openai_choice_text({{"delta", {{"content", ""}, {"refusal", "no"}}}}), "no");
  EXPECT_EQ(openai_choice_text({{"delta", {{"content", "d"}}}, {"message", {{"content", "m"}}}}), "d");
  // message content comes before delta refusal
  EXPECT_EQ(openai_choice_text({{"delta", {{"refusal", "r"}}}, {"message", {{"content", "m"}}}}), "m");
  EXPECT_EQ(openai_choice_text({{"delta", "not an object"}, {"message", {{"refusal", "r"}}}}), "r");
  EXPECT_EQ(openai_choice_text({{"content", "direct content is not read"}}), std::nullopt);

  // reasoning_content is tried before reasoning within one object, and a blank value falls through
  // to the next place. The objects are tried as delta, message, then the choice itself, so message
  // "m" beats the choice's own "c". Reading the choice directly is a difference from the text
  // reader, which ignores direct content.
  EXPECT_EQ(openai_choice_reasoning({{"delta", {{"reasoning", "b"}, {"reasoning_content", "a"}}}}), "a");
  EXPECT_EQ(openai_choice_reasoning({{"delta", {{"reasoning_content", " "}, {"reasoning", "b"}}}}), "b");
  EXPECT_EQ(openai_choice_reasoning({{"message", {{"reasoning", "m"}}}, {"reasoning_content", "c"}}), "m");
  EXPECT_EQ(openai_choice_reasoning({{"reasoning", "c"}}), "c");
  EXPECT_EQ(openai_choice_reasoning({{"delta", {{"reasoning_content", 5}}}}), std::nullopt);
}

TEST(OpenAiReadersTest, FinishReason) {
  // The second choice always carries "x", so the nullopt results below also prove that a missing
  // reason in the first choice is not filled from a later one.
  auto reply = [](json reason) { return json{{"choices", json::array({{{"finish_reason", reason}}, {{"finish_reason", "x"}}})}}; };
  EXPECT_EQ(openai_finish_reason(reply("  stop \n")), "stop");
  EXPECT_EQ(openai_finish_reason(reply("  ")), std::nullopt);
  EXPECT_EQ(openai_finish_reason(reply(nullptr)), std::nullopt);
  EXPECT_EQ(openai_finish_reason(reply(1)), std::nullopt);
  EXPECT_EQ(openai_finish_reason(json{{"choices", json::array()}}), std::nullopt);
}

TEST(OpenAiReadersTest, Usage) {
  // The expected usage lists input, output, cache-read and cache-creation tokens, then whether any
  // usage was seen. That last flag separates a reported zero from no report at all.
  struct Case {
    const char* name;
    json reply;
    ProviderUsage usage;
  };
  // Both naming styles may appear together and the larger count is kept: 10 and 12 give 12 input,
  // 7 and 3 give 7 output. Cache counts directly under "usage" are ignored; they must sit in a
  // details object. A "prompt_tokens_details" key shuts out the input details even when its value
  // is null. Without a usable "usage" the top level is read, where the string " 42" still counts
  // as 42. Negative or fractional counts become 0, yet the usage is marked as seen.
  const std::vector<Case> cases = {
      {"larger of the two names", json::parse(R"({"usage":{"prompt_tokens":10,"input_tokens":12,"completion_tokens":7,"output_tokens":3}})"),
       {12, 7, 0, 0, true}},
      {"cache counts only in details",
       json::parse(R"({"usage":{"prompt_tokens":5,"cache_read_input_tokens":9,"cache_creation_input_tokens":4}})"),
       {5, 0, 0, 0, true}},
      {"prompt details", json::parse(R"({"usage":{"prompt_tokens_details":{"cached_tokens":3,"cache_read_tokens":8,"cache_creation_tokens":2}}})"),
       {0, 0, 8, 2, true}},
      {"input details when prompt details absent",
       json::parse(R"({"usage":{"input_tokens_details":{"cache_read_input_tokens":6,"cache_creation_input_tokens":1}}})"),
       {0, 0, 6, 1, true}},
      {"prompt details win even when null",
       json::parse(R"({"usage":{"prompt_tokens_details":null,"input_tokens_details":{"cached_tokens":6}}})"),
       {0, 0, 0, 0, true}},
      {"top level without usage", json::parse(R"({"completion_tokens":4})"), {0, 4, 0, 0, true}},
      {"null usage reads the top level", json::parse(R"({"usage":null,"prompt_tokens":" 42"})"), {42, 0, 0, 0, true}},
      {"null usage alone", json::parse(R"({"usage":null,"choices":[]})"), {}},
      {"empty usage object is seen", json::parse(R"({"usage":{}})"), {0, 0, 0, 0, true}},
      {"unreadable counts", json::parse(R"({"usage":{"prompt_tokens":-3,"completion_tokens":"1.5"}})"),
       {0, 0, 0, 0, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_usage(c.reply), c.usage) << c.name;
}

TEST(OpenAiReadersTest, ToolCallFields) {
  // An index may be a JSON integer or a string of digits, and nullopt means that the fragment has
  // no usable index.
  struct IndexCase {
    json index;
    std::optional<std::uint64_t> value;
  };
  // A leading plus is accepted, but a leading space is not, unlike in the token counts above.
  // 18446744073709551615 is the largest 64-bit unsigned value; one more must give nullopt instead
  // of wrapping round to 0, which would point at a different call.
  const std::vector<IndexCase> indexes = {
      {3, 3},       {"3", 3},  {"+3", 3},          {"-1", std::nullopt}, {" 3", std::nullopt},
      {"", std::nullopt},      {"+", std::nullopt}, {-1, std::nullopt},  {1.5, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},  {"18446744073709551616", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : indexes) EXPECT_EQ(tool_call_index({{"index", c.index}}), c.value) << c.index.dump();
  EXPECT_EQ(tool_call_index(json::object()), std::nullopt);

  // The name inside "function" wins over the top-level one and is trimmed. The top level is used
  // when "function" has no name, and a name that is not a string reads as empty.
  EXPECT_EQ(tool_call_name({{"function", {{"name", " files "}}}, {"name", "other"}}), "files");
  EXPECT_EQ(tool_call_name({{"function", {{"arguments", "{}"}}}, {"name", "top"}}), "top");
  EXPECT_EQ(tool_call_name({{"function", {{"name", 7}}}}), "");

  // String arguments are pieces of one JSON text, so they are appended exactly as they come;
  // neither piece here is valid JSON alone.
  PendingStreamToolCall call;
  append_tool_call_arguments(call, {{"function", {{"arguments", R"({"path":)"}}}});
  append_tool_call_arguments(call, {{"function", {{"arguments", R"("a"})"}}}});
  EXPECT_EQ(call.arguments, R"({"path":"a"})");
  // Null, an empty object and an empty array count as no arguments: they must neither wipe nor
  // extend what has been gathered so far.
  for (json nothing : {json(nullptr), json::object(), json::array()}) {
    append_tool_call_arguments(call, {{"function", {{"arguments", nothing}}}});
    EXPECT_EQ(call.arguments, R"({"path":"a"})") << nothing.dump();
    EXPECT_FALSE(tool_call_brings_arguments({{"arguments", nothing}}));
  }
  // A value that is not a string is already complete, so its dump replaces the buffer instead of
  // being appended. The keys come out as a, b because nlohmann::json keeps object keys sorted.
  append_tool_call_arguments(call, {{"arguments", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(call.arguments, R"({"a":2,"b":1})");
  append_tool_call_arguments(call, {{"arguments", 5}});
  EXPECT_EQ(call.arguments, "5");
  // The value false is still an argument value, while an empty string brings nothing.
  EXPECT_TRUE(tool_call_brings_arguments({{"function", {{"arguments", false}}}}));
  EXPECT_FALSE(tool_call_brings_arguments({{"function", {{"arguments", ""}}}}));
}

TEST(OpenAiReadersTest, ThinkTagsAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<ThinkSplit> splits;  // one per chunk, then the flush
  };
  // Text that could be the start of a tag is held back until the next chunk decides. In the first
  // case "ab<thi" yields answer "ab" and keeps "<thi"; "nk>" completes the tag, "xy" becomes
  // reasoning, and "z" after the closing tag is answer again. Case is ignored when matching, but
  // held text is released as written, as with "<THI". A closing tag outside a block and an opening
  // tag inside one are plain text.
  const std::vector<Case> cases = {
      {"tag cut across chunks, closing tag in capitals", {"ab<thi", "nk>xy</THINK>z"}, {{"ab", ""}, {"z", "xy"}, {"", ""}}},
      {"a lone '<' is text", {"a<b"}, {{"a<b", ""}, {"", ""}}},
      {"a second '<' does not restart the match", {"<<think>"}, {{"<<think>", ""}, {"", ""}}},
      {"closing tag outside is text", {"</think>x"}, {{"</think>x", ""}, {"", ""}}},
      {"opening tag inside is reasoning", {"<think>a<think>b"}, {{"", "a<think>b"}, {"", ""}}},
      {"open block: pending closing tag flushed to reasoning", {"<think>r</thi"}, {{"", "r"}, {"", "</thi"}}},
      {"pending opening tag flushed to answer", {"x<THI"}, {{"x", ""}, {"<THI", ""}}},
      {"multi-byte text next to tags", {"é<think>ü", "</think>ß"}, {{"é", "ü"}, {"ß", ""}, {"", ""}}},
  };
  for (const auto& c : cases) {
    // One state serves all chunks of a case, since it remembers both the held text and whether a
    // block is open. The flush must come last and leave nothing pending.
    ThinkTagState state;
    std::vector<ThinkSplit> got;
    for (const auto& chunk : c.chunks) got.push_back(split_think_tags(chunk, state));
    got.push_back(flush_think_tags(state));
    // Stops here on a wrong count, because the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.splits.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].answer, c.splits[i].answer) << c.name << " #" << i;
      EXPECT_EQ(got[i].reasoning, c.splits[i].reasoning) << c.name << " #" << i;
    }
    EXPECT_TRUE(state.pending.empty()) << c.name;
  }
}

// ---- stream events ----

struct Fixture {
  RecordingEmitter recorder;
  // Kept beside the context so that a test can request the stop later; the token handed to the
  // context shares this source's stop state.
  std::stop_source source;
  OpenAiStreamState state;
  OpenAiStreamContext ctx;

  // The step shows up in results: text items carry it as "step", and provisional call ids contain
  // it, so the default 3 gives names such as "pending_tool_3_1".
  explicit Fixture(bool emit_text = true, std::uint32_t step = 3) {
    ctx.emit = recorder.emitter();
    ctx.request_id = "req-1";
    ctx.step = step;
    ctx.stop = source.get_token();
    ctx.emit_text_progress = emit_text;
  }
  // Applies frames that must all be accepted. ASSERT_TRUE returns from this helper only, so after
  // a refused frame the remaining frames are skipped while the calling test goes on.
  void feed(const std::vector<json>& frames) {
    for (const auto& frame : frames) ASSERT_TRUE(apply_openai_stream_event(state, frame.dump(), ctx)) << frame.dump();
  }
  // The keys in order of first appearance, which the map of calls is not relied on to give.
  std::vector<std::string> keys() const { return state.parts.tool_calls.order; }
  const PendingStreamToolCall& call(const std::string& key) const { return state.parts.tool_calls.calls.at(key); }
  // The progress items sent so far.
  std::vector<json> items() const {
    // Unwraps the "progress" object of each recorded event and checks on the way that no other
    // kind of event was sent.
    std::vector<json> out;
    for (const auto& e : recorder.events) {
      EXPECT_EQ(e.name, "chat:progress");
      out.push_back(e.json().at("progress"));
    }
    return out;
  }
};

// Wraps a delta in a frame with one choice. The index 0 here belongs to the choice and has nothing
// to do with the index of a tool call.
json delta(json d) { return {{"choices", json::array({{{"index", 0}, {"delta", std::move(d)}}})}}; }
// Expects an array of fragments. nlohmann::json turns a braced list into an object only if each
// element is a pair starting with a string, so one fragment object in an extra pair of braces
// becomes a one-element array.
json fragments(json list) { return delta({{"tool_calls", std::move(list)}}); }

TEST(OpenAiStreamEventTest, TextRefusalAndReasoningFields) {
  Fixture f;
  // The "\n\n" delta must survive although the reader for whole values treats blank text as
  // nothing; dropping it would glue paragraphs together in the stream.
  f.feed({delta({{"role", "assistant"}, {"content", ""}}), delta({{"reasoning_content", "plan "}}),
          delta({{"reasoning", "more"}}), delta({{"content", "Hello"}}), delta({{"content", "\n\n"}}),
          delta({{"content", nullptr}, {"refusal", "no"}})});
  EXPECT_EQ(f.state.parts.text, "Hello\n\nno");
  EXPECT_EQ(f.state.reasoning_content, "plan more");
  EXPECT_EQ(f.state.parts.reasoning, "plan more");
  // Three items are expected from six frames: the empty content and the two reasoning deltas
  // change the state at most and send nothing.
  std::vector<std::string> shown;
  for (const auto& item : f.items()) {
    EXPECT_EQ(item.at("type"), "text");
    EXPECT_EQ(item.at("step"), 3);
    shown.push_back(item.at("text"));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"Hello", "\n\n", "no"}));
}

TEST(OpenAiStreamEventTest, ThinkTagsSplitAcrossEventsAndReasoningChoice) {
  Fixture f;
  // "<thi" is held after the first event, and the second event completes the tag, so "inner" goes
  // to the reasoning and no part of the tag reaches the answer.
  f.feed({delta({{"content", "<thi"}}), delta({{"content", "nk>inner</think>"}}), delta({{"content", "answer"}})});
  EXPECT_EQ(f.state.parts.text, "answer");
  EXPECT_EQ(f.state.parts.reasoning, "inner");
  EXPECT_EQ(openai_stream_reasoning_replay(f.state), "inner");  // no reasoning field: think text
  // A reasoning field wins for the replay, while the think text stays in the reasoning.
  f.feed({delta({{"reasoning_content", "field"}})});
  EXPECT_EQ(f.state.parts.reasoning, "innerfield");
  EXPECT_EQ(openai_stream_reasoning_replay(f.state), "field");
  for (const auto& item : f.items()) EXPECT_EQ(item.at("text"), "answer");  // the tags never reach the window

  // A block left open: its held-back tag text becomes reasoning at the end.
  Fixture open;
  open.feed({delta({{"content", "<think>deep</thi"}})});
  ASSERT_TRUE(flush_openai_stream(open.state, open.ctx));
  EXPECT_EQ(open.state.parts.reasoning, "deep</thi");
  EXPECT_EQ(open.state.parts.text, "");
  EXPECT_TRUE(open.items().empty());

  // Outside a block the held-back text is answer, shown when text progress is on.
  Fixture tail;
  tail.feed({delta({{"content", "x <thi"}})});
  ASSERT_TRUE(flush_openai_stream(tail.state, tail.ctx));
  EXPECT_EQ(tail.state.parts.text, "x <thi");
  // "x " was sent when the event arrived, and the flush sends the held "<thi" as a second item.
  ASSERT_EQ(tail.items().size(), 2u);
  EXPECT_EQ(tail.items()[1].at("text"), "<thi");

  Fixture blank;
  // Blank reasoning is not worth replaying, so the result is nullopt and not " ".
  blank.feed({delta({{"reasoning_content", " "}}), delta({{"content", "a"}})});
  EXPECT_EQ(openai_stream_reasoning_replay(blank.state), std::nullopt);
}

TEST(OpenAiStreamEventTest, UsageAndFinishReason) {
  Fixture f;
  // Finish frames carry an empty delta. The blank reason is fed last to show that it does not
  // overwrite the "tool_calls" already stored.
  json finish = delta(json::object());
  finish["choices"][0]["finish_reason"] = "tool_calls";
  json blank_finish = delta(json::object());
  blank_finish["choices"][0]["finish_reason"] = " ";
  f.feed({json::parse(R"({"choices":[{"delta":{"content":"a"}}],"usage":null})"), finish, blank_finish});
  EXPECT_FALSE(f.state.parts.usage.observed);
  EXPECT_EQ(f.state.parts.finish_reason, "tool_calls");

  const std::string text_before = f.state.parts.text;
  // Usage from several events is merged count by count, keeping the larger one: input stays 100
  // against 80, output rises from 5 to 9, and the 40 cached tokens survive a later event without
  // details. The frames have an empty choices array or none, so text and calls must stay as they
  // were.
  f.feed({json::parse(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5,
           "prompt_tokens_details":{"cached_tokens":40}}})"),
          json::parse(R"({"usage":{"prompt_tokens":80,"completion_tokens":9}})")});
  EXPECT_EQ(f.state.parts.usage, (ProviderUsage{100, 9, 40, 0, true}));
  EXPECT_EQ(f.state.parts.text, text_before);
  EXPECT_TRUE(f.keys().empty());
}

TEST(OpenAiStreamEventTest, InterleavedCallsByIndexWithIdOnlyFirst) {
  Fixture f;
  // Only the first fragment of a call carries its id; later ones are matched by index. The pieces
  // for index 0 arrive around one for index 1, so appending to the most recent call would mix the
  // two argument texts.
  f.feed({
      fragments({{{"index", 0}, {"id", "call_a"}, {"type", "function"}, {"function", {{"name", "files"}, {"arguments", ""}}}}}),
      fragments({{{"index", 1}, {"id", "call_b"}, {"type", "function"}, {"function", {{"name", "exec"}, {"arguments", ""}}}}}),
      fragments({{{"index", 0}, {"function", {{"arguments", R"({"action":"re)"}}}}}),
      fragments({{{"index", 1}, {"function", {{"arguments", R"({"cmd":"ls"})"}}}}}),
      fragments({{{"index", 0}, {"function", {{"arguments", R"(ad"})"}}}}}),
  });
  EXPECT_EQ(f.keys(), (std::vector<std::string>{"call_a", "call_b"}));
  EXPECT_EQ(f.call("call_a").name, "files");
  EXPECT_EQ(f.call("call_a").arguments, R"({"action":"read"})");
  EXPECT_EQ(f.call("call_b").arguments, R"({"cmd":"ls"})");
  EXPECT_EQ(f.call("call_a").id, "call_a");
  // The first progress item of each call comes with its first (named) fragment.
  const auto items = f.items();
  // A lower bound, since later argument fragments may send further items; it also guards the two
  // lookups below.
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].at("toolCallId"), "call_a");
  EXPECT_EQ(items[0].at("toolName"), "files");
  EXPECT_EQ(items[1].at("toolCallId"), "call_b");
}

TEST(OpenAiStreamEventTest, ProvisionalIdsAndRenames) {
  struct Case {
    const char* name;
    std::vector<json> frames;
    // Frames are applied in order to a fresh state; the keys are then the ids expected to remain,
    // in order of first appearance.
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, std::string>> calls;  // key -> name + "|" + arguments
  };
  // A call without an id gets a provisional key from the step and the index plus one: step 3 and
  // index "4" give "pending_tool_3_5". When a real id arrives, the current provisional call is
  // renamed to it, even if the index differs, and gathered arguments stay in front: "{" plus "}"
  // gives "{}". A call that already has a real id is never taken over, so "y" after "x" opens a
  // second call. When index 0 is reused with a new id, later fragments for index 0 go to the new
  // call.
  const std::vector<Case> cases = {
      {"index first, id later: renamed, provisional arguments first",
       {fragments({{{"index", 0}, {"function", {{"name", "files"}, {"arguments", "{\"a\":"}}}}}),
        fragments({{{"index", 0}, {"id", "call_a"}, {"function", {{"arguments", "1}"}}}}})},
       {"call_a"},
       {{"call_a", "files|{\"a\":1}"}}},
      {"id on another index takes over the current provisional call",
       {fragments({{{"index", 0}, {"function", {{"name", "one"}, {"arguments", "{"}}}}}),
        fragments({{{"index", 1}, {"id", "b"}, {"function", {{"name", "two"}, {"arguments", "}"}}}}})},
       {"b"},
       {{"b", "two|{}"}}},
      {"neither id nor index: continuation of the current call; an empty lead fragment is skipped",
       {fragments({{{"type", "function"}}}), fragments({{{"function", {{"name", "exec"}}}}}),
        fragments({{{"function", {{"arguments", "{\"x\""}}}}}), fragments({{{"function", {{"arguments", ":2}"}}}}})},
       {"pending_tool_3_1"},
       {{"pending_tool_3_1", "exec|{\"x\":2}"}}},
      {"index reused by the next call with its own id",
       {fragments({{{"index", 0}, {"id", "a"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}),
        fragments({{{"index", 0}, {"id", "c"}, {"function", {{"name", "g"}, {"arguments", "["}}}}}),
        fragments({{{"index", 0}, {"function", {{"arguments", "]"}}}}})},
       {"a", "c"},
       {{"a", "f|{}"}, {"c", "g|[]"}}},
      {"a blank id is an id (not trimmed)",
       {fragments({{{"index", 0}, {"id", "  "}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}})},
       {"  "},
       {{"  ", "f|{}"}}},
      {"provisional id from the index", {fragments({{{"index", "4"}, {"function", {{"name", "f"}}}}})},
       {"pending_tool_3_5"},
       {{"pending_tool_3_5", "f|"}}},
      {"id arriving for a call that already has one merges nothing",
       {fragments({{{"index", 0}, {"id", "x"}, {"function", {{"name", "f"}}}}}),
        fragments({{{"id", "y"}, {"function", {{"name", "g"}}}}})},
       {"x", "y"},
       {{"x", "f|"}, {"y", "g|"}}},
      {"several fragments in one event",
       {fragments({{{"index", 0}, {"id", "p"}, {"function", {{"name", "f"}, {"arguments", "{"}}}},
                   {{"index", 1}, {"id", "q"}, {"function", {{"name", "g"}, {"arguments", "{}"}}}},
                   {{"index", 0}, {"function", {{"arguments", "}"}}}}})},
       {"p", "q"},
       {{"p", "f|{}"}, {"q", "g|{}"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.feed(c.frames);
    EXPECT_EQ(f.keys(), c.keys) << c.name;
    // Comparing the sizes catches an entry left behind under an old provisional key, which the
    // lookups below would not notice.
    ASSERT_EQ(f.state.parts.tool_calls.calls.size(), c.calls.size()) << c.name;
    for (const auto& [key, expect] : c.calls) {
      const auto& call = f.call(key);
      EXPECT_EQ(call.name + "|" + call.arguments, expect) << c.name << " " << key;
      EXPECT_EQ(call.id, key) << c.name;
    }
  }
}

TEST(OpenAiStreamEventTest, RenameMovesStateAndKeepsFirstPlace) {
  // Sets up the harder rename, where the target id already has an entry of its own and stands
  // later in the order.
  PendingStreamToolCalls calls;
  std::optional<std::string> current;
  calls.entry("pending_tool_1_1") = {.id = "pending_tool_1_1", .name = "files", .arguments = "{\"a\"", .preview_shown = true,
                                     .last_preview_json = "P"};
  calls.entry("mid").id = "mid";
  auto& kept = calls.entry("real");
  kept.id = "real";
  kept.arguments = ":1}";
  // The two entries are merged: the provisional arguments come first, so "{\"a\"" and ":1}" form
  // one valid text, and the name and preview state move along. "real" takes the first place that
  // the provisional key had, and its own later place disappears, so the order holds it once. The
  // current key, unset until now, becomes "real" as well.
  rename_pending_tool_call(calls, current, "pending_tool_1_1", "real");
  EXPECT_EQ(calls.order, (std::vector<std::string>{"real", "mid"}));
  EXPECT_EQ(calls.calls.count("pending_tool_1_1"), 0u);
  const auto& merged = calls.calls.at("real");
  EXPECT_EQ(merged.name, "files");
  EXPECT_EQ(merged.arguments, "{\"a\":1}");
  EXPECT_TRUE(merged.preview_shown);
  EXPECT_EQ(merged.last_preview_json, "P");
  EXPECT_EQ(current, "real");

  // Only provisional keys move.
  rename_pending_tool_call(calls, current, "mid", "other");
  EXPECT_EQ(calls.order, (std::vector<std::string>{"real", "mid"}));
}

TEST(OpenAiStreamEventTest, ToolProgressWaitsForNameAndFollowsPreview) {
  Fixture f;
  f.feed({fragments({{{"index", 0}, {"id", "w1"}, {"function", {{"arguments", "{\"action\":\"write\","}}}}})});
  EXPECT_TRUE(f.items().empty());  // no name yet
  // The arguments from before the name were kept, so the buffer now reads as an unfinished write
  // with its content still open. The preview must work on such partial JSON: it already shows the
  // path, but leaves the content itself out.
  f.feed({fragments({{{"index", 0}, {"function", {{"name", "files"}, {"arguments", "\"path\":\"a.md\",\"content\":\"ab"}}}}})});
  auto items = f.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("toolName"), "files");
  EXPECT_EQ(items[0].at("toolCallId"), "w1");
  EXPECT_EQ(items[0].at("args").at("path"), "a.md");
  EXPECT_FALSE(items[0].at("args").contains("content"));
  // More content changes the size in the preview: a new item; the same preview again: none.
  f.feed({fragments({{{"index", 0}, {"function", {{"arguments", "cd"}}}}})});
  ASSERT_EQ(f.items().size(), 2u);
  // An empty fragment leaves the arguments and so the preview unchanged, which must not send
  // another item.
  f.feed({fragments({{{"index", 0}, {"function", {{"arguments", ""}}}}})});
  EXPECT_EQ(f.items().size(), 2u);
}

TEST(OpenAiStreamEventTest, TextBeforeFirstCallShownOnceWhenTextIsNotStreamed) {
  Fixture f(/*emit_text=*/false);
  f.feed({delta({{"content", "Let me look."}})});
  EXPECT_TRUE(f.items().empty());
  // The first call releases the text that was held back; the second call checks that it is not
  // sent again.
  f.feed({fragments({{{"index", 0}, {"id", "a"}, {"function", {{"name", "exec"}, {"arguments", "{}"}}}}}),
          fragments({{{"index", 1}, {"id", "b"}, {"function", {{"name", "exec"}, {"arguments", "{}"}}}}})});
  std::vector<std::string> texts;
  for (const auto& item : f.items())
    if (item.at("type") == "text") texts.push_back(item.at("text"));
  EXPECT_EQ(texts, (std::vector<std::string>{"Let me look."}));
}

TEST(OpenAiStreamEventTest, RepeatedKeysKeepTheLaterValueAndDepthIsBounded) {
  Fixture f;
  // Written as raw text because a json object cannot hold the key "choices" twice, so the feed
  // helper could not produce this event.
  ASSERT_TRUE(apply_openai_stream_event(
      f.state, R"({"choices":[{"delta":{"content":"lost"}}],"choices":[{"delta":{"content":"kept"}}]})", f.ctx));
  EXPECT_EQ(f.state.parts.text, "kept");
  // The brackets are balanced, so the input is well-formed JSON and depth is the only reason to
  // refuse it: 300 arrays inside one object pass the limit of 256. The error comes back as a value
  // and the state stays as it was.
  auto deep = apply_openai_stream_event(f.state, "{\"x\":" + std::string(300, '[') + std::string(300, ']') + "}", f.ctx);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nesting deeper than 256 levels");
  EXPECT_EQ(f.state.parts.text, "kept");
}

TEST(OpenAiStreamEventTest, BadDataAndCancellation) {
  Fixture f;
  f.feed({delta({{"content", "kept"}})});
  // Covers text that is not JSON, a cut-off object, empty data, and a complete object followed by
  // extra text. Each must fail without touching the text gathered before.
  for (const char* bad : {"not json", "{\"choices\":[", "", "{\"a\":1} trailing"}) {
    auto result = apply_openai_stream_event(f.state, bad, f.ctx);
    ASSERT_FALSE(result) << bad;
    EXPECT_THAT(result.error(), ::testing::HasSubstr("parse error")) << bad;
  }
  EXPECT_EQ(f.state.parts.text, "kept");

  f.source.request_stop();
  const std::size_t events = f.recorder.events.size();
  // The stop is checked before the data is parsed: even "not json" reports the cancellation and
  // not a parse error. The valid event must leave no trace in text, usage or recorded events.
  for (const char* data : {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":9}})", "not json"}) {
    auto result = apply_openai_stream_event(f.state, data, f.ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "E_REQUEST_CANCELLED");
  }
  EXPECT_EQ(f.state.parts.text, "kept");
  EXPECT_FALSE(f.state.parts.usage.observed);
  EXPECT_EQ(f.recorder.events.size(), events);

  // The end-of-stream flush of held-back text is refused too.
  Fixture held;
  // "a" is taken into the text at once and "<thi" is held back. After the stop the flush must fail
  // and leave the text at "a".
  held.feed({delta({{"content", "a<thi"}})});
  held.source.request_stop();
  auto flushed = flush_openai_stream(held.state, held.ctx);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), "E_REQUEST_CANCELLED");
  EXPECT_EQ(held.state.parts.text, "a");
}

}  // namespace
}  // namespace halvet
