/*
 * Tests two kinds of debug file kept per session: the request body sent to a model and a record of
 * its raw SSE stream. write_llm_payload_dump does its work in one call: it writes the body,
 * appends a line to index.jsonl, then prunes old dumps. start_raw_sse_dump writes its index line
 * at once and returns a handle, through which later calls append numbered records. Both need the
 * debug log profile, and the raw one also needs HALVET_DUMP_RAW_SSE. Failures surface as api.error
 * events, so the tests read both the folder and the log.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "infra/file_hash.h"
#include "infra/llm/stream/payload_dump.h"
#include "infra/llm/stream/raw_sse_dump.h"
#include "infra/logger.h"
#include "infra/time.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using halvet::testing::lines_with;
using halvet::testing::slurp;
using halvet::testing::TempDir;

// The milliseconds are not zero, so a file name or record that dropped them would fail the
// comparison.
constexpr std::int64_t kFakeMs = 1797505095123;  // 2026-12-17T10:58:15.123Z
// The size setting is named in MB but counted in units of 1024 * 1024 bytes, so a value of "1"
// allows 1,048,576.
constexpr std::uint64_t kMiB = 1'048'576;

// getline drops the newline and gives no extra entry for a final one, so "a\n" and "a" both yield
// one line. A test that cares about the last newline has to check it separately.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<json> api_errors(const std::string& log) { return testing::log_events(log, "api.error"); }

// Directory iteration has no defined order, so the names are sorted. Tests rely on this:
// index.jsonl comes first, then openai_req- files, then openai_sse- files. Subfolders and links
// are listed as well.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The temporary stream is closed at the end of the statement, so the full size is on disk before
// the next step looks at it.
void write_bytes(const fs::path& path, std::size_t size) { std::ofstream(path, std::ios::binary) << std::string(size, 'x'); }

// Ages count back from the real system clock, converted because file times use a clock of their
// own. The tests that call this do not install the fake clock.
void set_age(const fs::path& path, std::chrono::hours age) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::system_clock::now() - age));
}

// Clears the three dump settings for each test, so that values in the developer's own environment
// cannot change the results. A test that needs a value sets it with a ScopedEnv of its own.
class DumpTest : public testing::IsolatedHomeTest {
 protected:
  DumpTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  std::string log_text() const { return home_.log_text(); }

  // Uses a fixed session, step and attempt, so file names differ only by request and time.
  void dump_request(const json& body, const std::string& request = "r1") {
    write_llm_payload_dump({"openai", "openai_chat_completions", "s1", request, 1, 1}, folder_, body);
  }

  ScopedEnv raw_env_{"HALVET_DUMP_RAW_SSE", std::nullopt};
  ScopedEnv retention_env_{"LLM_DEBUG_DUMP_RETENTION_DAYS", std::nullopt};
  ScopedEnv size_env_{"LLM_DEBUG_DUMP_MAX_TOTAL_MB", std::nullopt};
  // Only the path is computed here and the folder is not created, because several tests check
  // whether the dump code creates it. home_ comes from the base class and is therefore ready when
  // this member is initialized.
  fs::path folder_ = home_.path() / "sessions" / "s1" / "payload_dumps";
};

TEST(DumpNamePart, KeepsAsciiWordCharactersAndReplacesEveryOtherCharacterOnce) {
  // Replacement works on characters, not bytes: the two bytes of "é" in the middle of "x?y" give a
  // single underscore. Underscores are then stripped from both ends but hyphens are not, so "-a-"
  // survives. Two Japanese characters become "__", which strips to nothing, and an empty result
  // turns into "unknown".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc/def:1", "abc_def_1"},  {"__a_b__", "a_b"},        {"Open-AI_2", "Open-AI_2"},
      {"x\xC3\xA9y", "x_y"},       {"\xE6\x97\xA5\xE6\x9C\xAC", "unknown"},
      {"___", "unknown"},          {"", "unknown"},           {"%$#!", "unknown"},
      {"-a-", "-a-"},              {"a b\tc", "a_b_c"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_dump_name_part(input), expected) << input;
}

TEST(DumpSettings, RetentionAndSizeLimitFallBackToTheirDefaults) {
  // Surrounding blanks and a plus sign are accepted. Zero, negative numbers, trailing letters and
  // a number too large for 64 bits all give the default of 3 days, so a typing error cannot switch
  // retention off.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> days = {
      {std::nullopt, 3}, {" 7 ", 7}, {"+5", 5}, {"0", 3}, {"-5", 3}, {"word", 3}, {"5d", 3}, {"", 3},
      {"99999999999999999999", 3},
  };
  for (const auto& [value, expected] : days) EXPECT_EQ(parse_dump_retention_days(value), expected) << value.value_or("-");

  // The value is multiplied by 1,048,576, so the largest 64-bit number would wrap around. It has
  // to stay at the maximum instead. "1.5" is refused as a whole rather than read as 1.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> limits = {
      {std::nullopt, 100 * kMiB}, {"1", kMiB},          {" +2 ", 2 * kMiB}, {"0", 100 * kMiB}, {"-1", 100 * kMiB},
      {"ten", 100 * kMiB},        {"1.5", 100 * kMiB},   {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [value, expected] : limits) {
    EXPECT_EQ(parse_dump_max_total_bytes(value), expected) << value.value_or("-");
  }
}

// Index entries: each case states the members it pins; all others are left to other cases.
TEST(PayloadDumpIndex, SummarisesTheRequestBody) {
  // Uses the same hash function as the index code, so these cases pin which text is hashed, not
  // the hash algorithm.
  const auto h = [](std::string_view text) { return short_sha256_hex(text); };
  // A content part of type runtime_payload moves its whole message into the lane named by its
  // mode, here working_set, and out of the transcript.
  const json ws_message = {{"role", "user"},
                           {"content", json::array({{{"type", "runtime_payload"}, {"mode", "working_set_v1"}}})}};
  // The word "rows" counts as search rows only in a message that also mentions prompt_view. Here
  // the two words are in separate messages, so the flag must stay false.
  const json u1 = {{"role", "user"}, {"content", "see prompt_view here"}};
  const json u2 = {{"role", "assistant"}, {"content", "rows only"}};
  struct Case {
    const char* name;
    // Tool names are read from function.name first and from the outer name when that is missing. A
    // function.name that is not a string drops the tool altogether, so 5 does not fall back to
    // "skipped". The three names left are joined as "y\nz\nw" before hashing.
    json body;
    // JSON null stands for "no diagnostics pointer" and is turned into nullptr in the loop.
    json diagnostics;
    // Lane sizes are those of the messages as compact JSON, added up with no separator. In the
    // capital-System case the two messages take 31 and 15 bytes, which gives the transcript 46.
    json expected;
  };
  // String content picks a lane only if it parses as a JSON object after leading blanks, so the
  // text starting with "x" stays in the transcript. mode takes precedence over schema, even when
  // it is the number 1 and names no lane. In a list of parts, one with an unknown mode does not
  // stop a later one from matching. The cache index counts system messages as positions but
  // ignores markers on them, and a marker set to null still counts.
  const std::vector<Case> cases = {
      {"empty body", json::object(), nullptr,
       {{"tool_names_hash", h("")},
        {"system_prompt_hash", h("")},
        {"message_prefix_sample_hash", h("[]")},
        {"message_prefix_sample_count", 0},
        {"message_prefix_sample_limit", 4},
        {"non_system_message_count", 0},
        {"lane_bytes", json::object()},
        {"lane_hashes", json::object()},
        {"working_set_bytes", 0},
        {"transcript_has_prompt_view", false},
        {"transcript_has_raw_payload", false},
        {"transcript_has_search_rows", false},
        {"cache_breakpoint_msg_index", -1}}},
      {"six after a system message",
       {{"messages", {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "1"}},
                      {{"role", "user"}, {"content", "2"}}, {{"role", "user"}, {"content", "3"}},
                      {{"role", "user"}, {"content", "4"}}, {{"role", "user"}, {"content", "5"}},
                      {{"role", "user"}, {"content", "6"}}}}},
       nullptr,
       {{"message_prefix_sample_count", 4},
        {"non_system_message_count", 6},
        {"system_prompt_hash", h("sys")},
        {"message_prefix_sample_hash",
         h(R"([{"content":"1","role":"user"},{"content":"2","role":"user"},{"content":"3","role":"user"},)"
           R"({"content":"4","role":"user"}])")}}},
      {"capital System and no role are not system",
       {{"messages", {{{"role", "System"}, {"content", "a"}}, {{"content", "b"}}}}},
       nullptr,
       {{"non_system_message_count", 2},
        {"message_prefix_sample_count", 2},
        {"system_prompt_hash", h("")},
        {"lane_bytes", {{"transcript", 46}}},
        {"lane_hashes", {{"transcript", h(R"({"content":"a","role":"System"}{"content":"b"})")}}}}},
      {"cache marker on a later user message, not on system",
       {{"messages",
         {{{"role", "system"}, {"content", json::array({{{"text", "s"}, {"cache_control", "x"}}})}},
          {{"role", "user"}, {"content", json::array({{{"text", "u"}, {"cache_control", nullptr}}})}},
          {{"role", "user"}, {"content", "plain"}}}}},
       nullptr,
       {{"cache_breakpoint_msg_index", 1}, {"system_prompt_hash", h("s")}}},
      {"system blocks joined, block without text skipped",
       {{"system", json::array({{{"text", "one"}}, {{"type", "x"}}, {{"text", "two"}}})}},
       nullptr,
       {{"system_prompt_hash", h("one\n\ntwo")}}},
      {"only the first system message",
       {{"messages", {{{"role", "system"}, {"content", json::array({{{"text", "a"}}, "b", 3})}},
                      {{"role", "system"}, {"content", "second"}}}}},
       nullptr,
       {{"system_prompt_hash", h("a\nb\n3")}, {"non_system_message_count", 0}}},
      {"tool names",
       {{"tools", json::array({{{"function", {{"name", 5}}}, {"name", "skipped"}},
                               {{"name", "y"}},
                               {{"type", "function"}, {"function", {{"name", "z"}}}},
                               {{"function", {{"description", "no name"}}}, {"name", "w"}},
                               {{"type", "none"}}})}},
       nullptr,
       {{"tool_names_hash", h("y\nz\nw")}}},
      {"prompt_view without rows, rows without prompt_view",
       {{"messages", {u1, u2}}},
       nullptr,
       {{"transcript_has_prompt_view", true},
        {"transcript_has_search_rows", false},
        {"transcript_has_raw_payload", false},
        {"lane_hashes", {{"transcript", h(u1.dump() + u2.dump())}}}}},
      {"prompt_view with rows, raw_excerpt",
       {{"messages", {{{"role", "tool"}, {"content", "prompt_view rows"}}, {{"role", "tool"}, {"content", "raw_excerpt"}}}}},
       nullptr,
       {{"transcript_has_prompt_view", true}, {"transcript_has_search_rows", true}, {"transcript_has_raw_payload", true}}},
      {"working set part",
       {{"messages", {ws_message, u2}}},
       nullptr,
       {{"lane_bytes", {{"transcript", u2.dump().size()}, {"working_set", ws_message.dump().size()}}},
        {"working_set_bytes", ws_message.dump().size()}}},
      {"JSON text lanes",
       {{"messages",
         {{{"role", "user"}, {"content", R"({"schema_version":"progress_v1"})"}},
          {{"role", "user"}, {"content", " \n {\"mode\":\"registry_v1\",\"schema\":\"progress_v1\"}"}},
          {{"role", "user"}, {"content", R"(x {"schema_version":"progress_v1"})"}},
          {{"role", "user"}, {"content", R"({"mode":1,"schema":"progress_v1"})"}},
          {{"role", "user"}, {"content", json::array({{{"type", "runtime_payload"}, {"mode", "other"}},
                                                      {{"type", "runtime_payload"}, {"mode", "progress_v1"}}})}}}}},
       nullptr,
       {{"lane_bytes",
         {{"progress", 64 + 117}, {"registry", 85}, {"transcript", 66 + 67}}}}},
      {"diagnostics object copied", json::object(), {{"turn", 2}}, {{"turn_diagnostics", {{"turn", 2}}}}},
  };
  for (const Case& c : cases) {
    // A new folder for each case, because the index is appended to and a shared one would hold
    // more than one line.
    TempDir dir;
    const json* diagnostics = c.diagnostics.is_null() ? nullptr : &c.diagnostics;
    ASSERT_TRUE(append_payload_dump_index_entry(dir.path(), {"openai", "openai_chat_completions", "s1", "r/1", 2, 3},
                                                "f.json", "2026-12-17T10:58:15.123Z", c.body, diagnostics))
        << c.name;
    const std::string text = slurp(dir.path() / "index.jsonl");
    ASSERT_EQ(lines_of(text).size(), 1u) << c.name;
    // lines_of would hide a missing newline, and without it the next entry would be glued onto
    // this line.
    ASSERT_EQ(text.back(), '\n') << c.name;
    const json entry = json::parse(text);
    // nlohmann::json keeps object keys sorted and dumps without spaces by default, so writing the
    // parsed entry again must give back the same bytes.
    EXPECT_EQ(entry.dump() + "\n", text) << c.name << ": compact with keys in byte order";
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(entry[key], value) << c.name << " " << key;
    // The index keeps the request id as given, slash included; only file names go through
    // sanitize_dump_name_part.
    EXPECT_EQ(entry["request_id"], "r/1");
    EXPECT_EQ(entry["attempt"], 3);
    EXPECT_EQ(entry["step"], 2);
    EXPECT_EQ(entry.contains("turn_diagnostics"), c.diagnostics.is_object()) << c.name;
  }
}

TEST(PayloadDumpIndex, DiagnosticsThatAreNotAnObjectAreLeftOut) {
  // The pointer is valid in all three runs. The type of the value it points to is what leaves the
  // key out, including a JSON null.
  for (const json& diagnostics : {json::array({1}), json(nullptr), json("text")}) {
    TempDir dir;
    ASSERT_TRUE(append_payload_dump_index_entry(dir.path(), {"p", "g", "s", "r", 1, 1}, "f", "t", json::object(),
                                                &diagnostics));
    EXPECT_FALSE(json::parse(slurp(dir.path() / "index.jsonl")).contains("turn_diagnostics")) << diagnostics;
  }
}

TEST(PayloadDumpIndex, FailuresReturnTheirTextAndWriteNothingPartial) {
  TempDir dir;
  fs::create_directory(dir.path() / "as_dir");
  // A folder with the name of the index file makes opening it for append fail, whatever
  // permissions the test user has.
  fs::create_directory(dir.path() / "as_dir" / "index.jsonl");
  fs::create_directory(dir.path() / "bad_text");
  // Appending does not create the folder. Making it is left to the caller, as the dump functions
  // do before they write.
  const auto missing = append_payload_dump_index_entry(dir.path() / "missing", {"p", "g", "s", "r", 1, 1}, "f", "t",
                                                       json::object(), nullptr);
  ASSERT_FALSE(missing);
  // The error is the system's text followed by the errno, here ENOENT, number 2 on Linux.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  const auto directory = append_payload_dump_index_entry(dir.path() / "as_dir", {"p", "g", "s", "r", 1, 1}, "f", "t",
                                                         json::object(), nullptr);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory (os error 21)");

  // The byte FF cannot occur in UTF-8, and nlohmann::json refuses to dump such a string. The
  // refusal must come back as an error text, not as an exception, and must leave no half-written
  // line in the index.
  const auto bad = append_payload_dump_index_entry(dir.path() / "bad_text", {"p", "g", "s", "r\xFF", 1, 1}, "f", "t",
                                                   json::object(), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("UTF-8"), std::string::npos) << bad.error();
  EXPECT_EQ(slurp(dir.path() / "bad_text" / "index.jsonl"), "");
}

TEST_F(DumpTest, PayloadDumpWritesThePrettyBodyAndItsIndexLine) {
  // Freezes the time so that the file name and created_at_utc can be compared in full.
  ScopedFakeClock clock(from_epoch_ms(kFakeMs));
  const json body = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  const json diagnostics = {{"phase", "tools"}};
  write_llm_payload_dump({"open/ai", "openai_chat_completions", "s1", "abc/def:1", 2, 3}, folder_, body, &diagnostics);

  // Provider and request lose their slash and colon in the name, and the time is written without
  // dashes or colons.
  const std::string name = "open_ai_req-abc_def_1_step2_try3_20261217T105815.123Z.json";
  EXPECT_EQ(file_names(folder_), (std::vector<std::string>{"index.jsonl", name}));
  const std::string dumped = slurp(folder_ / name);
  // The body is indented by two spaces with keys in sorted order, so "messages" precedes "model"
  // although it was given second. There is no newline at the end.
  EXPECT_EQ(dumped, "{\n  \"messages\": [\n    {\n      \"content\": \"hi\",\n      \"role\": \"user\"\n    }\n  ],\n"
                    "  \"model\": \"m\"\n}");
  const json entry = json::parse(slurp(folder_ / "index.jsonl"));
  // The index line ties the cleaned file name to the original provider and request id, which
  // cannot be recovered from the name.
  EXPECT_EQ(entry["file_name"], name);
  EXPECT_EQ(entry["provider"], "open/ai");
  EXPECT_EQ(entry["request_id"], "abc/def:1");
  EXPECT_EQ(entry["session_id"], "s1");
  EXPECT_EQ(entry["endpoint_group"], "openai_chat_completions");
  EXPECT_EQ(entry["created_at_utc"], "2026-12-17T10:58:15.123Z");
  EXPECT_EQ(entry["turn_diagnostics"], diagnostics);
  EXPECT_EQ(lines_with(log_text(), "[llm] payload_dump_written provider=").size(), 1u) << log_text();
  EXPECT_TRUE(api_errors(log_text()).empty()) << log_text();
}

TEST_F(DumpTest, OutsideTheDebugProfileNothingIsWrittenAndNoFolderCreated) {
  // The raw switch is on throughout, so the profile is the only thing left that can stop the raw
  // dump.
  ScopedEnv raw_on("HALVET_DUMP_RAW_SSE", "1");
  for (LogProfile profile : {LogProfile::release, LogProfile::support}) {
    ASSERT_TRUE(set_log_profile_override(profile, std::nullopt));
    dump_request(json{{"model", "m"}});
    auto raw = start_raw_sse_dump({"openai", "openai_chat_completions", "s1", "r1", 1, 1}, folder_);
    EXPECT_FALSE(raw.has_value());
    // Checks the session folder one level up, so even an empty parent folder would be noticed.
    EXPECT_FALSE(fs::exists(folder_.parent_path())) << log_profile_name(profile);
    EXPECT_TRUE(lines_with(log_text(), "payload_dump_written").empty()) << log_text();
    EXPECT_TRUE(lines_with(log_text(), "raw_sse_dump_enabled").empty()) << log_text();
  }
  // Control: the same calls under debug do write.
  ASSERT_TRUE(set_log_profile_override(LogProfile::debug, std::nullopt));
  dump_request(json{{"model", "m"}});
  EXPECT_TRUE(start_raw_sse_dump({"openai", "openai_chat_completions", "s1", "r1", 1, 1}, folder_).has_value());
  // The request body, the raw stream file and the index that both share.
  EXPECT_EQ(file_names(folder_).size(), 3u);
}

TEST_F(DumpTest, RetentionDeletesDumpsOlderThanItsDays) {
  struct Case {
    std::optional<std::string> value;
    bool four_day_old_deleted;
  };
  // The old file is 96 hours old and the recent one 48, on either side of the 3-day default that
  // unusable values fall back to. Ten days keeps both. The 17-digit value fits in 64 bits and is
  // accepted, so the cutoff must not overflow and start deleting files.
  const std::vector<Case> cases = {{std::nullopt, true}, {"0", true},   {"-5", true},
                                   {"word", true},       {"10", false}, {"99999999999999999", false}};
  for (const Case& c : cases) {
    ScopedEnv retention("LLM_DEBUG_DUMP_RETENTION_DAYS", c.value);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // At 10 bytes the files are far below the size limit, so age alone decides what is deleted.
    write_bytes(folder_ / "old.json", 10);
    write_bytes(folder_ / "recent.jsonl", 10);
    set_age(folder_ / "old.json", std::chrono::hours(96));
    set_age(folder_ / "recent.jsonl", std::chrono::hours(48));
    // Pruning has no call of its own in these tests; it runs as part of writing a dump.
    dump_request(json::object());
    EXPECT_EQ(fs::exists(folder_ / "old.json"), !c.four_day_old_deleted) << c.value.value_or("unset");
    EXPECT_TRUE(fs::exists(folder_ / "recent.jsonl")) << c.value.value_or("unset");
  }
}

TEST_F(DumpTest, SizeLimitDeletesOldestDumpsAndLeavesEverythingElseAlone) {
  ScopedEnv limit("LLM_DEBUG_DUMP_MAX_TOTAL_MB", "1");
  TempDir outside;
  fs::create_directories(folder_ / "sub");
  // Three files of 614,400 bytes make 1,843,200, over the limit of 1,048,576. Removing a.json
  // leaves 1,228,800, still too much. Removing b.jsonl leaves 614,400, and the small new dump fits
  // beside it, so c.json stays.
  const std::size_t part = 600 * 1024;
  write_bytes(folder_ / "a.json", part);
  write_bytes(folder_ / "b.jsonl", part);
  write_bytes(folder_ / "c.json", part);
  // All three are hours old, well inside the 3-day retention, so only the size rule can delete
  // them.
  set_age(folder_ / "a.json", std::chrono::hours(3));
  set_age(folder_ / "b.jsonl", std::chrono::hours(2));
  set_age(folder_ / "c.json", std::chrono::hours(1));
  // Never touched: other extensions, subfolders, the index, and links (neither the link nor its target).
  write_bytes(folder_ / "notes.txt", 5 * kMiB);
  write_bytes(folder_ / "sub" / "deep.json", 2 * kMiB);
  // Much larger than the whole limit. If this index or the text file were counted in the total,
  // c.json would have to go as well, so its survival shows that they are not.
  write_bytes(folder_ / "index.jsonl", 2 * kMiB);
  write_bytes(outside.path() / "target.json", 2 * kMiB);
  fs::create_symlink(outside.path() / "target.json", folder_ / "link.json");
  // 200 hours is past the retention time too, so these files must escape the age rule as well as
  // the size rule.
  for (const char* name : {"notes.txt", "sub/deep.json", "index.jsonl"}) set_age(folder_ / name, std::chrono::hours(200));
  set_age(outside.path() / "target.json", std::chrono::hours(200));

  dump_request(json{{"model", "m"}});

  EXPECT_FALSE(fs::exists(folder_ / "a.json"));
  EXPECT_FALSE(fs::exists(folder_ / "b.jsonl"));
  EXPECT_TRUE(fs::exists(folder_ / "c.json"));
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "sub" / "deep.json"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "link.json"));
  EXPECT_EQ(fs::file_size(outside.path() / "target.json"), 2 * kMiB);
  // The index kept its old bytes and gained the new line.
  EXPECT_GT(fs::file_size(folder_ / "index.jsonl"), 2 * kMiB);
  std::size_t new_dumps = 0;
  // Counts by prefix because the real clock is running and the time in the name is not known.
  for (const std::string& name : file_names(folder_)) new_dumps += name.starts_with("openai_req-r1_") ? 1 : 0;
  EXPECT_EQ(new_dumps, 1u);
}

TEST_F(DumpTest, SizeLimitDeletesTheNewDumpWhenItAloneIsTooLarge) {
  ScopedEnv limit("LLM_DEBUG_DUMP_MAX_TOTAL_MB", "1");
  // The string alone exceeds the limit by 10 bytes before the JSON around it is added, so deleting
  // older files could not help.
  dump_request(json{{"blob", std::string(kMiB + 10, 'y')}});
  // Pruning comes last and does not spare the file just written. Its index line and its log line
  // remain, so an index entry does not prove that the file still exists.
  EXPECT_EQ(file_names(folder_), (std::vector<std::string>{"index.jsonl"}));
  EXPECT_EQ(lines_of(slurp(folder_ / "index.jsonl")).size(), 1u);
  EXPECT_EQ(lines_with(log_text(), "payload_dump_written").size(), 1u);
}

TEST_F(DumpTest, RawSseDumpSwitch) {
  // Four words switch the dump on, 1, true, on and yes, with case and surrounding blanks ignored.
  // Any other value leaves it off, including "enabled" and "2".
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {" TRUE ", true}, {"1", true}, {"On", true}, {"yes", true}, {"enabled", false},
      {"2", false},     {"", false}, {"0", false}, {std::nullopt, false},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv raw("HALVET_DUMP_RAW_SSE", value);
    // Removes what the previous round made, so that the folder check below reflects this call
    // alone.
    fs::remove_all(folder_);
    auto dump = start_raw_sse_dump({"openai", "openai_chat_completions", "s1", "r1", 1, 1}, folder_);
    EXPECT_EQ(dump.has_value(), on) << value.value_or("unset");
    EXPECT_EQ(fs::exists(folder_), on) << value.value_or("unset");
  }
  EXPECT_FALSE(start_raw_sse_dump({"openai", "x", "s1", "r1", 1, 1}, std::nullopt).has_value());
}

TEST_F(DumpTest, RawSseDumpRecordsChunksFramesAndTheTrailingBuffer) {
  ScopedEnv raw("HALVET_DUMP_RAW_SSE", "true");
  ScopedFakeClock clock(from_epoch_ms(kFakeMs));
  const json diagnostics = {{"turn", 1}};
  auto dump = start_raw_sse_dump({"openai", "openai_chat_completions", "s1", "req/1:2", 1, 2}, folder_, &diagnostics);
  ASSERT_TRUE(dump.has_value());
  const std::string name = "openai_sse-req_1_2_step1_try2_20261217T105815.123Z.jsonl";
  // The index line is complete before a single record is written, so a stream that dies early can
  // still be found. Its group gets the suffix "_raw_sse", and enabled_by names the variable that
  // switched the dump on.
  EXPECT_EQ(slurp(folder_ / "index.jsonl"),
            R"({"attempt":2,"created_at_utc":"2026-12-17T10:58:15.123Z","enabled_by":"HALVET_DUMP_RAW_SSE",)"
            R"("endpoint_group":"openai_chat_completions_raw_sse","file_name":")" +
                name +
                R"(","provider":"openai","raw_sse":true,"request_id":"req/1:2","session_id":"s1","step":1,)"
                R"("turn_diagnostics":{"turn":1}})"
                "\n");
  EXPECT_EQ(lines_with(log_text(), "[llm] raw_sse_dump_enabled provider=openai").size(), 1u) << log_text();

  raw_sse_dump_write_chunk(*dump, "data: \"\xC3");  // cut inside a two-byte character
  raw_sse_dump_write_frame(*dump, std::nullopt, "{\"a\":1}");
  // Event names are trimmed, and a blank one is stored as null, just like an absent one.
  raw_sse_dump_write_frame(*dump, " delta ", "x");
  raw_sse_dump_write_frame(*dump, "  ", "y");
  // An empty buffer writes nothing and uses up no sequence number, which is why "par" below gets 5
  // and not 6.
  raw_sse_dump_write_trailing_buffer(*dump, "");
  raw_sse_dump_write_trailing_buffer(*dump, "par");
  dump.reset();

  const std::string ts = std::to_string(kFakeMs);
  // One sequence runs through all kinds of record, so their order can be rebuilt. Chunks and the
  // trailing buffer carry the raw length: the first has 7 ASCII bytes and half a character, so 8,
  // although the repaired text is longer. Frames carry their event instead.
  EXPECT_EQ(lines_of(slurp(folder_ / name)),
            (std::vector<std::string>{
                R"({"bytes_len":8,"data":"data: \")" "\xEF\xBF\xBD" R"(","kind":"chunk","seq":1,"ts_ms":)" + ts + "}",
                R"({"data":"{\"a\":1}","event":null,"kind":"frame","seq":2,"ts_ms":)" + ts + "}",
                R"({"data":"x","event":"delta","kind":"frame","seq":3,"ts_ms":)" + ts + "}",
                R"({"data":"y","event":null,"kind":"frame","seq":4,"ts_ms":)" + ts + "}",
                R"({"bytes_len":3,"data":"par","kind":"trailing_buffer","seq":5,"ts_ms":)" + ts + "}",
            }));
}

TEST_F(DumpTest, RawSseDumpStopsAfterItsFirstFailedWrite) {
  ScopedEnv raw("HALVET_DUMP_RAW_SSE", "1");
  auto dump = start_raw_sse_dump({"openai", "openai_chat_completions", "s1", "r1", 1, 1}, folder_);
  ASSERT_TRUE(dump.has_value());
  raw_sse_dump_write_chunk(*dump, "first");
  // Keeps a second descriptor for the real file, so that it can be put back after the forced
  // failure.
  const int saved = ::dup(dump->fd);
  // On Linux, writes to /dev/full fail with ENOSPC, which imitates a full disk without filling
  // one.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Replaces the file behind the same descriptor number, so the dump object has no way to notice
  // the change.
  ASSERT_GE(::dup2(full, dump->fd), 0);
  raw_sse_dump_write_chunk(*dump, "second");
  ASSERT_GE(::dup2(saved, dump->fd), 0);  // the file is writable again, but the dump has stopped
  ::close(saved);
  ::close(full);
  raw_sse_dump_write_chunk(*dump, "third");
  raw_sse_dump_write_frame(*dump, "e", "fourth");
  raw_sse_dump_write_trailing_buffer(*dump, "fifth");

  // Sorting puts index.jsonl first, so the last name is the raw stream file.
  const std::string file = file_names(folder_).back();
  const auto records = lines_of(slurp(folder_ / file));
  ASSERT_EQ(records.size(), 1u) << slurp(folder_ / file);
  EXPECT_EQ(json::parse(records[0])["data"], "first");
  const auto errors = api_errors(log_text());
  // Four writes came after "first", but only the one that failed is reported. The later ones are
  // dropped in silence, so a full disk cannot flood the log.
  ASSERT_EQ(errors.size(), 1u) << log_text();
  EXPECT_EQ(errors[0]["status"], "write_failed");
  EXPECT_EQ(errors[0]["endpoint_group"], "llm_raw_sse_dump");
  EXPECT_EQ(errors[0]["error_code"], "No space left on device (os error 28)");
}

// Each failure is one api.error event and never stops the caller.
TEST_F(DumpTest, FailuresAreLoggedOnceWithTheirStatus) {
  ScopedEnv raw("HALVET_DUMP_RAW_SSE", "1");
  // The exact names are known because the clock is frozen, which lets a case place a folder at the
  // very path the dump will try to open.
  const std::string req_name = "openai_req-r1_step1_try1_20261217T105815.123Z.json";
  const std::string sse_name = "openai_sse-r1_step1_try1_20261217T105815.123Z.jsonl";
  struct Case {
    const char* name;
    // Receives the dump folder path before that folder exists and puts the obstacle in place.
    std::function<void(const fs::path&)> prepare;
    bool raw;
    const char* status;
    const char* kept_file;  // still written despite the failure, or nullptr
  };
  // Three points of failure for both kinds of dump. A file in place of the session folder blocks
  // creating the dump folder, a folder at the dump's path blocks the file itself, and a folder
  // named index.jsonl blocks only the index line. In the last case the dump is still written.
  const std::vector<Case> cases = {
      {"payload: folder under a file", [](const fs::path& f) { write_bytes(f.parent_path(), 1); }, false,
       "create_dir_failed", nullptr},
      {"payload: dump path is a folder", [&](const fs::path& f) { fs::create_directories(f / req_name); }, false,
       "write_failed", nullptr},
      {"payload: index is a folder", [](const fs::path& f) { fs::create_directories(f / "index.jsonl"); }, false,
       "index_write_failed", "openai_req-r1_step1_try1_20261217T105815.123Z.json"},
      {"raw: folder under a file", [](const fs::path& f) { write_bytes(f.parent_path(), 1); }, true,
       "create_dir_failed", nullptr},
      {"raw: dump path is a folder", [&](const fs::path& f) { fs::create_directories(f / sse_name); }, true,
       "open_failed", nullptr},
      {"raw: index is a folder", [](const fs::path& f) { fs::create_directories(f / "index.jsonl"); }, true,
       "index_write_failed", "openai_sse-r1_step1_try1_20261217T105815.123Z.jsonl"},
  };
  ScopedFakeClock clock(from_epoch_ms(kFakeMs));
  for (const Case& c : cases) {
    // Clears the log state and the files of the previous case, so that finding exactly one error
    // below speaks for this case alone.
    reset_log_state_for_tests();
    fs::remove_all(home_.path() / "sessions");
    fs::remove_all(home_.path() / "Documents");
    // Creates just the sessions folder. The session level is left out because two cases put a
    // plain file there.
    fs::create_directories(folder_.parent_path().parent_path());
    c.prepare(folder_);
    bool started = false;
    if (c.raw) {
      auto dump = start_raw_sse_dump({"openai", "openai_chat_completions", "s1", "r1", 1, 1}, folder_);
      started = dump.has_value();
      // Without a record the raw file would be empty, and the check that a kept file has content
      // would fail.
      if (dump) raw_sse_dump_write_chunk(*dump, "data: 1\n\n");
    } else {
      dump_request(json{{"model", "m"}});
    }
    const auto errors = api_errors(log_text());
    ASSERT_EQ(errors.size(), 1u) << c.name << "\n" << log_text();
    EXPECT_EQ(errors[0]["status"], c.status) << c.name;
    EXPECT_EQ(errors[0]["provider"], "openai") << c.name;
    EXPECT_EQ(errors[0]["endpoint_group"], c.raw ? "llm_raw_sse_dump" : "llm_payload_dump") << c.name;
    EXPECT_FALSE(errors[0]["error_code"].get<std::string>().empty()) << c.name;
    const char* info = c.raw ? "raw_sse_dump_enabled" : "payload_dump_written";
    if (c.kept_file) {
      EXPECT_TRUE(fs::is_regular_file(folder_ / c.kept_file)) << c.name;
      EXPECT_NE(slurp(folder_ / c.kept_file), "") << c.name;
      // A failed index line does not stop a raw dump: the handle is still returned and can be
      // written to.
      EXPECT_EQ(started, c.raw) << c.name;
      EXPECT_EQ(lines_with(log_text(), info).size(), 1u) << c.name;
    } else {
      // No dump means no index line and no INFO line either.
      EXPECT_FALSE(started) << c.name;
      // Also holds when the session folder is a plain file, since a path below a file counts as
      // not existing.
      EXPECT_FALSE(fs::exists(folder_ / "index.jsonl")) << c.name;
      EXPECT_TRUE(lines_with(log_text(), info).empty()) << c.name;
    }
  }
}

TEST_F(DumpTest, NoDumpOrLogLineHoldsTheKey) {
  const std::string key = "sk-halvet-distinctive-7f3a9c";
  ScopedEnv raw("HALVET_DUMP_RAW_SSE", "1");
  // The key is placed where a client could pick it up, so the test would notice if environment
  // values found their way into a dump or the log.
  ScopedEnv openai_key("OPENAI_API_KEY", key);
  ScopedEnv llm_key("LLM_API_KEY", key);
  const json body = {{"model", "m"},
                     {"messages", {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}}},
                     {"stream", true}};
  write_llm_payload_dump({"openai", "openai_chat_completions", "s1", "r1", 1, 1}, folder_, body);
  auto dump = start_raw_sse_dump({"openai", "openai_chat_completions", "s1", "r1", 1, 1}, folder_);
  ASSERT_TRUE(dump.has_value());
  raw_sse_dump_write_chunk(*dump, "data: {\"choices\":[{\"delta\":{\"content\":\"hello\"}}]}\n\ndata: [DONE]\n\n");
  raw_sse_dump_write_frame(*dump, std::nullopt, "{\"choices\":[{\"delta\":{\"content\":\"hello\"}}]}");
  raw_sse_dump_write_frame(*dump, std::nullopt, "[DONE]");
  dump.reset();

  const auto names = file_names(folder_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[1].starts_with("openai_req-r1_step1_try1_")) << names[1];
  EXPECT_TRUE(names[2].starts_with("openai_sse-r1_step1_try1_")) << names[2];
  EXPECT_EQ(lines_of(slurp(folder_ / "index.jsonl")).size(), 2u);
  // The list includes index.jsonl, so the index is searched along with both dumps.
  for (const std::string& name : names) {
    const std::string text = slurp(folder_ / name);
    // An empty file would pass the searches below without proving anything; the log gets the same
    // guard.
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find(key), std::string::npos) << name;
    // A header name or the start of a URL would mean that parts of the HTTP request were dumped
    // along with its body.
    EXPECT_EQ(text.find("Authorization"), std::string::npos) << name;
    EXPECT_EQ(text.find("http"), std::string::npos) << name;
  }
  const std::string log = log_text();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(key), std::string::npos);
}

}  // namespace
}  // namespace halvet
