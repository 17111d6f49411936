#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "infra/diagnostics.h"
#include "infra/logger.h"
#include "infra/time.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kMar1 = 1740819900000;  // 2025-03-01T09:05:00Z

void set_mtime(const fs::path& path, SystemTime t, bool no_follow = false) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, no_follow ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

void put_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh logger per test: temporary home, no logger settings, UTC, a fake clock.
class LogTest : public testing::IsolatedHomeTest {
 protected:
  fs::path logs() const { return home_.logs_dir(); }
  std::string read(const std::string& name) const { return halvet::testing::slurp(logs() / name); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs(), ec)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every file of the logs folder, concatenated in name order.
  std::string all_text() const {
    std::string out;
    for (const auto& name : names()) out += read(name);
    return out;
  }

  ScopedEnv retention_env_{"HALVET_LOG_RETENTION_DAYS", std::nullopt};
  ScopedEnv size_env_{"HALVET_LOG_MAX_FILE_MB", std::nullopt};
  ScopedTimeZone zone_{"UTC0"};
  ScopedFakeClock clock_{from_epoch_ms(kMar1)};
};

TEST_F(LogTest, LineFormatAndStartEvent) {
  emit_log_event(kLogInfo, "app.start",
                 json{{"status", "starting"}, {"os", "linux"}, {"build", "release"}, {"app_version", "2606.29.1"}});
  write_log_line(kLogWarn, "[rate_limit] sync_config: enabled=false");
  emit_log_event(kLogInfo, "app.start", json{});
  write_log_line(kLogWarn, "");  // redacts to nothing: not even a time stamp

  EXPECT_EQ(read("app.log"),
            "[2025-03-01 09:05:00] [INFO] [event] "
            R"({"event":"app.start","fields":{"app_version":"2606.29.1","build":"release","os":"linux","status":"starting"}})"
            "\n"
            "[2025-03-01 09:05:00] [WARN] [rate_limit] sync_config: enabled=false\n"
            "[2025-03-01 09:05:00] [INFO] [event] {\"event\":\"app.start\",\"fields\":{}}\n");
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
}

TEST_F(LogTest, LinesAreRedactedAndCut) {
  write_log_line(kLogError, "call failed\n Authorization: Bearer sk-live-123 at https://api.example/v1 " +
                                std::string(2000, 'x'));
  const auto lines = lines_of(read("app.log"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[2025-03-01 09:05:00] [ERROR] ";
  ASSERT_TRUE(lines[0].starts_with(prefix));
  const std::string text = lines[0].substr(prefix.size());
  EXPECT_TRUE(text.starts_with("call failed\\n [redacted]: [redacted] at <url> xxx")) << text;
  EXPECT_TRUE(text.ends_with("x...[truncated]"));
  EXPECT_EQ(text.size(), 1024u + 14u);
}

// Everything written to fd 2 while it lives, read back by text().
class CapturedStderr {
 public:
  CapturedStderr() {
    saved_ = ::dup(STDERR_FILENO);
    std::FILE* file = std::tmpfile();
    fd_ = ::dup(::fileno(file));
    std::fclose(file);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~CapturedStderr() { restore(); ::close(fd_); }
  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int fd_ = -1;
};

TEST_F(LogTest, WarningsAndErrorsAlsoGoToStderrRedacted) {
  CapturedStderr captured;
  write_log_line(kLogWarn, "sync failed: Authorization: Bearer sk-CANARY0123456789abcdef");
  write_log_line(kLogInfo, "an info line");
  emit_log_event(kLogError, "api.error", json{{"status", "failed"}, {"error_code", "E_X"}});
  const std::string err = captured.text();
  EXPECT_EQ(err.find("sk-CANARY"), std::string::npos) << err;
  EXPECT_EQ(err.find("an info line"), std::string::npos) << err;
  // Line for line what app.log holds, INFO left out.
  std::string expected;
  for (const std::string& line : lines_of(read("app.log")))
    if (line.find("] [INFO] ") == std::string::npos) expected += line + "\n";
  EXPECT_EQ(err, expected);
  EXPECT_NE(err.find("[WARN] sync failed: [redacted]"), std::string::npos) << err;
  EXPECT_NE(err.find("[ERROR] [event] {\"event\":\"api.error\""), std::string::npos) << err;
}

TEST_F(LogTest, PlainLineFilters) {
  struct Case {
    LogProfile profile;
    const char* level;
    const char* message;
    const char* file;  // nullptr: dropped
  };
  const Case cases[] = {
      {LogProfile::release, "WARN", "disk almost full", "app.log"},
      {LogProfile::release, "ERROR", "disk full", "app.log"},
      {LogProfile::release, "warn", "disk almost full", nullptr},
      {LogProfile::release, "INFO", "started", nullptr},
      {LogProfile::support, "INFO", "started", "support.log"},
      {LogProfile::support, "warn", "disk almost full", "support.log"},
      {LogProfile::debug, "INFO", "started", "app.log"},
      {LogProfile::debug, "DEBUG", "detail", "app.log"},
      // Noisy phrases are dropped in every profile, after lower-casing.
      {LogProfile::debug, "INFO", "Loaded .env with override precedence from C:\\app\\.env", nullptr},
      {LogProfile::release, "ERROR", "Loaded .env with override precedence from C:\\app\\.env", nullptr},
      {LogProfile::support, "WARN", "[skill] discovered 3 skills", nullptr},
      {LogProfile::debug, "INFO", "then [skill] discovered", "app.log"},
      {LogProfile::debug, "INFO", "SEARCH PAYLOAD: {}", nullptr},
      {LogProfile::debug, "INFO", "Skip .env file", nullptr},
      {LogProfile::debug, "INFO", "skip .env", "app.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(log_profile_name(c.profile)) + " " + c.level + " " + c.message);
    reset_log_state_for_tests();
    fs::remove_all(logs());
    ASSERT_TRUE(set_log_profile_override(c.profile, std::nullopt).has_value());
    write_log_line(c.level, c.message);
    if (c.file == nullptr) {
      EXPECT_EQ(all_text(), "");
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{c.file});
      EXPECT_EQ(read(c.file), std::string("[2025-03-01 09:05:00] [") + c.level + "] " +
                                  redact_log_text(c.message, 1024) + "\n");
    }
  }
}

TEST_F(LogTest, EventFilters) {
  struct Case {
    LogProfile profile;
    const char* event;
    json fields;
    std::optional<std::string> text;  // absent: dropped
  };
  const Case cases[] = {
      {LogProfile::release, "api.error", json{{"provider", "openai"}, {"status_code", 429}, {"prompt", "hi"}},
       R"({"event":"api.error","fields":{"dropped_fields":1,"provider":"openai","status_code":429}})"},
      // Top-level names are filtered by the list only; "token" in a name is no secret here.
      {LogProfile::release, "chat.step", json{{"provider_input_tokens", 12}, {"step", 3}, {"changed", true}},
       R"({"event":"chat.step","fields":{"changed":true,"provider_input_tokens":12,"step":3}})"},
      // Nested secret names are redacted; the line's own redaction then removes the quotes.
      {LogProfile::support, "chat.step", json{{"provider", {{"accessToken", "abc"}, {"secret_key", 7}, {"n", 1}}}},
       R"({"event":"chat.step","fields":{"provider":{"accessToken":[redacted],"n":1,"secret_key":"[redacted]"}}})"},
      {LogProfile::release, "chat.step", json{{"dropped_fields", 99}, {"a", 1}, {"b", 2}},
       R"({"event":"chat.step","fields":{"dropped_fields":2}})"},
      {LogProfile::debug, "chat.step", json{{"dropped_fields", 99}},
       R"({"event":"chat.step","fields":{"dropped_fields":99}})"},
      {LogProfile::release, "Chat.Step", json::object(), std::nullopt},
      {LogProfile::release, "chat.step ", json::object(), std::nullopt},
      {LogProfile::support, "window.main_window_ready", json::object(), std::nullopt},
      {LogProfile::debug, "window.main_window_ready", json{{"prompt", "x"}, {"a", 1}},
       R"({"event":"window.main_window_ready","fields":{"a":1,"prompt":"x"}})"},
      {LogProfile::release, "resource.init",
       json{{"status", "\u65e5\u672c ok"}, {"error_code", "line1\nline2 https://x.example"}},
       "{\"event\":\"resource.init\",\"fields\":{\"error_code\":\"line1\\\\nline2 <url>\",\"status\":\"\u65e5\u672c "
       "ok\"}}"},
      // Ill-formed UTF-8 in names and values becomes U+FFFD.
      {LogProfile::debug, "ev\xff", json{{"k\xfe", "v\xc3"}},
       "{\"event\":\"ev\ufffd\",\"fields\":{\"k\ufffd\":\"v\ufffd\"}}"},
      // Fields that are not an object count as none.
      {LogProfile::release, "app.ready", json::array({1, 2}), R"({"event":"app.ready","fields":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(log_profile_name(c.profile)) + " " + c.event + " " +
                 c.fields.dump(-1, ' ', false, json::error_handler_t::replace));
    reset_log_state_for_tests();
    fs::remove_all(logs());
    ASSERT_TRUE(set_log_profile_override(c.profile, std::nullopt).has_value());
    emit_log_event(kLogInfo, c.event, c.fields);
    if (!c.text) {
      EXPECT_EQ(all_text(), "");
    } else {
      const char* file = c.profile == LogProfile::support ? "support.log" : "app.log";
      EXPECT_EQ(read(file), "[2025-03-01 09:05:00] [INFO] [event] " + *c.text + "\n");
    }
  }
}

TEST_F(LogTest, RedactionThatGivesUpDropsTheEntry) {
  ASSERT_TRUE(set_log_profile_override(LogProfile::debug, std::nullopt).has_value());
  std::string hard = "token list ";
  for (int i = 0; i < 4000; ++i) hard += "a-";
  set_log_redaction_match_limit_for_tests(500);
  write_log_line(kLogError, hard);
  emit_log_event(kLogError, "chat.step", json{{"status", hard}});
  write_log_line(kLogError, "short line");
  set_log_redaction_match_limit_for_tests(0);
  EXPECT_EQ(read("app.log"), "[2025-03-01 09:05:00] [ERROR] short line\n");
}

TEST_F(LogTest, ProfileFromEnvironmentAndOverrideExpiry) {
  struct EnvCase {
    std::optional<std::string> value;
    LogProfile expected;
  };
  const EnvCase env_cases[] = {
      {std::nullopt, LogProfile::release}, {" Debug ", LogProfile::debug}, {"SUPPORT", LogProfile::support},
      {"verbose", LogProfile::release},    {"", LogProfile::release},
  };
  for (const auto& c : env_cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("HALVET_LOG_PROFILE", c.value);
    reset_log_state_for_tests();
    EXPECT_EQ(current_log_profile(), c.expected);
  }

  // Started in debug; an override to support for 30 minutes falls back to release.
  ScopedEnv env("HALVET_LOG_PROFILE", "debug");
  reset_log_state_for_tests();
  ASSERT_TRUE(set_log_profile_override(LogProfile::support, 30).has_value());
  write_log_line(kLogInfo, "during override");
  clock_.advance(30min - 1ms);
  EXPECT_EQ(current_log_profile(), LogProfile::support);
  clock_.advance(1ms);
  write_log_line(kLogInfo, "after expiry, info");
  write_log_line(kLogWarn, "after expiry, warn");
  EXPECT_EQ(current_log_profile(), LogProfile::release);
  EXPECT_EQ(read("support.log"), "[2025-03-01 09:05:00] [INFO] during override\n");
  EXPECT_EQ(read("app.log"), "[2025-03-01 09:35:00] [WARN] after expiry, warn\n");

  // No ttl, a ttl of 0, and a ttl beyond the time representation never expire.
  for (std::optional<std::uint64_t> ttl :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
        std::optional<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}}) {
    ASSERT_TRUE(set_log_profile_override(LogProfile::debug, ttl).has_value());
    clock_.advance(std::chrono::hours(24 * 365 * 10));
    EXPECT_EQ(current_log_profile(), LogProfile::debug);
  }
}

TEST_F(LogTest, ParseProfile) {
  EXPECT_EQ(parse_log_profile(" Release\t"), LogProfile::release);
  EXPECT_EQ(parse_log_profile("\u00a0debug"), LogProfile::debug);
  EXPECT_EQ(parse_log_profile("SUPPORT"), LogProfile::support);
  EXPECT_EQ(parse_log_profile("verbose"), std::nullopt);
  EXPECT_EQ(parse_log_profile("de bug"), std::nullopt);
  for (auto p : {LogProfile::release, LogProfile::support, LogProfile::debug})
    EXPECT_EQ(parse_log_profile(log_profile_name(p)), p);
}

TEST(LogSettings, ReadingRules) {
  struct DaysCase {
    std::optional<std::string_view> value;
    std::int64_t days;
  };
  const DaysCase days[] = {
      {std::nullopt, 7}, {"", 7},   {"0", 7},         {"-3", 7},      {"abc", 7},
      {"+5", 5},         {" 30 ", 30}, {"1", 1},      {"+-5", 7},     {"5d", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()}, {"9223372036854775808", 7},
  };
  for (const auto& c : days) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(parse_log_retention_days(c.value), c.days);
  }
  constexpr std::uint64_t kMiB = 1048576;
  struct SizeCase {
    std::optional<std::string_view> value;
    std::uint64_t bytes;
  };
  const SizeCase sizes[] = {
      {std::nullopt, 10 * kMiB}, {"0", 10 * kMiB}, {"-1", 10 * kMiB}, {"-0", 10 * kMiB},
      {"x", 10 * kMiB},          {"25", 26214400}, {" +3 ", 3 * kMiB}, {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(parse_log_max_file_bytes(c.value), c.bytes);
  }
}

TEST_F(LogTest, DayRotationAtLocalMidnight) {
  // 23:59:59 in a zone one hour east of UTC; the UTC date does not change at its midnight.
  ScopedTimeZone cet("CET-1");
  clock_.set(from_epoch_ms(1740869999000));  // 2025-03-01T22:59:59Z
  write_log_line(kLogWarn, "before midnight");
  clock_.advance(1s);
  write_log_line(kLogWarn, "after midnight");
  write_log_line(kLogWarn, "same day");

  const std::string archive = "app-20250302-000000-day-1740870000000.log";
  EXPECT_EQ(log_archive_name(logs() / "app.log", "day", from_epoch_ms(1740870000000)), archive);
  EXPECT_EQ(names(), (std::vector<std::string>{archive, "app.log"}));
  EXPECT_EQ(read(archive), "[2025-03-01 23:59:59] [WARN] before midnight\n");
  EXPECT_EQ(read("app.log"),
            "[2025-03-02 00:00:00] [WARN] after midnight\n[2025-03-02 00:00:00] [WARN] same day\n");
}

TEST_F(LogTest, FirstLineChecksTheDateOfALeftOverFile) {
  struct Case {
    SystemTime mtime;
    bool archived;
  };
  const SystemTime today_early = from_epoch_ms(kMar1) - 9h;        // 2025-03-01 00:05
  const SystemTime yesterday_late = from_epoch_ms(kMar1) - 9h - 6min;  // 2025-02-28 23:59
  for (const Case& c : {Case{today_early, false}, Case{yesterday_late, true}}) {
    SCOPED_TRACE(c.archived);
    reset_log_state_for_tests();
    fs::remove_all(logs());
    fs::create_directories(logs());
    put_bytes(logs() / "app.log", "old line\n");
    set_mtime(logs() / "app.log", c.mtime);
    write_log_line(kLogWarn, "new line");
    if (c.archived) {
      const std::string archive = "app-20250301-090500-day-" + std::to_string(kMar1) + ".log";
      EXPECT_EQ(names(), (std::vector<std::string>{archive, "app.log"}));
      EXPECT_EQ(read(archive), "old line\n");
      EXPECT_EQ(read("app.log"), "[2025-03-01 09:05:00] [WARN] new line\n");
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
      EXPECT_EQ(read("app.log"), "old line\n[2025-03-01 09:05:00] [WARN] new line\n");
    }
  }
}

TEST_F(LogTest, SwitchingFilesChecksTheDateAgain) {
  write_log_line(kLogWarn, "release line");
  ASSERT_TRUE(set_log_profile_override(LogProfile::support, std::nullopt).has_value());
  clock_.advance(24h);  // the next day
  write_log_line(kLogInfo, "support line");
  // app.log still carries yesterday's date when release comes back.
  set_mtime(logs() / "app.log", from_epoch_ms(kMar1));
  ASSERT_TRUE(set_log_profile_override(LogProfile::release, std::nullopt).has_value());
  write_log_line(kLogWarn, "release again");

  const std::string archive = "app-20250302-090500-day-" + std::to_string(kMar1 + 86400000) + ".log";
  EXPECT_EQ(names(), (std::vector<std::string>{archive, "app.log", "support.log"}));
  EXPECT_EQ(read(archive), "[2025-03-01 09:05:00] [WARN] release line\n");
  EXPECT_EQ(read("support.log"), "[2025-03-02 09:05:00] [INFO] support line\n");
  EXPECT_EQ(read("app.log"), "[2025-03-02 09:05:00] [WARN] release again\n");
}

TEST_F(LogTest, SizeRotation) {
  ScopedEnv size("HALVET_LOG_MAX_FILE_MB", "1");
  fs::create_directories(logs());
  const std::string filler(1048576, 'f');  // exactly at the limit
  put_bytes(logs() / "app.log", filler);
  set_mtime(logs() / "app.log", from_epoch_ms(kMar1));

  write_log_line(kLogWarn, "fits");  // at the limit: no rotation, now one line over
  clock_.advance(1s);
  write_log_line(kLogWarn, "rotates");

  const std::string archive = "app-20250301-090501-size-" + std::to_string(kMar1 + 1000) + ".log";
  EXPECT_EQ(names(), (std::vector<std::string>{archive, "app.log"}));
  EXPECT_EQ(read(archive), filler + "[2025-03-01 09:05:00] [WARN] fits\n");
  EXPECT_EQ(read("app.log"), "[2025-03-01 09:05:01] [WARN] rotates\n");
}

TEST_F(LogTest, RetentionSweepDeletesOldRegularFiles) {
  ScopedEnv retention("HALVET_LOG_RETENTION_DAYS", "2");
  const SystemTime at = from_epoch_ms(kMar1);
  const SystemTime cutoff = at - 48h;
  fs::create_directories(logs() / "old-folder");
  struct Entry {
    const char* name;
    SystemTime mtime;
    bool kept;
  };
  const Entry files[] = {
      {"notes.txt", cutoff - 1s, false},
      {"app-20250226-000000-day-1.log", cutoff - 48h, false},
      {"edge.log", cutoff, true},
      {"recent.log", cutoff + 1s, true},
  };
  for (const auto& f : files) {
    put_bytes(logs() / f.name, "x\n");
    set_mtime(logs() / f.name, f.mtime);
  }
  set_mtime(logs() / "old-folder", cutoff - 48h);
  fs::create_symlink(logs() / "recent.log", logs() / "old-link");
  set_mtime(logs() / "old-link", cutoff - 48h, /*no_follow=*/true);

  write_log_line(kLogWarn, "sweep");

  std::vector<std::string> expected{"app.log", "old-folder", "old-link"};
  for (const auto& f : files)
    if (f.kept) expected.push_back(f.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(LogTest, RetentionSweepRunsAtTheFirstLineOfEachDay) {
  ScopedEnv retention("HALVET_LOG_RETENTION_DAYS", "2");
  write_log_line(kLogWarn, "first line sweeps");
  put_bytes(logs() / "stale.txt", "x\n");
  set_mtime(logs() / "stale.txt", from_epoch_ms(kMar1) - 72h);
  write_log_line(kLogWarn, "same day");
  EXPECT_TRUE(fs::exists(logs() / "stale.txt"));
  clock_.advance(24h);
  write_log_line(kLogWarn, "next day");
  EXPECT_FALSE(fs::exists(logs() / "stale.txt"));
}

// The names of the files of the logs folder this process holds open ("(deleted)" marks one
// that was removed).
std::vector<std::string> open_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.parent_path() == dir) out.push_back(target.filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LogTest, OneOpenFileFollowsDeletionMoveReplacementAndRotation) {
  const std::string stamp = "[2025-03-01 09:05:00] [WARN] ";
  write_log_line(kLogWarn, "one");
  write_log_line(kLogWarn, "two");
  EXPECT_EQ(open_files_in(logs()), std::vector<std::string>{"app.log"});

  fs::remove(logs() / "app.log");
  write_log_line(kLogWarn, "after delete");
  EXPECT_EQ(read("app.log"), stamp + "after delete\n");

  fs::rename(logs() / "app.log", logs() / "moved.txt");
  write_log_line(kLogWarn, "after move");
  EXPECT_EQ(read("moved.txt"), stamp + "after delete\n");
  EXPECT_EQ(read("app.log"), stamp + "after move\n");

  fs::remove(logs() / "app.log");
  put_bytes(logs() / "app.log", "written by someone else\n");
  write_log_line(kLogWarn, "after replacement");
  EXPECT_EQ(read("app.log"), "written by someone else\n" + stamp + "after replacement\n");

  fs::remove_all(logs());
  write_log_line(kLogWarn, "after the folder went");
  EXPECT_EQ(read("app.log"), stamp + "after the folder went\n");

  clock_.advance(24h);
  write_log_line(kLogWarn, "next day");
  EXPECT_EQ(read("app.log"), "[2025-03-02 09:05:00] [WARN] next day\n");
  EXPECT_EQ(open_files_in(logs()), std::vector<std::string>{"app.log"});
}

TEST_F(LogTest, LinesOfTwoProcessesNeverSplit) {
  // Each process opens the file with O_APPEND and hands every line over in one write.
  constexpr int kLines = 300;
  const std::string pad(180, 'p');
  write_log_line(kLogWarn, "parent ready");
  std::vector<pid_t> children;
  for (int child = 1; child <= 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i) write_log_line(kLogWarn, "proc" + std::to_string(child) + " " + pad);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < kLines; ++i) write_log_line(kLogWarn, "proc0 " + pad);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const auto lines = lines_of(read("app.log"));
  ASSERT_EQ(lines.size(), 1u + 3 * kLines);
  const std::regex shape(R"(\[2025-03-01 09:05:00\] \[WARN\] (parent ready|proc[012] p{180}))");
  int per_process[3] = {0, 0, 0};
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
    if (line.find("proc") != std::string::npos) ++per_process[line[line.find("proc") + 4] - '0'];
  }
  EXPECT_EQ(per_process[0], kLines);
  EXPECT_EQ(per_process[1], kLines);
  EXPECT_EQ(per_process[2], kLines);
}

TEST_F(LogTest, DiagnosticsReachTheLog) {
  install_log_diag_sink();
  diag(DiagLevel::warn, "port taken");
  diag(DiagLevel::info, "not in release");
  ASSERT_TRUE(set_log_profile_override(LogProfile::debug, std::nullopt).has_value());
  diag(DiagLevel::debug, "detail");
  diag(DiagLevel::error, "broken");
  set_diag_sink({});
  EXPECT_EQ(read("app.log"),
            "[2025-03-01 09:05:00] [WARN] port taken\n"
            "[2025-03-01 09:05:00] [DEBUG] detail\n"
            "[2025-03-01 09:05:00] [ERROR] broken\n");
}

TEST_F(LogTest, UnwritableFolderLosesLinesQuietly) {
  // "logs" is a file: the folder cannot be created; nothing reaches the caller.
  fs::create_directories(logs().parent_path());
  put_bytes(logs(), "not a folder");
  write_log_line(kLogError, "lost");
  emit_log_event(kLogError, "app.start", json{{"status", "x"}});
  EXPECT_EQ(halvet::testing::slurp(logs()), "not a folder");
  EXPECT_FALSE(logs_dir(logs().parent_path()).has_value());

  // A home that is a file: no app data root.
  ScopedEnv bad_home("HOME", (logs()).string());
  write_log_line(kLogError, "lost too");
  EXPECT_EQ(halvet::testing::slurp(logs()), "not a folder");
}

TEST_F(LogTest, ArchiveOfMissingFileIsNoError) {
  const auto root = home_.path() / "Documents" / "Halvet";
  EXPECT_TRUE(archive_log_file(root, root / "logs" / "support.log", "size", now()).has_value());
  fs::create_directories(root / "logs");
  put_bytes(root / "logs" / "support.log", "a\n");
  ASSERT_TRUE(archive_log_file(root, root / "logs" / "support.log", "size", now()).has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"support-20250301-090500-size-" + std::to_string(kMar1) + ".log"});
}

}  // namespace
}  // namespace halvet
