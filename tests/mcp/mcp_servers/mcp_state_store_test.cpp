/*
 * Checks how MCP server entries survive on disk in servers.json: loading under the process-wide
 * lock, emptying outdated tool lists, saving by replacement, and refusing work once the lock is
 * poisoned. Tests plant raw text through the fixture, call the store functions, then compare the
 * returned store with the file's bytes, the neighbouring files and the "[mcp-state]" log lines.
 * Changes follow one order: take the lock, load, modify, save, release. The lock state outlives a
 * single test, so the fixture resets it on teardown. Save times come from a fake clock wherever a
 * test compares them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kStartMs = 1782907200000;  // 2026-07-01T12:00:00Z

// Sorted because directory iteration has no defined order. Callers compare the whole list, so a
// leftover temporary file beside servers.json shows up as an extra name.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One server with two tool snapshots and the given last error (JSON text, null allowed).
std::string server_json(const std::string& name, const std::string& last_error) {
  // The name is pasted unescaped, so it must be plain text. The error is pasted as JSON, so a
  // string brings its own quotes: R"("timeout")" gives "last_error": "timeout", while null goes in
  // bare.
  return R"(")" + name + R"(": {"name": ")" + name +
         R"(", "enabled": true, "transport": {"kind": "streamable_http", "url": "https://x.test"},)"
         R"( "tool_snapshots": [{"alias_name": "mcp_)" +
         name + R"(__a", "original_name": "a", "input_schema": {}},)"
                R"( {"alias_name": "mcp_)" +
         name + R"(__b", "original_name": "b", "input_schema": {}}], "last_checked_at": "2026-01-01T00:00:00+00:00",)"
                R"( "updated_at": "2026-01-01T00:00:00+00:00", "last_error": )" +
         last_error + "}";
}

class McpStateStoreTest : public testing::IsolatedHomeTest {
 protected:
  McpStateStoreTest() : IsolatedHomeTest({.log_profile = "support"}) {}
  // Poisoning lasts for the rest of the process. Without this reset, the test that poisons the
  // lock would make later tests in the same run fail.
  ~McpStateStoreTest() override { reset_mcp_state_lock_for_tests(); }

  fs::path state_file() const { return home_.path() / "mcp" / ".state" / "servers.json"; }
  // Bypasses save_mcp_state so that broken text can be planted. It truncates and rewrites the file
  // in place instead of renaming, which the shared-read test depends on. The temporary stream
  // closes at the end of the statement, so the bytes are in the file before the caller goes on.
  void write_state(const std::string& text) const {
    fs::create_directories(state_file().parent_path());
    std::ofstream(state_file(), std::ios::binary) << text;
  }
  std::vector<std::string> state_lines() const { return testing::lines_with(home_.log_text(), "[mcp-state]"); }
};

TEST_F(McpStateStoreTest, NoPathOrNoFileIsAnEmptyRegistryAndCreatesNothing) {
  // A store without a path and a path without a file must behave alike. Neither counts as an
  // error, so no log line appears, and reading must not create the mcp folder.
  for (const std::optional<fs::path>& path : {std::optional<fs::path>{}, std::optional<fs::path>{state_file()}}) {
    auto store = with_state_lock(path);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*store, McpServersStateStore{});
    EXPECT_EQ(load_mcp_state_or_empty(path), McpServersStateStore{});
  }
  EXPECT_FALSE(fs::exists(home_.path() / "mcp"));
  EXPECT_TRUE(state_lines().empty());
}

TEST_F(McpStateStoreTest, ABrokenFileFailsAChangeAndReadsEmptyWithOneLine) {
  struct Case {
    const char* label;
    std::function<void()> plant;
    // Only the start is compared, since some cases end in parser or system text that is not pinned
    // here.
    std::string error_start;
  };
  const std::string path = state_file().string();
  const std::vector<Case> cases = {
      {"an empty file", [&] { write_state(""); }, "Failed to parse MCP state '" + path + "': "},
      {"not JSON", [&] { write_state("{\"servers\": "); }, "Failed to parse MCP state '" + path + "': "},
      {"the wrong shape", [&] { write_state(R"({"servers": []})"); },
       "Failed to parse MCP state '" + path + "': invalid type: sequence, expected a map"},
      {"bytes that are not UTF-8", [&] { write_state("{\"updated_at\": \"\xff\"}"); },
       "Failed to read MCP state '" + path + "': stream did not contain valid UTF-8"},
      {"a folder in place of the file",
       [&] {
         fs::remove_all(state_file());
         fs::create_directories(state_file());
       },
       "Failed to read MCP state '" + path + "': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears whatever the previous case left, be it a file or a folder, so that plant starts from
    // nothing.
    fs::remove_all(state_file());
    c.plant();
    const std::string before = fs::is_regular_file(state_file()) ? testing::slurp(state_file()) : "";
    auto loaded = with_state_lock(state_file());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(c.error_start)) << loaded.error();
    // Counted after the failed with_state_lock, so the one extra line expected below belongs to
    // load_mcp_state_or_empty alone.
    const std::size_t lines = state_lines().size();
    EXPECT_EQ(load_mcp_state_or_empty(state_file()), McpServersStateStore{});
    const std::vector<std::string> after = state_lines();
    ASSERT_EQ(after.size(), lines + 1);
    EXPECT_TRUE(after.back().ends_with("[INFO] [mcp-state] Failed to read MCP state store: " + loaded.error()))
        << after.back();
    // A failed load must not repair or overwrite the broken file. The folder case has no bytes to
    // compare and is skipped.
    if (fs::is_regular_file(state_file())) {
      EXPECT_EQ(testing::slurp(state_file()), before);
    }
  }
}

TEST_F(McpStateStoreTest, StaleToolListsAreEmptiedAndSavedOnce) {
  // The marker counts anywhere in the error text: "auth" has it at the start, "empty" at the end.
  // A blank error, an unrelated timeout and null leave both snapshots in place.
  write_state(R"({"servers": {)" + server_json("auth", R"("MCP_AUTH_REQUIRED: sign in first")") + ", " +
              server_json("empty", R"("probe said MCP_SERVER_HAS_NO_TOOLS")") + ", " +
              server_json("blank", R"("   ")") + ", " + server_json("other", R"("timeout after 15s")") + ", " +
              server_json("fine", "null") + R"(}, "updated_at": "2026-01-01T00:00:00+00:00"})");
  ScopedFakeClock clock(from_epoch_ms(kStartMs));
  auto store = with_state_lock(state_file());
  ASSERT_TRUE(store) << store.error();
  for (const char* name : {"auth", "empty"}) {
    SCOPED_TRACE(name);
    const McpServerEntry& entry = store->servers.at(name);
    // Cleaning drops the tool list and nothing else: the entry stays enabled, keeps its error and
    // keeps its own January times. Only the store's updated_at moves to the time of the save.
    EXPECT_TRUE(entry.tool_snapshots.empty());
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.updated_at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(entry.last_checked_at, "2026-01-01T00:00:00+00:00");
    EXPECT_TRUE(entry.last_error.has_value());
  }
  for (const char* name : {"blank", "other", "fine"}) EXPECT_EQ(store->servers.at(name).tool_snapshots.size(), 2u);

  // Saved at once: the file holds the cleaned store with the time of the save.
  const std::string saved = testing::slurp(state_file());
  auto on_disk = parse_mcp_state_text(saved);
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->updated_at, "2026-07-01T12:00:00+00:00");
  EXPECT_EQ(on_disk->servers, store->servers);

  // A second load finds nothing to clean and writes nothing.
  clock.advance(5000ms);
  // The clock now stands at 12:00:05, so a needless save would write a new updated_at and break
  // the byte comparison below.
  auto again = with_state_lock(state_file());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->servers, store->servers);
  EXPECT_EQ(testing::slurp(state_file()), saved);
  EXPECT_EQ(files_in(state_file().parent_path()), std::vector<std::string>{"servers.json"});
}

TEST_F(McpStateStoreTest, ASaveReplacesTheWholeFilePrivately) {
  ScopedFakeClock clock(from_epoch_ms(kStartMs) + 250ms);
  // Neither "deep" nor "er" exists yet, so the save has to create the parent folders itself.
  const fs::path path = home_.path() / "deep" / "er" / "servers.json";
  McpServersStateStore store;
  McpServerEntry entry;
  entry.name = "s";
  entry.transport.value = McpTransportConfig::Stdio{McpLauncher::Command, "srv", {"--x"}, {}, "/tmp"};
  store.servers["s"] = entry;
  ASSERT_TRUE(save_mcp_state(path, store));

  const std::string text = testing::slurp(path);
  // Pins the layout: two-space indentation, "servers" first, "name" first within an entry, and no
  // newline after the closing brace.
  EXPECT_TRUE(text.ends_with("\n}")) << text;
  EXPECT_TRUE(text.starts_with("{\n  \"servers\": {\n    \"s\": {\n      \"name\": \"s\",")) << text;
  auto read = parse_mcp_state_text(text);
  ASSERT_TRUE(read) << read.error();
  // The 250 ms added to the clock appear as ".250". With whole seconds the fraction is left out,
  // as in the cleaning test.
  EXPECT_EQ(read->updated_at, "2026-07-01T12:00:00.250+00:00");
  EXPECT_EQ(read->servers, store.servers);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_in(path.parent_path()), std::vector<std::string>{"servers.json"});

  // The empty store is written with an empty servers object.
  ASSERT_TRUE(save_mcp_state(path, McpServersStateStore{}));
  EXPECT_EQ(testing::slurp(path), "{\n  \"servers\": {},\n  \"updated_at\": \"2026-07-01T12:00:00.250+00:00\"\n}");
}

TEST_F(McpStateStoreTest, AFailedSaveLeavesNoTemporaryFileBehind) {
  // A non-empty folder stands where the file would go: the rename fails.
  const fs::path dir = home_.path() / "state";
  fs::create_directories(dir / "servers.json" / "inside");
  EXPECT_FALSE(save_mcp_state(dir / "servers.json", McpServersStateStore{}));
  // A temporary file left by the failed rename would be a second name in this list.
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"servers.json"});
  EXPECT_TRUE(fs::is_directory(dir / "servers.json" / "inside"));
  // A parent that cannot be made fails with the operating system's text.
  std::ofstream(home_.path() / "plain") << "x";
  // "plain" is a regular file, so no folder can be made beneath it and the system reports ENOTDIR,
  // which is 20 on Linux.
  auto failed = save_mcp_state(home_.path() / "plain" / "sub" / "servers.json", McpServersStateStore{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
}

TEST_F(McpStateStoreTest, AnExceptionUnderTheLockPoisonsItForGood) {
  write_state(R"({"servers": {)" + server_json("fine", "null") + "}}");
  ASSERT_EQ(load_mcp_state_or_empty(state_file()).servers.size(), 1u);
  {
    // Both the new guard and the emptied one are destroyed here without an exception in flight, so
    // the lock must still work afterwards.
    auto guard = acquire_mcp_state_lock();
    ASSERT_TRUE(guard);
    auto moved = std::move(*guard);  // a moved-from guard poisons nothing
  }
  ASSERT_TRUE(with_state_lock(state_file()));
  try {
    // The throw destroys the guard during stack unwinding, and that is what marks the lock as
    // poisoned. A normal scope exit does not.
    auto guard = acquire_mcp_state_lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("fault while the file is being changed");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that a refused attempt does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lock = acquire_mcp_state_lock();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "MCP_STATE_FILE_LOCK_POISONED");
    auto loaded = with_state_lock(state_file());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "MCP_STATE_FILE_LOCK_POISONED");
    // The file still holds the valid "fine" entry, so an empty result proves that this read goes
    // through the lock too.
    EXPECT_EQ(load_mcp_state_or_empty(state_file()), McpServersStateStore{});
  }
  EXPECT_TRUE(state_lines().back().ends_with(
      "[INFO] [mcp-state] Failed to read MCP state store: MCP_STATE_FILE_LOCK_POISONED"));
}

TEST_F(McpStateStoreTest, TheLockKeepsEveryConcurrentChange) {
  constexpr int kThreads = 8;
  constexpr int kChanges = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each change reads the whole file and writes it all back. Without the lock, two threads
      // could load the same version and the later save would drop the other's entry. Names run
      // from s0_0 to s7_4, so 8 * 5 = 40 entries must remain.
      for (int n = 0; n < kChanges; ++n) {
        auto guard = acquire_mcp_state_lock();
        ASSERT_TRUE(guard);
        // The guard is already held, so this calls the plain load. with_state_lock takes the lock
        // itself.
        auto store = load_mcp_state(state_file());
        ASSERT_TRUE(store) << store.error();
        McpServerEntry entry;
        entry.name = "s" + std::to_string(t) + "_" + std::to_string(n);
        entry.transport.value = McpTransportConfig::StreamableHttp{"u", {}, {}, {}};
        store->servers[entry.name] = entry;
        // The save has to finish before the guard goes out of scope at the end of this round.
        ASSERT_TRUE(save_mcp_state(state_file(), std::move(*store)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(load_mcp_state_or_empty(state_file()).servers.size(), static_cast<std::size_t>(kThreads * kChanges));
}

// The shared read keeps its last parse; a file rewritten in place, with the same size and
// within the same timestamp tick, must still be read again.
TEST_F(McpStateStoreTest, TheSharedReadSeesEveryRewriteOfAFreshFile) {
  const std::string first = "{\"servers\": {" + server_json("alpha", "null") + "}}";
  // Replaces all four uses of the name. Searching again from the same position still ends, because
  // "bravo" does not contain "alpha".
  std::string second = first;
  for (std::size_t at = second.find("alpha"); at != std::string::npos; at = second.find("alpha", at))
    second.replace(at, 5, "bravo");
  // A different size would give the rewrite away and the test would prove nothing.
  ASSERT_EQ(first.size(), second.size());
  // Going back to the first text also catches a cache that would hand out an older parse.
  for (const std::string* text : std::initializer_list<const std::string*>{&first, &second, &first}) {
    write_state(*text);
    const auto store = load_mcp_state_or_empty_shared(state_file());
    ASSERT_EQ(store->servers.size(), 1u);
    EXPECT_EQ(store->servers.begin()->first, text == &first ? "alpha" : "bravo");
  }
  // Unchanged bytes hand back the same parse.
  EXPECT_EQ(load_mcp_state_or_empty_shared(state_file()), load_mcp_state_or_empty_shared(state_file()));
}

}  // namespace
}  // namespace halvet
