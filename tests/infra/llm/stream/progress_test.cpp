/*
 * Checks which stream progress events are sent and the exact JSON they carry. Each case either
 * hands a recording or throwing emitter to the emit functions and inspects what arrived, or calls
 * the payload builder directly. Payloads are compared as literal text where key order matters and
 * as parsed JSON where just the values do. Cases that expect a nonzero event time install a fake
 * clock first, since the emit functions stamp the item themselves.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/llm/stream/progress.h"
#include "infra/tool_result/tool_result_records.h"
#include "infra/time.h"
#include "support/recording_emitter.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

// The literal payloads below spell this number out, so a change here has to be repeated in them.
constexpr std::int64_t kNowMs = 1765970000123;

// A stop request matters only when there is text to add. With the token stopped, "" still succeeds
// and leaves "0", while "x" fails, adds nothing to the buffer and sends no event, whether live or
// not.
TEST(StreamProgressTest, AppendChecksCancellationOnlyForNonEmptyDeltas) {
  ScopedFakeClock clock(from_epoch_ms(kNowMs));
  struct Case {
    bool cancelled;
    std::string delta;
    // When false the delta still reaches the buffer, but no event is sent.
    bool live;
    bool ok;
    std::string buffer;
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {false, "abc", true, true, "0abc", 1}, {false, "abc", false, true, "0abc", 0},
      {false, "", true, true, "0", 0},       {true, "", true, true, "0", 0},
      {true, "x", true, false, "0", 0},      {true, "x", false, false, "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delta + (c.cancelled ? " cancelled" : "") + (c.live ? " live" : ""));
    std::stop_source source;
    if (c.cancelled) source.request_stop();
    RecordingEmitter rec;
    // Starting from a non-empty buffer tells appending from overwriting and shows that a refused
    // delta leaves earlier text alone.
    std::string buffer = "0";
    auto st = append_stream_delta_with_progress(buffer, c.delta, rec.emitter(), "r1", source.get_token(), c.live, 4);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error(), "E_REQUEST_CANCELLED");
    }
    EXPECT_EQ(buffer, c.buffer);
    EXPECT_EQ(rec.events.size(), c.events);

    // The variant without an emitter must agree with the one above on both the result and the
    // buffer.
    std::string plain = "0";
    auto plain_st = append_stream_delta(plain, c.delta, source.get_token());
    EXPECT_EQ(plain_st.has_value(), c.ok);
    EXPECT_EQ(plain, c.buffer);
  }
}

TEST(StreamProgressTest, TextItemKeepsItsKeyOrder) {
  ScopedFakeClock clock(from_epoch_ms(kNowMs));
  RecordingEmitter rec;
  std::string buffer;
  // An empty stop token can never report a stop. The quote in the text must come out escaped,
  // while é stays as raw UTF-8.
  ASSERT_TRUE(append_stream_delta_with_progress(buffer, "h\"é", rec.emitter(), "req-1", {}, true, 7));
  // Empty text sends nothing, so the count below stays at one.
  emit_stream_progress(rec.emitter(), "req-1", 7, "");
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].name, "chat:progress");
  EXPECT_EQ(rec.events[0].payload,
            "{\"request_id\":\"req-1\",\"progress\":{\"type\":\"text\",\"textRole\":\"draft\",\"step\":7,"
            "\"text\":\"h\\\"é\",\"timestamp\":1765970000123}}");
}

TEST(StreamProgressTest, ClockBeforeTheEpochGivesTimestampZero) {
  // Five seconds before the epoch would be -5000; the item carries 0 instead of a negative time.
  ScopedFakeClock clock(from_epoch_ms(-5000));
  RecordingEmitter rec;
  emit_stream_progress(rec.emitter(), "r", 1, "t");
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].json()["progress"]["timestamp"], 0);
}

TEST(StreamProgressTest, EveryItemFieldInItsDeclaredOrder) {
  ChatProgressItem item;
  item.type = "tool";
  item.text_role = "draft";
  item.tool_name = "files";
  item.status = "executing";
  // The key b stands before a on purpose: the text is placed in the payload as it is, whereas a
  // round trip through nlohmann::json would sort the keys.
  item.args_json = R"({"b":1,"a":2})";
  item.result_json = R"({"ok":true})";
  item.tool_call_id = "c1";
  item.mcp_server_name = "srv";
  item.mcp_original_name = "orig";
  item.mcp_role = "role";
  item.step = 2;
  item.text = "t";
  item.timestamp = 9;
  item.skills_json = R"(["s"])";
  item.question = "q";
  item.options_json = R"(["o"])";
  // Each element is JSON text for one object, and the builder joins them into a single array.
  item.artifacts_json = {R"({"p":1})", R"({"p":2})"};
  EXPECT_EQ(chat_progress_payload_json("r", item),
            R"({"request_id":"r","progress":{"type":"tool","textRole":"draft","toolName":"files",)"
            R"("status":"executing","args":{"b":1,"a":2},"result":{"ok":true},"toolCallId":"c1",)"
            R"("mcpServerName":"srv","mcpOriginalName":"orig","mcpRole":"role","step":2,"text":"t",)"
            R"("timestamp":9,"skills":["s"],"question":"q","options":["o"],"artifacts":[{"p":1},{"p":2}]}})");

  // Unset fields are left out, but the timestamp is written even when it is 0.
  ChatProgressItem bare;
  bare.type = "text";
  EXPECT_EQ(chat_progress_payload_json("r", bare), R"({"request_id":"r","progress":{"type":"text","timestamp":0}})");
}

// The status is "preparing" when the tool is files in any letter case, the action is write or
// append after trimming and lowercasing, and content_generating or content_redacted is the boolean
// true. The string "true" does not count, nor does a read.
TEST(StreamProgressTest, ToolItemStatusAndArguments) {
  ScopedFakeClock clock(from_epoch_ms(kNowMs));
  struct Case {
    std::string tool;
    std::optional<json> args;
    std::string status;
    // Empty means that the arguments must come through unchanged.
    std::optional<json> shown;
  };
  const json skill_args = {{"action", " install "}, {"package_ref", "p.zip"}};
  // For skills, the action is trimmed but its case is kept: " install " gives the operation kind
  // "install" and the family "package", while "Install" gives no kind and the family "mutation".
  // Arguments that are not an object, such as the array or the string holding JSON text, pass
  // through untouched.
  const std::vector<Case> cases = {
      {"Skills",
       skill_args,
       "executing",
       json{{"action", " install "}, {"package_ref", "p.zip"}, {"operation_kind", "install"},
            {"source_mode", "package"}, {"attempt_id", "call-1"}, {"operation_id", "skill-op::req-1::attempt::call-1"},
            {"phase_family", "package"}, {"presentation_role", "stage"}}},
      {"skills",
       json{{"action", "Install"}},
       "executing",
       json{{"action", "Install"}, {"attempt_id", "call-1"}, {"operation_id", "skill-op::req-1::attempt::call-1"},
            {"phase_family", "mutation"}, {"presentation_role", "stage"}}},
      {"files", json{{"action", "WRITE"}, {"content_generating", true}, {"content_redacted", false}}, "preparing",
       std::nullopt},
      {"files", json{{"action", " append "}, {"content_redacted", true}}, "preparing", std::nullopt},
      {"files", json{{"action", "write"}, {"content_redacted", false}}, "executing", std::nullopt},
      {"files", json{{"action", "write"}, {"content_generating", "true"}}, "executing", std::nullopt},
      {"files", json{{"action", "read"}, {"content_generating", true}}, "executing", std::nullopt},
      {"FILES", json{{"action", "write"}, {"content_generating", true}}, "preparing", std::nullopt},
      {"files", json("{\"action\":\"write\"}"), "executing", std::nullopt},
      {"skills", json::array({"create"}), "executing", std::nullopt},
      {"other", json{{"action", "write"}, {"content_generating", true}}, "executing", std::nullopt},
      {"files", std::nullopt, "executing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + (c.args ? c.args->dump() : "none"));
    RecordingEmitter rec;
    emit_tool_argument_progress(rec.emitter(), "req-1", 3, "call-1", c.tool, c.args);
    ASSERT_EQ(rec.events.size(), 1u);
    const json item = rec.events[0].json()["progress"];
    EXPECT_EQ(item["type"], "tool");
    EXPECT_EQ(item["toolName"], c.tool);
    EXPECT_EQ(item["status"], c.status);
    EXPECT_EQ(item["toolCallId"], "call-1");
    EXPECT_EQ(item["step"], 3);
    EXPECT_EQ(item["timestamp"], kNowMs);
    const std::optional<json> shown = c.shown ? c.shown : c.args;
    if (shown) {
      EXPECT_EQ(item["args"], *shown);
    } else {
      // Missing arguments leave the key out instead of writing null.
      EXPECT_FALSE(item.contains("args"));
    }
  }
}

TEST(StreamProgressTest, ToolItemKeyOrder) {
  ScopedFakeClock clock(from_epoch_ms(kNowMs));
  RecordingEmitter rec;
  // These arguments are a parsed value, so its sorted keys put a before z, unlike the raw text of
  // args_json.
  emit_tool_argument_progress(rec.emitter(), "r", 1, "c", "t", json{{"z", 1}, {"a", 2}});
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].payload,
            R"({"request_id":"r","progress":{"type":"tool","toolName":"t","status":"executing",)"
            R"("args":{"a":2,"z":1},"toolCallId":"c","step":1,"timestamp":1765970000123}})");
}

TEST(StreamProgressTest, FailedOrMissingEmitterIsIgnored) {
  std::size_t calls = 0;
  EventEmitter throwing = [&](std::string_view, std::string) {
    ++calls;
    throw std::runtime_error("window gone");
  };
  std::string buffer;
  // A throwing emitter must not fail the append, or a lost window would end the stream. The empty
  // emitter below is tolerated too, and the final count of 1 proves that the throwing one was
  // really called.
  EXPECT_TRUE(append_stream_delta_with_progress(buffer, "a", throwing, "r", {}, true, 1));
  EXPECT_TRUE(append_stream_delta_with_progress(buffer, "b", EventEmitter{}, "r", {}, true, 1));
  EXPECT_EQ(buffer, "ab");
  EXPECT_EQ(calls, 1u);
}

TEST(StreamProgressTest, ItemKeysAndOmissions) {
  ChatProgressItem step;
  step.type = "step_start";
  step.step = 3;
  step.timestamp = 77;
  EXPECT_EQ(chat_progress_payload_json("r\"1", step),
            R"({"request_id":"r\"1","progress":{"type":"step_start","step":3,"timestamp":77}})");

  ChatProgressItem item;
  // Set but empty text is still written, as is a JSON null in the arguments; an empty attachment
  // list adds no artifacts key.
  item.text = "";
  item.args_json = "null";
  set_progress_artifacts(item, {});
  EXPECT_EQ(chat_progress_payload_json("r", item), R"({"request_id":"r","progress":{"args":null,"text":"","timestamp":0}})");

  ToolResultAttachment image;
  image.artifact_key = "k";
  image.kind = ToolResultAttachmentKind::image;
  image.path_or_url = "@session/p.png";
  image.previewable = true;
  ToolResultAttachment broken = image;
  // The byte 0xFF is never valid UTF-8, so this attachment cannot be serialized. It is dropped
  // alone, and the good one beside it is kept.
  broken.label = "\xff";
  set_progress_artifacts(item, {image, broken});
  EXPECT_EQ(chat_progress_payload_json("r", item),
            R"({"request_id":"r","progress":{"args":null,"text":"","timestamp":0,"artifacts":[{"artifactKey":"k",)"
            R"("kind":"image","pathOrUrl":"@session/p.png","previewable":true}]}})");
}

TEST(StreamProgressTest, EmitChatProgressIgnoresAFailedEmit) {
  ChatProgressItem item;
  item.type = "tool";
  RecordingEmitter rec;
  emit_chat_progress(rec.emitter(), "req", item);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].name, "chat:progress");
  // The item's own timestamp of 0 is sent; this function does not read the clock.
  EXPECT_EQ(rec.events[0].payload, R"({"request_id":"req","progress":{"type":"tool","timestamp":0}})");
  const EventEmitter throwing = [](std::string_view, std::string) { throw std::runtime_error("closed"); };
  EXPECT_NO_THROW(emit_chat_progress(throwing, "req", item));
  EXPECT_NO_THROW(emit_chat_progress(EventEmitter{}, "req", item));
}

}  // namespace
}  // namespace halvet
