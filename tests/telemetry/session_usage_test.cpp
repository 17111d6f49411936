#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/json_records.h"
#include "infra/logger.h"
#include "support/isolated_home.h"
#include "support/test_support.h"
#include "telemetry/session_usage.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using halvet::testing::slurp;

void write_bytes(const fs::path& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

SessionUsageEvent payload(std::uint64_t ts) {
  return SessionUsageEvent{.type = SessionUsageEvent::Type::payload_sent,
                           .session_id = "s1",
                           .request_id = "r1",
                           .step = 2,
                           .attempt = 1,
                           .timestamp_ms = ts,
                           .provider = "openai",
                           .model = "gpt"};
}

SessionUsageEvent completed(std::uint64_t ts, std::uint64_t in, std::uint64_t out, std::uint64_t cache_read = 0,
                            std::uint64_t cache_creation = 0, bool observed = false) {
  SessionUsageEvent e = payload(ts);
  e.type = SessionUsageEvent::Type::response_completed;
  e.provider_input_tokens = in;
  e.provider_output_tokens = out;
  e.provider_cache_read_input_tokens = cache_read;
  e.provider_cache_creation_input_tokens = cache_creation;
  e.provider_usage_observed = observed;
  return e;
}

// Temporary home with a debug-profile logger, so skip lines can be read back.
class UsageLedgerTest : public testing::IsolatedHomeTest {
 protected:
  UsageLedgerTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  std::string log_text() const { return home_.log_text(); }
  fs::path folder() const { return home_.path() / "sessions" / "s1"; }
  fs::path log_file() const { return folder() / "session_usage_events.jsonl"; }
  fs::path summary_file() const { return folder() / "session_usage_summary.json"; }
};

TEST_F(UsageLedgerTest, AppendWritesOneCompactLinePerEvent) {
  ASSERT_TRUE(read_session_usage_events(folder()).value().empty());
  ASSERT_TRUE(append_session_usage_event(folder(), payload(1000)));
  ASSERT_TRUE(append_session_usage_event(folder(), completed(2000, 5, 6, 7, 8, true)));
  EXPECT_EQ(slurp(log_file()),
            R"({"type":"payload_sent","session_id":"s1","request_id":"r1","step":2,"attempt":1,)"
            R"("timestamp_ms":1000,"provider":"openai","model":"gpt"})"
            "\n"
            R"({"type":"response_completed","session_id":"s1","request_id":"r1","step":2,"attempt":1,)"
            R"("timestamp_ms":2000,"provider":"openai","model":"gpt","provider_input_tokens":5,)"
            R"("provider_output_tokens":6,"provider_cache_read_input_tokens":7,)"
            R"("provider_cache_creation_input_tokens":8,"provider_usage_observed":true})"
            "\n");
  EXPECT_EQ(read_session_usage_events(folder()).value(),
            (std::vector<SessionUsageEvent>{payload(1000), completed(2000, 5, 6, 7, 8, true)}));
}

TEST_F(UsageLedgerTest, AppendFailsWhenTheFolderCannotBeMade) {
  write_bytes(home_.path() / "blocker", "x");
  auto s = append_session_usage_event(home_.path() / "blocker" / "s1", payload(1));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("os error"), std::string::npos) << s.error();
}

TEST(SessionUsageEventLine, Parsing) {
  const std::string common =
      R"("session_id":"s","request_id":"r","step":1,"attempt":2,"timestamp_ms":3,"provider":"gemini","model":"m")";
  struct Case {
    std::string line;
    bool ok;
    std::uint64_t cache_read = 0;
  };
  const std::vector<Case> cases = {
      {R"({"type":"response_completed",)" + common + "}", true},
      {"{" + common + R"(,"type":"response_completed"})", true},
      {R"({"type":"response_completed",)" + common + R"(,"cached_input_tokens":40})", true, 40},
      {R"({"type":"response_completed",)" + common + R"(,"cached_input_tokens":40,"provider_cache_read_input_tokens":1})",
       false},
      {R"({"type":"response_completed",)" + common + R"(,"provider_output_tokens":-1})", false},
      {R"({"type":"response_completed",)" + common + R"(,"provider_output_tokens":1.5})", false},
      {R"({"type":"response_completed",)" + common + R"(,"provider_output_tokens":null})", false},
      {R"({"type":"response_completed",)" + common + R"(,"provider_usage_observed":"yes"})", false},
      {R"({"type":"payload_sent","session_id":"s","request_id":"r","step":4294967296,"attempt":2,)"
       R"("timestamp_ms":3,"provider":"p","model":"m"})",
       false},
      {R"({"type":"payload_sent","session_id":"s","request_id":"r","step":1,"attempt":2,"timestamp_ms":3,)"
       R"("provider":"p"})",
       false},
      {R"({"type":"payload_sent","session_id":null,"request_id":"r","step":1,"attempt":2,"timestamp_ms":3,)"
       R"("provider":"p","model":"m"})",
       false},
      {R"({"type":"other",)" + common + "}", false},
      {"{" + common + "}", false},
      {R"({"type":"payload_sent",)" + common + "} {}", false},
      {R"(["response_completed","s","r",1,2,3,"gemini","m",0,0,9])", true, 9},
  };
  for (const Case& c : cases) {
    auto e = SessionUsageEvent::parse_line(c.line);
    ASSERT_EQ(e.has_value(), c.ok) << c.line << (e ? "" : " -> " + e.error());
    if (!e) continue;
    EXPECT_EQ(e->type, SessionUsageEvent::Type::response_completed);
    EXPECT_EQ(e->provider_cache_read_input_tokens, c.cache_read) << c.line;
    EXPECT_EQ(e->provider_input_tokens, 0u);
    EXPECT_FALSE(e->provider_usage_observed);
    EXPECT_EQ(e->step, 1u);
    EXPECT_EQ(e->model, "m");
  }
}

TEST_F(UsageLedgerTest, ReaderSkipsBlankAndMalformedLinesAndKeepsNumbers) {
  fs::create_directories(folder());
  const std::string good = payload(5).to_json_line().value();
  write_bytes(log_file(), good + "\r\n\n   \n{\"type\":\"nope\"}\n" + good);
  auto events = read_session_usage_events(folder());
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(events->size(), 2u);
  const std::string log = log_text();
  EXPECT_NE(log.find("[session_usage] Skipping malformed usage event in " + log_file().string() + " at line 4: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("at line 2"), std::string::npos);

  write_bytes(log_file(), good + "\n\xff\n", false);
  EXPECT_FALSE(read_session_usage_events(folder()));
}

// ---- Summary ----------------------------------------------------------------------------

TEST_F(UsageLedgerTest, SummaryOfMissingLogAndItsFileForm) {
  auto s = load_session_usage_summary(folder());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (SessionUsageSummary{.source_events = UsageEventsFingerprint{}}));
  EXPECT_EQ(slurp(summary_file()),
            "{\n  \"schema_version\": 4,\n  \"provider_tokens\": {\n    \"observed\": false,\n    \"input\": 0,\n"
            "    \"output\": 0,\n    \"cache_read_input\": 0,\n    \"cache_creation_input\": 0\n  },\n"
            "  \"updated_at_ms\": 0,\n  \"source_events\": {\n    \"bytes\": 0,\n    \"modified_ms\": 0\n  }\n}");
  EXPECT_FALSE(fs::exists(folder() / "session_usage_summary.json.tmp"));
  // Trusted on the next load: a hand-edited count survives while the log is unchanged.
  write_bytes(summary_file(), R"({"provider_tokens":{"input":77},"source_events":{"bytes":0,"modified_ms":0}})");
  EXPECT_EQ(load_session_usage_summary(folder()).value().provider_tokens.input, 77u);
}

TEST_F(UsageLedgerTest, AggregateFoldsTheLog) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(append_session_usage_event(folder(), payload(9000)));
  ASSERT_TRUE(append_session_usage_event(folder(), completed(3000, 0, 0, 0, 0, false)));
  auto only_quiet = aggregate_session_usage(folder()).value();
  EXPECT_FALSE(only_quiet.provider_tokens.observed);
  EXPECT_EQ(only_quiet.updated_at_ms, 9000u);

  ASSERT_TRUE(append_session_usage_event(folder(), completed(4000, 0, 0, 0, 3)));
  ASSERT_TRUE(append_session_usage_event(folder(), completed(5000, max - 1, 10, 1, 0)));
  ASSERT_TRUE(append_session_usage_event(folder(), completed(6000, 5, 20, 2, 0)));
  auto s = aggregate_session_usage(folder()).value();
  EXPECT_EQ(s.provider_tokens,
            (ProviderTokenUsageSummary{.observed = true, .input = max, .output = 30, .cache_read_input = 3,
                                       .cache_creation_input = 3}));
  EXPECT_EQ(s.updated_at_ms, 9000u);
  EXPECT_EQ(s.source_events->bytes, fs::file_size(log_file()));
  EXPECT_EQ(load_session_usage_summary(folder()).value(), s);
}

TEST_F(UsageLedgerTest, UntrustedSummariesAreRebuilt) {
  ASSERT_TRUE(append_session_usage_event(folder(), completed(100, 4, 5)));
  const SessionUsageSummary fresh = aggregate_session_usage(folder()).value();
  const json fp = {{"bytes", fresh.source_events->bytes}, {"modified_ms", fresh.source_events->modified_ms}};
  const json fake_tokens = {{"input", 999}};
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t expected_input;
  };
  const std::vector<Case> cases = {
      {"no schema version, matching", json{{"provider_tokens", fake_tokens}, {"source_events", fp}}.dump(), 999},
      {"version 3", json{{"schema_version", 3}, {"provider_tokens", fake_tokens}, {"source_events", fp}}.dump(), 4},
      {"no fingerprint", json{{"provider_tokens", fake_tokens}}.dump(), 4},
      {"null fingerprint", json{{"provider_tokens", fake_tokens}, {"source_events", nullptr}}.dump(), 4},
      {"other fingerprint",
       json{{"provider_tokens", fake_tokens}, {"source_events", {{"bytes", 1}, {"modified_ms", 2}}}}.dump(), 4},
      {"not JSON", "{", 4},
      {"negative count", json{{"provider_tokens", {{"input", -1}}}, {"source_events", fp}}.dump(), 4},
      {"repeated member", R"({"updated_at_ms":1,"updated_at_ms":2,"source_events":)" + fp.dump() + "}", 4},
  };
  for (const Case& c : cases) {
    write_bytes(summary_file(), c.text);
    auto s = load_session_usage_summary(folder());
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(s->provider_tokens.input, c.expected_input) << c.name;
  }
  // A grown log is noticed.
  write_bytes(summary_file(), json{{"provider_tokens", fake_tokens}, {"source_events", fp}}.dump());
  write_bytes(log_file(), "\n", true);
  EXPECT_EQ(load_session_usage_summary(folder()).value().provider_tokens.input, 4u);

  write_bytes(summary_file(), "\xff");
  auto bad = load_session_usage_summary(folder());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read " + summary_file().string() + ": ")) << bad.error();
}

TEST_F(UsageLedgerTest, LegacyCachedInputCount) {
  fs::create_directories(folder());
  const auto fp = usage_events_fingerprint(folder()).value();
  const json source = {{"bytes", fp.bytes}, {"modified_ms", fp.modified_ms}};
  struct Case {
    const char* name;
    json tokens;
    std::uint64_t cache_read;  // stored before
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"snake case", {{"cached_input", 120}}, 0, 120},
      {"camel case", {{"cachedInput", 120}}, 0, 120},
      {"zero", {{"cached_input", 0}}, 0, 0},
      {"negative", {{"cached_input", -5}}, 0, 0},
      {"fraction", {{"cached_input", 1.5}}, 0, 0},
      {"already set", {{"cached_input", 120}}, 7, 7},
  };
  for (const Case& c : cases) {
    write_bytes(summary_file(), json{{"provider_tokens", {{"cache_read_input", c.cache_read}}},
                                     {"source_events", source},
                                     {"tokens", c.tokens}}
                                    .dump());
    auto s = load_session_usage_summary(folder());
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(s->provider_tokens.cache_read_input, c.expected) << c.name;
    EXPECT_EQ(s->provider_tokens.observed, c.expected == 120) << c.name;
    const json stored = json::parse(slurp(summary_file()));
    EXPECT_EQ(stored.contains("tokens"), c.expected != 120) << c.name;
    EXPECT_EQ(stored["provider_tokens"]["cache_read_input"], c.expected) << c.name;
  }
}

TEST(SessionUsageResponse, RecordedInputTokens) {
  const struct {
    std::string provider;
    std::uint64_t input, cache_read, cache_creation, recorded;
  } cases[] = {{"openai", 1000, 600, 100, 300}, {"openai", 500, 600, 0, 500}, {"gemini", 700, 700, 0, 0},
               {"anthropic", 1000, 600, 0, 1000}, {"OpenAI", 1000, 600, 0, 1000}};
  for (const auto& c : cases) {
    const ProviderUsage usage{.input_tokens = c.input,
                              .cache_read_input_tokens = c.cache_read,
                              .cache_creation_input_tokens = c.cache_creation};
    EXPECT_EQ(recorded_input_tokens(c.provider, usage), c.recorded) << c.provider << " " << c.input;
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(recorded_input_tokens("openai", ProviderUsage{.input_tokens = 5, .cache_read_input_tokens = max,
                                                          .cache_creation_input_tokens = 1}),
            5u);
}

TEST_F(UsageLedgerTest, ResponseUsageIsAppendedAndSummarised) {
  ResponseUsage response{.session_folder = folder(),
                         .session_id = "s1",
                         .request_id = "r1",
                         .step = 2,
                         .attempt = 3,
                         .provider = "openai",
                         .model = "gpt",
                         .usage = ProviderUsage{.input_tokens = 1000,
                                                .output_tokens = 40,
                                                .cache_read_input_tokens = 600,
                                                .cache_creation_input_tokens = 100,
                                                .observed = true}};
  record_response_usage(response);
  const auto events = read_session_usage_events(folder()).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, SessionUsageEvent::Type::response_completed);
  EXPECT_EQ(events[0].attempt, 3u);
  EXPECT_EQ(events[0].step, 2u);
  EXPECT_EQ(events[0].provider_input_tokens, 300u);
  EXPECT_EQ(events[0].provider_output_tokens, 40u);
  EXPECT_TRUE(events[0].provider_usage_observed);
  EXPECT_EQ(load_session_usage_summary(folder()).value().provider_tokens.input, 300u);
  EXPECT_EQ(log_text().find("[session_usage] Failed"), std::string::npos);

  // Without a session folder nothing is written or logged.
  response.session_folder = std::nullopt;
  record_response_usage(response);
  response.session_folder = fs::path();
  record_response_usage(response);
  EXPECT_EQ(read_session_usage_events(folder()).value().size(), 1u);
  EXPECT_EQ(log_text().find("[session_usage]"), std::string::npos);
}

// Lines in the writer's own form take a quick path; it must read exactly what the full
// reader reads, and leave every other spelling to it.
TEST(SessionUsageEventLine, TheQuickPathReadsWhatTheFullReaderReads) {
  SessionUsageEvent response = completed(2000, 5, 6, 7, 8, true);
  response.session_id = "s\u00e9ance";
  const std::string written = *response.to_json_line();
  const std::string lines[] = {
      written,
      *payload(1000).to_json_line(),
      *completed(3000, 0, 0).to_json_line(),
      written + " ",
      R"({"type":"payload_sent","session_id":"a\"b","request_id":"r","step":1,"attempt":1,"timestamp_ms":5,"provider":"p","model":"m"})",
      R"({"type":"payload_sent","session_id":"a","request_id":"r","step":01,"attempt":1,"timestamp_ms":5,"provider":"p","model":"m"})",
      R"({"type":"payload_sent","session_id":"a","request_id":"r","step":4294967296,"attempt":1,"timestamp_ms":5,"provider":"p","model":"m"})",
      R"({"type":"payload_sent","session_id":"a","request_id":"r","step":-1,"attempt":1,"timestamp_ms":5,"provider":"p","model":"m"})",
      R"({"type":"payload_sent","request_id":"r","session_id":"a","step":1,"attempt":1,"timestamp_ms":5,"provider":"p","model":"m"})",
      R"({"type":"payload_sent","session_id":"a","request_id":"r","step":1,"attempt":1,"timestamp_ms":5,"provider":"p","model":"m","extra":1})",
      R"({"type":"response_completed","session_id":"a","request_id":"r","step":1,"attempt":1,"timestamp_ms":5,"provider":"p","model":"m","provider_input_tokens":1,"provider_output_tokens":2,"provider_cache_read_input_tokens":3,"provider_cache_creation_input_tokens":4,"provider_usage_observed":null})",
      R"({"type":"response_completed","session_id":"a","request_id":"r","step":1,"attempt":1,"timestamp_ms":5,"provider":"p","model":"m"})",
  };
  for (const std::string& line : lines) {
    const auto quick = SessionUsageEvent::parse_line(line);
    const auto full = parse_json_as<SessionUsageEvent>(line);
    ASSERT_EQ(quick.has_value(), full.has_value()) << line;
    if (quick) {
      EXPECT_EQ(*quick, *full) << line;
    } else {
      EXPECT_EQ(quick.error(), full.error()) << line;
    }
  }
  EXPECT_EQ(*SessionUsageEvent::parse_line(written), response);
}

}  // namespace
}  // namespace halvet
