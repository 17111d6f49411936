// The update state machine and the updater against a loopback release host: manifests
// per region, signed archives (made with libsodium), 404s, stalls and chunked bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_update_state.h"
#include "app/app_updates/minisign.h"
#include "app/app_updates/update_tasks.h"
#include "app/app_updates/updater.h"
#include "infra/semver.h"
#include "infra/text.h"
#include "runtime/service_env.h"
#include "support/event_inbox.h"
#include "support/http_peer.h"
#include "support/isolated_home.h"
#include "support/minisign_signer.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;

// Keeps every "app:update-state" payload and lets a test wait for a phase.
class UpdateEvents {
 public:
  void add(const std::string& payload) { inbox_.add(payload); }
  // The first event in one of the phases (null when none arrives in time).
  nlohmann::json wait_for_phase(std::initializer_list<std::string_view> phases,
                                std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const std::vector<std::string_view> wanted(phases);
    auto found = inbox_.wait_for(
        [&](const std::string& p) {
          // A record without a phase reads as the empty string here, which matches no phase a test
          // asks for.
          const auto phase = nlohmann::json::parse(p).value("phase", "");
          return std::find(wanted.begin(), wanted.end(), phase) != wanted.end();
        },
        timeout);
    // A timeout gives a null value. Reading a key from it through a const variable, as in
    // done["phase"], throws a type error, so a missing event cannot pass for a match.
    return found ? nlohmann::json::parse(*found) : nlohmann::json();
  }
  std::vector<nlohmann::json> all() {
    std::vector<nlohmann::json> out;
    for (const auto& p : inbox_.all()) out.push_back(nlohmann::json::parse(p));
    return out;
  }
  std::size_t count() { return inbox_.count(); }

 private:
  testing::EventInbox inbox_;
};

// Tasks the context starts, counted and run on threads the fixture joins.
struct TaskRunner {
  // Guards the thread list, and the counter where the spawn callback raises it. Tests read the
  // counter without the lock, which works because they do so in fixtures that run no tasks, so the
  // count changes on the test's own thread.
  std::mutex mutex;
  std::vector<std::jthread> threads;
  int started = 0;
  ~TaskRunner() { join(); }
  // Destroying a jthread requests stop and then waits for it. A test must therefore wait for its
  // final phase before calling this, or the stop request could cut the running check short.
  void join() {
    std::vector<std::jthread> taken;
    {
      std::lock_guard lock(mutex);
      // The threads are taken out under the lock but joined after it is released. A task that
      // starts another task while being joined needs the same mutex, and holding it here would
      // deadlock. A thread added after the swap stays in the list for the next join or the
      // destructor.
      taken.swap(threads);
    }
    taken.clear();
  }
};

// An updater context with its own state, an inbox for its events and a runner for its tasks. The
// callbacks capture this, so the fixture has to stay where it was built; the mutex inside it
// already rules out copies and moves. The runner is declared after the inbox and is destroyed
// before it, so its threads are joined while the inbox still exists.
struct UpdateFixture {
  std::shared_ptr<AppUpdateRuntimeState> state = std::make_shared<AppUpdateRuntimeState>();
  UpdateEvents events;
  TaskRunner tasks;
  UpdateContext ctx;
  explicit UpdateFixture(std::string version = "1.2.0", bool run_tasks = true) {
    ctx.state = state;
    ctx.current_version = std::move(version);
    ctx.emit = [this](const std::string& payload) { events.add(payload); };
    // With run_tasks false a task is counted and then dropped unrun. The state stays as the
    // starting call left it, and the test can play the task's part by calling the transition
    // functions itself.
    ctx.spawn_task = [this, run_tasks](TaskFn fn) {
      std::lock_guard lock(tasks.mutex);
      ++tasks.started;
      // The jthread supplies its own stop token, which is how the stop request made on joining
      // reaches the task.
      if (run_tasks) tasks.threads.emplace_back([fn = std::move(fn)](std::stop_token stop) { fn(stop); });
    };
  }
};

TEST(DescribeUpdateError, ClassifiesDetailsByStageAndRuleOrder) {
  struct Case {
    std::string_view stage;
    std::string_view detail;
    std::string_view text;
  };
  // The first rule that fits decides. The check row with "invalid release manifest: signature
  // missing" gets the metadata text although it also mentions a signature. Matching ignores case,
  // yet a detail that fits no rule is quoted trimmed and in its own case. A blank detail leaves
  // the prefix with its trailing space, and an unknown stage is worded as a check.
  const Case cases[] = {
      {"download", "Download request failed with status: 404 Not Found",
       "Update download failed because the release asset was not found."},
      {"install", "got 404", "Update check failed because the release manifest was not found."},
      {"check", "release not found", "Update check failed because the release manifest was not found."},
      {"check", "invalid release manifest: signature missing",
       "Update metadata is invalid. Please publish a fresh release and try again."},
      {"download", "SIGNATURE VERIFICATION FAILED: key id", "Downloaded update failed signature verification."},
      {"download", "Invalid Base64", "Downloaded update failed signature verification."},
      {"check", "JSON parse error", "Update metadata is invalid. Please publish a fresh release and try again."},
      {"check", "", "Update check failed. "},
      {"check", "  \t ", "Update check failed. "},
      {"download", " Connection Reset ", "Update download failed. Connection Reset"},
      {"install", "installing updates is unavailable on this platform",
       "Update install failed. installing updates is unavailable on this platform"},
      {"other", "boom", "Update check failed. boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_update_error(c.stage, c.detail), c.text) << c.stage << " / " << c.detail;
  }
}

TEST(UpdateState, RecordJsonKeepsKeyOrderAndLeavesOutAbsentFields) {
  AppUpdateSnapshot s;
  s.current_version = "1.0.0";
  // Compared as text, because comparing parsed objects would not show the key order. The zero byte
  // count is written even in a fresh record, while the unset optional fields leave no key behind.
  EXPECT_EQ(to_json_text(update_snapshot_json(s)),
            R"({"enabled":true,"phase":"idle","currentVersion":"1.0.0","downloadedBytes":0})");
  s.available_version = "2.0.0";
  s.notes = " n ";
  s.notes_en = "e";
  s.published_at = "p";
  s.download_size_bytes = 5;
  s.downloaded_bytes = 3;
  s.error = "x";
  s.last_checked_at = "2026-12-16T05:58:12Z";
  // The phase is still "idle" although an error is set: the record writes the phase field as it
  // stands and does not derive it. Notes keep their blanks, and notes_en is the one key here in
  // snake case.
  EXPECT_EQ(to_json_text(update_snapshot_json(s)),
            R"({"enabled":true,"phase":"idle","currentVersion":"1.0.0","availableVersion":"2.0.0","notes":" n ",)"
            R"("notes_en":"e","publishedAt":"p","downloadSizeBytes":5,"downloadedBytes":3,"error":"x",)"
            R"("lastCheckedAt":"2026-12-16T05:58:12Z"})");
}

TEST(UpdateState, TwoQuickChecksStartOneTaskAndBothAnswerChecking) {
  UpdateFixture f("1.2.0", /*run_tasks=*/false);
  // The counted task is not run, so the record is still "checking" when the second call arrives.
  auto first = begin_update_check(f.ctx);
  auto second = begin_update_check(f.ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->phase, "checking");
  EXPECT_EQ(second->phase, "checking");
  EXPECT_EQ(first->current_version, "1.2.0");
  ASSERT_TRUE(first->last_checked_at);
  // Ten characters of date, the T, eight of time and the Z make 20, so a fraction of a second or a
  // numeric offset would fail here.
  EXPECT_EQ(first->last_checked_at->size(), 20u);  // 2026-12-16T05:58:12Z
  EXPECT_EQ(first->last_checked_at->back(), 'Z');
  EXPECT_EQ(f.tasks.started, 1);
  EXPECT_EQ(f.events.count(), 1u);  // the second call emits nothing
}

TEST(UpdateState, RetryInIdleChecksAndReadyDownloadsAgainFromZero) {
  UpdateFixture f("1.2.0", /*run_tasks=*/false);
  auto idle = restart_update_download(f.ctx);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->phase, "checking");
  EXPECT_EQ(f.tasks.started, 1);

  // A task is in flight: the retry emits the unchanged record and starts nothing.
  const std::size_t events_before = f.events.count();
  auto busy = restart_update_download(f.ctx);
  ASSERT_TRUE(busy);
  EXPECT_EQ(f.tasks.started, 1);
  EXPECT_EQ(f.events.count(), events_before + 1);

  // From here the test does the work of the unrun task by hand: found, two progress reports, then
  // ready.
  UpdateDescriptor update;
  update.version = "1.3.0";
  // The number 7 is no string, so notes_en is dropped rather than converted. The date is trimmed,
  // while the notes text above keeps its outer blanks.
  update.manifest = nlohmann::json{{"notes_en", 7}, {"pub_date", "  2026-12-01  "}};
  update.notes = "  Fixes  ";
  const FoundUpdateDetails details = collect_found_update_details(update);
  EXPECT_EQ(details.notes, "  Fixes  ");
  EXPECT_FALSE(details.notes_en);
  EXPECT_EQ(details.pub_date, "2026-12-01");
  ASSERT_TRUE(mark_update_found(f.ctx, update, details));
  // Progress without a known total counts the bytes and leaves the download size unset.
  ASSERT_TRUE(record_download_progress(f.ctx, 4, std::nullopt));
  EXPECT_FALSE(f.state->snapshot.download_size_bytes);
  // Byte counts are added to what was there: 4 and then 6 give 10, which matches both the total
  // reported here and the ten-byte archive handed over next.
  ASSERT_TRUE(record_download_progress(f.ctx, 6, 10));
  auto ready = mark_update_ready(f.ctx, update, std::string(10, 'a'));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->phase, "ready");
  EXPECT_EQ(ready->downloaded_bytes, 10u);

  // Checking again is refused while "ready"; a retry drops the archive and downloads anew.
  const std::size_t before_check = f.events.count();
  ASSERT_EQ(begin_update_check(f.ctx)->phase, "ready");
  EXPECT_EQ(f.events.count(), before_check);
  auto again = restart_update_download(f.ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, "downloading");
  EXPECT_EQ(again->downloaded_bytes, 0u);
  // The size and version learned in the first round survive the retry; the byte count and the
  // stored archive do not.
  EXPECT_EQ(again->download_size_bytes, 10u);
  EXPECT_EQ(again->available_version, "1.3.0");
  EXPECT_FALSE(f.state->archive_bytes);
  // Two starts in all: the check at the top and this download. The retry made while a task was in
  // flight added none.
  EXPECT_EQ(f.tasks.started, 2);
}

TEST(UpdateState, CancelFailedKeepsOnlyLastCheckedAtAndProgressSaturates) {
  UpdateFixture f("1.2.0", /*run_tasks=*/false);
  ASSERT_TRUE(begin_update_check(f.ctx));
  UpdateDescriptor update;
  update.version = "2.0.0";
  ASSERT_TRUE(mark_update_found(f.ctx, update, collect_found_update_details(update)));
  // The count is put at its maximum in one step. Adding 5 would wrap round to 4 in plain unsigned
  // arithmetic, so the next check shows that the sum stops at the limit. A total of 9, far below
  // the count, is accepted as well.
  ASSERT_TRUE(record_download_progress(f.ctx, std::numeric_limits<std::uint64_t>::max(), 9));
  auto saturated = record_download_progress(f.ctx, 5, std::nullopt);
  EXPECT_EQ(saturated->downloaded_bytes, std::numeric_limits<std::uint64_t>::max());
  auto failed = mark_update_failed(f.ctx, "download", "Connection refused", false);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "Update download failed. Connection refused");
  EXPECT_EQ(failed->available_version, "2.0.0");
  EXPECT_TRUE(f.state->pending_update);  // kept for a retry
  // Copied out before the failed update is cleared, because the expected text below needs the time
  // of the original check.
  const std::string checked = *failed->last_checked_at;

  auto cleared = clear_failed_update(f.ctx);
  ASSERT_TRUE(cleared);
  // Comparing the whole text shows that the version, the size and the error are gone and the byte
  // count is back at zero, without a separate check for each field.
  EXPECT_EQ(to_json_text(update_snapshot_json(*cleared)),
            R"({"enabled":true,"phase":"idle","currentVersion":"1.2.0","downloadedBytes":0,"lastCheckedAt":")" +
                checked + "\"}");
  EXPECT_FALSE(f.state->pending_update);
  // Outside "error" nothing changes, but the event still goes out.
  const std::size_t before = f.events.count();
  EXPECT_TRUE(clear_failed_update(f.ctx));
  EXPECT_EQ(f.events.count(), before + 1);
}

TEST(UpdateState, ApplyOutsideReadyAndOnThisPlatform) {
  UpdateFixture f("1.2.0", /*run_tasks=*/false);
  // Installing checks the phase first, then the update's metadata, then the archive bytes. The
  // test supplies them one at a time, so each call gets one step further than the last.
  Status idle = install_ready_update(f.ctx);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), "No downloaded update is ready to install.");

  f.state->snapshot.phase = "ready";
  EXPECT_EQ(install_ready_update(f.ctx).error(), "Missing downloaded update metadata.");
  f.state->pending_update = UpdateDescriptor{.version = "2.0.0"};
  EXPECT_EQ(install_ready_update(f.ctx).error(), "Missing downloaded update archive bytes.");
  // The three refusals so far were returned to the caller without an event; the failure below,
  // which changes the phase, does emit one.
  EXPECT_EQ(f.events.count(), 0u);

  // With all three conditions met, the call reaches the install step, which this platform refuses.
  // That failure moves the record to "error" and ends the in-flight mark, which is set by hand on
  // the next line so that its clearing can be seen.
  f.state->archive_bytes = "archive";
  f.state->task_in_flight = true;
  Status installed = install_ready_update(f.ctx);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Update install failed. installing updates is unavailable on this platform");
  EXPECT_EQ(f.state->snapshot.phase, "error");
  EXPECT_FALSE(f.state->task_in_flight);
  EXPECT_TRUE(f.state->pending_update && f.state->archive_bytes);  // kept
  ASSERT_EQ(f.events.count(), 1u);
  EXPECT_EQ(f.events.all().back()["error"], installed.error());
  // The metadata and archive are still held, but the phase is now "error", so the first condition
  // refuses the call again.
  EXPECT_EQ(install_ready_update(f.ctx).error(), "No downloaded update is ready to install.");
}

TEST(SemanticVersionOrder, FollowsPrecedenceRules) {
  // Ordered from lowest to highest, with pairs that a plain text comparison would get wrong:
  // beta.2 comes before beta.11 and 1.2.0 before 1.10.0, because numeric parts compare as numbers.
  // A prerelease comes before its release.
  const std::vector<std::string> ordered = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                            "1.0.1",            "1.2.0",         "1.10.0",           "2.0.0"};
  // The bound is written as i + 1 so that it needs no subtraction from an unsigned size. Twelve
  // versions give eleven neighbouring pairs.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = parse_semantic_version(ordered[i]);
    auto b = parse_semantic_version(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_semantic_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    // The swapped call has to give the opposite sign, which catches a comparison that answers
    // "less" whichever way round it is asked.
    EXPECT_GT(compare_semantic_versions(*b, *a), 0);
  }
  // Build metadata after the plus sign takes no part in the order, so two different builds compare
  // equal.
  EXPECT_EQ(compare_semantic_versions(*parse_semantic_version("1.0.0+a"), *parse_semantic_version("1.0.0+b")), 0);
}

TEST(Minisign, TheSignedVersionIsTheVersionPairOfTheTrustedComment) {
  // Both tabs and spaces separate the pairs, and a leading v is dropped from the version. In
  // "file:version:1.0.0" the pair begins with file, so the version inside its value does not
  // count.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"timestamp:1767000000\tfile:halvet.tar.gz\tversion:1.3.0", "1.3.0"},
      {"version:v2.0.0-beta.1 timestamp:1", "2.0.0-beta.1"},
      {"timestamp:1767000000\tfile:halvet.tar.gz", std::nullopt},
      {"file:version:1.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, version] : rows) EXPECT_EQ(trusted_comment_version(comment), version) << comment;
}

TEST(Minisign, VerifiesBothAlgorithmsAndRefusesTampering) {
  const auto key = testing::make_minisign_test_key();
  const auto other = testing::make_minisign_test_key();
  auto parsed = parse_minisign_public_key(testing::minisign_public_key_setting(key));
  ASSERT_TRUE(parsed) << parsed.error();
  const std::string data = "release archive bytes";
  // Success returns the trusted comment itself and not just a yes, so a caller can go on to read
  // the signed version from it. The signer prehashes unless told otherwise; the next check covers
  // the other algorithm.
  EXPECT_EQ(verify_minisign(data, testing::sign_data_like_minisign(key, data), *parsed),
            "timestamp:1767000000\tfile:halvet.tar.gz\tversion:1.3.0");
  EXPECT_TRUE(verify_minisign(data, testing::sign_data_like_minisign(key, data, {.prehashed = false}), *parsed));

  std::string flipped = data;
  // Flips the lowest bit of the fourth byte, so "release" becomes "reldase".
  flipped[3] ^= 1;
  struct Bad {
    std::string name;
    Result<std::string> status;
  };
  // The "other key" row borrows the right key id, so the id matches and the signature itself has
  // to fail. The "wrong key id" row is the reverse: the right key signs, but under a foreign id.
  // The forged comment leaves the signed data intact.
  const Bad bad[] = {
      {"flipped byte", verify_minisign(flipped, testing::sign_data_like_minisign(key, data), *parsed)},
      {"other key", verify_minisign(data, testing::sign_data_like_minisign(other, data, {.key_id_override =
                                                                                            std::string(reinterpret_cast<const char*>(key.key_id.data()), 8)}),
                                    *parsed)},
      {"wrong key id", verify_minisign(data, testing::sign_data_like_minisign(key, data, {.key_id_override = "12345678"}),
                                       *parsed)},
      {"forged comment",
       verify_minisign(data, testing::sign_data_like_minisign(key, data, {.forged_comment = "timestamp:2"}), *parsed)},
      {"not base64", verify_minisign(data, "%%%", *parsed)},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.status) << b.name;
    EXPECT_TRUE(b.status.error().starts_with("signature verification failed: ")) << b.name << ": " << b.status.error();
    // Neither word may appear in these messages, because describe_update_error sorts details that
    // mention the manifest or JSON under invalid metadata, and a bad signature would then be
    // reported with the wrong text.
    EXPECT_EQ(b.status.error().find("manifest"), std::string::npos);
    EXPECT_EQ(ascii_lower(b.status.error()).find("json"), std::string::npos);
  }
}

// The release host: a manifest per region path, and archives with several behaviours.
class ReleaseHost {
 public:
  explicit ReleaseHost(std::string archive, std::string version = "1.3.0") : archive_(std::move(archive)) {
    // The signature starts out empty, so a test that expects a download to succeed has to call
    // set_archive first. The blanks round the English notes are there to show that the updater
    // trims them.
    manifest_ = {{"version", version},
                 {"notes", "Better things"},
                 {"pub_date", "2026-12-20T10:00:00Z"},
                 {"notes_en", " English notes "},
                 {"platforms", {{"linux-x86_64", {{"url", peer_.url("/archive")}, {"signature", ""}}}}}};
    // One pattern serves the plain path and the _en and _eu ones with the same manifest, so a test
    // tells regions apart by the path requested and not by the answer. The lock keeps set_archive
    // from changing the manifest while it is being written out.
    peer_.route("GET", "/linux-x86_64(_en|_eu)?/stable/latest.json", [this](const PeerRequest&, PeerResponse& res) {
      std::lock_guard lock(mutex_);
      res.content_type = "application/json";
      res.body = manifest_.dump();
    });
    peer_.route("GET", "/archive", [this](const PeerRequest&, PeerResponse& res) {
      res.content_type = "application/octet-stream";
      res.body = archive_;
    });
    peer_.route("GET", "/chunked", [this](const PeerRequest&, PeerResponse& res) {
      res.content_type = "application/octet-stream";
      res.stream = [this](testing::ChunkWriter& w) {
        // Sent in pieces of 1000 bytes. The substr call shortens the last piece when the size is
        // no multiple of 1000, and an empty archive writes nothing.
        for (std::size_t at = 0; at < archive_.size(); at += 1000) w.write(std::string_view(archive_).substr(at, 1000));
      };
    });
    peer_.route("GET", "/missing", HttpPeer::text(404, "no such asset"));
    peer_.route("GET", "/slow", peer_.hang());
    peer_.start();
  }
  // Replaces the whole platform entry. The change shows in the next manifest request, so one host
  // can serve many cases in turn.
  void set_archive(std::string_view path, const std::string& signature) {
    std::lock_guard lock(mutex_);
    manifest_["platforms"]["linux-x86_64"] = {{"url", peer_.url(path)}, {"signature", signature}};
  }
  HttpPeer& peer() { return peer_; }

 private:
  HttpPeer peer_;
  std::string archive_;
  std::mutex mutex_;
  nlohmann::json manifest_;
};

struct RowsReloadedAtExit {
  ~RowsReloadedAtExit() { reload_service_environments_for_tests(); }
};

// Points every region's manifest template at the host, selects `env`, and puts both back.
class RegionOnHost {
 public:
  // The previous environment is read before any variable changes. In the requests the template's
  // target and arch become linux and x86_64; stage and cn share the plain path, while us and eu
  // add a suffix.
  RegionOnHost(HttpPeer& peer, AuthEnv env)
      : before_(selected_environment_index()),
        stage_("HALVET_ENV_STAGE_UPDATE_MANIFEST_URL", peer.url("/{{target}}-{{arch}}/stable/latest.json")),
        cn_("HALVET_ENV_CN_UPDATE_MANIFEST_URL", peer.url("/{{target}}-{{arch}}/stable/latest.json")),
        us_("HALVET_ENV_US_UPDATE_MANIFEST_URL", peer.url("/{{target}}-{{arch}}_en/stable/latest.json")),
        eu_("HALVET_ENV_EU_UPDATE_MANIFEST_URL", peer.url("/{{target}}-{{arch}}_eu/stable/latest.json")) {
    // Has to follow the variables set above, since the rows are read from them again here; without
    // it the updater would keep the addresses loaded earlier.
    reload_service_environments_for_tests();
    select_environment(env);
  }
  ~RegionOnHost() { select_environment(before_); }

 private:
  // Declared first so that it is destroyed last. The destructor body selects the old environment,
  // then the scoped variables are put back, and only then are the rows reloaded from the restored
  // values. Moved below the variables, it would reload while they still point at the host.
  RowsReloadedAtExit reload_;
  AuthEnv before_;
  ScopedEnv stage_, cn_, us_, eu_;
};

std::string test_archive(std::size_t size) {
  std::string out(size, '\0');
  // A repeatable byte pattern that also contains zero bytes: positions 0, 1 and 2 give 0, 131 and
  // 6, since 262 is cut to its low eight bits. As 131 is odd, the pattern takes 256 bytes to
  // repeat.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) & 0xff);
  return out;
}

TEST(UpdateCheck, EachRegionReadsItsPathAndASignedArchiveEndsReady) {
  const auto key = testing::make_minisign_test_key();
  const std::string archive = test_archive(50'000);
  ReleaseHost host(archive);
  host.set_archive("/archive", testing::sign_data_like_minisign(key, archive));
  const std::pair<AuthEnv, std::string_view> regions[] = {{AuthEnv::stage, "/linux-x86_64/stable/latest.json"},
                                                          {AuthEnv::cn, "/linux-x86_64/stable/latest.json"},
                                                          {AuthEnv::us, "/linux-x86_64_en/stable/latest.json"},
                                                          {AuthEnv::eu, "/linux-x86_64_eu/stable/latest.json"}};
  for (const auto& [env, path] : regions) {
    // Declared before the fixture, so it outlives it: leftover tasks are joined before the region
    // is switched back.
    RegionOnHost region(host.peer(), env);
    UpdateFixture f;
    f.state->settings.public_key = testing::minisign_public_key_setting(key);
    // The host is shared by the four rounds and keeps its request log, so this count marks where
    // the current round begins. The entry at this index is the manifest request, and the archive
    // request makes at least two.
    const std::size_t before = host.peer().request_count();
    ASSERT_TRUE(begin_update_check(f.ctx));
    const auto done = f.events.wait_for_phase({"ready", "error"});
    // Joined before the state is read below, so the task can no longer be writing to it.
    f.tasks.join();
    ASSERT_EQ(done["phase"], "ready") << done.dump();
    EXPECT_EQ(done["availableVersion"], "1.3.0");
    EXPECT_EQ(done["notes"], "Better things");
    EXPECT_EQ(done["notes_en"], "English notes");
    EXPECT_EQ(done["downloadedBytes"], archive.size());
    EXPECT_EQ(done["downloadSizeBytes"], archive.size());
    EXPECT_EQ(*f.state->archive_bytes, archive);
    const auto requests = host.peer().requests();
    ASSERT_GE(requests.size(), before + 2);
    EXPECT_EQ(requests[before].path, path);
    // Every chunk emitted one event while downloading.
    std::size_t progress = 0;
    for (const auto& e : f.events.all()) progress += e["phase"] == "downloading" ? 1 : 0;
    // A lower bound, as the number of chunks depends on how the transport splits the 50,000 bytes.
    EXPECT_GE(progress, 2u);
  }
}

TEST(UpdateCheck, AnEqualVersionStaysIdle) {
  const auto key = testing::make_minisign_test_key();
  // The manifest offers the very version the fixture runs, so the check ends before the unsigned
  // one-byte archive matters.
  ReleaseHost host("x", "1.2.0");
  RegionOnHost region(host.peer(), AuthEnv::us);
  UpdateFixture f("1.2.0");
  f.state->settings.public_key = testing::minisign_public_key_setting(key);
  ASSERT_TRUE(begin_update_check(f.ctx));
  // The "checking" event sent at the start is not among these phases, so the wait passes over it
  // to the outcome.
  const auto done = f.events.wait_for_phase({"idle", "error"});
  f.tasks.join();
  EXPECT_EQ(done["phase"], "idle") << done.dump();
  EXPECT_FALSE(done.contains("availableVersion"));
  EXPECT_TRUE(done.contains("lastCheckedAt"));
}

TEST(UpdateCheck, BadArchivesEndInErrorWithTheirTexts) {
  const auto key = testing::make_minisign_test_key();
  const auto other = testing::make_minisign_test_key();
  const std::string archive = test_archive(20'000);
  std::string flipped = archive;
  // Changes one bit: byte 100 of the pattern is 0x2c and becomes 0x6c. The signature is made over
  // this copy while the host serves the intact archive, so the two disagree.
  flipped[100] ^= 0x40;
  ReleaseHost host(archive);
  RegionOnHost region(host.peer(), AuthEnv::us);
  const std::string own_id(reinterpret_cast<const char*>(key.key_id.data()), 8);
  struct Case {
    std::string name;
    std::string path;
    std::string signature;
    std::string error;
  };
  const std::string verification = "Downloaded update failed signature verification.";
  const Case cases[] = {
      {"flipped byte", "/archive", testing::sign_data_like_minisign(key, flipped), verification},
      {"another key", "/archive", testing::sign_data_like_minisign(other, archive, {.key_id_override = own_id}),
       verification},
      {"wrong key id", "/archive", testing::sign_data_like_minisign(other, archive), verification},
      {"forged trusted comment", "/archive",
       testing::sign_data_like_minisign(key, archive, {.forged_comment = "timestamp:9 file:evil"}), verification},
      {"missing asset", "/missing", testing::sign_data_like_minisign(key, archive),
       "Update download failed because the release asset was not found."},
      // An older release's genuine archive and signature offered as the newer one.
      {"an older release replayed", "/archive",
       testing::sign_data_like_minisign(key, archive, {.trusted_comment = "timestamp:1700000000\tversion:1.0.0"}),
       verification},
      {"no version signed", "/archive",
       testing::sign_data_like_minisign(key, archive, {.trusted_comment = "timestamp:1767000000\tfile:halvet.tar.gz"}),
       verification},
      {"a version that only begins alike", "/archive",
       testing::sign_data_like_minisign(key, archive, {.trusted_comment = "version:1.3.0.1"}), verification},
  };
  for (const auto& c : cases) {
    host.set_archive(c.path, c.signature);
    UpdateFixture f;
    f.state->settings.public_key = testing::minisign_public_key_setting(key);
    ASSERT_TRUE(begin_update_check(f.ctx));
    const auto done = f.events.wait_for_phase({"ready", "error"});
    f.tasks.join();
    EXPECT_EQ(done["phase"], "error") << c.name;
    EXPECT_EQ(done["error"], c.error) << c.name;
    // The check itself succeeded and the failure came later, so the record still names the version
    // on offer.
    EXPECT_EQ(done["availableVersion"], "1.3.0") << c.name;
    EXPECT_TRUE(f.state->pending_update) << c.name;  // kept for a retry
    EXPECT_FALSE(f.state->archive_bytes) << c.name;
  }
}

TEST(UpdateCheck, ChunkedArchiveWithoutLengthKeepsTheSizeUntilDone) {
  const auto key = testing::make_minisign_test_key();
  const std::string archive = test_archive(10'000);
  ReleaseHost host(archive);
  RegionOnHost region(host.peer(), AuthEnv::cn);
  // The signature here is the kind without prehashing, so this also takes the second algorithm
  // through a full download.
  host.set_archive("/chunked", testing::sign_data_like_minisign(key, archive, {.prehashed = false}));
  UpdateFixture f;
  f.state->settings.public_key = testing::minisign_public_key_setting(key);
  ASSERT_TRUE(begin_update_check(f.ctx));
  const auto done = f.events.wait_for_phase({"ready", "error"});
  f.tasks.join();
  ASSERT_EQ(done["phase"], "ready") << done.dump();
  for (const auto& e : f.events.all()) {
    if (e["phase"] == "downloading") {
      EXPECT_FALSE(e.contains("downloadSizeBytes")) << e.dump();
    }
  }
  // Without an announced length the size is filled in at the end from the bytes received, here
  // 10,000.
  EXPECT_EQ(done["downloadSizeBytes"], archive.size());
}

TEST(UpdateCheck, SlowArchiveTimesOutAndOversizeFails) {
  const auto key = testing::make_minisign_test_key();
  const std::string archive = test_archive(5'000);
  ReleaseHost host(archive);
  RegionOnHost region(host.peer(), AuthEnv::us);
  {
    host.set_archive("/slow", testing::sign_data_like_minisign(key, archive));
    UpdateFixture f;
    f.state->settings.public_key = testing::minisign_public_key_setting(key);
    // Far below the 30 seconds the event wait allows, so the request gives up well before the test
    // does.
    f.state->settings.request_timeout = std::chrono::milliseconds(300);  // the stub never answers
    ASSERT_TRUE(begin_update_check(f.ctx));
    const auto done = f.events.wait_for_phase({"ready", "error"});
    f.tasks.join();
    ASSERT_EQ(done["phase"], "error");
    const std::string error = done["error"];
    EXPECT_TRUE(error.starts_with("Update download failed. ")) << error;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  }
  {
    host.set_archive("/archive", testing::sign_data_like_minisign(key, archive));
    UpdateFixture f;
    f.state->settings.public_key = testing::minisign_public_key_setting(key);
    // One byte less than the 5,000-byte archive, which has a valid signature, so size is the sole
    // reason to fail. The message quotes the limit and not the archive's size.
    f.state->settings.max_archive_bytes = 4'999;
    ASSERT_TRUE(begin_update_check(f.ctx));
    const auto done = f.events.wait_for_phase({"ready", "error"});
    f.tasks.join();
    EXPECT_EQ(done["error"], "Update download failed. update archive exceeds 4999 bytes");
    EXPECT_FALSE(f.state->archive_bytes);
  }
}

TEST(UpdateCheck, WithoutAKeyNothingIsRequestedPastTheBuild) {
  ReleaseHost host("x");
  RegionOnHost region(host.peer(), AuthEnv::us);
  UpdateFixture f;  // no key handed over
  ASSERT_TRUE(begin_update_check(f.ctx));
  const auto done = f.events.wait_for_phase({"ready", "error", "idle"});
  f.tasks.join();
  EXPECT_EQ(done["phase"], "error");
  EXPECT_EQ(done["error"], "Update check failed. updater public key is not configured");
  // The missing key is noticed before the manifest is fetched, so the host sees no request at all.
  EXPECT_EQ(host.peer().request_count(), 0u);
}

TEST(UpdateCheck, ManifestProblemsGiveTheCheckTexts) {
  HttpPeer peer;
  // Valid JSON with a newer version but no platforms, so it is the content that fails and not the
  // parsing or the comparison.
  peer.route("GET", "/linux-x86_64_en/stable/latest.json", HttpPeer::text(200, "{\"version\":\"9.0.0\"}"));
  peer.route("GET", "/linux-x86_64/stable/latest.json", HttpPeer::text(404, "gone"));
  peer.start();
  const auto key = testing::make_minisign_test_key();
  const std::pair<AuthEnv, std::string_view> cases[] = {
      {AuthEnv::us, "Update metadata is invalid. Please publish a fresh release and try again."},
      {AuthEnv::cn, "Update check failed because the release manifest was not found."}};
  for (const auto& [env, text] : cases) {
    RegionOnHost region(peer, env);
    UpdateFixture f;
    f.state->settings.public_key = testing::minisign_public_key_setting(key);
    ASSERT_TRUE(begin_update_check(f.ctx));
    const auto done = f.events.wait_for_phase({"ready", "error", "idle"});
    f.tasks.join();
    EXPECT_EQ(done["error"], text);
    // A failure in the check stage leaves no update to retry, unlike a failed download, which
    // keeps it.
    EXPECT_FALSE(f.state->pending_update);
  }
}

class UpdateLogTest : public testing::IsolatedHomeTest {
 protected:
  UpdateLogTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
};

TEST_F(UpdateLogTest, EachBranchLogsBeforeItsTransition) {
  HttpPeer peer;
  peer.route("GET", "/linux-x86_64_eu/stable/latest.json", HttpPeer::text(503, "busy"));
  peer.start();
  RegionOnHost region(peer, AuthEnv::eu);
  const auto key = testing::make_minisign_test_key();
  UpdateFixture f;
  f.state->settings.public_key = testing::minisign_public_key_setting(key);
  std::size_t failures_logged_at_error = 0;
  // Replaces the fixture's callback to look at the log at the moment the error event goes out. If
  // the transition came before the log entry, the count would be 0. The payload is passed on after
  // counting, so the waiting test wakes when the number is already stored.
  f.ctx.emit = [&](const std::string& payload) {
    if (nlohmann::json::parse(payload)["phase"] == "error") {
      failures_logged_at_error = home_.log_events("app.update.check_failed").size();
    }
    f.events.add(payload);
  };
  ASSERT_TRUE(begin_update_check(f.ctx));
  const auto done = f.events.wait_for_phase({"ready", "error", "idle"});
  f.tasks.join();
  // The status text names the manifest, so it is classed with the metadata failures.
  EXPECT_EQ(done["error"], "Update metadata is invalid. Please publish a fresh release and try again.");
  EXPECT_EQ(failures_logged_at_error, 1u);
  const auto started = home_.log_events("app.update.check_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["initiated_by_menu"], false);
  EXPECT_EQ(started[0]["current_version"], "1.2.0");
  const auto requesting = home_.log_events("app.update.check_requesting");
  ASSERT_EQ(requesting.size(), 1u);
  EXPECT_EQ(requesting[0]["platform_key"], "linux-x86_64");
  EXPECT_EQ(requesting[0]["region"], "eu");
}

TEST(UpdateUrls, OnlyHttpsOrLoopbackHttp) {
  EXPECT_TRUE(check_update_url("https://download.example.com/a", "update archive"));
  EXPECT_TRUE(check_update_url("http://127.0.0.1:9/a", "update archive"));
  EXPECT_TRUE(check_update_url("http://localhost:9/a", "update archive"));
  EXPECT_TRUE(check_update_url("http://[::1]:9/a", "update archive"));
  // The whole 127 range counts as loopback, not just 127.0.0.1.
  EXPECT_TRUE(check_update_url("http://127.1.2.3/a", "update archive"));
  // Plain http only for the loopback literals: a name that begins like one is anybody's.
  for (const char* url : {"http://127.example.org/", "http://127.0.0.1.example.org/a", "http://128.0.0.1/a",
                          "http://localhost.example.org/a", "http://[::2]/a", "http://127.0.0.256/a"}) {
    // The last address in the list has a part above 255, so it is no valid literal and is treated
    // like any other name. The label passed in opens the message.
    EXPECT_EQ(check_update_url(url, "update archive").error(), "update archive URL must use https") << url;
  }
  EXPECT_EQ(check_update_url("http://download.example.com/a", "update archive").error(),
            "update archive URL must use https");
  // Other schemes are refused too, even though a file address names no remote host.
  EXPECT_FALSE(check_update_url("file:///etc/passwd", "update archive"));
}

}  // namespace
}  // namespace halvet
