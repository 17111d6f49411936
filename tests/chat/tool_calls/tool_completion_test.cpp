/*
 * Verifies what finishing a tool call leaves behind. One call to finish_tool_call writes a log
 * event, sends a telemetry event through the services callback, and returns a progress entry for
 * the page along with a record; the fixture gathers these so that a test can compare them. They
 * differ on purpose in status words, in redaction and in how much of a large result they hold. The
 * remaining tests cover small helpers for the log action, the error of an MCP result, prompt
 * paragraphs and model fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/turn_services.h"
#include "chat/tool_calls/tool_completion.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

// Owns its strings, because the name reaches the callback as a string_view that need not outlive
// the call.
struct CompletionTrackedEvent {
  std::string name;
  std::optional<std::string> session;
  Json properties;
};

class ToolCompletionTest : public testing::IsolatedHomeTest {
 protected:
  ToolCompletionTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    // The callback captures the fixture, which also owns services_, so it cannot be left pointing
    // at a destroyed tracked_.
    services_.track_event = [this](std::string_view name, std::optional<std::string> session, Json properties) {
      tracked_.push_back({std::string(name), std::move(session), std::move(properties)});
    };
  }

  // The finish struct holds plain pointers to the call, the result and the fixture's members.
  // Temporaries are fine as arguments, because they live until the full expression that calls this
  // helper ends.
  ToolCallCompletion finish(const LlmToolCall& call, const Json& result, std::string status_text, bool failed) {
    ToolCallFinish f;
    f.runtime = &runtime_;
    f.services = &services_;
    f.session_id = "s1";
    f.request_id = "req_1";
    f.step = 2;
    f.call = &call;
    f.result = &result;
    f.shown_result = &result;
    f.status_text = std::move(status_text);
    f.failed = failed;
    f.started = mono_now();
    f.action = tool_call_log_action(call);
    f.model_id = "model-a";
    // Padded on purpose: telemetry must report "model-b".
    f.requested_model_id = " model-b ";
    return finish_tool_call(f);
  }

  LiveSessionRuntime runtime_;
  TurnServices services_;
  std::vector<CompletionTrackedEvent> tracked_;
};

TEST_F(ToolCompletionTest, StatusWordsInTheLogTelemetryProgressAndRecord) {
  struct Case {
    const char* label;
    Json result;
    std::string status_text;
    bool failed;
    const char* event;
    const char* logged_status;
    const char* telemetry_status;
    const char* word;
  };
  // The same outcome is worded differently in each place. A partial result stays "partial" in the
  // log, the progress and the record, but telemetry counts it as completed. A failure is "error"
  // in the log and "failed" everywhere else, and it also changes the name of the log event.
  const Case cases[] = {
      {"ok", Json{{"a", 1}}, "ok", false, "tool.call.done", "completed", "completed", "completed"},
      {"partial", Json{{"a", 1}}, "partial", false, "tool.call.done", "partial", "completed", "partial"},
      {"error", Json{{"error", "FILES_NOT_FOUND: x"}}, "error", true, "tool.call.failed", "error", "failed", "failed"},
  };
  for (const Case& c : cases) {
    const LlmToolCall call{"call_1", "web_fetch", Json{{"url", "https://example.com"}}};
    const ToolCallCompletion completion = finish(call, c.result, c.status_text, c.failed);
    const auto events = home_.log_events(c.event);
    ASSERT_FALSE(events.empty()) << c.label;
    // Log events pile up over the rows, and the first two share the name tool.call.done, so the
    // newest entry is the one to check.
    const Json& fields = events.back();
    EXPECT_EQ(fields["status"], c.logged_status) << c.label;
    EXPECT_EQ(fields["tool_name"], "web_fetch");
    EXPECT_EQ(fields["action"], "");
    EXPECT_EQ(fields["retry_count"], 0);
    EXPECT_EQ(fields["result_size"], to_json_text(c.result).size());
    EXPECT_EQ(fields.contains("error_code"), c.failed) << c.label;
    ASSERT_FALSE(tracked_.empty());
    EXPECT_EQ(tracked_.back().name, "tool.used");
    EXPECT_EQ(tracked_.back().session, "s1");
    EXPECT_EQ(tracked_.back().properties["status"], c.telemetry_status) << c.label;
    EXPECT_EQ(tracked_.back().properties["requested_model_id"], "model-b");
    EXPECT_EQ(tracked_.back().properties["model_id"], "model-a");
    EXPECT_EQ(completion.progress.status, c.word) << c.label;
    EXPECT_EQ(completion.record.status, c.word) << c.label;
  }
  // The code is the part of the error text before the colon, and it is logged for the failed call
  // only.
  EXPECT_EQ(home_.log_events("tool.call.failed").back()["error_code"], "FILES_NOT_FOUND");
  // front() is the first row, whose result {"a":1} is 7 bytes as compact JSON.
  EXPECT_EQ(home_.log_events("tool.call.done").front()["result_size"], 7);
}

TEST_F(ToolCompletionTest, ProgressShowsRedactedArgumentsWhileTheRecordKeepsTheInput) {
  const LlmToolCall call{"call_9", "files", Json{{"action", "write"}, {"path", "a.txt"}, {"content", "secret body"}}};
  const Json result{{"ok", true}, {"path", "a.txt"}};
  const ToolCallCompletion completion = finish(call, result, "ok", false);
  const Json args = Json::parse(*completion.progress.args_json);
  // The body is removed and a flag takes its place, so the page can tell that content was there.
  EXPECT_FALSE(args.contains("content"));
  EXPECT_EQ(args["content_redacted"], true);
  // The record keeps the full input, content included, so it must not be shown where the redacted
  // arguments are expected.
  EXPECT_EQ(completion.record.input, call.arguments);
  EXPECT_EQ(Json::parse(*completion.progress.result_json), result);
  EXPECT_EQ(completion.progress.type, "tool");
  EXPECT_EQ(completion.progress.tool_call_id, "call_9");
  EXPECT_EQ(completion.progress.step, 2u);
  EXPECT_FALSE(completion.progress.mcp_server_name);
  EXPECT_EQ(completion.record.request_id, "req_1");
  EXPECT_EQ(completion.record.step, 2u);
  EXPECT_EQ(completion.record.tool_call_id, "call_9");
  EXPECT_TRUE(completion.record.result_digest.is_object());
  EXPECT_TRUE(parse_rfc3339(completion.record.created_at));
  // The time is written with a numeric UTC offset; a trailing Z would also be valid RFC 3339 but
  // would fail here.
  EXPECT_TRUE(completion.record.created_at.ends_with("+00:00"));
  EXPECT_EQ(home_.log_events("tool.call.done").back()["action"], "write");
}

// A large result reaches the page as a bounded preview; the log still measures all of it.
TEST_F(ToolCompletionTest, ALargeResultIsShownAsABoundedPreview) {
  const LlmToolCall call{"call_big", "mcp_big__export", Json{{"query", "all"}}};
  const Json result{{"content", Json::array({Json{{"type", "text"}, {"text", std::string(3'000'000, 'r')}}})}};
  const ToolCallCompletion completion = finish(call, result, "ok", false);
  ASSERT_TRUE(completion.progress.result_json);
  EXPECT_LE(completion.progress.result_json->size(), kProgressResultBytes);
  // The preview has to parse, so the cut is made inside the long text value and not across the
  // serialised JSON, which would lose its closing brackets.
  const Json shown = Json::parse(*completion.progress.result_json);
  EXPECT_TRUE(shown.at("content").at(0).at("text").get<std::string>().ends_with("...[truncated]"));
  // The limit applies to the result alone; the 4096 extra bytes leave room for the ids, arguments
  // and other fields of the payload around it.
  EXPECT_LE(chat_progress_payload_json("req_1", completion.progress).size(), kProgressResultBytes + 4096);
  // The size is measured on the full result, over 3,000,000 bytes, not on the preview.
  EXPECT_EQ(home_.log_events("tool.call.done").back()["result_size"], to_json_text(result).size());
}

TEST_F(ToolCompletionTest, SkillsReceiptAnnotationUsesTheAttemptCounter) {
  const LlmToolCall first{"call_a", "skills", Json{{"action", " install "}, {"package_ref", "p.zip"}}};
  const LlmToolCall second{"call_b", "SKILLS", Json{{"action", "Install"}, {"package_ref", "p.zip"}}};
  const LlmToolCall not_object{"call_c", "skills", Json::array()};
  const Json a = Json::parse(*finish(first, Json{{"ok", true}}, "ok", false).progress.args_json);
  const Json b = Json::parse(*finish(second, Json{{"ok", true}}, "ok", false).progress.args_json);
  finish(not_object, Json{{"ok", true}}, "ok", false);
  EXPECT_EQ(a["phase_family"], "package");
  EXPECT_EQ(a["presentation_role"], "receipt");
  EXPECT_EQ(a["attempt_seq"], 1);
  // The action is trimmed but its case counts: " install " belongs to the package family, while
  // "Install" falls to mutation. The tool name is matched in any case, as SKILLS is annotated too.
  EXPECT_EQ(b["phase_family"], "mutation");
  EXPECT_EQ(b["attempt_seq"], 2);
  // Two attempts after three calls: the one whose arguments are an array is not counted.
  EXPECT_EQ(runtime_.tool_call_attempts["req_1"].size(), 2u);
}

TEST(ToolCallLogAction, ByTool) {
  // For the files tool the action is logged exactly as sent, spaces included, and "unknown" covers
  // an action that is no text or arguments that are no object. web_fetch gives an empty action
  // even though it has an argument of that name.
  const std::vector<std::pair<LlmToolCall, std::string>> cases = {
      {{"c", "Files", Json{{"action", " Read "}}}, " Read "},
      {{"c", "files", Json{{"action", 1}}}, "unknown"},
      {{"c", "files", Json("x")}, "unknown"},
      {{"c", "web_fetch", Json{{"action", "get"}}}, ""},
  };
  for (const auto& [call, action] : cases) EXPECT_EQ(tool_call_log_action(call), action) << call.name;
}

TEST(ToolErrorMessage, FillsTheErrorOfAFailedMcpResult) {
  // An error that is not blank is left untouched, spaces and all. A missing or blank one is
  // filled, trimmed, from message, from the error in structuredContent, or from the first content
  // text that is not blank, so " " is passed over for "second". When nothing usable is found, no
  // error field is added.
  const std::vector<std::pair<Json, Json>> cases = {
      {Json{{"isError", true}, {"content", {Json{{"type", "text"}, {"text", "  denied  "}}}}},
       Json{{"isError", true}, {"content", {Json{{"type", "text"}, {"text", "  denied  "}}}}, {"error", "denied"}}},
      {Json{{"isError", true}, {"error", " kept "}}, Json{{"isError", true}, {"error", " kept "}}},
      {Json{{"isError", true}, {"message", " m "}}, Json{{"isError", true}, {"message", " m "}, {"error", "m"}}},
      {Json{{"isError", true}, {"error", "  "}, {"content", {Json{{"text", " "}}, Json{{"text", "second"}}}}},
       Json{{"isError", true}, {"error", "second"}, {"content", {Json{{"text", " "}}, Json{{"text", "second"}}}}}},
      {Json{{"isError", true}, {"structuredContent", Json{{"error", " inner "}}}},
       Json{{"isError", true}, {"structuredContent", Json{{"error", " inner "}}}, {"error", "inner"}}},
      {Json{{"isError", true}}, Json{{"isError", true}}},
  };
  for (const auto& [before, after] : cases) {
    // The function edits its argument in place, so each row works on a copy of the constant input.
    Json result = before;
    tool_error_message(result);
    EXPECT_EQ(result, after) << before.dump();
  }
}

TEST(AppendUniqueParagraph, AppendsOnceAfterABlankLine) {
  struct Case {
    std::string target;
    std::string text;
    std::string expected;
  };
  // The text is trimmed, and only the missing newlines are added: "Intro\n" needs one more,
  // "Intro" needs two. An empty target gets both as well. The check for repeats looks for the text
  // anywhere in the target, so "Rule A" is already covered by "Rule A and more". Blank text adds
  // nothing.
  const Case cases[] = {
      {"", "  Rule A  ", "\n\nRule A"},
      {"Intro\n", "Rule A", "Intro\n\nRule A"},
      {"Intro", "Rule A", "Intro\n\nRule A"},
      {"Intro\n\nRule A and more", " Rule A", "Intro\n\nRule A and more"},
      {"Intro", "   ", "Intro"},
  };
  for (const Case& c : cases) {
    std::string target = c.target;
    append_unique_paragraph(target, c.text);
    EXPECT_EQ(target, c.expected) << c.target << "|" << c.text;
  }
}

TEST(ModelEventFields, TrimOnlyTheRequestedModel) {
  // The model id passes through with its spaces, while the requested model is trimmed and left out
  // entirely when that leaves nothing.
  EXPECT_EQ(model_event_fields(" gpt-x ", std::nullopt), (Json{{"model_id", " gpt-x "}}));
  EXPECT_EQ(model_event_fields("m", std::string("   ")), (Json{{"model_id", "m"}}));
  EXPECT_EQ(model_event_fields("m", std::string(" other ")), (Json{{"model_id", "m"}, {"requested_model_id", "other"}}));
}

}  // namespace
}  // namespace halvet
