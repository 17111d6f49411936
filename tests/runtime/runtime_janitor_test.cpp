/*
 * Checks the runtime janitor from its background start down to the files it deletes. Starts go
 * through schedule_runtime_janitor, which refuses a second task while the process-wide running
 * flag is set; the task clears that flag when it ends. Most tests skip the scheduling: they lay
 * out a tree in an isolated home, back-date entries against a frozen clock, run the janitor
 * directly or as a task, then compare the tree, the state file and the logged event. The state
 * file starts a cool-down after each completed run, so a test that wants a second full run under
 * the same clock has to delete it first.
 */
#include "runtime/runtime_janitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_manager.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/runtime_tree.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kGiB;
using testing::kMiB;
using testing::names_in;
using testing::put_file;
using testing::put_sparse_file;
using testing::ScopedFileFaults;
using testing::set_mtime;
using testing::slurp;


// A fresh home whose clock stands still at a whole second near the real time (the log's
// retention compares file times with the clock).
class JanitorTest : public testing::IsolatedHomeTest {
 protected:
  JanitorTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  // The fraction is dropped because the state file stores whole seconds. With a fractional start,
  // start_secs() would lie behind the clock and the exact cool-down figures below would shift.
  static SystemTime whole_second_now() {
    return SystemTime(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()));
  }

  fs::path runtime() const { return home_.path() / "Documents/Halvet/runtime"; }
  fs::path state_file() const { return runtime() / "cache/janitor-state.json"; }
  std::uint64_t start_secs() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(start_.time_since_epoch()).count());
  }
  std::vector<nlohmann::json> events() const { return home_.log_events("runtime.janitor"); }
  // Gives a null JSON value when nothing was logged, so a comparison fails with a readable message
  // instead of calling back() on an empty vector.
  nlohmann::json last_event() const {
    auto all = events();
    return all.empty() ? nlohmann::json() : all.back();
  }
  // Calls the janitor directly, with no flag and no delay. A skipped run counts as success here
  // too, so callers must read the event to tell a skip from a completion. A failed ASSERT only
  // leaves this helper; the calling test goes on.
  void run_ok(RuntimeJanitorScope scope = RuntimeJanitorScope::StartupLight) {
    Status run = run_runtime_janitor("test", scope);
    ASSERT_TRUE(run) << run.error();
  }
  // One task run as a starter would start it: the flag claimed first.
  void run_task(RuntimeJanitorScope scope = RuntimeJanitorScope::StartupLight) {
    // The task expects its caller to own the flag and clears it itself at the end. The exchange
    // fails if an earlier test left the flag set, which keeps such a leak from going unnoticed.
    bool expected = false;
    ASSERT_TRUE(runtime_janitor_running().compare_exchange_strong(expected, true));
    runtime_janitor_task(0s, "test", scope, {});
    EXPECT_FALSE(runtime_janitor_running().load());
  }

  // Must stay declared before clock_: members are initialised in declaration order, and clock_ is
  // built from this value.
  SystemTime start_ = whole_second_now();
  ScopedFakeClock clock_{start_};
};

// Builds the whole expected event, so an equality check also catches a missing or surplus field.
// The arguments come in pairs of entries and bytes per area, and the total is the sum of the four
// byte counts. The reason is fixed to the one run_ok and JanitorTest's run_task pass; other
// callers must overwrite it.
nlohmann::json completed(std::string scope, std::uint64_t q_entries, std::uint64_t q_bytes, std::uint64_t c_entries,
                         std::uint64_t c_bytes, std::uint64_t s_entries, std::uint64_t s_bytes, std::uint64_t sys_entries,
                         std::uint64_t sys_bytes) {
  return {{"status", "completed"},
          {"reason", "test"},
          {"scope", scope},
          {"quarantine_removed_entries", q_entries},
          {"quarantine_reclaimed_bytes", q_bytes},
          {"uv_cache_removed_entries", c_entries},
          {"uv_cache_reclaimed_bytes", c_bytes},
          {"shared_env_removed_entries", s_entries},
          {"shared_env_reclaimed_bytes", s_bytes},
          {"system_runtime_removed_entries", sys_entries},
          {"system_runtime_reclaimed_bytes", sys_bytes},
          {"reclaimed_bytes", q_bytes + c_bytes + s_bytes + sys_bytes}};
}

// ---- Start, flag and task ---------------------------------------------------------------

TEST(RuntimeJanitorStartTest, TwoQuickCallsStartOneTaskAndAFinishedOneLetsTheNextStart) {
  // Two latches pin the overlap: the test waits on the first until the task is running, and the
  // task waits on the second until the refused call has been made. Without them the first task
  // could finish early and the second call would rightly succeed.
  std::latch started(1), release(1);
  std::atomic<int> runs{0};
  std::optional<RuntimeJanitorScope> seen_scope;
  auto task = [&](std::chrono::seconds delay, std::string reason, RuntimeJanitorScope scope, std::stop_token) {
    // Stands in for the real task's duty to clear the flag. As a destructor it runs after the rest
    // of the body, so once the test sees the flag down, the captured locals are no longer written
    // and can be read.
    struct ClearFlag {
      ~ClearFlag() { runtime_janitor_running() = false; }
    } clear;
    EXPECT_EQ(delay.count(), 0);
    EXPECT_EQ(reason, "workspace_env_ready");
    seen_scope = scope;
    runs.fetch_add(1);
    started.count_down();
    release.wait();
  };
  ASSERT_FALSE(runtime_janitor_running().load());
  EXPECT_TRUE(schedule_runtime_janitor("workspace_env_ready", task));
  started.wait();
  // The refused call must not run the task at all; the run count of 1 checked below confirms it.
  EXPECT_FALSE(schedule_runtime_janitor("workspace_env_ready", task));
  release.count_down();
  while (runtime_janitor_running().load()) std::this_thread::yield();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen_scope, RuntimeJanitorScope::RuntimeExtended);

  std::latch second(1);
  EXPECT_TRUE(schedule_runtime_janitor("workspace_env_ready", [&](auto, std::string, RuntimeJanitorScope, std::stop_token) {
    // Without this the flag would stay set after the test, and the next start in the same process
    // would be refused. It comes before the count-down so that the flag is already clear when the
    // test returns.
    runtime_janitor_running() = false;
    second.count_down();
  }));
  second.wait();
}

TEST_F(JanitorTest, TheRealTaskLogsOneEventAndAFurtherStartRunsAgain) {
  std::latch first_done(1);
  ASSERT_TRUE(schedule_runtime_janitor("workspace_apply_sync", [&](auto delay, std::string reason, auto scope, auto stop) {
    runtime_janitor_task(delay, std::move(reason), scope, stop);
    first_done.count_down();
  }));
  // Waiting for the flag alone is not enough: the real task clears it before returning, and the
  // lambda still touches the latch after that. The latch must outlive that last use.
  first_done.wait();
  while (runtime_janitor_running().load()) std::this_thread::yield();
  auto all = events();
  ASSERT_EQ(all.size(), 1u) << home_.log_text();
  EXPECT_EQ(all[0]["status"], "completed");
  EXPECT_EQ(all[0]["reason"], "workspace_apply_sync");
  EXPECT_EQ(all[0]["scope"], "runtime_extended");

  std::latch second_done(1);
  ASSERT_TRUE(schedule_runtime_janitor("skill_apply_sync", [&](auto delay, std::string reason, auto scope, auto stop) {
    runtime_janitor_task(delay, std::move(reason), scope, stop);
    second_done.count_down();
  }));
  second_done.wait();
  while (runtime_janitor_running().load()) std::this_thread::yield();
  all = events();
  ASSERT_EQ(all.size(), 2u);
  // The clock has not moved since the first run recorded its start, so the full 43200 seconds (12
  // hours) remain. The second task did run, since it logged an event; only the clean-up was
  // skipped.
  EXPECT_EQ(all[1], (nlohmann::json{{"status", "skipped"}, {"reason", "skill_apply_sync"}, {"skip_reason", "cooldown"},
                                    {"cooldown_remaining_secs", 43200}}));
}

TEST_F(JanitorTest, AStopDuringTheDelayRunsNothingAndClearsTheFlag) {
  bool expected = false;
  ASSERT_TRUE(runtime_janitor_running().compare_exchange_strong(expected, true));
  // A separate stop source is passed because the lambda takes no token, so the jthread's own stop
  // request would never reach the janitor task.
  std::stop_source stop;
  std::latch entered(1);
  std::jthread task([&] {
    entered.count_down();
    runtime_janitor_task(kJanitorStartupDelay, "startup", RuntimeJanitorScope::StartupLight, stop.get_token());
  });
  // The latch only shows that the thread has begun. The stop may arrive just before the delay or
  // during it, and both must end the task without a run. If the stop were ignored, join would
  // block for the whole startup delay.
  entered.wait();
  EXPECT_TRUE(runtime_janitor_running().load());
  stop.request_stop();
  task.join();
  EXPECT_FALSE(runtime_janitor_running().load());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(state_file()));
}

// ---- Skip rules -------------------------------------------------------------------------

TEST_F(JanitorTest, AHeldGuardSkipsTheRunAndWritesNoState) {
  {
    // The guard has to live across the run, hence the inner block. The skip is still a success for
    // run_ok, and since no state is written, it does not start a cool-down that would hold back
    // the next attempt.
    RuntimeActivityGuard guard;
    run_ok(RuntimeJanitorScope::RuntimeExtended);
  }
  EXPECT_EQ(last_event(), (nlohmann::json{{"status", "skipped"}, {"reason", "test"}, {"skip_reason", "runtime_activity_in_progress"}}));
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(JanitorTest, CooldownCountsWholeSecondsFromTheRecordedStart) {
  const std::string record = "{\"last_completed_unix_secs\": " + std::to_string(start_secs()) + "}";
  const struct {
    std::chrono::milliseconds elapsed;       // clock minus the record; negative: the record lies ahead
    // The limit is checked more finely than the seconds reported: at 43199.5 s half a second is
    // left, so the run is still skipped although the remainder is cut to 0. A record 100 s in the
    // future counts as no time elapsed and gives the full 43200, not 43300.
    std::optional<std::uint64_t> remaining;  // none: the run proceeds
  } cases[] = {
      {43199s, 1}, {43199500ms, 0}, {43200s, std::nullopt}, {-100s, 43200}, {0s, 43200}, {90000s, std::nullopt},
  };
  for (const auto& c : cases) {
    // Written anew for each case because a completed run replaces the record with its own start.
    put_file(state_file(), record);
    clock_.set(start_ + c.elapsed);
    run_ok();
    const nlohmann::json event = last_event();
    if (c.remaining) {
      EXPECT_EQ(event, (nlohmann::json{{"status", "skipped"}, {"reason", "test"}, {"skip_reason", "cooldown"},
                                       {"cooldown_remaining_secs", *c.remaining}}))
          << c.elapsed.count();
      // The record is compact, on one line, while the janitor writes an indented form, so even a
      // rewrite with the same number would show up here.
      EXPECT_EQ(slurp(state_file()), record);
    } else {
      EXPECT_EQ(event["status"], "completed") << c.elapsed.count();
      // A completed run records the clock of this case, not the old record: for 43200s that is
      // start_secs() + 43200.
      const auto secs = start_secs() + std::chrono::duration_cast<std::chrono::seconds>(c.elapsed).count();
      EXPECT_EQ(slurp(state_file()), "{\n  \"last_completed_unix_secs\": " + std::to_string(secs) + "\n}");
    }
  }
  // The array form counts as well.
  clock_.set(start_);
  put_file(state_file(), "[" + std::to_string(start_secs() - 10) + "]");
  run_ok();
  // The record lies 10 seconds back, so 43200 - 10 = 43190 seconds remain.
  EXPECT_EQ(last_event()["cooldown_remaining_secs"], 43190);
}

TEST_F(JanitorTest, WithoutAStateFileTheRunCompletesAndRecordsItsStart) {
  clock_.set(start_ + 250ms);  // a fraction of a second is not recorded
  run_ok();
  EXPECT_EQ(last_event(), completed("startup_light", 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(slurp(state_file()), "{\n  \"last_completed_unix_secs\": " + std::to_string(start_secs()) + "\n}");
  // Reads the written text back through the janitor's own parser, so the writer and the reader
  // cannot drift apart unnoticed.
  auto state = RuntimeJanitorState::deserialize(slurp(state_file()));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->last_completed_unix_secs, start_secs());
}

TEST_F(JanitorTest, AnInvalidStateFileFailsEveryRunWithTheReadersText) {
  // The texts are compared whole, columns included. In the first case the column is the closing
  // brace: the value ends at column 41 and the brace is the 42nd character. 18446744073709551616
  // is 2^64, one more than u64 holds, so it is reported as a floating point number;
  // 10000000000000000000 still fits u64 but is refused as a time beyond the clock's range.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"last_completed_unix_secs\": \"1700000000\"}",
       "invalid type: string \"1700000000\", expected u64 at line 1 column 42"},
      {"{\"last_completed_unix_secs\": 17",
       "parse error at line 1, column 32: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"{\"last_completed_unix_secs\": 18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 50"},
      {"{\"last_completed_unix_secs\": 10000000000000000000}",
       "invalid value: integer `10000000000000000000`, expected seconds since 1970 within the clock's range"},
      {"{\"last_completed_unix_secs\": 1, \"last_completed_unix_secs\": 2}",
       "duplicate field `last_completed_unix_secs` at line 1 column 59"},
      {"{\"other\": 1}", "missing field `last_completed_unix_secs` at line 1 column 12"},
      {"[]", "invalid length 0, expected struct RuntimeJanitorState with 1 element at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct RuntimeJanitorState at line 1 column 1"},
  };
  for (const auto& c : cases) {
    put_file(state_file(), c.text);
    // The second attempt shows that a failure neither repairs the file nor starts a cool-down: the
    // same error comes back, and the text on disk is unchanged.
    for (int attempt = 0; attempt < 2; ++attempt) {
      run_task();
      EXPECT_EQ(last_event(), (nlohmann::json{{"status", "failed"}, {"reason", "test"}, {"error_code", c.error}})) << c.text;
    }
    EXPECT_EQ(slurp(state_file()), c.text);
  }
}

// The release profile writes only listed events and fields: the clean-up's own must pass.
class JanitorReleaseLogTest : public testing::IsolatedHomeTest {
 protected:
  JanitorReleaseLogTest() : IsolatedHomeTest({.log_profile = "release"}) {}
  // Like the helper in JanitorTest, but with a reason of its own, which the expected events below
  // must carry.
  void run_task() {
    bool expected = false;
    ASSERT_TRUE(runtime_janitor_running().compare_exchange_strong(expected, true));
    runtime_janitor_task(0s, "startup", RuntimeJanitorScope::StartupLight, {});
  }
  fs::path state_file() const { return home_.path() / "Documents/Halvet/runtime/cache/janitor-state.json"; }
};

TEST_F(JanitorReleaseLogTest, AFailedRunIsOneWarnLineWithItsCode) {
  put_file(state_file(), R"({"last_completed_unix_secs": "x"})");
  run_task();
  const std::vector<std::string> lines = testing::lines_with(home_.log_text(), "runtime.janitor");
  ASSERT_EQ(lines.size(), 1u) << home_.log_text();
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  const std::vector<nlohmann::json> all = home_.log_events("runtime.janitor");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "failed");
  EXPECT_EQ(all[0]["reason"], "startup");
  EXPECT_EQ(all[0]["error_code"], "invalid type: string \"x\", expected u64 at line 1 column 33");
  // A dropped_fields entry would mean that the release profile had held back part of the event.
  EXPECT_FALSE(all[0].contains("dropped_fields"));
}

TEST_F(JanitorReleaseLogTest, ACompletedRunKeepsEveryCounter) {
  run_task();
  const std::vector<nlohmann::json> all = home_.log_events("runtime.janitor");
  ASSERT_EQ(all.size(), 1u) << home_.log_text();
  nlohmann::json expected = completed("startup_light", 0, 0, 0, 0, 0, 0, 0, 0);
  expected["reason"] = "startup";
  EXPECT_EQ(all[0], expected);
  EXPECT_FALSE(all[0].contains("dropped_fields"));
  // A second run inside the cool-down logs its skip reason and the time left.
  run_task();
  const std::vector<nlohmann::json> again = home_.log_events("runtime.janitor");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["skip_reason"], "cooldown");
  // Only the field's presence is checked: this fixture sets no fake clock, so real time passes
  // between the two runs and the exact remainder can vary.
  EXPECT_TRUE(again[1].contains("cooldown_remaining_secs")) << again[1].dump();
}

// ---- Run steps --------------------------------------------------------------------------

TEST_F(JanitorTest, QuarantineEntriesGoAtSevenDays) {
  const fs::path quarantine = runtime() / "shared-envs/quarantine";
  put_file(quarantine / "young/bin/python", std::string(10, 'y'));
  put_file(quarantine / "old/bin/python", std::string(20, 'o'));
  put_file(quarantine / "old-file", std::string(30, 'f'));
  fs::create_directory_symlink(home_.path(), quarantine / "old-link");
  put_file(quarantine / "future/x", "x");
  // Times are set after the contents are written, because adding an entry to a directory renews
  // its modification time. 604800 s is seven days: one second less keeps the entry, exactly seven
  // days removes it, and a time in the future counts as young.
  set_mtime(quarantine / "young", start_ - 604799s);
  set_mtime(quarantine / "old", start_ - 604800s);
  set_mtime(quarantine / "old-file", start_ - 700000s);
  set_mtime(quarantine / "old-link", start_ - 700000s);
  set_mtime(quarantine / "future", start_ + 1000s);

  run_ok();
  EXPECT_EQ(names_in(quarantine), (std::vector<std::string>{"future", "young"}));
  EXPECT_TRUE(fs::exists(home_.path() / "Documents"));  // the link's target stays
  // The three entries are old, old-file and old-link. The bytes are 20 + 30 = 50: the link counts
  // as an entry but adds no size, neither its own nor its target's.
  EXPECT_EQ(last_event(), completed("startup_light", 3, 50, 0, 0, 0, 0, 0, 0));
}

TEST_F(JanitorTest, TheCacheIsTrimmedOnlyAboveTwoGiBArchiveFirstThenOldest) {
  const fs::path cache = runtime() / "cache/uv";
  put_file(cache / ".lock", "");
  put_file(cache / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
  put_file(cache / ".gitignore", "*");
  // Sizes of the tag text (43) and the "*" (1); the lock file is empty. They count towards the
  // cache total, so the largest file below is made smaller by them.
  const std::uint64_t markers = 43 + 1;
  put_sparse_file(cache / "archive-v0/blob", 300 * kMiB);
  put_sparse_file(cache / "wheels-v1/old", 400 * kMiB);
  put_sparse_file(cache / "sdists-v2/mid", 500 * kMiB);
  // Fills the cache to exactly 2 GiB: 300 + 400 + 500 MiB, the 44 marker bytes and this remainder.
  // At the limit itself nothing may go. The files are sparse, so the test needs little real disk
  // space.
  put_sparse_file(cache / "built-wheels-v3/new", 2 * kGiB - 1200 * kMiB - markers);
  set_mtime(cache / "archive-v0", start_ - 10s);  // the newest, and still first
  set_mtime(cache / "wheels-v1", start_ - 3000s);
  set_mtime(cache / "sdists-v2", start_ - 2000s);
  set_mtime(cache / "built-wheels-v3", start_ - 1000s);
  // The markers get the oldest time of all, so a trim that went by age alone would take them
  // first. They must survive both runs.
  for (const char* marker : {".lock", "CACHEDIR.TAG", ".gitignore"}) set_mtime(cache / marker, start_ - 9000s);
  const std::vector<std::string> all = {".gitignore",   ".lock",          "CACHEDIR.TAG", "archive-v0",
                                        "built-wheels-v3", "sdists-v2", "wheels-v1"};

  run_ok();
  EXPECT_EQ(names_in(cache), all);
  EXPECT_EQ(last_event(), completed("startup_light", 0, 0, 0, 0, 0, 0, 0, 0));

  // One byte more puts the total over the limit. Removing archive-v0 already brings it down to
  // 1748 MiB + 1, yet wheels-v1 goes as well, so trimming aims below the 2 GiB that trigger it. It
  // stops at 1348 MiB + 1, with 300 + 400 = 700 MiB reclaimed.
  fs::resize_file(cache / "built-wheels-v3/new", 2 * kGiB - 1200 * kMiB - markers + 1);
  set_mtime(cache / "built-wheels-v3", start_ - 1000s);
  // The clock stands still, so the record of the first run would otherwise make this one a
  // cool-down skip.
  fs::remove(state_file());
  run_ok();
  EXPECT_EQ(names_in(cache), (std::vector<std::string>{".gitignore", ".lock", "CACHEDIR.TAG", "built-wheels-v3", "sdists-v2"}));
  EXPECT_EQ(last_event(), completed("startup_light", 0, 0, 2, 700 * kMiB, 0, 0, 0, 0));
}

TEST_F(JanitorTest, StaleCandidatesGoAtOneDayAndPreviousOnlyAboveOneGiB) {
  const fs::path system = runtime() / "system-python";
  // Both rounds differ by a single byte in active: with 0 the tree lands exactly on the limit and
  // previous stays, with 1 it goes.
  for (std::uint64_t extra : {0, 1}) {
    fs::remove_all(system);
    fs::remove(state_file());
    // What stays adds up to 1 GiB: 1 GiB - 100 MiB in active, 100 MiB - 50 in previous, and 2 + 17
    // + 19 + 12 = 50 bytes in the small files. The stale candidates' 31 bytes come on top, so the
    // round with 0 also shows that the size is judged after they are gone.
    put_sparse_file(system / "active/lib/payload", 1 * kGiB - 100 * kMiB + extra);
    put_file(system / "state.json", "{}");
    put_sparse_file(system / "previous/lib/payload", 100 * kMiB - 50);
    put_file(system / "candidate/bin/python", std::string(7, 'c'));
    put_file(system / "candidate-requirements-abc.txt", std::string(11, 't'));
    put_file(system / "candidate-requirements-abc.in", std::string(13, 'i'));
    put_file(system / "candidate-requirements-abc.lock", std::string(17, 'l'));
    put_file(system / "candidate-requirements-new.txt", std::string(19, 'n'));
    // Exactly 1 kGiB (plus `extra`) stays once the stale candidates are gone.
    put_file(system / "padding", std::string(50 - 17 - 19 - 2, 'p'));
    set_mtime(system / "candidate", start_ - 86400s);
    set_mtime(system / "candidate-requirements-abc.txt", start_ - 86400s);
    set_mtime(system / "candidate-requirements-abc.in", start_ - 90000s);
    // Older than a day and still kept: among the candidate-requirements files, age alone does not
    // condemn one ending in .lock.
    set_mtime(system / "candidate-requirements-abc.lock", start_ - 90000s);
    set_mtime(system / "candidate-requirements-new.txt", start_ - 86399s);

    run_ok();
    std::vector<std::string> left = {"active", "candidate-requirements-abc.lock", "candidate-requirements-new.txt", "padding",
                                     "state.json"};
    // Index 4 lies between padding and state.json, which keeps the expected list in name order.
    if (extra == 0) left.insert(left.begin() + 4, "previous");
    EXPECT_EQ(names_in(system), left) << extra;
    const std::uint64_t candidates = 7 + 11 + 13;
    EXPECT_EQ(last_event(), extra == 0 ? completed("startup_light", 0, 0, 0, 0, 0, 0, 3, candidates)
                                       : completed("startup_light", 0, 0, 0, 0, 0, 0, 4, candidates + 100 * kMiB - 50))
        << extra;
    EXPECT_EQ(slurp(system / "state.json"), "{}");
  }
}

TEST_F(JanitorTest, AFailingStepEndsTheRunAndTheNextStartRunsEveryStepAgain) {
  const fs::path quarantine = runtime() / "shared-envs/quarantine";
  for (const char* name : {"a", "b", "c"}) {
    put_file(quarantine / name / "f", "1234");
    set_mtime(quarantine / name, start_ - 700000s);
  }
  // The second removal fails: the first stays removed, nothing is recorded.
  int removals = 0;
  {
    // The && makes the counter advance at remove points only, so the error hits the second removal
    // whatever other file operations come before it. The block ends the faults before the next
    // run.
    ScopedFileFaults faults([&](FileFault point, const fs::path&) { return point == FileFault::remove && ++removals == 2 ? EACCES : 0; });
    run_task();
  }
  EXPECT_EQ(last_event(), (nlohmann::json{{"status", "failed"}, {"reason", "test"}, {"error_code", "Permission denied (os error 13)"}}));
  EXPECT_EQ(names_in(quarantine).size(), 2u);
  EXPECT_FALSE(fs::exists(state_file()));

  run_task();
  // Two entries of 4 bytes each are left from the failed run, hence 2 and 8. The run is not held
  // back by a cool-down because the failed one recorded nothing.
  EXPECT_EQ(last_event(), completed("startup_light", 2, 8, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(names_in(quarantine).empty());

  // A failed state write records nothing and logs no completion.
  fs::remove(state_file());
  {
    // Failing the rename breaks the state write at its last step, so no state file may appear
    // under its final name.
    ScopedFileFaults faults([&](FileFault point, const fs::path&) { return point == FileFault::rename ? EIO : 0; });
    run_task();
  }
  EXPECT_EQ(last_event()["status"], "failed");
  EXPECT_EQ(last_event()["error_code"], "Input/output error (os error 5)");
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(JanitorTest, ALongErrorIsCutToTwoHundredCharacters) {
  const fs::path quarantine = runtime() / "shared-envs/quarantine";
  fs::path deep = quarantine / "old";
  // Twelve names of 22 or 23 characters plus their slashes give 278 characters, so the path
  // exceeds the 200 limit however short the home's own path is.
  for (int i = 0; i < 12; ++i) deep /= "level-" + std::to_string(i) + "-of-a-deep-tree";
  put_file(deep / "f", "x");
  set_mtime(quarantine / "old", start_ - 700000s);
  const std::string full = deep.string() + ": Permission denied (os error 13)";
  ASSERT_GT(scalar_count(full), 200u);
  // Fails the listing of the deepest directory only, which puts the long path at the front of the
  // error text.
  ScopedFileFaults faults([&](FileFault point, const fs::path& path) { return point == FileFault::read_dir && path == deep ? EACCES : 0; });
  run_task();
  const std::string code = last_event()["error_code"];
  // The three dots come on top of the 200 characters. substr counts bytes, so this matches the
  // janitor's cut as long as the path is plain ASCII.
  EXPECT_EQ(code, full.substr(0, 200) + "...");
  // An entry whose tree cannot be read to the end keeps its contents.
  EXPECT_TRUE(fs::exists(deep / "f"));
}

}  // namespace
}  // namespace halvet
