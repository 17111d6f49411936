/*
 * Plays hand-written Anthropic stream events through the event handler and checks what they leave
 * behind: blocks, running texts, stop reason, usage and progress events. The events build up one
 * AnthropicStreamState, and finish_anthropic_stream then turns that state into the answer. In the
 * main fixture the state, the recorder and the stop source last for a whole test, so a test with
 * several scenarios resets state_ and clears the recorder separately. Further tests cover
 * heartbeat previews, the parser object that wraps the same steps, and the fallback for tool input
 * that does not parse.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "infra/llm/anthropic_adapter/stream_events.h"
#include "infra/logger.h"
#include "infra/time.h"
#include "support/recording_emitter.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

using Frame = std::pair<std::string, std::string>;  // event name, data

// Gives only the event data, not a frame, so callers wrap it with frame(). The default empty input
// stands for a call whose arguments follow as fragments.
json start_tool(int index, const std::string& id, const std::string& name, const json& input = json::object()) {
  return {{"type", "content_block_start"},
          {"index", index},
          {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}};
}

Frame frame(const std::string& event, const json& data) { return {event, data.dump()}; }

// The piece is a fragment of the arguments' JSON text and need not be valid JSON itself. It
// travels as a string, so dump() escapes its quotes and parsing the event restores them.
Frame input_piece(int index, const std::string& piece) {
  return frame("content_block_delta",
               {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
}

Frame text_piece(int index, const std::string& piece) {
  return frame("content_block_delta",
               {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
}

// State carries over from one run() to the next until a test resets it. A stop request cannot be
// withdrawn, so within a test it has to come after the steps that expect to succeed.
class AnthropicStreamTest : public ::testing::Test {
 protected:
  AnthropicStreamContext context() { return {.emit = rec_.emitter(), .request_id = "req-1", .step = 2, .stop = stop_.get_token()}; }

  // Applies the frames in order; the first error ends the run.
  Status run(const std::vector<Frame>& frames) {
    const auto ctx = context();
    for (const auto& [event, data] : frames) {
      // Frames before the failing one stay applied, which lets tests look at the state left at the
      // error.
      if (auto st = handle_anthropic_stream_event(state_, event, data, ctx); !st) return st;
    }
    return {};
  }

  // Reads everything recorded so far and clears nothing; a test that counts items anew must empty
  // rec_.events first.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : rec_.events) {
      EXPECT_EQ(e.name, "chat:progress");
      out.push_back(e.json()["progress"]);
    }
    return out;
  }

  // A one-letter picture of the blocks: T text, H thinking, E empty, U tool use.
  std::string shape() const {
    std::string out;
    // Indexes the string by the position of the active variant alternative, so reordering the
    // alternatives means reordering these letters too.
    for (const auto& b : state_.blocks) out += "THEU"[b.index()];
    return out;
  }

  RecordingEmitter rec_;
  std::stop_source stop_;
  AnthropicStreamState state_;
};

struct EventCase {
  const char* name;
  std::vector<Frame> frames;
  std::string shape;
  // The running answer text, kept apart from the blocks: it still holds "said" after a thinking
  // delta has replaced that text block.
  std::string text;
  std::string thinking;
  std::optional<std::string> stop_reason;
};

TEST_F(AnthropicStreamTest, EventSequencesBuildBlocksTextsAndStopReason) {
  // A delta at index 3 with no earlier block grows the list to four, giving EEET; index -4 is
  // taken as 0. For the stop reason, " end_turn " is stored trimmed, and the blank string, the
  // null and the number 7 that follow leave it in place. Unknown block and delta types still take
  // up their index as empty blocks.
  const std::vector<EventCase> cases = {
      {"text block with deltas; the start text is not added to the answer",
       {frame("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", "pre"}}}}),
        text_piece(0, "Hel"), text_piece(0, "lo")},
       "T", "Hello", "", std::nullopt},
      {"thinking with a signature, then text",
       {frame("content_block_start", {{"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}),
        frame("content_block_delta", {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Let me "}}}}),
        frame("content_block_delta", {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "see."}}}}),
        frame("content_block_delta", {{"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "EqQB"}}}}),
        frame("content_block_stop", {{"index", 0}}), text_piece(1, "Answer")},
       "HT", "Answer", "Let me see.", std::nullopt},
      {"a delta at index 3 before any start fills the gap with empty blocks",
       {text_piece(3, "x")}, "EEET", "x", "", std::nullopt},
      {"a start without a type is a text block; a negative index is 0",
       {frame("content_block_start", {{"index", -4}, {"content_block", {{"text", "t"}}}})}, "T", "", "", std::nullopt},
      {"a text delta replaces a tool block",
       {frame("content_block_start", start_tool(0, "t1", "lookup")), text_piece(0, "instead")}, "T", "instead", "",
       std::nullopt},
      {"input pieces for a text block are ignored",
       {text_piece(0, "a"), input_piece(0, R"({"x":1})")}, "T", "a", "", std::nullopt},
      {"a thinking delta replaces a text block",
       {text_piece(0, "said"),
        frame("content_block_delta", {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "hm"}}}})},
       "H", "said", "hm", std::nullopt},
      {"stop reason is trimmed; blank, null and non-string keep the earlier one",
       {frame("message_delta", {{"delta", {{"stop_reason", " end_turn "}}}}),
        frame("message_delta", {{"delta", {{"stop_reason", "  "}}}}),
        frame("message_delta", {{"delta", {{"stop_reason", nullptr}}}}),
        frame("message_delta", {{"stop_reason", 7}})},
       "", "", "", "end_turn"},
      {"a null delta.stop_reason does not fall back to message.stop_reason",
       {frame("message_delta", {{"delta", {{"stop_reason", nullptr}}}, {"message", {{"stop_reason", "max_tokens"}}}})},
       "", "", "", std::nullopt},
      {"message.stop_reason, then top-level stop_reason replace it",
       {frame("message_start", {{"message", {{"stop_reason", "tool_use"}}}}),
        frame("whatever", {{"stop_reason", "max_tokens"}})},
       "", "", "", "max_tokens"},
      {"unknown events, block types and delta types change nothing",
       {frame("ping", {{"type", "ping"}}), frame("message_stop", {{"type", "message_stop"}}),
        frame("content_block_start", {{"index", 0}, {"content_block", {{"type", "redacted_thinking"}, {"data", "x"}}}}),
        frame("content_block_delta", {{"index", 1}, {"delta", {{"type", "citations_delta"}}}}), frame("", json::array())},
       "EE", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = {};
    ASSERT_TRUE(run(c.frames).has_value());
    EXPECT_EQ(shape(), c.shape);
    EXPECT_EQ(state_.text, c.text);
    EXPECT_EQ(state_.thinking, c.thinking);
    EXPECT_EQ(state_.stop_reason, c.stop_reason);
  }
  state_ = {};
  ASSERT_TRUE(run({text_piece(3, "x"), text_piece(3, "y")}).has_value());
  // A second delta at the same index extends the existing block, which the shape alone would not
  // show.
  EXPECT_EQ(std::get<AnthropicTextBlock>(state_.blocks[3]).text, "xy");
}

// Readings are combined by maximum and not by sum, as the counts are running totals. Output
// readings 1, 350 and 20 give 350, where adding would give 371; a late input count of 5 does not
// lower 1200. A count sent as the string "30" is read as a number.
TEST_F(AnthropicStreamTest, UsageKeepsTheLargestReadingOfEachCount) {
  ASSERT_TRUE(run({frame("message_start", {{"message", {{"usage", {{"input_tokens", 1200},
                                                                    {"cache_read_input_tokens", "30"},
                                                                    {"cache_creation_input_tokens", 7},
                                                                    {"output_tokens", 1}}}}}}),
                   frame("message_delta", {{"usage", {{"output_tokens", 350}}}}),
                   frame("message_delta", {{"usage", {{"input_tokens", 5}, {"output_tokens", 20}}}})})
                  .has_value());
  EXPECT_EQ(state_.usage, (ProviderUsage{.input_tokens = 1200, .output_tokens = 350, .cache_read_input_tokens = 30,
                                         .cache_creation_input_tokens = 7, .observed = true}));

  // Both objects in one event: the larger of the two per count.
  state_ = {};
  ASSERT_TRUE(
      run({frame("x", {{"message", {{"usage", {{"input_tokens", 9}}}}}, {"usage", {{"input_tokens", 4}, {"output_tokens", 6}}}})})
          .has_value());
  // The two objects are merged count by count: input is the larger of 9 and 4, and output comes
  // from the only object that has it.
  EXPECT_EQ(state_.usage.input_tokens, 9u);
  EXPECT_EQ(state_.usage.output_tokens, 6u);

  // No usage object, or one that is not an object, is no report.
  state_ = {};
  ASSERT_TRUE(run({frame("x", {{"usage", 12}}), frame("y", {{"message", {{"id", "m"}}}})}).has_value());
  EXPECT_FALSE(state_.usage.observed);
}

TEST_F(AnthropicStreamTest, ErrorsEndTheEvent) {
  // An error event returns its message after its stop reason and usage are taken.
  auto st = run({frame("error", {{"type", "error"},
                                 {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}},
                                 {"usage", {{"output_tokens", 3}}},
                                 {"stop_reason", "end_turn"}})});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Overloaded");
  EXPECT_EQ(state_.usage.output_tokens, 3u);
  EXPECT_EQ(state_.stop_reason, "end_turn");

  // One fixed text is used when the message is missing, is not a string, or there is no error
  // object.
  for (const json& data : {json{{"error", {{"type", "x"}}}}, json{{"error", {{"message", 5}}}}, json::object()}) {
    st = run({frame("error", data)});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Unknown error");
  }

  // Data that is not JSON: the reader's message, the state untouched.
  state_ = {};
  ASSERT_TRUE(run({text_piece(0, "kept")}).has_value());
  // Written as a raw pair because frame() can produce only valid JSON. Both objects lack their
  // closing brace, so the text inside must not reach the answer.
  st = run({{"content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"lost")"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().find("parse error"), std::string::npos) << st.error();
  EXPECT_EQ(state_.text, "kept");

  // Cancellation is tested before anything else.
  stop_.request_stop();
  st = run({frame("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}})});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "E_REQUEST_CANCELLED");
  // state_ was reset before the malformed event, so an empty stop reason proves that the cancelled
  // event was not applied.
  EXPECT_EQ(state_.stop_reason, std::nullopt);
  EXPECT_TRUE(rec_.events.empty());
}

TEST_F(AnthropicStreamTest, TextProgressFollowsTheProgressFlag) {
  // With the flag on, each non-empty text delta is sent as its own item; the empty one gives none,
  // so four frames yield three items.
  state_.emit_progress = true;
  ASSERT_TRUE(run({text_piece(0, "Hel"), text_piece(0, ""), text_piece(0, "lo"),
                   frame("content_block_start", start_tool(1, "t1", "lookup"))})
                  .has_value());
  auto items = progress();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "Hel");
  EXPECT_EQ(items[0]["textRole"], "draft");
  EXPECT_EQ(items[0]["step"], 2);
  EXPECT_EQ(items[1]["text"], "lo");
  EXPECT_EQ(items[2]["type"], "tool");  // no repeat of the text before the tool call

  // Without the flag, the text so far is shown once, whole, before the first tool call.
  rec_.events.clear();
  state_ = {};
  // "Hel" and "lo" are held back and sent as "Hello" before t1. The text " more" between the two
  // tool calls is not sent, so the second call adds only its own item.
  ASSERT_TRUE(run({text_piece(0, "Hel"), text_piece(0, "lo"), frame("content_block_start", start_tool(1, "t1", "lookup")),
                   text_piece(2, " more"), frame("content_block_start", start_tool(3, "t2", "lookup"))})
                  .has_value());
  items = progress();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["type"], "text");
  EXPECT_EQ(items[0]["text"], "Hello");
  EXPECT_EQ(items[1]["toolCallId"], "t1");
  EXPECT_EQ(items[2]["toolCallId"], "t2");
  EXPECT_TRUE(state_.tool_use_seen);
}

TEST_F(AnthropicStreamTest, ToolProgressIsSentOnlyWhenThePreviewChanges) {
  // A tool with an empty start input: one item without args, none while nothing parses,
  // one with the arguments once they parse, none for a fragment that changes nothing.
  ASSERT_TRUE(run({frame("content_block_start", start_tool(0, "t1", "lookup")), input_piece(0, R"({"q":)"),
                   input_piece(0, R"("abc"})"), input_piece(0, R"(, "r")")})
                  .has_value());
  // The start gives the item without args. The fragment {"q": does not parse and sends nothing;
  // {"q":"abc"} parses and sends the arguments; the trailing , "r" leaves the preview unchanged.
  auto items = progress();
  ASSERT_EQ(items.size(), 2u);
  // The timestamp is copied from the actual item because it varies. Comparing whole objects also
  // shows that there is no args key yet.
  EXPECT_EQ(items[0], (json{{"type", "tool"}, {"toolName", "lookup"}, {"status", "executing"}, {"toolCallId", "t1"},
                            {"step", 2}, {"timestamp", items[0]["timestamp"]}}));
  EXPECT_EQ(items[1]["args"], (json{{"q", "abc"}}));
  EXPECT_EQ(std::get<AnthropicToolUseBlock>(state_.blocks[0]).partial_json, R"({"q":"abc"}, "r")");

  // A non-empty start input is shown at once; a streamed copy of it sends nothing more. A
  // file write never shows its content.
  rec_.events.clear();
  state_ = {};
  // "secret body" has 11 characters, all ASCII, which is why the character and byte counts below
  // are equal.
  const json write = {{"action", "write"}, {"path", "a.txt"}, {"content", "secret body"}};
  ASSERT_TRUE(run({frame("content_block_start", start_tool(0, "w1", "files", write)), input_piece(0, write.dump())})
                  .has_value());
  items = progress();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["args"], (json{{"action", "write"}, {"path", "a.txt"}, {"content_redacted", true},
                                    {"content_chars", 11}, {"content_bytes_estimate", 11}}));
  const auto& tool = std::get<AnthropicToolUseBlock>(state_.blocks[0]);
  // Redaction touches the progress item only; the block keeps the full input for the tool call.
  EXPECT_EQ(tool.initial_input, write);
  EXPECT_TRUE(tool.progress_emitted);
}

TEST_F(AnthropicStreamTest, InputSplitAnywhereGivesTheSameArguments) {
  const std::string text = R"({"path":"a\"b €","s":"\u00e9x","n":[1,2.5],"o":{}})";
  const json expected = json::parse(text);
  // Replays one way of cutting the input and returns the final arguments. The tool starts at index
  // 1, so an empty block sits before it, yet the call is still the first in tool_calls.
  auto finish_with = [&](const std::vector<std::string>& pieces) {
    state_ = {};
    std::vector<Frame> frames = {frame("content_block_start", start_tool(1, "t1", "lookup"))};
    for (const auto& p : pieces) frames.push_back(input_piece(1, p));
    EXPECT_TRUE(run(frames).has_value());
    auto answer = finish_anthropic_stream(state_, context());
    EXPECT_TRUE(answer.has_value());
    return answer ? answer->tool_calls.at(0).arguments : json();
  };
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // UTF-8 continuation bytes have the form 10xxxxxx. The euro sign takes three bytes, so two
    // cuts are skipped; half a character would make dump() throw in frame().
    if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;  // inside "€"
    SCOPED_TRACE(cut);
    EXPECT_EQ(finish_with({text.substr(0, cut), text.substr(cut)}), expected);
  }
  std::vector<std::string> singles;
  // Steps by one byte, or by three at 0xE2, the first byte of the euro sign, so that character
  // stays in one piece.
  for (std::size_t at = 0; at < text.size(); at += (text[at] == '\xE2' ? 3 : 1)) {
    singles.push_back(text.substr(at, text[at] == '\xE2' ? 3 : 1));
  }
  EXPECT_EQ(finish_with(singles), expected);
}

TEST_F(AnthropicStreamTest, SkillMutationShowsAuthoringAndReadyItems) {
  // A skill mutation produces extra items under an id of their own. The first fragment completes
  // the action, the second the name, and the body adds no further authoring item.
  ASSERT_TRUE(run({frame("content_block_start", start_tool(0, "s1", "skills")), input_piece(0, R"({"action":"create",)"),
                   input_piece(0, R"("name":"my-skill")"), input_piece(0, R"(,"body":"x"})")})
                  .has_value());
  // Goes through all items recorded so far, so a call made after finishing also sees the earlier
  // ones.
  auto authoring = [&](const std::string& status) {
    std::vector<json> out;
    for (const auto& item : progress()) {
      if (item["toolCallId"] == "skill-authoring::s1" && item["status"] == status) out.push_back(item);
    }
    return out;
  };
  const auto executing = authoring("executing");
  ASSERT_EQ(executing.size(), 2u);  // action known, then the name complete
  EXPECT_FALSE(executing[0]["args"].contains("skill"));
  EXPECT_EQ(executing[1]["args"]["skill"], "my-skill");
  // The completed item is sent by finish_anthropic_stream, not when the last fragment arrives.
  EXPECT_TRUE(authoring("completed").empty());

  auto answer = finish_anthropic_stream(state_, context());
  ASSERT_TRUE(answer.has_value());
  const auto ready = authoring("completed");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["result"]["status"], "ready");
  EXPECT_EQ(answer->tool_calls.at(0).arguments, (json{{"action", "create"}, {"name", "my-skill"}, {"body", "x"}}));

  // Another tool whose action is create is never shown as a skill.
  rec_.events.clear();
  state_ = {};
  ASSERT_TRUE(run({frame("content_block_start", start_tool(0, "o1", "other")),
                   input_piece(0, R"({"action":"create","name":"n"})")})
                  .has_value());
  ASSERT_TRUE(finish_anthropic_stream(state_, context()).has_value());
  for (const auto& item : progress()) EXPECT_EQ(item["toolCallId"], "o1");
}

TEST_F(AnthropicStreamTest, FinishedAnswerKeepsBlockOrderWithoutThinking) {
  ASSERT_TRUE(
      run({frame("message_start", {{"message", {{"usage", {{"input_tokens", 40}, {"cache_read_input_tokens", 8},
                                                            {"cache_creation_input_tokens", 2}, {"output_tokens", 1}}}}}}),
           frame("ping", {{"type", "ping"}}),
           frame("content_block_start", {{"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}),
           frame("content_block_delta", {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "plan"}}}}),
           frame("content_block_start", {{"index", 1}, {"content_block", {{"type", "redacted_thinking"}}}}),
           text_piece(2, "Doing it."), frame("content_block_start", start_tool(3, "a", "lookup")),
           input_piece(3, R"({"q":1})"), frame("content_block_start", start_tool(4, "b", "files", {{"path", "x"}})),
           frame("message_delta", {{"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 77}}}}),
           frame("message_stop", {{"type", "message_stop"}})})
          .has_value());
  EXPECT_TRUE(anthropic_stream_has_content(state_));
  auto answer = finish_anthropic_stream(state_, context());
  ASSERT_TRUE(answer.has_value());
  // Five blocks come in: thinking, an unsupported type kept as an empty block, text and two tool
  // calls. The first two give no part, leaving three in stream order.
  ASSERT_EQ(answer->assistant_parts.size(), 3u);
  EXPECT_EQ(answer->assistant_parts[0].get<LlmTextPart>()->text, "Doing it.");
  EXPECT_EQ(answer->assistant_parts[1].get<LlmToolUsePart>()->input, (json{{"q", 1}}));
  EXPECT_EQ(answer->assistant_parts[2].get<LlmToolUsePart>()->id, "b");
  ASSERT_EQ(answer->tool_calls.size(), 2u);
  EXPECT_EQ(answer->tool_calls[0].id, "a");
  EXPECT_EQ(answer->tool_calls[1].name, "files");
  EXPECT_EQ(answer->tool_calls[1].arguments, (json{{"path", "x"}}));  // no fragments: the start input
  EXPECT_EQ(answer->text, "Doing it.");
  // Thinking is left out of the parts but returned here as plain text.
  EXPECT_EQ(answer->reasoning, "plan");
  EXPECT_EQ(answer->finish_reason, "tool_use");
  EXPECT_EQ(answer->usage, (ProviderUsage{.input_tokens = 40, .output_tokens = 77, .cache_read_input_tokens = 8,
                                          .cache_creation_input_tokens = 2, .observed = true}));
  EXPECT_EQ(answer->attempt, 1u);
  EXPECT_FALSE(answer->reasoning_replay.has_value());
  EXPECT_FALSE(answer->empty_response.has_value());
}

TEST_F(AnthropicStreamTest, WholeTextIsThePartWhenBlocksGiveNone) {
  // The text block was replaced by thinking at the same index.
  ASSERT_TRUE(run({text_piece(0, "lost block"),
                   frame("content_block_delta", {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "t"}}}})})
                  .has_value());
  EXPECT_TRUE(anthropic_stream_has_content(state_));
  auto answer = finish_anthropic_stream(state_, context());
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->assistant_parts.size(), 1u);
  // The block's text is gone, so the part is built from the running answer text, which replacing a
  // block does not touch.
  EXPECT_EQ(answer->assistant_parts[0].get<LlmTextPart>()->text, "lost block");

  // White space only: no content, yet the part holds the white space.
  state_ = {};
  ASSERT_TRUE(run({text_piece(0, " \n ")}).has_value());
  EXPECT_FALSE(anthropic_stream_has_content(state_));
  answer = finish_anthropic_stream(state_, context());
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->assistant_parts.size(), 1u);
  EXPECT_EQ(answer->assistant_parts[0].get<LlmTextPart>()->text, " \n ");

  state_ = {};
  EXPECT_FALSE(anthropic_stream_has_content(state_));
  answer = finish_anthropic_stream(state_, context());
  ASSERT_TRUE(answer.has_value());
  // An empty stream is no error at this level: it finishes with no parts and no finish reason.
  EXPECT_TRUE(answer->assistant_parts.empty());
  EXPECT_FALSE(answer->finish_reason.has_value());
}

TEST_F(AnthropicStreamTest, HeartbeatPreviewsTheNewestFileWrite) {
  // Must exist before started is read, so that both readings come from the fake clock and the
  // elapsed time is exactly 1500 ms.
  ScopedFakeClock clock(from_epoch_ms(1765970000000));
  const MonoTime started = mono_now();
  clock.advance(std::chrono::milliseconds(1500));
  // Blocks are set directly, without events, so no earlier progress is recorded. The last file
  // write is the one previewed: w2 wins over w1, its name matches despite the capital F, and the
  // text and lookup blocks after it are passed over. Its input is still unfinished JSON, yet the
  // action can be read from it.
  state_.blocks = {AnthropicToolUseBlock{.id = "w1", .name = "files", .partial_json = R"({"action":"write","path":"old")"},
                   AnthropicToolUseBlock{.id = "w2", .name = "Files", .partial_json = R"({"action":"append","path":"new")"},
                   AnthropicTextBlock{"x"}, AnthropicToolUseBlock{.id = "l1", .name = "lookup", .partial_json = "{}"}};
  ASSERT_TRUE(emit_anthropic_heartbeat_previews(state_, context(), started).has_value());
  auto items = progress();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["toolCallId"], "w2");
  EXPECT_EQ(items[0]["args"]["heartbeat"], true);
  EXPECT_EQ(items[0]["args"]["elapsed_ms"], 1500);
  EXPECT_EQ(items[0]["status"], "preparing");

  rec_.events.clear();
  // Removes both file writes; a text block and a lookup call alone give no preview and no error.
  state_.blocks.erase(state_.blocks.begin(), state_.blocks.begin() + 2);
  ASSERT_TRUE(emit_anthropic_heartbeat_previews(state_, context(), started).has_value());
  EXPECT_TRUE(rec_.events.empty());

  // A new file write makes a preview due, so the silence below comes from the stop request and not
  // from a lack of candidates.
  state_.blocks.push_back(AnthropicToolUseBlock{.id = "w3", .name = "files", .partial_json = R"({"action":"write")"});
  stop_.request_stop();
  auto st = emit_anthropic_heartbeat_previews(state_, context(), started);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "E_REQUEST_CANCELLED");
  EXPECT_TRUE(rec_.events.empty());
}

TEST_F(AnthropicStreamTest, ParserUsesTheCallsFlagAndEmitter) {
  // The parser keeps its own state and takes emitter, request id, step and flag from the call; the
  // fixture lends only its recorder.
  StreamChatRequest call;
  call.emit = rec_.emitter();
  call.request_id = "req-9";
  call.step = 4;
  call.emit_progress = true;
  auto parser = make_anthropic_stream_parser(call);
  ASSERT_TRUE(parser->on_frame("content_block_delta", text_piece(0, "hi").second).has_value());
  EXPECT_TRUE(parser->has_content());
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].json()["request_id"], "req-9");
  EXPECT_EQ(rec_.events[0].json()["progress"]["step"], 4);
  // Without an event name the frame is not a block event.
  ASSERT_TRUE(parser->on_frame("", text_piece(1, "ignored").second).has_value());
  auto answer = parser->finish();
  ASSERT_TRUE(answer.has_value());
  // The unnamed frame succeeded without adding its text, although its data has a type field that
  // names the event.
  EXPECT_EQ(answer->text, "hi");
}

// Checks the log lines of resolve_tool_use_input as well as its result, which shows which fallback
// was taken and why.
class ResolveInputTest : public testing::IsolatedHomeTest {
 protected:
  ResolveInputTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  // The "[stream]" lines written since the last call.
  std::vector<std::string> new_lines() {
    // Reads the whole log each time and scans from seen_, so it relies on the log only growing.
    const std::string log = home_.log_text();
    std::vector<std::string> out;
    for (std::size_t at = seen_; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      // "[INFO] " is 7 characters, so the part kept begins at "[stream]"; the tag and anything
      // before it are dropped.
      if (auto pos = line.find("[INFO] [stream] "); pos != std::string::npos) out.push_back(line.substr(pos + 7));
      at = end + 1;
    }
    seen_ = log.size();
    return out;
  }

  std::size_t seen_ = 0;
};

TEST_F(ResolveInputTest, FallsBackToTheStartInputThenEmpty) {
  const std::string failed = "[stream] Failed to parse tool input JSON (incomplete/malformed)";
  const std::string empty = "[stream] Parsed tool input JSON but empty/invalid";
  const std::string initial = "[stream] Using input_value from initial block instead";
  const std::string none = "[stream] No input_value available, using empty object";
  struct Case {
    std::string partial;
    std::optional<json> initial_input;
    json expected;
    std::vector<std::string> lines;
  };
  const json start = {{"path", "b"}};
  // Fragments win if they parse to an object with fields. {} and [1] parse but count as empty or
  // invalid, blank text logs no parse failure, and an unclosed object logs one. After that the
  // start input is used, or else an empty object, each choice with its own log line.
  const std::vector<Case> cases = {
      {R"( {"path": "a"} )", start, {{"path", "a"}}, {}},
      {R"({"path": "a)", std::nullopt, json::object(), {failed, none}},
      {R"({"path": "a)", start, start, {failed, initial}},
      {"", std::nullopt, json::object(), {none}},
      {" \n", start, start, {initial}},
      {"{}", start, start, {empty, initial}},
      {"[1]", std::nullopt, json::object(), {empty, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial);
    AnthropicToolUseBlock block{.id = "t", .name = "n", .partial_json = c.partial, .initial_input = c.initial_input};
    EXPECT_EQ(resolve_tool_use_input(block), c.expected);
    // Called in each case, even where no line is expected, since it also moves seen_ forward for
    // the next one.
    EXPECT_EQ(new_lines(), c.lines);
  }
}

}  // namespace
}  // namespace halvet
