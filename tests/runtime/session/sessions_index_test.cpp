/*
 * Checks the sessions index, a JSON list with one summary row per session, against the chat
 * folders it is derived from. The fixture writes chats and index files directly below an isolated
 * HOME, and the tests compare the returned rows with what is then on disk. The fast list takes the
 * index as it is, the full load rebuilds one that is missing or cannot be parsed, and reconcile
 * merges existing rows with the folders. Token usage comes from a replaceable loader that outlives
 * a single test, so the fixture clears it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "runtime/session/session_folders.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// The messages are identical because the index records their number and not their content.
StoredChatSession indexed_chat(std::string id, std::string title, std::uint64_t created, std::uint64_t updated,
                       int messages = 0) {
  StoredChatSession s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.created_at = created;
  s.updated_at = updated;
  for (int i = 0; i < messages; ++i) s.messages.push_back(Json{{"role", "user"}, {"content", "m"}});
  return s;
}

// Starred and usage keep their defaults, so a row built here equals a rebuilt one for a session
// without usage.
SessionIndexEntry row(std::string id, std::string title, std::uint64_t created, std::uint64_t updated,
                      std::uint64_t messages = 0) {
  SessionIndexEntry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.created_at = created;
  e.updated_at = updated;
  e.message_count = messages;
  return e;
}

// Observed is set when at least one token was counted. indexed_usage(0, 0) is therefore a summary
// without tokens, which the index treats as no usage.
SessionUsageSummary indexed_usage(std::uint64_t input, std::uint64_t output, std::uint64_t at = 1) {
  SessionUsageSummary u;
  u.provider_tokens.observed = input + output > 0;
  u.provider_tokens.input = input;
  u.provider_tokens.output = output;
  u.updated_at_ms = at;
  return u;
}

std::vector<std::string> ids(const std::vector<SessionIndexEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Own HOME per test, debug log profile (INFO lines reach the log), no usage loader.
class SessionsIndexTest : public testing::IsolatedHomeTest {
 protected:
  SessionsIndexTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  // A test may register a loader that refers to its own local variables, so it must not remain
  // registered for the next test.
  ~SessionsIndexTest() override { set_session_usage_loader({}); }

  fs::path root() const { return home_.path() / "Documents" / "Halvet" / "sessions"; }
  fs::path index_file() const { return root() / kSessionsIndexFileName; }

  // The folder name is separate from the session's id, which lets tests store one id in several
  // folders.
  fs::path put_chat(const std::string& folder, const StoredChatSession& s) {
    return put_raw(folder, serialize_stored_chat_session(s));
  }
  fs::path put_raw(const std::string& folder, const std::string& text) {
    fs::create_directories(root() / folder);
    std::ofstream(root() / folder / kStoredChatFileName, std::ios::binary) << text;
    return root() / folder;
  }
  void put_index(const std::vector<SessionIndexEntry>& rows) { put_index_text(serialize_sessions_index(rows)); }
  void put_index_text(const std::string& text) {
    fs::create_directories(root());
    std::ofstream(index_file(), std::ios::binary) << text;
  }
  // A parse failure is recorded and an empty list returned, since gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  std::vector<SessionIndexEntry> index_on_disk() const {
    auto rows = parse_sessions_index(slurp(index_file()));
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? *rows : std::vector<SessionIndexEntry>{};
  }
  // Moves the index file's time into the past so a rewrite is visible.
  fs::file_time_type age_index() {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(index_file(), old);
    // The time is read back instead of returning the value that was set, because the file system
    // may store it with less precision and a later comparison would then fail.
    return fs::last_write_time(index_file());
  }
  std::string logs() const {
    std::string out;
    const fs::path dir = home_.path() / "Documents" / "Halvet" / "logs";
    // The folder may be missing, for instance after a test has deleted it, and that counts as an
    // empty log.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out += slurp(e.path());
    return out;
  }
};

TEST_F(SessionsIndexTest, EmptyRootFastListWritesNothingWhileFullLoadWritesEmptyArray) {
  auto fast = list_sessions_fast();
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_TRUE(fast->empty());
  EXPECT_FALSE(fs::exists(index_file()));
  EXPECT_NE(logs().find("[session] Sessions index " + index_file().string() +
                        " is missing; returning fast empty list and waiting for background reconcile"),
            std::string::npos);

  auto full = load_sessions_index();
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->empty());
  // Even with no sessions the full load leaves a valid index behind, so the next fast list finds a
  // file.
  EXPECT_EQ(slurp(index_file()), "[]");
}

TEST_F(SessionsIndexTest, RebuildKeepsReadableChatsAndTheNewestRowOfAnId) {
  put_chat("one", indexed_chat("one", "First", 1, 3, 2));
  // Two folders hold the id "dup". The chat updated at 20 beats the one updated at 10, leaving a
  // single row.
  put_chat("older", indexed_chat("dup", "old", 1, 10));
  put_chat("newer", indexed_chat("dup", "new", 1, 20));
  // With equal times the chat in tie_a is kept. The standard library leaves the order of a
  // directory listing unspecified, so the rebuild must not let that order decide.
  put_chat("tie_a", indexed_chat("tie", "listed first", 1, 5));
  put_chat("tie_b", indexed_chat("tie", "listed second", 1, 5));
  // An unparsable chat is skipped with a log line instead of failing the rebuild. The folder
  // without a chat and the plain file below give no row either.
  put_raw("broken", "{\"id\":");
  put_chat("blank", indexed_chat("blank", "   ", 0, 0));
  fs::create_directories(root() / "no_chat");
  std::ofstream(root() / "plain_file") << "x";

  auto rows = rebuild_sessions_index();
  ASSERT_TRUE(rows) << rows.error();
  // Newest update first: 20, 5, 3, and 1 for the blank chat, whose zero times were raised to 1.
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"dup", "tie", "one", "blank"}));
  EXPECT_EQ((*rows)[0].title, "new");
  EXPECT_EQ((*rows)[1].title, "listed first");
  EXPECT_EQ((*rows)[2].message_count, 2u);
  // Normalised on reading: blank title and zero times filled in.
  EXPECT_EQ((*rows)[3].title, "New Task");
  EXPECT_EQ((*rows)[3].created_at, 1u);
  EXPECT_EQ((*rows)[3].updated_at, 1u);
  EXPECT_EQ(index_on_disk(), *rows);
  EXPECT_NE(logs().find("[session] Skip invalid stored session " + (root() / "broken" / "chat.session.json").string() +
                        ": Failed to parse "),
            std::string::npos);
}

TEST_F(SessionsIndexTest, BrokenIndexGivesEmptyFastListAndIsRebuiltByTheFullLoad) {
  put_chat("s1", indexed_chat("s1", "Kept", 1, 2));
  // The starred field is required, so a row without it makes the whole index unreadable.
  const std::string without_starred = R"([{"id":"s1","title":"t","createdAt":1,"updatedAt":2,"messageCount":0}])";
  const std::string negative_count =
      R"([{"id":"s1","title":"t","createdAt":1,"updatedAt":2,"messageCount":-1,"starred":false}])";
  for (const std::string& text : {std::string("{}"), std::string(""), without_starred, negative_count,
                                  std::string("[] []"), std::string("\xEF\xBB\xBF[]")}) {
    SCOPED_TRACE(text);
    put_index_text(text);
    auto fast = list_sessions_fast();
    ASSERT_TRUE(fast) << fast.error();
    EXPECT_TRUE(fast->empty());
    // The fast list must leave the broken file as it is. Replacing it is left to the full load
    // below, which gets its row from the chat folder.
    EXPECT_EQ(slurp(index_file()), text);

    auto full = load_sessions_index();
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(ids(*full), std::vector<std::string>{"s1"});
    EXPECT_EQ(index_on_disk(), *full);
  }
  const std::string log = logs();
  EXPECT_NE(log.find("[session] Failed to load sessions index fast path; returning empty list and waiting for "
                     "background reconcile: Failed to parse " +
                     index_file().string() + ": "),
            std::string::npos);
  EXPECT_NE(log.find("[session] Failed to parse sessions index " + index_file().string() + "; rebuilding: "),
            std::string::npos);
}

TEST_F(SessionsIndexTest, IndexThatIsNotUtf8FailsTheFullLoadWithoutRebuilding) {
  // Text that is not UTF-8 is a read error, not a parse error. Unlike the broken indexes in the
  // previous test, it is reported to the caller and the file stays untouched.
  put_index_text("[\xff]");
  auto full = load_sessions_index();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(index_file()), "[\xff]");
}

TEST_F(SessionsIndexTest, LoadReturnsIndexOrderAndARewriteDropsUnknownKeysAndNullUsage) {
  put_index_text(R"([
    {"id":"a","title":"t","createdAt":1,"updatedAt":5,"messageCount":0,"starred":false,"extra":{"x":1}},
    {"id":"b","title":"t","createdAt":1,"updatedAt":7,"messageCount":0,"starred":true,"usage":null},
    {"id":"c","title":"t","createdAt":2,"updatedAt":5,"messageCount":0,"starred":false}])");
  auto rows = load_sessions_index();
  ASSERT_TRUE(rows) << rows.error();
  // The latest update comes first, so "b" with 7 leads. "c" and "a" are both at 5, and the later
  // creation time, 2 against 1, puts "c" ahead.
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"b", "c", "a"}));

  // The callback changes no row but returns true, and the file is still written anew from the
  // parsed rows. That rewrite is what removes the unknown key and the null usage.
  auto updated = update_sessions_index([](std::vector<SessionIndexEntry>&) { return true; });
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(slurp(index_file()), serialize_sessions_index(*rows));
  EXPECT_EQ(slurp(index_file()).find("extra"), std::string::npos);
  EXPECT_EQ(slurp(index_file()).find("usage"), std::string::npos);
}

TEST_F(SessionsIndexTest, UsageRuleAppliedByTheRebuild) {
  struct Case {
    const char* name;
    std::optional<Result<SessionUsageSummary>> loaded;  // none: no loader registered
    std::optional<SessionUsageSummary> expected;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"no loader", std::nullopt, std::nullopt, false},
      {"tokens", Result<SessionUsageSummary>(indexed_usage(3, 0)), indexed_usage(3, 0), false},
      {"output only", Result<SessionUsageSummary>(indexed_usage(0, 4)), indexed_usage(0, 4), false},
      {"zero tokens", Result<SessionUsageSummary>(indexed_usage(0, 0)), std::nullopt, false},
      {"load fails", Result<SessionUsageSummary>(fail("boom")), std::nullopt, true},
  };
  put_chat("s1", indexed_chat("s1", "t", 1, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loaded) {
      // The result is copied into the lambda, so the registered loader does not depend on the
      // loop's case.
      set_session_usage_loader([loaded = *c.loaded](const fs::path&) { return loaded; });
    } else {
      set_session_usage_loader({});
    }
    // The log state is reset and the folder removed so that each case sees just its own log lines.
    reset_log_state_for_tests();
    fs::remove_all(home_.path() / "Documents" / "Halvet" / "logs");
    auto rows = rebuild_sessions_index();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    // A failing loader costs the row its usage but not the rebuild. Input or output tokens alone
    // are enough for usage to be kept.
    EXPECT_EQ((*rows)[0].usage, c.expected);
    EXPECT_EQ(logs().find("[session_usage] Failed to load usage summary for session s1: boom") != std::string::npos,
              c.logged);
  }
}

TEST_F(SessionsIndexTest, UsageLoaderGetsTheSameFolderAsFindSessionDir) {
  put_chat("abc", indexed_chat("abc", "t", 1, 10));
  const fs::path newer = put_chat("2025_abc", indexed_chat("abc", "t", 1, 20));
  // The newest of the three folders, and its name ends in "_abc", but its chat has another id.
  // Choosing by name ending or by time alone would pick this one.
  put_chat("x_abc", indexed_chat("x_abc", "other session", 1, 30));
  std::vector<fs::path> seen;
  set_session_usage_loader([&seen](const fs::path& folder) -> Result<SessionUsageSummary> {
    seen.push_back(folder);
    return indexed_usage(1, 1);
  });
  auto rows = attach_usage_to_index_entries({row("abc", "t", 1, 20)});
  ASSERT_TRUE(rows) << rows.error();
  auto dir = find_session_dir("abc");
  // The lookup can succeed and still find no folder, so both the result and the optional inside it
  // are tested.
  ASSERT_TRUE(dir && *dir);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], **dir);
  EXPECT_EQ(seen[0], newer);
  EXPECT_EQ((*rows)[0].usage, indexed_usage(1, 1));
}

TEST_F(SessionsIndexTest, UsageRefreshChangesTheFirstRowOfTheIdOnly) {
  SessionIndexEntry first = row("s1", "t", 1, 2);
  first.usage = indexed_usage(5, 5);
  put_index({first, row("s2", "t", 1, 1)});

  ASSERT_TRUE(update_session_index_usage("s1", indexed_usage(0, 0)));
  // A summary without tokens clears the stored usage instead of saving zeros.
  EXPECT_EQ(index_on_disk()[0].usage, std::nullopt);
  ASSERT_TRUE(update_session_index_usage("s2", indexed_usage(7, 0)));
  EXPECT_EQ(index_on_disk()[1].usage, indexed_usage(7, 0));

  const auto before_time = age_index();
  const std::string before = slurp(index_file());
  ASSERT_TRUE(update_session_index_usage("unknown", indexed_usage(9, 9)));
  EXPECT_EQ(slurp(index_file()), before);
  // An unknown id is no error, and the unchanged time shows that the file was not written at all.
  EXPECT_EQ(fs::last_write_time(index_file()), before_time);
}

TEST_F(SessionsIndexTest, ReconcileMergesIndexWithFolders) {
  SessionIndexEntry kept = row("kept", "Kept", 1, 9, 1);
  kept.usage = indexed_usage(2, 2);
  SessionIndexEntry corrupt = row("corrupt", "Old title", 1, 8);
  corrupt.usage = indexed_usage(1, 0);
  // Each row meets a different situation on disk. "gone" and "orphan" have no folder and must
  // disappear, while the others are set up below.
  put_index({kept, row("edited", "Before", 1, 7), row("gone", "Gone", 1, 6), corrupt, row("abc", "Prefixed", 1, 4),
             row("orphan", "No folder", 1, 3)});
  put_chat("kept", indexed_chat("kept", "Kept", 1, 9, 1));
  put_chat("edited", indexed_chat("edited", "After", 1, 7));
  put_raw("corrupt", "not json");
  // This folder has no chat to identify it, so its "_abc" ending is enough to keep the row "abc"
  // unchanged.
  fs::create_directories(root() / "Project_abc");
  put_chat("fresh", indexed_chat("fresh", "New on disk", 1, 5, 4));

  auto rows = reconcile_sessions_index();
  ASSERT_TRUE(rows) << rows.error();
  // Sorted by update time: 9, 8, 7, 5, 4. "fresh" had no row before and is slotted in by its
  // chat's time.
  EXPECT_EQ(ids(*rows), (std::vector<std::string>{"kept", "corrupt", "edited", "fresh", "abc"}));
  EXPECT_EQ((*rows)[0], kept);      // usage carried over from the old row
  EXPECT_EQ((*rows)[1], corrupt);   // folder exists, chat unreadable: old row unchanged
  EXPECT_EQ((*rows)[2].title, "After");
  EXPECT_EQ((*rows)[3], row("fresh", "New on disk", 1, 5, 4));
  EXPECT_EQ((*rows)[4], row("abc", "Prefixed", 1, 4));
  EXPECT_EQ(index_on_disk(), *rows);
}

TEST_F(SessionsIndexTest, ReconcileKeepsNoRowForAFolderOfAnotherSession) {
  // x_abc's folder ends in "_abc" but holds session x_abc: the row abc has no folder.
  put_chat("x_abc", indexed_chat("x_abc", "t", 1, 2));
  // Both rows could match the folder name x_abc, but the chat inside names its owner, and that
  // overrules the "_abc" ending.
  put_index({row("abc", "gone", 1, 1), row("x_abc", "t", 1, 2)});
  auto rows = reconcile_sessions_index();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(ids(*rows), std::vector<std::string>{"x_abc"});
}

TEST_F(SessionsIndexTest, ReconcileWritesOnlyWhenRowsOrUsageChange) {
  put_chat("s1", indexed_chat("s1", "t", 1, 2));
  SessionIndexEntry with_usage = row("s1", "t", 1, 2);
  with_usage.usage = indexed_usage(4, 4);
  put_index({with_usage});
  set_session_usage_loader([](const fs::path&) -> Result<SessionUsageSummary> { return indexed_usage(4, 4); });

  // The stored row already equals what the folder and the loader give, so any change of this time
  // would reveal a needless write.
  const auto aged = age_index();
  auto same = reconcile_sessions_index();
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, std::vector<SessionIndexEntry>{with_usage});
  EXPECT_EQ(fs::last_write_time(index_file()), aged);

  // The summary now shows no tokens: the usage is cleared and the file rewritten.
  set_session_usage_loader([](const fs::path&) -> Result<SessionUsageSummary> { return indexed_usage(0, 0); });
  auto cleared = reconcile_sessions_index();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, std::vector<SessionIndexEntry>{row("s1", "t", 1, 2)});
  EXPECT_NE(fs::last_write_time(index_file()), aged);
  EXPECT_EQ(index_on_disk(), *cleared);
}

TEST_F(SessionsIndexTest, ReconcileWithoutIndexRebuildsItAndReturnsTheSameRows) {
  put_chat("s1", indexed_chat("s1", "t", 1, 2));
  // With no index to merge, the rows come from the folders alone, and the new file must match what
  // is returned.
  auto rows = reconcile_sessions_index();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(ids(*rows), std::vector<std::string>{"s1"});
  EXPECT_EQ(index_on_disk(), *rows);
}

TEST_F(SessionsIndexTest, RemovingAnIdDropsEveryRowAndWritesEvenWhenNoneMatched) {
  put_index({row("a", "t", 1, 3), row("b", "t", 1, 2), row("a", "t", 1, 1)});
  auto rows = remove_session_from_index("a");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(ids(*rows), std::vector<std::string>{"b"});

  const auto aged = age_index();
  ASSERT_TRUE(remove_session_from_index("none"));
  // Removal writes the file even if no row matched, in contrast to the usage refresh, which leaves
  // it alone for an unknown id.
  EXPECT_NE(fs::last_write_time(index_file()), aged);
}

}  // namespace
}  // namespace halvet
