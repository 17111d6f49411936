/*
 * Runs the sweep of shared Python environments against real folders in a temporary home.
 * Workspaces whose active.json names a shared environment and lists the same dependencies are
 * moved onto one healthy environment, and environments that no workspace or lock folder holds are
 * then removed by age, count and total size. The fixture builds environments, workspace states and
 * a fake package tool that logs its health checks; tests compare the files, the log and the
 * returned counts afterwards. The later tests go through run_runtime_janitor, which adds scope,
 * cooldown and log events, and one uses environments made by the bundled tool.
 */
#include "runtime/runtime_janitor_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/version.h"
#include "platform/process.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_janitor.h"
#include "runtime/runtime_manager.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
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


// The bytes of the regular files below a folder, links not followed.
std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The iterator does not enter linked folders, but is_regular_file() follows a link to a file,
    // so links need their own test.
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  }
  return total;
}

// ---- Fingerprints -----------------------------------------------------------------------

TEST(FingerprintDependencyList, OrderDuplicatesAndCommentsDoNotCount) {
  const std::string base = fingerprint_dependency_list({"alpha>=1", "beta"});
  // The entries are hashed with a NUL after each: 8 + 1 + 4 + 1 = 14 bytes. The length is passed
  // because a string built from the bare literal would end at the first NUL.
  EXPECT_EQ(base, sha256_hex(std::string("alpha>=1\0beta\0", 14)));
  EXPECT_EQ(fingerprint_dependency_list({}), sha256_hex(""));
  // Before hashing, case and inner blanks are folded, comments, empty lines and option lines
  // dropped, repeats removed and the rest put in order. "Alpha >= 1" thus becomes "alpha>=1", and
  // each list here ends up as the same two entries.
  const std::vector<std::vector<std::string>> same = {
      {"beta", "alpha>=1"},
      {"# pinned by hand", "Alpha >= 1", "beta", "", "-r extra.txt"},
      {"beta", "BETA", "alpha>=1", "ALPHA>=1"},
  };
  for (const auto& list : same) EXPECT_EQ(fingerprint_dependency_list(list), base) << list.front();
  for (const auto& list : std::vector<std::vector<std::string>>{{"alpha>=2", "beta"}, {"alpha>=1"}, {"alpha>=1", "beta", "gamma"}}) {
    EXPECT_NE(fingerprint_dependency_list(list), base) << list.front();
  }
  EXPECT_EQ(fingerprint_dependency_list({"alpha>=1", "beta"}).size(), 64u);
}

// ---- The sweep --------------------------------------------------------------------------

// A fresh home with a package tool whose "pip check" fails in an environment holding a file
// named "unhealthy" and records the folder of every check.
class SweepTest : public testing::IsolatedHomeTest {
 public:
  // The script looks for "unhealthy" relative to its working directory and logs that directory, so
  // the tests rely on the check being started inside the environment's folder. It has to be
  // executable, hence the 0755.
  SweepTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    const fs::path uv = *runtime_uv_path();
    put_file(uv, "#!/bin/sh\npwd >> '" + checks_file().string() +
                "'\nif [ -e unhealthy ]; then echo broken >&2; exit 1; fi\nexit 0\n");
    fs::permissions(uv, fs::perms(0755));
  }

  fs::path runtime() const { return home_.path() / "Documents/Halvet/runtime"; }
  fs::path shared() const { return runtime() / "shared-envs/workspace"; }
  fs::path locks() const { return runtime() / "shared-envs/locks"; }
  fs::path workspaces() const { return runtime() / "workspaces"; }
  fs::path checks_file() const { return home_.path() / "checks.txt"; }
  // The keys in the order they were checked, taken from the last part of each logged folder. No
  // log file means that no check ran, which gives an empty list.
  std::vector<std::string> checked_keys() const {
    std::vector<std::string> keys;
    if (!fs::exists(checks_file())) return keys;
    std::istringstream in(slurp(checks_file()));
    for (std::string line; std::getline(in, line);) keys.push_back(fs::path(line).filename().string());
    return keys;
  }

  // A shared environment: its interpreter and a manifest naming `revision`.
  void make_env(const std::string& key, bool healthy = true, std::uint64_t size = 0) {
    const fs::path env = shared() / key;
    put_file(env / "bin/python", "#!/bin/sh\n");
    put_file(env / "manifest.json", nlohmann::json{{"key", key},
                                              {"target_triple", std::string(kRuntimeTarget)},
                                              {"python_version", "3.11"},
                                              {"revision", "manifest-" + key},
                                              {"created_at", "2026-12-01T00:00:00+00:00"}}
                                   .dump());
    if (!healthy) put_file(env / "unhealthy", "");
    if (size > 0) {
      put_file(env / "payload", "");
      fs::resize_file(env / "payload", size);
    }
  }

  // States made with the default dependencies share a fingerprint and so compete for one
  // environment; pass other dependencies to keep a workspace apart.
  ActiveRuntimeState shared_state(const std::string& workspace, const std::string& key, const std::string& synced_at,
                                  std::vector<std::string> deps = {"alpha>=1", "beta"}) const {
    return ActiveRuntimeState{.workspace_id = workspace,
                              .workspace_path = "/home/user/" + workspace,
                              .python_version = "3.11",
                              .revision = "recorded-" + key,
                              .env_path = (shared() / key).string(),
                              .python_path = (shared() / key / "bin/python").string(),
                              .synced_at = synced_at,
                              .synced_dependencies = std::move(deps),
                              .runtime_mode = std::string(kWorkspaceShared),
                              .shared_env_key = key,
                              .shared_env_path = (shared() / key).string()};
  }
  fs::path write_workspace(const std::string& workspace, const ActiveRuntimeState& state) const {
    const fs::path path = workspaces() / workspace / "active.json";
    put_file(path, state.serialize());
    return path;
  }
  // The state a rewrite onto `key` gives.
  ActiveRuntimeState moved_to(ActiveRuntimeState state, const std::string& key) const {
    // The workspace's id and path, Python version, sync time and dependencies stay as recorded.
    // The mode is written as kWorkspaceShared whatever spelling the state had before.
    state.revision = "manifest-" + key;
    state.env_path = (shared() / key).string();
    state.python_path = (shared() / key / "bin/python").string();
    state.runtime_mode = std::string(kWorkspaceShared);
    state.shared_env_key = key;
    state.shared_env_path = (shared() / key).string();
    return state;
  }

  // The time is handed in, so ages are measured against now_ and not against the moment the sweep
  // runs.
  Result<SharedEnvSweepCounts> sweep() { return sweep_shared_environments(shared(), locks(), workspaces(), now_); }
  // Uses EXPECT because ASSERT returns without a value and so works in void functions alone. After
  // a failure the zero counts let the calling test go on to its other checks.
  SharedEnvSweepCounts sweep_ok() {
    auto counts = sweep();
    EXPECT_TRUE(counts) << counts.error();
    return counts ? *counts : SharedEnvSweepCounts{};
  }

  // Cut to whole seconds and fixed for the whole test, so a folder time set to now_ minus an age
  // gives exactly that age, as the cases at the fourteen-day limit need.
  SystemTime now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(SweepTest, WithoutTheSharedEnvironmentsFolderNothingIsRead) {
  // "{}" lacks the required workspace_id and would end the sweep with an error if it were read, so
  // success shows that the workspaces were not looked at.
  put_file(workspaces() / "w/active.json", "{}");
  auto counts = sweep();
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->removed_entries, 0u);
  EXPECT_EQ(counts->reclaimed_bytes, 0u);
}

// Both states list the same dependencies, and "b" was synced a day later, so "wa" moves to it and
// takes its revision from b's manifest. "wb" is already there and keeps its file byte for byte,
// with "recorded-b" in it. One check is enough, since the first healthy candidate ends the search.
TEST_F(SweepTest, WorkspacesMoveOntoTheLaterSyncedHealthyEnvironment) {
  make_env("a");
  make_env("b");
  const ActiveRuntimeState on_a = shared_state("wa", "a", "2026-12-01T00:00:00+00:00");
  const ActiveRuntimeState on_b = shared_state("wb", "b", "2026-12-02T00:00:00+00:00");
  const fs::path path_a = write_workspace("wa", on_a);
  const fs::path path_b = write_workspace("wb", on_b);

  const SharedEnvSweepCounts counts = sweep_ok();
  EXPECT_EQ(slurp(path_a), moved_to(on_a, "b").serialize());
  EXPECT_EQ(slurp(path_b), on_b.serialize());
  EXPECT_EQ(checked_keys(), std::vector<std::string>{"b"});
  // "a" is now unprotected and one of the five that stay.
  EXPECT_EQ(names_in(shared()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(counts.removed_entries, 0u);
  // The rewrite must not leave a temporary file beside active.json.
  EXPECT_EQ(names_in(workspaces() / "wa"), std::vector<std::string>{"active.json"});
}

// Candidates are tried from the latest sync time down, equal times in key order, until one is
// healthy. With a later but unhealthy "b", the log reads b, a and "wb" moves back to the older
// "a". With none healthy, both workspaces stay where they are.
TEST_F(SweepTest, TheChoiceFollowsSyncTimeThenKeyAndSkipsUnhealthyEnvironments) {
  const struct {
    std::string name;
    std::string synced_a, synced_b;
    bool healthy_a, healthy_b;
    std::optional<std::string> chosen;  // none: both files unchanged
    std::vector<std::string> checked;
  } cases[] = {
      {"later b", "2026-12-01", "2026-12-02", true, true, "b", {"b"}},
      {"equal times, a first", "2026-12-01", "2026-12-01", true, true, "a", {"a"}},
      {"later b unhealthy", "2026-12-01", "2026-12-02", true, false, "a", {"b", "a"}},
      {"both unhealthy", "2026-12-01", "2026-12-02", false, false, std::nullopt, {"b", "a"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(shared());
    fs::remove_all(workspaces());
    // The script appends to this log, so checks of the case before would otherwise be counted
    // again.
    fs::remove(checks_file());
    make_env("a", c.healthy_a);
    make_env("b", c.healthy_b);
    const ActiveRuntimeState on_a = shared_state("wa", "a", c.synced_a);
    const ActiveRuntimeState on_b = shared_state("wb", "b", c.synced_b);
    const fs::path path_a = write_workspace("wa", on_a);
    const fs::path path_b = write_workspace("wb", on_b);
    sweep_ok();
    // An empty optional equals neither key, so the case without a choice expects both files
    // unchanged.
    EXPECT_EQ(slurp(path_a), c.chosen == "b" ? moved_to(on_a, "b").serialize() : on_a.serialize()) << c.name;
    EXPECT_EQ(slurp(path_b), c.chosen == "a" ? moved_to(on_b, "a").serialize() : on_b.serialize()) << c.name;
    EXPECT_EQ(checked_keys(), c.checked) << c.name;
  }
}

// "w2" sits on "k2" with the later sync time, so "w1" moves there exactly when its state counts as
// shared, gives a usable key and has the same dependencies. A missing or blank key is taken from
// shared_env_path, or from env_path if that is missing too. A shared_env_path of "/" yields no
// key, and env_path is then not tried although it names "k1". The key "../workspace/k1" is refused
// even though it leads back to the existing folder of "k1".
TEST_F(SweepTest, WhoCountsAsSharedAndWhichKeyItNames) {
  const std::string later = "2026-12-09T00:00:00+00:00";
  const struct {
    std::string name;
    ActiveRuntimeState (*change)(ActiveRuntimeState);
    bool moved;
  } cases[] = {
      {"mode shared", [](ActiveRuntimeState s) { s.runtime_mode = "shared"; return s; }, true},
      {"mode with blanks", [](ActiveRuntimeState s) { s.runtime_mode = " workspace_shared "; return s; }, true},
      {"mode in another case", [](ActiveRuntimeState s) { s.runtime_mode = "Workspace_shared"; return s; }, false},
      {"no mode", [](ActiveRuntimeState s) { s.runtime_mode.reset(); return s; }, false},
      {"key from the shared path", [](ActiveRuntimeState s) { s.shared_env_key.reset(); return s; }, true},
      {"blank key", [](ActiveRuntimeState s) { s.shared_env_key = "  "; return s; }, true},
      {"key from env_path", [](ActiveRuntimeState s) { s.shared_env_key.reset(); s.shared_env_path.reset(); return s; }, true},
      {"no usable key", [](ActiveRuntimeState s) { s.shared_env_key.reset(); s.shared_env_path = "/"; return s; }, false},
      {"other dependencies", [](ActiveRuntimeState s) { s.synced_dependencies = {"alpha>=2", "beta"}; return s; }, false},
      {"same dependencies written otherwise",
       [](ActiveRuntimeState s) { s.synced_dependencies = {"# note", "BETA", "Alpha >= 1", "beta"}; return s; }, true},
      {"a key that climbs out", [](ActiveRuntimeState s) { s.shared_env_key = "../workspace/k1"; return s; }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(shared());
    fs::remove_all(workspaces());
    make_env("k1");
    make_env("k2");
    const ActiveRuntimeState probe = c.change(shared_state("w1", "k1", "2026-12-01T00:00:00+00:00"));
    const ActiveRuntimeState target = shared_state("w2", "k2", later);
    const fs::path path_1 = write_workspace("w1", probe);
    write_workspace("w2", target);
    sweep_ok();
    EXPECT_EQ(slurp(path_1), c.moved ? moved_to(probe, "k2").serialize() : probe.serialize()) << c.name;
  }
}

// Without the broken "wz" file, "wa" would move to "b" and some of the ten folders, 30 days old,
// would go. Both must be held back until each active.json has been read, so the state of "wa" and
// the count of 2 + 10 = 12 folders show that neither step had begun.
TEST_F(SweepTest, AnInvalidActiveJsonEndsTheSweepBeforeAnythingChanges) {
  make_env("a");
  make_env("b");
  for (int i = 0; i < 10; ++i) make_env("old-" + std::to_string(i));
  for (int i = 0; i < 10; ++i) set_mtime(shared() / ("old-" + std::to_string(i)), now_ - 30 * 86400s);
  const ActiveRuntimeState on_a = shared_state("wa", "a", "2026-12-01");
  const fs::path path_a = write_workspace("wa", on_a);
  write_workspace("wb", shared_state("wb", "b", "2026-12-02"));
  put_file(workspaces() / "wz/active.json", "{}");

  auto counts = sweep();
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), "missing field `workspace_id` at line 1 column 2");
  EXPECT_EQ(slurp(path_a), on_a.serialize());
  EXPECT_EQ(names_in(shared()).size(), 12u);
}

// Folders of the removal cases: named by age rank ("e00" the newest), `age` seconds old (a
// negative age lies in the future) and `size` bytes.
struct EnvSpec {
  std::chrono::seconds age;
  std::uint64_t size = 0;
};

// The five newest stay at any age. Beyond them, folders of fourteen days (14 * 86400 = 1209600 s)
// or more go, then the oldest until eight remain, then more by total size. Seven folders of 200
// kMiB make 1400, above the 1024 that a size removal aims for, yet nothing goes: such a removal
// starts at a higher total than the one it stops at. A time in the future counts as new, not as a
// huge age.
TEST_F(SweepTest, UnprotectedFoldersGoByAgeCountAndSize) {
  const auto recent = 3600s;
  const auto old = 15 * 86400s;
  // Entry i is i steps older than the first, which matches the age rank in the folder names. A
  // step of 0 s makes equal ages, and then the last name is the one to go. The negative step moves
  // the times further into the future.
  auto many = [](std::size_t n, EnvSpec spec, std::chrono::seconds step = 60s) {
    std::vector<EnvSpec> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({spec.age + step * static_cast<int>(i), spec.size});
    return out;
  };
  // Five newer folders of 100 kMiB and three older ones of 400 make 1700. Removing e07 leaves 1300
  // and e06 leaves 900, which is under 1024, so e05 stays despite its size.
  std::vector<EnvSpec> eight_by_size = many(5, {recent, 100 * kMiB});
  for (auto spec : many(3, {recent + 3600s, 400 * kMiB})) eight_by_size.push_back(spec);
  const struct {
    std::string name;
    std::vector<EnvSpec> envs;
    std::vector<std::string> removed;  // oldest first
  } cases[] = {
      {"six old: the oldest goes", many(6, {old}), {"e05"}},
      {"twelve recent of 10 MB: down to eight", many(12, {recent, 10000000}), {"e11", "e10", "e09", "e08"}},
      {"eight recent, 1700 kMiB: down to 1 kGiB", eight_by_size, {"e07", "e06"}},
      {"seven of 200 kMiB (1.4 kGiB): nothing for size", many(7, {recent, 200 * kMiB}), {}},
      {"seven old", many(7, {old}), {"e06", "e05"}},
      {"seven in the future", many(7, {-86400s}, -60s), {}},
      {"five old", many(5, {old}), {}},
      {"exactly fourteen days", many(6, {1209600s}, 0s), {"e05"}},
      {"a second under fourteen days", many(6, {1209599s}, 0s), {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(shared());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.envs.size(); ++i) {
      // The padding to two digits keeps name order and rank order the same, which the comparison
      // of the remaining folders needs.
      const std::string name = (i < 10 ? "e0" : "e") + std::to_string(i);
      names.push_back(name);
      make_env(name, true, c.envs[i].size);
      // Has to follow make_env, because creating files in a folder renews its modification time.
      set_mtime(shared() / name, now_ - c.envs[i].age);
    }
    std::map<std::string, std::uint64_t> sizes;
    // Measured before the sweep, as removed folders can't be measured later. The small interpreter
    // and manifest files count too, so the expected bytes are more than the payload sizes.
    for (const auto& name : names) sizes[name] = tree_bytes(shared() / name);
    const SharedEnvSweepCounts counts = sweep_ok();
    std::vector<std::string> left;
    for (const auto& name : names) {
      if (std::find(c.removed.begin(), c.removed.end(), name) == c.removed.end()) left.push_back(name);
    }
    EXPECT_EQ(names_in(shared()), left) << c.name;
    EXPECT_EQ(counts.removed_entries, c.removed.size()) << c.name;
    std::uint64_t bytes = 0;
    for (const auto& name : c.removed) bytes += sizes[name];
    EXPECT_EQ(counts.reclaimed_bytes, bytes) << c.name;
  }
}

// Six folders of about 20 days would lose the oldest, e05, so each case shows whether its setup
// holds on to that one. A lock has to be a folder, or a link to one, named after the key in the
// same case. A protected folder takes none of the five places: with e05 held, the other five stay
// as well and nothing is removed.
TEST_F(SweepTest, LockFoldersAndWorkspacesProtectTheirKeys) {
  const struct {
    std::string name;
    void (*setup)(const SweepTest&);
    bool oldest_stays;
  } cases[] = {
      {"a lock folder", [](const SweepTest& t) { fs::create_directories(t.locks() / "e05.lock"); }, true},
      {"a lock file", [](const SweepTest& t) { put_file(t.locks() / "e05.lock", ""); }, false},
      {"a link to a lock folder",
       [](const SweepTest& t) {
         fs::create_directories(t.locks() / "elsewhere");
         fs::create_directory_symlink(t.locks() / "elsewhere", t.locks() / "e05.lock");
       },
       true},
      {"a folder named .lock", [](const SweepTest& t) { fs::create_directories(t.locks() / ".lock"); }, false},
      {"a lock of another case", [](const SweepTest& t) { fs::create_directories(t.locks() / "E05.lock"); }, false},
      {"a workspace on it", [](const SweepTest& t) { t.write_workspace("w", t.shared_state("w", "e05", "2026-12-01")); }, true},
      {"a workspace on it, not shared",
       [](const SweepTest& t) {
         ActiveRuntimeState state = t.shared_state("w", "e05", "2026-12-01");
         // The key and paths still name e05; the mode alone makes this state hold nothing.
         state.runtime_mode = "workspace_local";
         t.write_workspace("w", state);
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(shared());
    // A lock left from the case before would go on protecting e05.
    fs::remove_all(locks());
    fs::remove_all(workspaces());
    for (int i = 0; i < 6; ++i) {
      const std::string name = "e0" + std::to_string(i);
      make_env(name);
      set_mtime(shared() / name, now_ - 20 * 86400s - 60s * i);
    }
    c.setup(*this);
    const SharedEnvSweepCounts counts = sweep_ok();
    EXPECT_EQ(fs::exists(shared() / "e05"), c.oldest_stays) << c.name;
    EXPECT_EQ(counts.removed_entries, c.oldest_stays ? 0u : 1u) << c.name;
  }
}

TEST_F(SweepTest, PlainFilesAreIgnoredAndAFolderNameThatIsNotUtf8Fails) {
  for (int i = 0; i < 6; ++i) {
    const std::string name = "e0" + std::to_string(i);
    make_env(name);
    set_mtime(shared() / name, now_ - 20 * 86400s - 60s * i);
  }
  put_file(shared() / "stray-file", std::string(100, 's'));
  // By far the oldest entry, so it would be first to go if plain files were counted among the
  // environments.
  set_mtime(shared() / "stray-file", now_ - 400 * 86400s);
  const SharedEnvSweepCounts counts = sweep_ok();
  EXPECT_EQ(counts.removed_entries, 1u);
  EXPECT_TRUE(fs::exists(shared() / "stray-file"));
  EXPECT_FALSE(fs::exists(shared() / "e05"));

  // The byte 0xff can't occur in UTF-8, so this name can't serve as a key. The sweep fails even
  // though the folder is new and not due for removal, and the error shows the byte as the
  // replacement character.
  const fs::path odd = shared() / std::string("bad-\xff-name");
  fs::create_directories(odd);
  auto failed = sweep();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "RUNTIME_JANITOR_INVALID_ENV_KEY: " + shared().string() + "/bad-\uFFFD-name");
  EXPECT_TRUE(fs::exists(odd));
}

// Of eight old folders e07, e06 and e05 are due, oldest first. The second removal fails, so e07 is
// gone, e06 is intact and e05 is not reached; what was done before the failure is not rolled back.
TEST_F(SweepTest, ARemovalFailureEndsTheSweepAndEarlierRemovalsStay) {
  for (int i = 0; i < 8; ++i) {
    const std::string name = "e0" + std::to_string(i);
    make_env(name);
    set_mtime(shared() / name, now_ - 20 * 86400s - 60s * i);
  }
  int removals = 0;
  // The counter rises at removal points alone, as && skips it for other operations. The point is
  // reached once for a whole folder and not once for each file in it, so the second hit is e06.
  ScopedFileFaults faults([&](FileFault point, const fs::path&) { return point == FileFault::remove && ++removals == 2 ? EACCES : 0; });
  auto failed = sweep();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  EXPECT_EQ(names_in(shared()), (std::vector<std::string>{"e00", "e01", "e02", "e03", "e04", "e05", "e06"}));
}

// ---- Through the janitor run ------------------------------------------------------------

TEST_F(SweepTest, OnlyTheExtendedRunSweeps) {
  for (int i = 0; i < 6; ++i) {
    const std::string name = "e0" + std::to_string(i);
    make_env(name);
    set_mtime(shared() / name, now_ - 20 * 86400s - 60s * i);
  }
  // Taken while e05 still exists, to compare with the bytes in the log event later.
  const std::uint64_t oldest = tree_bytes(shared() / "e05");
  // Holds the janitor's clock at now_, so the runs below are zero seconds apart and the second
  // falls within the cooldown.
  ScopedFakeClock clock(now_);
  // The light run leaves e05 alone but still counts as a completed run, which starts the cooldown
  // for the extended one.
  ASSERT_TRUE(run_runtime_janitor("startup", RuntimeJanitorScope::StartupLight));
  EXPECT_TRUE(fs::exists(shared() / "e05"));
  // Within the cooldown an extended request is skipped and sweeps nothing either.
  ASSERT_TRUE(run_runtime_janitor("workspace_apply_sync", RuntimeJanitorScope::RuntimeExtended));
  EXPECT_TRUE(fs::exists(shared() / "e05"));
  auto events = home_.log_events("runtime.janitor");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["shared_env_removed_entries"], 0);
  EXPECT_EQ(events[1]["skip_reason"], "cooldown");

  // A completion 12 hours back (the clock itself stays, so the log keeps its day).
  put_file(runtime() / "cache/janitor-state.json",
           "{\"last_completed_unix_secs\": " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count() - 43200) + "}");
  // The recorded completion now lies 43200 s back, which is past the cooldown, so this run sweeps.
  // With nothing else to clean up, the total of reclaimed bytes equals the bytes of e05.
  ASSERT_TRUE(run_runtime_janitor("workspace_apply_sync", RuntimeJanitorScope::RuntimeExtended));
  EXPECT_FALSE(fs::exists(shared() / "e05"));
  events = home_.log_events("runtime.janitor");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["scope"], "runtime_extended");
  EXPECT_EQ(events[2]["shared_env_removed_entries"], 1);
  EXPECT_EQ(events[2]["shared_env_reclaimed_bytes"], oldest);
  EXPECT_EQ(events[2]["reclaimed_bytes"], oldest);
}

#ifdef HALVET_BINARY_DIR
// Real environments made by the bundled stand-in: "uv venv" and its "pip check".
class StandInSweepTest : public testing::IsolatedHomeTest {
 protected:
  StandInSweepTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  // A skip in SetUp keeps the test body from running, so a build without the bundled tool reports
  // a skipped test and not a failed one.
  void SetUp() override {
    if (!fs::exists(resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "manifest.json")) {
      GTEST_SKIP() << "the build did not lay out the bundled package tool";
    }
  }
  static fs::path resources() { return fs::path(HALVET_BINARY_DIR) / "bin" / "resources"; }
  ScopedEnv no_dev_{std::string(kDevSourceDirEnv), std::nullopt};
};

// The steps depend on each other: the bootstrap puts the package tool in place, the tool's
// resources give the managed interpreter, and "uv venv" builds each environment on that
// interpreter. The health check is then the real one, not the script of SweepTest.
TEST_F(StandInSweepTest, AnExtendedRunConsolidatesRealEnvironments) {
  ASSERT_TRUE(ensure_runtime_bootstrap(Result<fs::path>(resources())));
  auto python = install_managed_python(Result<fs::path>(resources()), kManagedPythonVersion);
  ASSERT_TRUE(python) << python.error();
  const fs::path shared = *shared_env_workspace_dir();
  for (const char* key : {"a", "b"}) {
    platform::SpawnOptions command;
    command.argv = {runtime_uv_path()->string(), "venv", "--python", python->python_path, (shared / key).string()};
    ASSERT_TRUE(apply_uv_env(command, *runtime_cache_dir()));
    auto made = platform::run(command);
    // A command that could not be started and one that ended with a failure are told apart, the
    // second showing the tool's error output.
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->status.code, 0) << made->stderr_text;
    // Written after the tool has made the folder. The revision "rev-b" differs from the recorded
    // "old", so the check below can tell that it came from the manifest.
    put_file(shared / key / "manifest.json",
        nlohmann::json{{"key", key}, {"target_triple", std::string(kRuntimeTarget)}, {"python_version", "3.11"},
                       {"revision", std::string("rev-") + key}, {"created_at", "2026-12-01T00:00:00+00:00"}}
            .dump());
  }
  // The dependency lists are empty, which gives both states the same fingerprint and puts them in
  // one group. The mode is the short "shared" and shared_env_path is left out, so a move has to
  // change the one and fill in the other.
  auto state = [&](const std::string& workspace, const std::string& key, const std::string& synced_at) {
    return ActiveRuntimeState{.workspace_id = workspace,
                              .workspace_path = "/home/user/" + workspace,
                              .python_version = std::string(kManagedPythonVersion),
                              .revision = "old",
                              .env_path = (shared / key).string(),
                              .python_path = (shared / key / "bin/python").string(),
                              .synced_at = synced_at,
                              .synced_dependencies = {},
                              .runtime_mode = "shared",
                              .shared_env_key = key};
  };
  const fs::path workspaces = *runtime_workspaces_dir();
  const ActiveRuntimeState on_a = state("wa", "a", "2026-12-01T00:00:00+00:00");
  const ActiveRuntimeState on_b = state("wb", "b", "2026-12-02T00:00:00+00:00");
  put_file(workspaces / "wa/active.json", on_a.serialize());
  put_file(workspaces / "wb/active.json", on_b.serialize());

  // No earlier run is recorded in the fresh home, so no cooldown applies.
  ASSERT_TRUE(run_runtime_janitor("workspace_apply_sync", RuntimeJanitorScope::RuntimeExtended));
  auto moved = read_active_runtime_state(workspaces / "wa/active.json");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->revision, "rev-b");
  EXPECT_EQ(moved->env_path, (shared / "b").string());
  EXPECT_EQ(moved->python_path, (shared / "b/bin/python").string());
  EXPECT_EQ(moved->runtime_mode, "workspace_shared");
  EXPECT_EQ(moved->shared_env_key, "b");
  EXPECT_EQ(moved->shared_env_path, (shared / "b").string());
  // Already on the chosen environment, so this file keeps its short mode and its "old" revision.
  EXPECT_EQ(slurp(workspaces / "wb/active.json"), on_b.serialize());
  auto events = home_.log_events("runtime.janitor");
  ASSERT_EQ(events.size(), 1u) << home_.log_text();
  EXPECT_EQ(events[0]["status"], "completed");
  // "a" has lost its workspace, but with two environments in all it is among the five that stay.
  EXPECT_EQ(events[0]["shared_env_removed_entries"], 0);
}
#endif

}  // namespace
}  // namespace halvet
