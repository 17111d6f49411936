#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/stream_timing.h"
#include "infra/logger.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using Lines = std::vector<std::string>;

TEST(SseLinesTest, SplitsChunksIntoCompleteLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Lines> lines;  // returned by each push
    std::string rest;          // buffer after the last push
  };
  const std::vector<Case> cases = {
      {"multi-byte character split between chunks", {"data: h\xC3", "\xA9llo\n"}, {{}, {"data: h\xC3\xA9llo"}}, ""},
      {"three-byte character split twice", {"\xE2", "\x82", "\xAC!\nx"}, {{}, {}, {"\xE2\x82\xAC!"}}, "x"},
      {"line completed by a later chunk", {"abc", "def\n"}, {{}, {"abcdef"}}, ""},
      {"CRLF and LF in one chunk", {"a\r\nb\n"}, {{"a", "b"}}, ""},
      {"carriage return inside a line stays", {"a\rb\n"}, {{"a\rb"}}, ""},
      {"lone carriage return is no break", {"a\rb"}, {{}}, "a\rb"},
      {"CR and LF in different chunks", {"a\r", "\nb"}, {{}, {"a"}}, "b"},
      {"only one CR is removed", {"a\r\r\n"}, {{"a\r"}}, ""},
      {"empty lines are lines", {"\n\r\n"}, {{"", ""}}, ""},
      {"unterminated rest is kept", {"data: 1\ndata: 2"}, {{"data: 1"}}, "data: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto got = push_sse_chunk(buffer, c.chunks[i]);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.lines[i]) << "push " << i;
    }
    EXPECT_EQ(buffer, c.rest);
  }
}

TEST(SseLinesTest, RejectsACompleteLineThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string chunk;
    std::string rest;  // buffer after the failed push
  };
  const std::vector<Case> cases = {
      {"bad byte in the second line drops the first", "ok\n\xFF bad\nrest", "rest"},
      {"overlong encoding", "\xC0\x80\n", ""},
      {"surrogate", "\xED\xA0\x80\n", ""},
      {"above U+10FFFF", "\xF4\x90\x80\x80\n", ""},
      {"truncated sequence before the line feed", "x\xE2\x82\n", ""},
      {"stray continuation byte", "\x80\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    auto got = push_sse_chunk(buffer, c.chunk);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Stream contains invalid UTF-8 data: ")) << got.error();
    EXPECT_GT(got.error().size(), std::string_view("Stream contains invalid UTF-8 data: ").size());
    EXPECT_EQ(buffer, c.rest);
  }
  // A line completed from bytes held over from an earlier chunk: the bytes after the bad
  // line, complete or not, stay.
  {
    std::string held;
    ASSERT_TRUE(push_sse_chunk(held, "ab"));
    ASSERT_FALSE(push_sse_chunk(held, "c\xFF\nnext\npartial"));
    EXPECT_EQ(held, "next\npartial");
  }
  // An invalid byte in the unterminated rest is not judged until its line is complete.
  std::string buffer;
  auto partial = push_sse_chunk(buffer, "good\n\xFF");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, Lines{"good"});
}

TEST(SseLinesTest, AFaultIsReportedAtItsByteIndexWhereverItFalls) {
  struct Case {
    std::string text;
    std::optional<std::string> description;
  };
  const std::string run(37, 'a');  // long enough to be read eight bytes at a time
  const std::vector<Case> cases = {
      {run, std::nullopt},
      {run + "caf\xC3\xA9 " + run + "\xE6\x97\xA5", std::nullopt},
      {run + "\xFF", "invalid utf-8 sequence of 1 bytes from index 37"},
      {run + "\xC3", "incomplete utf-8 byte sequence from index 37"},
      {"\xC3\xA9" + run + "\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 39"},
      {std::string(8, 'b') + "\x80" + run, "invalid utf-8 sequence of 1 bytes from index 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const auto fault = find_utf8_fault(c.text);
    ASSERT_EQ(fault.has_value(), c.description.has_value());
    if (fault) { EXPECT_EQ(fault->description, *c.description); }
  }
}

TEST(SseErrorTextTest, AppendsTheChainOfCauses) {
  EXPECT_EQ(error_with_sources({"error decoding response body", {"transfer closed", "connection reset"}}),
            "error decoding response body; source[1]: transfer closed; source[2]: connection reset");
  EXPECT_EQ(error_with_sources({"send failed", {}}), "send failed");
}

TEST(SseCancelTest, FailsExactlyWhenTheTokenIsSet) {
  std::stop_source source;
  EXPECT_TRUE(check_request_cancelled(source.get_token()).has_value());
  EXPECT_TRUE(check_request_cancelled(std::stop_token{}).has_value());
  std::jthread other([&] { source.request_stop(); });
  other.join();
  auto st = check_request_cancelled(source.get_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "E_REQUEST_CANCELLED");
}

// A private debug log, so the fallback warnings can be read back.
class StreamTimingTest : public testing::IsolatedHomeTest {
 protected:
  StreamTimingTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  // The fields of every api.stream_config event written so far.
  std::vector<nlohmann::json> warnings() const { return home_.log_events("api.stream_config"); }
};

TEST_F(StreamTimingTest, ChunkTimeoutsClampValidValuesAndFallBackOnInvalidOnes) {
  struct Case {
    const char* name;
    const StreamTimingSetting* setting;
    std::optional<std::string> primary;
    std::optional<std::string> alias;
    std::uint64_t secs;
    bool warned;
  };
  const auto* initial = &kInitialChunkTimeout;
  const auto* followup = &kFollowupChunkTimeout;
  const std::vector<Case> cases = {
      {"initial unset", initial, std::nullopt, std::nullopt, 90, false},
      {"followup unset", followup, std::nullopt, std::nullopt, 120, false},
      {"initial zero", initial, "0", std::nullopt, 30, false},
      {"followup zero", followup, "0", std::nullopt, 60, false},
      {"initial too large", initial, "100000", std::nullopt, 600, false},
      {"followup too large", followup, "100000", std::nullopt, 3600, false},
      {"blank primary reads the alias", initial, "  ", "45", 45, false},
      {"unset primary reads the alias", initial, std::nullopt, "45", 45, false},
      {"primary wins over the alias", initial, "120", "45", 120, false},
      {"plus sign", initial, "+100", std::nullopt, 100, false},
      {"letters", initial, "abc", "45", 90, true},
      {"negative", followup, "-5", std::nullopt, 120, true},
      {"beyond 32 bits", initial, "4294967296", std::nullopt, 90, true},
      {"invalid alias", followup, std::nullopt, "x", 120, true},
  };
  std::size_t expected_warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv p(std::string(c.setting->primary), c.primary);
    ScopedEnv a(std::string(c.setting->alias), c.alias);
    EXPECT_EQ(stream_timing_secs(*c.setting), c.secs);
    if (c.warned) ++expected_warnings;
    const auto w = warnings();
    ASSERT_EQ(w.size(), expected_warnings);
    if (c.warned) {
      EXPECT_EQ(w.back()["label"], std::string(c.setting->label));
      EXPECT_EQ(w.back()["status"], "invalid_env_fallback");
      EXPECT_EQ(w.back()["default"], c.setting->default_secs);
      EXPECT_TRUE(w.back()["reason"].get<std::string>().starts_with("Invalid " + std::string(c.setting->label)));
    }
  }
}

TEST_F(StreamTimingTest, HeartbeatIntervalWarnsAtEveryInvalidRead) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t secs;
    bool warned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 15, false}, {"", 15, false},  {"0", 5, false},     {"999", 60, false},
      {"+20", 20, false},        {"-3", 15, true}, {"soon", 15, true},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv v("LLM_STREAM_PROGRESS_HEARTBEAT_INTERVAL_SECS", c.value);
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(stream_heartbeat_interval_secs(), c.secs);
      if (c.warned) ++expected;
      ASSERT_EQ(warnings().size(), expected);
    }
  }
  const auto w = warnings();
  EXPECT_EQ(w.back()["reason"],
            "Invalid stream progress heartbeat interval seconds value in "
            "LLM_STREAM_PROGRESS_HEARTBEAT_INTERVAL_SECS: soon");
  EXPECT_EQ(w.back()["default"], 15);
}

TEST_F(StreamTimingTest, LongReasonIsCutWithAMarker) {
  ScopedEnv v("LLM_STREAM_PROGRESS_HEARTBEAT_INTERVAL_SECS", std::string(300, 'z'));
  EXPECT_EQ(stream_heartbeat_interval_secs(), 15u);
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  const std::string reason = w[0]["reason"];
  EXPECT_EQ(reason.size(), 160u + std::string_view("...[truncated]").size());
  EXPECT_TRUE(reason.ends_with("zz...[truncated]"));
}

TEST_F(StreamTimingTest, EnvironmentSourceReadsTheRowOfThePayloadFlagEachTime) {
  const auto timing = environment_stream_timing();
  ScopedEnv initial("LLM_INITIAL_STREAM_CHUNK_TIMEOUT_SECS", "31");
  ScopedEnv followup("LLM_FOLLOWUP_STREAM_CHUNK_TIMEOUT_SECS", "61");
  EXPECT_EQ(timing.chunk_timeout(false), std::chrono::seconds(31));
  EXPECT_EQ(timing.chunk_timeout(true), std::chrono::seconds(61));
  {
    ScopedEnv changed("LLM_INITIAL_STREAM_CHUNK_TIMEOUT_SECS", "44");
    EXPECT_EQ(timing.chunk_timeout(false), std::chrono::seconds(44));
  }
  ScopedEnv hb("LLM_STREAM_PROGRESS_HEARTBEAT_INTERVAL_SECS", "7");
  EXPECT_EQ(timing.heartbeat_interval(), std::chrono::seconds(7));
}

}  // namespace
}  // namespace halvet
