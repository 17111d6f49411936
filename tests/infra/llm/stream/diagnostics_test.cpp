/*
 * Pins what the logging code records when a model stream stalls or comes back empty. Excerpts are
 * collected in a StreamDiagnostics ring, which log_stream_stall turns into numbered warning lines
 * and one api.stream_stall event, adding the unfinished frame and the unread buffer. For empty
 * answers, log_empty_response returns a report and logs the same facts, and
 * empty_response_user_text turns such a report into a localized message. Tests that log run in an
 * isolated home and read the log text back after the call, so the checks compare rendered output.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "infra/file_hash.h"
#include "infra/llm/stream/empty_response.h"
#include "infra/llm/stream/stream_diagnostics.h"
#include "infra/logger.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;
using halvet::testing::lines_with;
using halvet::testing::log_events;

// The text after "] " of the level tag, i.e. the message of a log line.
std::string message_of(const std::string& line) { return line.substr(line.find("] [WARN] ") + 9); }

// Repeats a whole string, since the std::string fill constructor can repeat only a single byte and
// "é" takes two in UTF-8.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Chooses the log profile when the home is built. The default is debug, the profile under which
// the stall event carries its excerpt; a derived fixture passes another name to see what is held
// back.
class LoggedTest : public testing::IsolatedHomeTest {
 protected:
  explicit LoggedTest(const char* profile = "debug") : IsolatedHomeTest({.log_profile = profile}) {}
  // Returns a copy of the log as it stands now, so take it after the code under test has logged;
  // later lines do not appear in it.
  std::string log() const { return home_.log_text(); }
};

TEST(StreamExcerptTest, TailKeepsTheLastCharactersBehindAMarker) {
  // 699 two-byte characters and one "z" make 700 characters but 1399 bytes, so a limit applied to
  // bytes would wrongly cut this text.
  const std::string k700 = repeat("é", 699) + "z";
  // The limit applies to the kept tail, and the marker comes on top of it: "abcdef" with a limit
  // of 5 loses its "a" and gains the 14-character marker. Text that exactly meets the limit gets
  // no marker.
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "...[truncated]bcdef"},
      {"ééééé", 4, "...[truncated]éééé"},  // characters, not bytes
      {k700, 700, k700},
      {"x" + k700, 700, "...[truncated]" + k700},
  };
  // The byte length in the failure message is enough to tell the cases apart: 0, 5, 6, 10, 1399
  // and 1400.
  for (const Case& c : cases) EXPECT_EQ(tail_with_marker(c.text, c.max), c.expected) << c.text.size();
}

TEST(StreamExcerptTest, RingKeepsTheLastSixExcerptsCutTo700Characters) {
  StreamDiagnostics d;
  // The seventh call pushes out "c1", so the ring runs from "c2" at the front to "c7" at the back.
  for (int i = 1; i <= 7; ++i) remember_stream_excerpt(d, "chunk", std::nullopt, i, "c" + std::to_string(i));
  ASSERT_EQ(d.excerpts.size(), 6u);
  EXPECT_EQ(d.excerpts.front().data, "c2");
  EXPECT_EQ(d.excerpts.back().data, "c7");

  // One character over the limit, with the odd one first: the cut must drop exactly the "a" and
  // keep the 700 that follow.
  const std::string frame701 = "a" + std::string(700, 'b');
  remember_stream_excerpt(d, "frame", "delta", 701, frame701);
  EXPECT_EQ(d.excerpts.back().kind, "frame");
  EXPECT_EQ(d.excerpts.back().event, "delta");
  // The character count describes the data before the cut, so a reader of the log can tell how
  // much is gone.
  EXPECT_EQ(d.excerpts.back().chars, 701u);
  EXPECT_EQ(d.excerpts.back().data, "...[truncated]" + std::string(700, 'b'));
  // At exactly 700 characters the data is stored whole, which fixes the limit as inclusive.
  remember_stream_excerpt(d, "frame", std::nullopt, 700, std::string(700, 'b'));
  EXPECT_EQ(d.excerpts.back().data, std::string(700, 'b'));

  // A two-byte character split across chunks: raw byte counts, replaced text.
  const std::string e = "é";
  // Passes the first byte of "é" without its second, as happens when a network read ends in the
  // middle of a character. The stored excerpt must be valid UTF-8, so the lone byte turns into
  // U+FFFD, the bytes EF BF BD.
  remember_stream_excerpt(d, "chunk", std::nullopt, 2, "a" + e.substr(0, 1));
  remember_stream_excerpt(d, "chunk", std::nullopt, 2, e.substr(1) + "b");
  // The ring was already full, so the two newest entries sit at indexes 4 and 5.
  EXPECT_EQ(d.excerpts[4].data, "a\xEF\xBF\xBD");
  // The byte count is the caller's number for the raw chunk. It stays 2 although the repaired text
  // takes four bytes.
  EXPECT_EQ(d.excerpts[4].bytes, 2u);
  // The literal is split in two because "b" is a hex digit and would otherwise be read as part of
  // the \xBD escape.
  EXPECT_EQ(d.excerpts[5].data, "\xEF\xBF\xBD" "b");
  EXPECT_EQ(d.excerpts[5].chars, 2u);
}

TEST(StreamExcerptTest, CountersSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add(1, 2), 3u);
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  // Plain unsigned addition would wrap here: the maximum minus 1, plus 5, comes out as 3. The sum
  // has to stick at the maximum instead, while the line above reaches the maximum exactly, without
  // overflow.
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
}

class StallReportTest : public LoggedTest {};

TEST_F(StallReportTest, UnfinishedFrameAndBufferAreKeptAndRingEntriesGiveWay) {
  // The counters are set by hand and deliberately disagree with the seven excerpts below. The
  // event must still report 7, 3 and 900, which shows that remembering an excerpt leaves these
  // totals alone.
  StreamDiagnostics d{.chunk_count = 7, .frame_count = 3, .byte_count = 900};
  for (int i = 1; i <= 7; ++i) {
    // The loop index doubles as the byte count, so "f4" is logged with bytes=4 but chars=2. Only
    // the last frame has an event name; the others are logged with "-".
    remember_stream_excerpt(d, "frame", i == 7 ? std::optional<std::string>("delta") : std::nullopt, i,
                            "f" + std::to_string(i));
  }
  // The last three arguments are the unread buffer, the event name of the open frame and that
  // frame's data. The blank event name is treated as absent and logged as "-".
  log_stream_stall({"openai", "openai_chat_completions", "", "r1", 2, 1}, 1500, "chunk_timeout_or_stream_error",
                   "Stream timeout - no data received for 5 seconds", true, d, "data: {\"par", "  ", "{\"a\":1");

  const std::string text = log();
  const auto lines = lines_with(text, "[llm] stream_gateway_response ");
  // The ring holds f2 to f7, and the open frame and the buffer need two places. The report stays
  // at six entries, so f2 and f3 give way.
  ASSERT_EQ(lines.size(), 6u) << text;
  // Numbering starts at 1 for the entries that are reported, so f4 gets seq=1 although it was the
  // fourth frame remembered.
  EXPECT_EQ(message_of(lines[0]),
            "[llm] stream_gateway_response provider=openai endpoint_group=openai_chat_completions request=r1 step=2 "
            "attempt=1 seq=1 kind=frame event=- bytes=4 chars=2 data=f4");
  EXPECT_NE(lines[3].find("seq=4 kind=frame event=delta bytes=7 chars=2 data=f7"), std::string::npos);
  EXPECT_NE(lines[4].find("seq=5 kind=open_frame event=- bytes=6 chars=6 data={\"a\":1"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("seq=6 kind=trailing_buffer event=- bytes=11 chars=11 data=data: {\"par"),
            std::string::npos) << lines[5];
  // The ring itself is left as it was.
  EXPECT_EQ(d.excerpts.size(), 6u);

  const auto stalls = log_events(text, "api.stream_stall");
  ASSERT_EQ(stalls.size(), 1u);
  const json& f = stalls[0];
  // The event joins the same six entries with newlines, none after the last, and marks them "#1"
  // to "#6" where the warning lines use seq=. The hash and the length below are taken over exactly
  // this text.
  const std::string expected_excerpt =
      "#1 kind=frame event=- bytes=4 chars=2 data=f4\n#2 kind=frame event=- bytes=5 chars=2 data=f5\n"
      "#3 kind=frame event=- bytes=6 chars=2 data=f6\n#4 kind=frame event=delta bytes=7 chars=2 data=f7\n"
      "#5 kind=open_frame event=- bytes=6 chars=6 data={\"a\":1\n"
      "#6 kind=trailing_buffer event=- bytes=11 chars=11 data=data: {\"par";
  EXPECT_EQ(f["gateway_response_hash"], short_sha256_hex(expected_excerpt));
  // size() counts bytes, which equals the character count here because the expected text is pure
  // ASCII.
  EXPECT_EQ(f["gateway_response_excerpt_chars"], expected_excerpt.size());
  // Counts just the unread buffer, the 11 bytes of its partial data line, and not the open frame.
  EXPECT_EQ(f["gateway_response_trailing_bytes"], 11);
  EXPECT_EQ(f["gateway_response_chunk_count"], 7);
  EXPECT_EQ(f["gateway_response_frame_count"], 3);
  EXPECT_EQ(f["gateway_response_bytes"], 900);
  EXPECT_EQ(f["status"], "chunk_timeout_or_stream_error");
  EXPECT_EQ(f["saw_stream_payload"], true);
  EXPECT_EQ(f["dur_ms"], 1500);
  EXPECT_TRUE(f.contains("gateway_response_excerpt"));
}

TEST_F(StallReportTest, BlankOpenFrameAddsNothingAndAnEmptyReportHasOneLine) {
  StreamDiagnostics d;
  const std::string reason(200, 'r');
  // The open frame has an event name, but its data is only whitespace. The data decides, so no
  // entry is made, and with an empty ring and buffer the report falls back to its single "empty"
  // line.
  log_stream_stall({"gemini", "gemini_generate_content", "", "r9", 1, 2}, 30, "first_payload_timeout", reason, false, d,
                   "", "message", " \n ");
  const std::string text = log();
  // The space at the end of the search text matters: without it the stream_gateway_response_empty
  // line would match too.
  EXPECT_TRUE(lines_with(text, "[llm] stream_gateway_response ").empty());
  const auto empty_lines = lines_with(text, "stream_gateway_response_empty");
  ASSERT_EQ(empty_lines.size(), 1u);
  // The warning line carries the full 200-character reason, while the event below cuts it to its
  // first 160 and puts the marker at the end. Excerpts are cut the other way round and keep their
  // tail.
  EXPECT_EQ(message_of(empty_lines[0]),
            "[llm] stream_gateway_response_empty provider=gemini endpoint_group=gemini_generate_content request=r9 "
            "step=1 attempt=2 reason=" + reason);
  const auto stalls = log_events(text, "api.stream_stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0]["reason"], std::string(160, 'r') + "...[truncated]");
  EXPECT_EQ(stalls[0]["gateway_response_excerpt_chars"], 0);
  // The hash field is present even with nothing to hash, so a consumer of the event need not
  // handle a missing key.
  EXPECT_EQ(stalls[0]["gateway_response_hash"], short_sha256_hex(""));
  EXPECT_EQ(stalls[0]["gateway_response_chunk_count"], 0);
}

class SupportStallReportTest : public LoggedTest {
 protected:
  SupportStallReportTest() : LoggedTest("support") {}  // its log is support.log
};

TEST_F(SupportStallReportTest, StreamContentStaysOutOfTheLogOutsideDebug) {
  StreamDiagnostics d;
  // Puts recognizable text in the ring, and the call below puts more in the buffer, so both routes
  // into the log are covered.
  remember_stream_excerpt(d, "chunk", std::nullopt, 17, "secretive-content");
  log_stream_stall({"openai", "openai_chat_completions", "", "r1", 1, 1}, 5, "stream_error_before_payload", "boom",
                   false, d, "tail-bytes", "", "");
  const std::string text = log();
  const auto stalls = log_events(text, "api.stream_stall");
  ASSERT_EQ(stalls.size(), 1u) << text;
  // Outside debug the excerpt is withheld but its hash stays, so two reports can still be compared
  // without showing any content.
  EXPECT_FALSE(stalls[0].contains("gateway_response_excerpt"));
  EXPECT_TRUE(stalls[0].contains("gateway_response_hash"));
  // Searches the whole log text and not just the event, because the warning lines would carry the
  // same content.
  EXPECT_EQ(text.find("secretive-content"), std::string::npos);
  EXPECT_EQ(text.find("tail-bytes"), std::string::npos);
}

class EmptyResponseLogTest : public LoggedTest {};

TEST_F(EmptyResponseLogTest, ReportCutsTheErrorAndLogsNoneAndAnEmptyError) {
  const ProviderUsage usage{.input_tokens = 12, .output_tokens = 0, .observed = true};
  const EmptyResponseCounts counts{.thinking_chars = 40, .block_count = 1};
  EmptyResponseReport plain =
      log_empty_response({"anthropic", "anthropic_messages", "", "r2", 4, 1}, "anthropic_stream_empty_result",
                         std::nullopt, counts, true, usage, std::nullopt);
  EXPECT_EQ(plain.thinking_chars, 40u);
  EXPECT_EQ(plain.block_count, 1u);
  // The returned report keeps "no error" distinct from an empty one. That difference is lost in
  // the log, where the line ends in "error=" and the event has an empty error_code.
  EXPECT_FALSE(plain.error.has_value());
  EXPECT_EQ(plain.usage.input_tokens, 12u);

  EmptyResponseReport failed =
      log_empty_response({"openai", "openai_chat_completions", "", "r3", 1, 2},
                         "openai_empty_stream_non_stream_replay_failed", "stop", {}, false, {}, std::string(300, 'e'));
  // The error is cut in the report itself, 240 of 300 characters plus the marker, and the log line
  // and the event show that same cut text.
  EXPECT_EQ(failed.error, std::string(240, 'e') + "...[truncated]");
  EXPECT_EQ(failed.provider_finish_reason, "stop");

  const std::string text = log();
  const auto lines = lines_with(text, "[llm] empty chat model response");
  ASSERT_EQ(lines.size(), 2u);
  // An absent finish reason is written as "none", and zero counts are still printed, so the line
  // has the same keys for both reports.
  EXPECT_EQ(message_of(lines[0]),
            "[llm] empty chat model response provider=anthropic endpoint_group=anthropic_messages request=r2 step=4 "
            "attempt=1 status=anthropic_stream_empty_result finish_reason=none assistant_text_chars=0 "
            "thinking_chars=40 reasoning_replay_chars=0 block_count=1 tool_calls=0 saw_stream_payload=true "
            "provider_usage_observed=true provider_input_tokens=12 provider_output_tokens=0 "
            "provider_cache_read_input_tokens=0 provider_cache_creation_input_tokens=0 error=");
  EXPECT_TRUE(lines[1].ends_with("finish_reason=stop assistant_text_chars=0 thinking_chars=0 reasoning_replay_chars=0 "
                                 "block_count=0 tool_calls=0 saw_stream_payload=false provider_usage_observed=false "
                                 "provider_input_tokens=0 provider_output_tokens=0 provider_cache_read_input_tokens=0 "
                                 "provider_cache_creation_input_tokens=0 error=" +
                                 std::string(240, 'e') + "...[truncated]"))
      << lines[1];
  const auto evs = log_events(text, "api.empty_response");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["provider_finish_reason"], "none");
  EXPECT_EQ(evs[0]["error_code"], "");
  EXPECT_EQ(evs[0]["saw_stream_payload"], true);
  EXPECT_EQ(evs[1]["provider_finish_reason"], "stop");
  EXPECT_EQ(evs[1]["error_code"], std::string(240, 'e') + "...[truncated]");
}

// Sets the fields that the cause depends on. The fixed request "r1" and step 3 give the reference
// "r1-3" expected at the end of the messages.
EmptyResponseReport report(std::string status, std::optional<std::string> finish, bool saw_payload,
                           std::uint64_t thinking = 0, std::uint64_t replay = 0,
                           std::optional<std::string> error = std::nullopt) {
  EmptyResponseReport r;
  r.request_id = "r1";
  r.step = 3;
  r.status = std::move(status);
  r.provider_finish_reason = std::move(finish);
  r.saw_stream_payload = saw_payload;
  r.thinking_chars = thinking;
  r.reasoning_replay_chars = replay;
  r.error = std::move(error);
  return r;
}

// The cases also pin which cause wins when several apply. An error beats a safety finish, safety
// beats a missing payload, and a missing payload beats reasoning text, even 500 characters of it.
// Status and finish reason are matched without regard to case, and an empty finish reason counts
// as none.
TEST(EmptyResponseTextTest, EveryCauseInEveryLanguage) {
  const std::string code = "EMPTY_MODEL_RESPONSE_ROOT_CAUSE: ";
  struct Case {
    const char* label;
    EmptyResponseReport report;
    std::string en, zh, ja;  // cause and advice sentences joined by one blank
  } cases[] = {
      {"error wins over safety", report("openai_stream_empty_result", "safety", true, 0, 0, "timeout"),
       "The connection was unstable and the AI service could not return a response after several attempts. Please "
       "check your network connection and try again.",
       "网络连接不稳定，AI 服务多次尝试后仍未能返回内容。 请检查网络连接后重试。",
       "ネットワーク接続が不安定で、AI サービスは再試行しても応答を返せませんでした。 "
       "ネットワーク接続を確認してから再試行してください。"},
      {"replay also empty", report("gemini_non_stream_replay_empty_result", "STOP", true),
       "The AI service retried but still did not generate any content. Please try again in a moment, or rephrase "
       "your question.",
       "AI 服务重试后仍然没有生成任何内容。 请稍后重试，或换一种说法重新提问。",
       "AI サービスは再試行しても内容を生成しませんでした。 "
       "しばらくしてから再試行するか、表現を変えて質問してください。"},
      {"safety in capitals", report("OPENAI_STREAM_EMPTY_RESULT", "SAFETY", false, 10),
       "This request triggered a content safety policy, so the AI returned no content. Please adjust your question "
       "and try again.",
       "这次请求触发了内容安全策略，AI 没有返回内容。 请调整提问内容后重试。",
       "このリクエストはコンテンツ安全ポリシーに該当し、AI は応答を返しませんでした。 "
       "質問内容を調整してから再試行してください。"},
      {"content_filter", report("openai_stream_empty_result", "content_filter", true),
       "This request triggered a content safety policy, so the AI returned no content. Please adjust your question "
       "and try again.",
       "这次请求触发了内容安全策略，AI 没有返回内容。 请调整提问内容后重试。",
       "このリクエストはコンテンツ安全ポリシーに該当し、AI は応答を返しませんでした。 "
       "質問内容を調整してから再試行してください。"},
      {"refusal capitalised", report("anthropic_stream_empty_result", "Refusal", true),
       "The AI declined this request without giving a specific explanation. Please adjust your question and try "
       "again.",
       "AI 拒绝了这次请求，但没有给出具体说明。 请调整提问内容后重试。",
       "AI はこのリクエストを拒否しましたが、具体的な説明はありませんでした。 "
       "質問内容を調整してから再試行してください。"},
      {"no payload beats reasoning", report("gemini_stream_empty_result", "stop", false, 500),
       "No response data was received from the AI service, usually due to a dropped connection or a temporary "
       "outage. Please check your network connection and try again.",
       "没有收到 AI 服务返回的任何数据，通常是网络中断或服务暂时不可用。 请检查网络连接后重试。",
       "AI サービスからの応答データが届きませんでした。多くの場合、ネットワーク中断やサービスの一時的な停止が原因です。 "
       "ネットワーク接続を確認してから再試行してください。"},
      {"status without payload", report("anthropic_stream_empty_Without_Payload", "stop", true),
       "No response data was received from the AI service, usually due to a dropped connection or a temporary "
       "outage. Please check your network connection and try again.",
       "没有收到 AI 服务返回的任何数据，通常是网络中断或服务暂时不可用。 请检查网络连接后重试。",
       "AI サービスからの応答データが届きませんでした。多くの場合、ネットワーク中断やサービスの一時的な停止が原因です。 "
       "ネットワーク接続を確認してから再試行してください。"},
      {"reasoning replay only", report("openai_stream_empty_result", std::nullopt, true, 0, 7),
       "The AI only finished its internal reasoning and did not produce a final answer. Please try again, or "
       "rephrase your question.",
       "AI 只完成了内部思考，没有输出最终回答。 请重试，或换一种说法重新提问。",
       "AI は内部的な思考のみを行い、最終的な回答を出力しませんでした。 再試行するか、表現を変えて質問してください。"},
      {"no finish reason", report("openai_stream_empty_result", "", true),
       "The AI returned no content this time. Please try again in a moment.",
       "AI 这次没有返回任何内容。 请稍后重试。",
       "AI は今回、内容を返しませんでした。 しばらくしてから再試行してください。"},
      {"finish stop", report("openai_stream_empty_result", "stop", true),
       "The AI ended its response but produced no content. Please try again in a moment.",
       "AI 结束了这次回答，但没有产出任何内容。 请稍后重试。",
       "AI は応答を終了しましたが、内容を生成しませんでした。 しばらくしてから再試行してください。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The prefix comes before the text in all languages and is not translated, so support tools
    // can search for one fixed string.
    EXPECT_EQ(empty_response_user_text(c.report, "en"), code + c.en + " (Error reference: r1-3)");
    // The Chinese and Japanese forms use full-width brackets and no space before them, unlike the
    // English one.
    EXPECT_EQ(empty_response_user_text(c.report, "zh"), code + c.zh + "（错误参考号：r1-3）");
    EXPECT_EQ(empty_response_user_text(c.report, "cn"), code + c.zh + "（错误参考号：r1-3）");
    EXPECT_EQ(empty_response_user_text(c.report, "ja"), code + c.ja + "（エラー参照番号：r1-3）");
    // Only the exact codes select a language.
    for (const char* other : {"zh-CN", "JA", "", "fr"}) {
      // No case folding or region matching takes place: "JA" and "zh-CN" get English, as do an
      // empty and an unknown code.
      EXPECT_EQ(empty_response_user_text(c.report, other), code + c.en + " (Error reference: r1-3)") << other;
    }
  }
}

}  // namespace
}  // namespace halvet
