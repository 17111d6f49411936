/*
 * Checks how a session id becomes a folder name, how an existing folder is found and ranked, and
 * how a session is opened. Lookups list the sessions root, keep folders whose name fits the id,
 * drop those whose stored chat belongs to another id, and choose the highest rank; creation
 * happens when nothing fits. ensure_session_folder puts a table in front of this and falls back to
 * a default folder on failure. The fixture gives each test its own HOME and a log whose lines are
 * counted to show when folders were really created.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "infra/file_hash.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/session/chat_transcript.h"
#include "runtime/session/session_folders.h"
#include "runtime/session/stored_chat.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Outer white space is trimmed, including the Unicode spaces U+3000 and U+00A0, and each forbidden
// character becomes one underscore, so nine of them give nine. Dots are left alone: ".." comes out
// unchanged and has to be refused by whoever creates the folder.
TEST(SessionFolderNames, Sanitize) {
  const struct {
    // A std::string with an explicit length lets a row hold a NUL byte, which would end a plain C
    // string.
    std::string id;
    std::string name;
  } cases[] = {
      {"a:b?c", "a_b_c"},
      {"  abc \t", "abc"},
      {"a/b", "a_b"},
      {"../x", ".._x"},
      {"..\\x", ".._x"},
      {"\"*:<>?|/\\", "_________"},
      {std::string("a\0b", 3), "a_b"},
      {"\u3000日本 語\u00a0", "日本 語"},
      {"..", ".."},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_session_id(c.id), c.name) << c.id;
}

// A folder fits when its name is the id, raw or sanitized, or ends in "_" followed by it. So
// "x_abc" fits "abc" but "xabc" does not, and case counts. A blank id fits nothing; otherwise "x_"
// would match it.
TEST(SessionFolderNames, Matching) {
  const struct {
    std::string folder;
    std::string id;
    bool matches;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "  abc  ", true},
      {"20250101_abc", "abc", true},
      {"x_abc", "abc", true},
      {"_abc", "abc", true},
      {"xabc", "abc", false},
      {"abc_x", "abc", false},
      {"ABC", "abc", false},
      {"a_b_c", "a:b?c", true},
      {"2024_a_b_c", "a:b?c", true},
      {"a:b?c", "a:b?c", true},
      {"", "", false},
      {"_", " ", false},
      {"x_", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_folder_matches(c.folder, c.id), c.matches) << c.folder << " vs '" << c.id << "'";
  }
}

// A private HOME per test, with INFO lines kept in support.log.
class SessionFolders : public testing::IsolatedHomeTest {
 protected:
  SessionFolders() : IsolatedHomeTest({.log_profile = "support"}) {}

  // Must equal the root the application derives from HOME, because find_session_dir takes no root.
  // The folder is not created here; the missing-root test needs it absent.
  fs::path root_ = home_.path() / "Documents" / "Halvet" / "sessions";

  std::string log_text() const { return home_.log_text(); }
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Moves on by one character after a hit, so overlapping matches count as well.
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  // A folder under the root holding a chat.session.json of `id`, or no file when `id` is empty.
  fs::path session(const std::string& name, const std::string& id, std::uint64_t updated_at) {
    const fs::path folder = root_ / name;
    fs::create_directories(folder);
    // Calling this again for the same folder overwrites the file, which the ranking test uses to
    // change updatedAt. The id is pasted into the JSON unescaped, so it must not contain quotes or
    // backslashes.
    if (!id.empty()) {
      std::ofstream(folder / kStoredChatFileName)
          << R"({"id":")" << id << R"(","title":"t","createdAt":1,"updatedAt":)" << updated_at << "}";
    }
    return folder;
  }
  // Sets the last-write time to a fixed base plus `ms`.
  void set_mtime_ms(const fs::path& path, std::int64_t ms) const {
    fs::last_write_time(path, mtime_base_ + std::chrono::milliseconds(ms));
  }
  // An hour in the past, so the few seconds added by set_mtime_ms still give times older than
  // anything written during the test.
  const fs::file_time_type mtime_base_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
  static std::optional<fs::path> dir_of(std::string_view id) {
    // A lookup error is recorded as a test failure and then returned as "no folder", so callers
    // can compare plain optionals.
    Result<std::optional<fs::path>> r = find_session_dir(id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  // Every path below HOME, except the log files.
  std::vector<fs::path> tree() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      // Logging creates its own files under HOME, which would disturb the exact comparison of the
      // tree.
      if (e.path().string().find("/logs") == std::string::npos) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SessionFolders, NewFolderNamesStayDirectlyInTheRoot) {
  const struct {
    std::string id;
    std::string name;
  } cases[] = {
      {"a:b?c", "a_b_c"},
      {"  abc  ", "abc"},
      {"x/y", "x_y"},
      {"../x", ".._x"},
      {std::string("a\0b", 3), "a_b"},
      {"日本", "日本"},
  };
  for (const auto& c : cases) {
    Result<SessionFolderRef> made = find_or_create_session_folder(root_, c.id, std::nullopt);
    ASSERT_TRUE(made) << c.id << ": " << made.error();
    EXPECT_EQ(made->folder, root_ / c.name);
    EXPECT_EQ(made->name, c.name);
    EXPECT_TRUE(fs::is_directory(root_ / c.name));
    // rfind with position 0 tests for a prefix. The header shows the trimmed id, not the folder
    // name: "a:b?c" is written although its folder is a_b_c.
    EXPECT_EQ(slurp(made->folder / "chat.md").rfind("# Chat Session\n\nSession ID: " + std::string(trim(c.id)), 0), 0u)
        << c.id;
  }
  std::vector<fs::path> want = {home_.path() / "Documents", home_.path() / "Documents" / "Halvet", root_};
  for (const auto& c : cases) {
    want.push_back(root_ / c.name);
    want.push_back(root_ / c.name / "chat.md");
  }
  std::sort(want.begin(), want.end());
  // Comparing the whole tree catches strays: an id like "../x" or "x/y" taken as a path would
  // leave an entry outside the root or a nested folder.
  EXPECT_EQ(tree(), want);
}

TEST_F(SessionFolders, NewFolderHeaderAndLogLine) {
  // The header prints local time, so the zone must be fixed along with the clock.
  ScopedTimeZone tz("UTC0");
  ScopedFakeClock clock(from_epoch_ms(1'700'000'000'000));
  Result<SessionFolderRef> made = find_or_create_session_folder(root_, "a:b?c", "  Plan ");
  ASSERT_TRUE(made) << made.error();
  // The title is trimmed before use.
  EXPECT_EQ(slurp(made->folder / "chat.md"),
            "# Plan\n\nSession ID: a:b?c\nCreated: 2023-11-14 22:13:20\nLast Updated: 2023-11-14 22:13:20\n\n---\n\n");
  const std::string log = log_text();
  // The log line identifies the session by a short hash of the id; the id itself does not appear
  // in it.
  EXPECT_EQ(count(log, "[session] Created session folder (session=" + short_sha256_hex("a:b?c") + ")"), 1u) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\(session=[0-9a-f]{16}\)\n)"))) << log;

  // A second call finds the folder and writes nothing.
  std::ofstream(made->folder / "chat.md") << "edited";
  Result<SessionFolderRef> again = find_or_create_session_folder(root_, "a:b?c", "Other");
  ASSERT_TRUE(again);
  // The title "Other" has no effect, since a title matters only when the folder is first made.
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(slurp(made->folder / "chat.md"), "edited");
  EXPECT_EQ(count(log_text(), "Created session folder"), 1u);
}

TEST_F(SessionFolders, BlankAndDotIdsAreRefused) {
  // "." and ".." pass the sanitizer unchanged and would name the root itself or its parent. They
  // are refused with the same message as a blank id.
  for (std::string id : {"", "   ", "..", " .. ", "."}) {
    Result<SessionFolderRef> made = find_or_create_session_folder(root_, id, std::nullopt);
    ASSERT_FALSE(made) << "'" << id << "'";
    EXPECT_EQ(made.error(), "session_id must not be empty");
  }
  // is_empty throws on a missing path, so this also shows that the root exists even though each id
  // was refused.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(SessionFolders, PlainFileOfTheNameIsReturnedNotMatched) {
  fs::create_directories(root_);
  std::ofstream(root_ / "abc") << "not a folder";
  Result<std::vector<fs::path>> found = find_session_folders(root_, "abc");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // The name is taken by a file, yet the call succeeds with that path and writes no chat.md. The
  // file's content must survive.
  Result<SessionFolderRef> made = find_or_create_session_folder(root_, "abc", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->folder, root_ / "abc");
  EXPECT_EQ(slurp(root_ / "abc"), "not a folder");
}

TEST_F(SessionFolders, MissingRootListsNothingAndCreatesNothing) {
  Result<std::vector<fs::path>> found = find_session_folders(root_, "abc");
  ASSERT_TRUE(found);
  // A missing root counts as an empty listing, not an error, and looking something up must not
  // create it.
  EXPECT_TRUE(found->empty());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(SessionFolders, RankingPicksTheBestMatchingFolder) {
  // Newer updatedAt wins over names and times.
  session("abc", "abc", 10);
  session("x_abc", "abc", 20);
  EXPECT_EQ(dir_of("abc"), std::optional(root_ / "x_abc"));
  Result<std::vector<fs::path>> found = find_session_folders(root_, "abc");
  ASSERT_TRUE(found);
  // Results are in path order; the ranking does not affect this list.
  EXPECT_EQ(*found, (std::vector<fs::path>{root_ / "abc", root_ / "x_abc"}));

  // Equal updatedAt: the file written last.
  session("x_abc", "abc", 10);
  // Set after the rewrite above, because writing the file would replace the time.
  set_mtime_ms(root_ / "abc" / kStoredChatFileName, 5000);
  set_mtime_ms(root_ / "x_abc" / kStoredChatFileName, 1000);
  EXPECT_EQ(dir_of("abc"), std::optional(root_ / "abc"));
  // A greater rank is the better folder.
  EXPECT_GT(session_folder_rank(root_ / "abc"), session_folder_rank(root_ / "x_abc"));

  // A folder without a readable file ranks below one with a file.
  fs::remove_all(root_);
  session("20240101_abc", "", 0);
  session("abc", "abc", 1);
  session("zz_abc", "", 0);
  // A file that cannot be parsed counts like no file, so zz_abc loses to abc even though abc's
  // updatedAt is just 1.
  std::ofstream(root_ / "zz_abc" / kStoredChatFileName) << "{broken";
  EXPECT_EQ(dir_of("abc"), std::optional(root_ / "abc"));

  // Without any file: the folder written last, then the greater name.
  fs::remove(root_ / "abc" / kStoredChatFileName);
  fs::remove(root_ / "zz_abc" / kStoredChatFileName);
  // Removing a file changes the folder's own write time, so the times are set after the removals.
  for (const char* name : {"20240101_abc", "abc", "zz_abc"}) set_mtime_ms(root_ / name, 1000);
  set_mtime_ms(root_ / "20240101_abc", 9000);
  EXPECT_EQ(dir_of("abc"), std::optional(root_ / "20240101_abc"));
  set_mtime_ms(root_ / "20240101_abc", 1000);
  // All three times are equal again, and "zz_abc" is the greatest of the names.
  EXPECT_EQ(dir_of("abc"), std::optional(root_ / "zz_abc"));
  // Finding no folder is a success with an empty value, not an error.
  EXPECT_EQ(dir_of("nothing"), std::optional<fs::path>());
}

TEST_F(SessionFolders, AnotherSessionsFolderIsNeverThisSessions) {
  session("abc", "abc", 5);
  // By name this folder fits "abc" too, and its updatedAt is newer. The id stored inside shows
  // that it belongs to another session, and that outweighs both.
  session("x_abc", "x_abc", 50);
  EXPECT_EQ(dir_of("abc"), std::optional(root_ / "abc"));
  EXPECT_EQ(dir_of("x_abc"), std::optional(root_ / "x_abc"));
  Result<std::vector<fs::path>> found = find_session_folders(root_, " abc ");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<fs::path>{root_ / "abc"});

  // With abc's own folder gone, abc finds nothing and gets a new folder of its own.
  fs::remove_all(root_ / "abc");
  EXPECT_EQ(dir_of("abc"), std::optional<fs::path>());
  Result<SessionFolderRef> made = find_or_create_session_folder(root_, "abc", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->folder, root_ / "abc");

  // Ids that sanitize alike: the folder a_b holds the chat of a:b, so a?b may not use it.
  const fs::path ab = session("a_b", "a:b", 1);
  // Both ids sanitize to a_b, so the folder that would be created is already taken. The call fails
  // instead of mixing two chats.
  Result<SessionFolderRef> other = find_or_create_session_folder(root_, "a?b", std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Session folder " + ab.string() + " belongs to another session");
  // The refusal comes before anything is written into the other session's folder.
  EXPECT_FALSE(fs::exists(ab / "chat.md"));
  EXPECT_EQ(dir_of("a:b"), std::optional(ab));
}

TEST_F(SessionFolders, ListingFollowsLinksAndSkipsNonUtf8Names) {
  session("abc", "", 0);
  const fs::path target = home_.path() / "elsewhere" / "abc";
  fs::create_directories(target);
  fs::create_directory_symlink(target, root_ / "linked_abc");
  fs::create_symlink(home_.path() / "missing", root_ / "dangling_abc");
  fs::create_directories(root_ / "bad\xff_abc");
  Result<SessionFolderListing> listing = SessionFolderListing::read(root_);
  ASSERT_TRUE(listing) << listing.error();
  // The linked folder is listed under the name of the link, not its target. The dangling link
  // leads to no directory and is left out, as is the name with the invalid UTF-8 byte.
  EXPECT_EQ(listing->folders(), (std::vector<fs::path>{root_ / "abc", root_ / "linked_abc"}));
  EXPECT_EQ(listing->matching("abc"), listing->folders());
}

TEST_F(SessionFolders, RootThatCannotBeListedFailsWithTheSystemText) {
  fs::create_directories(root_.parent_path());
  // Unlike a missing root, a root that is a plain file is an error, and creation reports the same
  // text as lookup.
  std::ofstream(root_) << "not a folder";
  Result<std::vector<fs::path>> found = find_session_folders(root_, "abc");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Not a directory (os error 20)");
  Result<SessionFolderRef> made = find_or_create_session_folder(root_, "abc", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), found.error());
}

// The tail index of a listing finds exactly the folders the name rule matches.
TEST_F(SessionFolders, ListingOfThousandsAgreesWithTheNameRule) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1500; ++i) {
    const std::string id = "s" + std::to_string(i);
    // Only every twentieth id is queried, 75 in all, because each query is checked against a full
    // scan of the listing.
    if (i % 20 == 0) ids.push_back(id);
    fs::create_directories(root_ / id);
    if (i % 3 == 0) fs::create_directories(root_ / ("2024_" + id));
    if (i % 7 == 0) fs::create_directories(root_ / ("a_b_" + id));
    if (i % 11 == 0) fs::create_directories(root_ / ("x" + id));  // no "_": never a match
  }
  // Ids that could mislead an index: "b_s7" contains an underscore itself, "2024" occurs only as a
  // prefix, "s" is just the start of many names, and "b:s7" has to be sanitized first.
  ids.insert(ids.end(), {"b_s7", "a_b_s14", "_s3", "s", "", "2024", "b:s7"});
  fs::create_directories(root_ / "q_b_s7");
  Result<SessionFolderListing> listing = SessionFolderListing::read(root_);
  ASSERT_TRUE(listing) << listing.error();
  // The plain and "2024_" folders alone make 2000, so this also proves that others were listed.
  ASSERT_GT(listing->folders().size(), 2000u);
  ASSERT_TRUE(std::is_sorted(listing->folders().begin(), listing->folders().end()));
  for (const std::string& id : ids) {
    std::vector<fs::path> want;
    for (const fs::path& f : listing->folders()) {
      // A plain scan with the name rule gives the expected answer. It keeps the listing's order,
      // so matching() must return the same order as well.
      if (session_folder_matches(f.filename().string(), id)) want.push_back(f);
    }
    EXPECT_EQ(listing->matching(id), want) << id;
    EXPECT_EQ(listing->best(id), best_ranked_session_folder(want)) << id;
  }
  // Fixed numbers make sure the comparison above did not pass merely because both sides were
  // empty.
  EXPECT_EQ(listing->matching("b_s7").size(), 2u);  // a_b_s7 and q_b_s7
  EXPECT_EQ(listing->matching("b:s7").size(), 2u);  // by its sanitized name b_s7
}

// ---- Opening a session ------------------------------------------------------------------

TEST_F(SessionFolders, EnsureOpensOnceAndRefreshesHandles) {
  SessionTable table;
  // The table is keyed by the id exactly as passed, spaces included, while the folder name comes
  // from the trimmed id.
  LiveSessionRuntime first = ensure_session_folder(table, "  s1 ");
  EXPECT_EQ(first.session_id, "  s1 ");
  EXPECT_EQ(first.folder, root_ / "s1");
  EXPECT_EQ(first.folder_name, "s1");
  EXPECT_TRUE(fs::exists(root_ / "s1" / "chat.md"));
  ASSERT_TRUE(first.path_handles.contains("@session"));
  EXPECT_EQ(first.path_handles.at("@session").resolved_path, root_ / "s1");
  ASSERT_EQ(table.sessions.size(), 1u);
  EXPECT_TRUE(table.sessions.contains("  s1 "));

  // The second use answers from the table: no lookup, no folder, no log line.
  table.sessions.at("  s1 ").path_handles.clear();
  // With the folder gone, any fresh lookup would create it again and log a second line; the checks
  // below rule out both. The cleared handles must be back, so they are refreshed even when the
  // session is already in the table.
  fs::remove_all(root_ / "s1");
  LiveSessionRuntime second = ensure_session_folder(table, "  s1 ");
  EXPECT_EQ(second.folder, root_ / "s1");
  EXPECT_FALSE(fs::exists(root_ / "s1"));
  EXPECT_TRUE(second.path_handles.contains("@session"));
  EXPECT_EQ(count(log_text(), "Created session folder"), 1u);
}

TEST_F(SessionFolders, EnsureFallsBackToTheDefaultFolder) {
  SessionTable table;
  for (std::string id : {"", " ", ".."}) {
    LiveSessionRuntime rt = ensure_session_folder(table, id);
    EXPECT_EQ(rt.folder, root_ / "default") << "'" << id << "'";
    EXPECT_EQ(rt.folder_name, "default");
  }
  // Each raw id gets its own entry, although all three share the default folder.
  EXPECT_EQ(table.sessions.size(), 3u);
  // The fallback only names a path; it does not create the folder.
  EXPECT_FALSE(fs::exists(root_ / "default"));
  EXPECT_EQ(count(log_text(), "[session] Failed to create session folder: session_id must not be empty"), 3u);

  // No sessions root to be had (the app data root is a file): the same fallback.
  fs::remove_all(root_);
  std::ofstream(root_) << "x";
  LiveSessionRuntime rt = ensure_session_folder(table, "s2");
  EXPECT_EQ(rt.folder, root_ / "default");
  // One failure more than the three above. The reason after the colon is left open.
  EXPECT_EQ(count(log_text(), "[session] Failed to create session folder: "), 4u);
}

TEST_F(SessionFolders, ConcurrentFirstUsesMakeOneFolder) {
  SessionTable table;
  std::vector<std::jthread> threads;
  // The threads share the table without any lock of their own, so ensure_session_folder has to
  // keep lookup, creation and insertion together. Otherwise several threads could each log a
  // creation.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&table] { ensure_session_folder(table, "same"); });
  // Destroying a jthread joins it, so all eight calls have finished before the checks.
  threads.clear();
  EXPECT_EQ(table.sessions.size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  EXPECT_EQ(count(log_text(), "Created session folder"), 1u);
}

TEST(SessionFolderPaths, AppDataRootAndFallback) {
  testing::IsolatedHome home;
  EXPECT_EQ(app_data_root_path(), home.path() / "Documents" / "Halvet");
  EXPECT_EQ(fallback_session_folder(), home.path() / "Documents" / "Halvet" / "sessions" / "default");
  // Asking for the two paths must not create anything on disk.
  EXPECT_FALSE(fs::exists(home.path() / "Documents"));
}

}  // namespace
}  // namespace halvet
