/*
 * Checks what the request reports leave behind: text lines and events in the log, one line for
 * each sent payload in a session's usage ledger, and a refreshed row in the sessions index. The
 * log tests call a report function in an isolated home and compare the log with counts worked out
 * by hand. The ledger tests add a session folder, a two-row index and a fixed clock, so times and
 * index contents can be compared exactly. Their usage hooks are installed before each test and
 * cleared after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "infra/llm/llm_reports.h"
#include "infra/logger.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/session/sessions_index.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/test_support.h"
#include "telemetry/session_usage.h"

namespace halvet {
namespace {

// The identity of one OpenAI-compatible stream attempt, as the usage ledger receives it.
StreamCallIdentity payload_call(std::string session_id, std::string request_id, std::uint32_t step,
                                std::uint64_t attempt) {
  return StreamCallIdentity{.provider = "openai",
                            .route = "openai_chat_completions",
                            .session_id = std::move(session_id),
                            .request_id = std::move(request_id),
                            .step = step,
                            .attempt = attempt};
}

namespace fs = std::filesystem;
using nlohmann::json;
using halvet::testing::lines_with;
using halvet::testing::slurp;

// The fields of the first "[event] " line of the named event; null when there is none.
json event_fields(const std::string& log, const std::string& name) {
  const std::vector<json> events = testing::log_events(log, name);
  return events.empty() ? json(nullptr) : events.front();
}

class ReportsTest : public testing::IsolatedHomeTest {
 protected:
  ReportsTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  std::string log_text() const { return home_.log_text(); }
};

// The three parts are counted differently: text and reasoning add to both the characters and the
// token estimate, the context payload only to the estimate.
LlmMessage memory_message(const std::string& block) {
  return make_llm_message("user", {LlmContentPart::text("<long_term_memory>" + block + "</long_term_memory>"),
                                   LlmContentPart::reasoning("é"),
                                   LlmContentPart::context("registry_v1", json{{"long", std::string(50, 'x')}})});
}

// Four messages carry the tag but only the third is measured: the first is not from the user, the
// second has the tag in a context part, and the fourth comes after a match. The result is 18 + 2 +
// 19 + 1 = 40 characters and 8 + 10 + 1 + 16 = 35 tokens, where 16 is 61 characters of context
// JSON divided by 4 and rounded up.
TEST_F(ReportsTest, MemoryReportMeasuresTheFirstUserMemoryBlock) {
  const MemoryRecallSummary recall{.scope_key = "ws:abc", .selected_sessions = 4, .selected_fragments = 5};
  std::vector<LlmMessage> messages = {
      make_text_message("assistant", "<long_term_memory>not this</long_term_memory>"),
      make_llm_message("user", {LlmContentPart::context("memory", json("<long_term_memory>nor this"))}),
      memory_message("ab"),
      memory_message("a much longer second block"),
  };
  log_memory_payload("req-1", 2, 3, recall, messages);
  const std::string log = log_text();
  // Text and reasoning characters: 18 + 2 + 19 tag characters and one "é".
  const std::uint64_t chars = 39 + 1;
  // 8 per message + ceil(39 ASCII / 4) + ceil(1 other / 2) + the context payload's text.
  const std::uint64_t tokens = 8 + 10 + 1 + (std::string(R"({"long":"")").size() + 50 + 1 + 3) / 4;
  auto lines = lines_with(log, "[memory] ");
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_TRUE(lines[0].ends_with("[memory] Final runtime memory payload ready (request=req-1 step=2 attempt=3 "
                                 "scope_key=ws:abc scope_hint=- selected_sessions=4 selected_fragments=5 "
                                 "injected_chars=" +
                                 std::to_string(chars) + " est_tokens=" + std::to_string(tokens) + ")"))
      << lines[0];
  // The whole object is compared, so an added or missing field fails. The empty scope hint stays
  // an empty string here but is a dash in the text line.
  EXPECT_EQ(event_fields(log, "memory.inject"), json({{"status", "payload_ready"},
                                                      {"step", 2},
                                                      {"attempt", 3},
                                                      {"scope", "ws:abc"},
                                                      {"scope_key", "ws:abc"},
                                                      {"scope_hint", ""},
                                                      {"sessions", 4},
                                                      {"fragments", 5},
                                                      {"injected_chars", chars}}));
  EXPECT_EQ(lines_with(log, "memory.inject").size(), 1u);
}

// A report needs both a recall summary and a tagged text part in a user message. Each of the first
// three calls lacks one of them and must stay silent; the last has both and shows that this recall
// does get logged.
TEST_F(ReportsTest, NoMemoryReportWithoutBlockOrRecall) {
  const MemoryRecallSummary recall{.scope_key = "k", .scope_hint = "h"};
  log_memory_payload("r", 1, 1, recall,
                     {make_text_message("assistant", "<long_term_memory>x"),
                      make_llm_message("user", {LlmContentPart::context("m", json("<long_term_memory>"))})});
  log_memory_payload("r", 1, 1, std::nullopt, {memory_message("x")});
  log_memory_payload("r", 1, 1, recall, {});
  write_log_line(kLogInfo, "marker");  // the log exists, so an empty search means something
  const std::string log = log_text();
  EXPECT_FALSE(lines_with(log, "marker").empty());
  EXPECT_TRUE(lines_with(log, "[memory]").empty()) << log;
  EXPECT_TRUE(lines_with(log, "memory.inject").empty()) << log;

  log_memory_payload("r", 1, 1, recall, {memory_message("x")});
  auto lines = lines_with(log_text(), "[memory]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("scope_hint=h "), std::string::npos);
  EXPECT_EQ(event_fields(log_text(), "memory.inject")["scope_hint"], "h");
}

TEST_F(ReportsTest, PromptMetricsLine) {
  const std::vector<LlmMessage> messages = {make_text_message("user", "abcdefgh")};
  // system 1 token, message 8 + 2, tools text [{"name":"t"}] (14 characters) 4.
  log_prompt_metrics("openai", "req-9", false, "abcd", messages, json::array({json{{"name", "t"}}}));
  // The two Han characters count as 2 characters, not 6 bytes, and as ceil(2 / 2) = 1 token. The
  // lone 0xff byte is not valid UTF-8, so writing the tool list fails and adds nothing: 1 + 10 + 0
  // = 11.
  log_prompt_metrics("gemini", "req-9", true, "日本", messages, json(std::string("\xff")));
  auto lines = lines_with(log_text(), "[llm] prompt_metrics");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[llm] prompt_metrics provider=openai request=req-9 compact_mode=off "
                                 "system_prompt_chars=4 tool_payload_chars=14 total_prompt_est_tokens=15"))
      << lines[0];
  // A tool list that cannot be written counts as empty.
  EXPECT_TRUE(lines[1].ends_with("[llm] prompt_metrics provider=gemini request=req-9 compact_mode=on "
                                 "system_prompt_chars=2 tool_payload_chars=0 total_prompt_est_tokens=11"))
      << lines[1];
}

// Session s1 starts with an outdated usage summary in its index row and s0 with none. The first
// shows whether a refresh happened, the second whether it touched another session's row.
class PayloadUsageTest : public ReportsTest {
 protected:
  void SetUp() override {
    install_session_usage_hooks();
    session_ = sessions_dir().value() / "s1";
    fs::create_directories(session_);
    SessionIndexEntry other{.id = "s0", .title = "older", .created_at = 1, .updated_at = 1};
    SessionIndexEntry mine{.id = "s1",
                           .title = "mine",
                           .created_at = 5,
                           .updated_at = 5,
                           .usage = SessionUsageSummary{.provider_tokens = {.observed = true, .input = 1}}};
    ASSERT_TRUE(write_sessions_index({mine, other}));
    index_file_ = sessions_dir().value() / "sessions.index.json";
  }

  void TearDown() override {
    // The recorder and the loader are set for the whole process; left in place they would still be
    // active in later tests.
    set_payload_usage_recorder(nullptr);
    set_session_usage_loader(nullptr);
  }

  std::vector<SessionUsageEvent> ledger() { return read_session_usage_events(session_).value(); }

  fs::path session_;
  fs::path index_file_;
  ScopedFakeClock clock_{SystemTime(std::chrono::milliseconds(1'700'000'000'123))};
};

TEST_F(PayloadUsageTest, EachSendAddsOneLineAndRefreshesTheIndexRow) {
  SessionUsageEvent answered{.type = SessionUsageEvent::Type::response_completed,
                             .session_id = "s1",
                             .request_id = "r0",
                             .provider = "openai",
                             .model = "m",
                             .provider_input_tokens = 100,
                             .provider_output_tokens = 20};
  // This goes straight into the ledger, past the recorder, so the index row keeps the 1 input
  // token from SetUp until a recorded payload refreshes it.
  ASSERT_TRUE(append_session_usage_event(session_, answered));

  // The recorder is given the dump folder but writes to the ledger in its parent, the session
  // folder. The dump folder itself need not exist.
  record_payload_usage(session_ / "payload_dumps", payload_call("s1", "r1", 3, 1), "gpt-x");
  clock_.advance(std::chrono::milliseconds(10));
  record_payload_usage(session_ / "payload_dumps", payload_call("s1", "r1", 3, 2), "gpt-x");

  const auto events = ledger();
  ASSERT_EQ(events.size(), 3u);
  // Entry 0 is the answered event, so each attempt number is also the position of its line.
  for (std::uint64_t attempt : {1, 2}) {
    const SessionUsageEvent& e = events[attempt];
    EXPECT_EQ(e.type, SessionUsageEvent::Type::payload_sent);
    EXPECT_EQ(e.attempt, attempt);
    EXPECT_EQ(e.step, 3u);
    EXPECT_EQ(e.session_id, "s1");
    EXPECT_EQ(e.request_id, "r1");
    EXPECT_EQ(e.provider, "openai");
    EXPECT_EQ(e.model, "gpt-x");
    EXPECT_EQ(e.timestamp_ms, 1'700'000'000'123u + (attempt - 1) * 10);
  }
  const auto rows = load_sessions_index().value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "s1");
  const SessionUsageSummary on_disk = load_session_usage_summary(session_).value();
  // The row must match the summary loaded from the session folder: 100 input tokens in place of
  // the seeded 1, and the time of the second attempt.
  EXPECT_EQ(rows[0].usage, on_disk);
  EXPECT_EQ(on_disk.provider_tokens.input, 100u);
  EXPECT_EQ(on_disk.updated_at_ms, 1'700'000'000'133u);
  EXPECT_FALSE(rows[1].usage);
  EXPECT_TRUE(lines_with(log_text(), "[session_usage]").empty()) << log_text();
}

TEST_F(PayloadUsageTest, NoDumpFolderRecordsNothing) {
  const std::string index_before = slurp(index_file_);
  record_payload_usage(std::nullopt, payload_call("s1", "r1", 1, 1), "m");
  // A bare relative name has an empty parent path, so it names no session folder; a ledger written
  // anyway would land in the working directory.
  record_payload_usage(fs::path("payload_dumps"), payload_call("s1", "r1", 1, 1), "m");
  EXPECT_FALSE(fs::exists(session_ / "session_usage_events.jsonl"));
  EXPECT_FALSE(fs::exists("session_usage_events.jsonl"));
  EXPECT_EQ(slurp(index_file_), index_before);
}

TEST_F(PayloadUsageTest, LedgerFailureIsOneInfoLineAndNoIndexUpdate) {
  const std::string index_before = slurp(index_file_);
  // A regular file stands where the session folder should be, so no ledger can be created below
  // it. The temporary stream closes at the end of the statement, before the call that runs into
  // the file.
  std::ofstream(home_.path() / "blocker") << "file";
  record_payload_usage(home_.path() / "blocker" / "payload_dumps", payload_call("s1", "r7", 1, 1), "m");
  const auto lines = lines_with(log_text(), "[session_usage]");
  ASSERT_EQ(lines.size(), 1u) << log_text();
  EXPECT_NE(lines[0].find("[INFO] [session_usage] Failed to record payload usage for request r7: "),
            std::string::npos)
      << lines[0];
  // s1 does have an index row, so an unchanged file shows that a failed ledger write also prevents
  // the refresh.
  EXPECT_EQ(slurp(index_file_), index_before);
}

}  // namespace
}  // namespace halvet
