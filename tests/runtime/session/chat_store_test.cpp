/*
 * Runs saving, opening, syncing and deleting of chat sessions against a real folder tree below a
 * per-test HOME, and checks both the returned values and what is left on disk. Chats are built in
 * memory and either planted straight into the sessions root, which leaves no index row and no live
 * record, or passed through save_chat_session_files, which makes all of them. Assertions then read
 * the chat files, the index and the logs back and compare them with the in-memory SessionTable.
 * The usage loader and the memory scheduler are hooks shared by the whole process, so the fixture
 * clears them after each test. The last tests put load on the same save path with many threads and
 * with a killed child process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "infra/file_hash.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/time.h"
#include "main/commands/session_commands.h"
#include "runtime/session/chat_store.h"
#include "runtime/session/chat_transcript.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Builds a chat whose only free values are the arguments: the creation time is fixed at 1, so
// expected JSON can be written as a literal. With messages = 3 it holds three user messages, "m0"
// to "m2".
StoredChatSession chat(std::string id, std::string title, std::uint64_t updated, int messages = 0) {
  StoredChatSession s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.created_at = 1;
  s.updated_at = updated;
  for (int i = 0; i < messages; ++i) s.messages.push_back(Json{{"role", "user"}, {"content", "m" + std::to_string(i)}});
  return s;
}

// Sets only the provider's input and output counts. Everything else keeps its default, so two
// summaries made with the same numbers compare equal as a whole.
SessionUsageSummary usage(std::uint64_t input, std::uint64_t output) {
  SessionUsageSummary u;
  u.provider_tokens.input = input;
  u.provider_tokens.output = output;
  return u;
}

// Own HOME per test, debug log profile (INFO lines reach the log), no usage loader and no
// memory scheduler.
class ChatStoreTest : public testing::IsolatedHomeTest {
 protected:
  ChatStoreTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  // Some tests install lambdas that capture their local variables by reference. Those locals are
  // gone when the test body ends, so the hooks must be emptied here, before another test saves or
  // syncs a chat.
  ~ChatStoreTest() override {
    set_session_usage_loader({});
    set_session_memory_index_scheduler({});
  }

  // Live records for the saves, syncs and deletions of one test. GoogleTest builds a new fixture
  // for each test, so it starts empty.
  SessionTable table_;

  fs::path root() const { return home_.path() / "Documents" / "Halvet" / "sessions"; }
  fs::path index_file() const { return root() / kSessionsIndexFileName; }
  // Writes the chat file alone, without index row, live record or chat.md. The folder name is
  // independent of the id inside the chat, which lets a test place several folders for one id.
  fs::path put_chat(const std::string& folder, const StoredChatSession& s) {
    return put_raw(folder, serialize_stored_chat_session(s));
  }
  // Takes any text, so it can also plant a file that does not parse. The stream is a temporary
  // that closes at the end of its statement, so the bytes are on disk before the path is returned;
  // a file already there is replaced.
  fs::path put_raw(const std::string& folder, const std::string& text) {
    fs::create_directories(root() / folder);
    std::ofstream(root() / folder / kStoredChatFileName, std::ios::binary) << text;
    return root() / folder;
  }
  // Reads the file anew on each call, so it shows the index as it is at that moment. A parse
  // failure is recorded with EXPECT and an empty list returned, because GoogleTest's ASSERT macros
  // only work in functions that return void.
  std::vector<SessionIndexEntry> index_on_disk() const {
    auto rows = parse_sessions_index(slurp(index_file()));
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? *rows : std::vector<SessionIndexEntry>{};
  }
  // Joins the log files in whatever order the directory yields them. Checks should therefore look
  // for a piece of text, not for its position. Without a logs folder the result is empty, so a
  // search for an absent line also passes when nothing was logged.
  std::string logs() const {
    std::string out;
    const fs::path dir = home_.path() / "Documents" / "Halvet" / "logs";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out += slurp(e.path());
    return out;
  }
  // Names of the items directly in the sessions root, sorted.
  std::vector<std::string> root_items() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root())) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; the sort is what makes a comparison with a literal
    // list repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// ---- Requests -----------------------------------------------------------------------------

TEST(ChatStoreRequests, ReadersTakeTheirKeysExactly) {
  // One JSON text and the outcome of reading it. The error is a fragment searched for in the
  // message, so the wording around it may change without failing the test.
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // A null title reads as no title, while null messages are refused. The camel-case "sessionId" is
  // not an alias: the key counts as missing. The last row gives the fields by position in an array
  // (id, title, messages), and each message in the same way.
  const std::vector<Case> sync_cases = {
      {R"({"session_id":"s","messages":[]})", ""},
      {R"({"session_id":"s","session_title":null,"messages":[{"role":"user","content":"hi","ts":1}]})", ""},
      {R"({"session_id":"s"})", "missing field `messages`"},
      {R"({"session_id":"s","messages":null})", "invalid type: null"},
      {R"({"sessionId":"s","messages":[]})", "missing field `session_id`"},
      {R"({"session_id":5,"messages":[]})", "invalid type: integer `5`"},
      {R"({"session_id":"s","messages":[{"content":"x"}]})", "missing field `role`"},
      {R"({"session_id":"s","messages":[{}]})", "missing field `role`"},
      {R"(["s",null,[["user","hi"]]])", ""},
  };
  for (const Case& c : sync_cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json<SyncChatHistoryRequest>(Json::parse(c.text));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error();
      // Each accepted row uses the id "s" and a title that is null or left out, so one pair of
      // expectations serves them all. A new row with a title would need its own expected value.
      EXPECT_EQ(r->session_id, "s");
      EXPECT_EQ(r->session_title, std::nullopt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }

  // Attachments may be left out but may not be null, and each one needs a name. Empty content is
  // accepted; missing content is not.
  const std::vector<Case> title_cases = {
      {R"({"session_id":"s","content":""})", ""},
      {R"({"session_id":"s","content":"c","attachments":[{"name":"a.png"}]})", ""},
      {R"({"session_id":"s","content":"c","attachments":null})", "invalid type: null"},
      {R"({"session_id":"s","content":"c","attachments":[{"mime_type":"image/png"}]})", "missing field `name`"},
      {R"({"sessionId":"s","content":"c"})", "missing field `session_id`"},
      {R"({"session_id":"s"})", "missing field `content`"},
  };
  for (const Case& c : title_cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json<GenerateSessionTitleRequest>(Json::parse(c.text));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->ui_language, std::nullopt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  auto with_attachment =
      read_json<GenerateSessionTitleRequest>(Json::parse(R"({"session_id":"s","content":"c","attachments":[{"name":"a"}]})"));
  ASSERT_TRUE(with_attachment);
  // The attachment came without a MIME type, which must read as an empty optional and not as an
  // empty string.
  EXPECT_EQ(with_attachment->attachments, (std::vector<GenerateSessionTitleAttachmentRequest>{{"a", std::nullopt}}));
  // The quotes in the title must come out escaped, or the reply would not be valid JSON.
  EXPECT_EQ(serialize_session_title("Plan \"A\""), R"({"title":"Plan \"A\""})");
}

// ---- Save and open --------------------------------------------------------------------------

TEST_F(ChatStoreTest, SaveWritesChatIndexRowAndLiveRecord) {
  // A single save has to leave four traces that agree: the chat file, chat.md, the index row and
  // the live record. The returned entry is the reference for the row on disk.
  auto entry = save_chat_session_files(table_, chat("s1", "Trip", 5, 3));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->message_count, 3u);
  // Comparing the whole text also fixes the key order and shows that no usage key is written when
  // no usage is known.
  EXPECT_EQ(session_index_entry_compact_json(*entry),
            R"({"id":"s1","title":"Trip","createdAt":1,"updatedAt":5,"messageCount":3,"starred":false})");

  const fs::path folder = root() / "s1";
  EXPECT_EQ(slurp(folder / kStoredChatFileName), serialize_stored_chat_session(chat("s1", "Trip", 5, 3)));
  // rfind with position 0 can only match at the very start, so a result of 0 means "begins with".
  // The same idiom is used for other prefixes below.
  EXPECT_EQ(slurp(folder / kChatMarkdownFileName).rfind("# Trip\n", 0), 0u);
  EXPECT_EQ(index_on_disk(), std::vector<SessionIndexEntry>{*entry});
  ASSERT_TRUE(table_.sessions.contains("s1"));
  EXPECT_EQ(table_.sessions.at("s1").folder, folder);
  EXPECT_EQ(table_.sessions.at("s1").title, "Trip");

  // A second save replaces the row instead of adding one and updates the live record.
  ASSERT_TRUE(save_chat_session_files(table_, chat("s1", "Trip two", 6, 4)));
  ASSERT_EQ(index_on_disk().size(), 1u);
  EXPECT_EQ(index_on_disk()[0].title, "Trip two");
  EXPECT_EQ(table_.sessions.at("s1").title, "Trip two");
}

TEST_F(ChatStoreTest, AChatTooDeepToReadBackIsNotSaved) {
  // A message whose content nests `levels` containers.
  const auto nested = [](int levels) {
    // Wraps the value once per level: 0 gives "leaf", 2 gives [["leaf"]]. Json::array is spelled
    // out because braces around a single JSON value may copy it instead of wrapping it.
    Json value = "leaf";
    for (int i = 0; i < levels; ++i) value = Json::array({value});
    return value;
  };
  // The document, its messages list and the message object take three levels.
  for (const int levels : {kStoredChatMaxDepth - 3, kStoredChatMaxDepth - 2, 126}) {
    // With the limit of 127 named in the error text, the rounds nest 124, 125 and 126 levels, for
    // totals of 127, 128 and 129. Only the first is saved. It has to come first, since the refused
    // rounds check that its chat is still the one on disk.
    SCOPED_TRACE(levels);
    StoredChatSession deep = chat("deep", "Deep", 5);
    deep.messages.push_back(Json{{"role", "user"}, {"content", nested(levels)}});
    auto saved = save_chat_session_files(table_, deep);
    if (levels + 3 <= kStoredChatMaxDepth) {
      ASSERT_TRUE(saved) << saved.error();
      auto opened = get_chat_session("deep");
      ASSERT_TRUE(opened && *opened) << (opened ? "none" : opened.error());
      EXPECT_EQ((*opened)->messages, deep.messages);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_FALSE(parse_stored_chat_session(serialize_stored_chat_session(deep)));  // the reader's limit
      EXPECT_EQ(saved.error(), "chat is nested " + std::to_string(levels + 3) +
                                   " levels deep, deeper than the 127 a stored chat may hold; it was not saved");
      // What was saved before stays as it was.
      auto opened = get_chat_session("deep");
      ASSERT_TRUE(opened && *opened);
      EXPECT_EQ((*opened)->messages.size(), 1u);
    }
  }
}

TEST_F(ChatStoreTest, PlaceholderTitleGivesWayToTheStoredTitle) {
  // The stored title is planted on disk, the sent title is saved over it, and the saved title is
  // expected both in the returned entry and in the chat file.
  struct Case {
    const char* stored;
    const char* sent;
    const char* saved;
  };
  // Placeholders are recognised after trimming but with exact case: "  New session " gives way to
  // the stored title, while "new chat" counts as a title of its own. If the stored title is a
  // placeholder too, there is nothing better to keep and the sent one stands.
  const std::vector<Case> cases = {
      {"Quarterly plan", "New Chat", "Quarterly plan"},
      {"Quarterly plan", "  New session ", "Quarterly plan"},
      {"Quarterly plan", "", "Quarterly plan"},  // blank: normalised to "New Task", a placeholder
      {"Quarterly plan", "new chat", "new chat"},
      {"New Task", "New Chat", "New Chat"},
      {"Quarterly plan", "Budget", "Budget"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.sent);
    // A new id for each case (p0, p1 and so on) keeps the folder, row and live record of one case
    // from deciding the title of the next.
    const std::string id = "p" + std::to_string(n++);
    // Only the chat file is planted, without row or live record, so a title that is kept can only
    // have come from that file.
    put_chat(id, chat(id, c.stored, 5));
    auto entry = save_chat_session_files(table_, chat(id, c.sent, 6));
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->title, c.saved);
    auto stored = read_stored_chat_session(root() / id / kStoredChatFileName);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->title, c.saved);
  }
}

TEST_F(ChatStoreTest, SaveKeepsTheRowUsageWhenTheNewEntryHasNoneButRepliesWithout) {
  ASSERT_TRUE(save_chat_session_files(table_, chat("s1", "t", 5)));
  ASSERT_TRUE(update_session_index_usage("s1", usage(10, 2)));
  // A loader that reports zero tokens counts as no usage. The reply then carries none, but the row
  // on disk keeps its 10 and 2; otherwise one empty reading would wipe the known numbers.
  set_session_usage_loader([](const fs::path&) -> Result<SessionUsageSummary> { return usage(0, 0); });

  auto entry = save_chat_session_files(table_, chat("s1", "t", 6));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->usage, std::nullopt);
  EXPECT_EQ(index_on_disk()[0].usage, usage(10, 2));

  // Real numbers replace the old ones and are not added to them: the row goes from 10 and 2 to 1
  // and 1, not to 11 and 3.
  set_session_usage_loader([](const fs::path&) -> Result<SessionUsageSummary> { return usage(1, 1); });
  entry = save_chat_session_files(table_, chat("s1", "t", 7));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->usage, usage(1, 1));
  EXPECT_EQ(index_on_disk()[0].usage, usage(1, 1));
}

TEST_F(ChatStoreTest, UnsafeIdsNeverReachOutsideTheSessionsRoot) {
  struct Case {
    std::string id;
    std::string folder;  // empty: refused
  };
  // Characters such as ":", "?", "/" and the zero byte each turn into one underscore, so "../x"
  // becomes the plain name ".._x". Names that are blank, "." or ".." would point at the root
  // itself or at its parent and are refused. The length 3 is needed because a string built from
  // the literal alone would end at the zero byte.
  const std::vector<Case> cases = {
      {"a:b?c", "a_b_c"},
      {"../x", ".._x"},
      {std::string("a\0b", 3), "a_b"},
      {"..", ""},
      {".", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto entry = save_chat_session_files(table_, chat(c.id, "t", 2));
    if (c.folder.empty()) {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error(), "session_id must not be empty");
    } else {
      ASSERT_TRUE(entry) << entry.error();
      EXPECT_TRUE(fs::exists(root() / c.folder / kStoredChatFileName));
    }
  }
  // The refused ids must leave nothing behind, so the root holds exactly the three accepted
  // folders and the index.
  EXPECT_EQ(root_items(), (std::vector<std::string>{".._x", "a_b", "a_b_c", "sessions.index.json"}));
  // Only the sessions root and the logs were created in the data root.
  std::vector<std::string> data_root;
  // Looks one level above the sessions root, where an unchanged "../x" would have landed.
  for (const auto& e : fs::directory_iterator(root().parent_path())) data_root.push_back(e.path().filename().string());
  std::sort(data_root.begin(), data_root.end());
  EXPECT_EQ(data_root, (std::vector<std::string>{"logs", "sessions"}));
}

TEST_F(ChatStoreTest, OpeningPrefersTheBestFolderAndFallsBackToTheScan) {
  // Both folders hold a chat with the id "a". The one in x_a has the later update time, 20 against
  // 10, and a folder name that ends in the id, and it is the one to be opened.
  put_chat("a1", chat("a", "ten", 10));
  put_chat("x_a", chat("a", "twenty", 20));
  auto newest = get_chat_session("a");
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->title, "twenty");

  // A chat that cannot be parsed is not an error for the caller: the result succeeds and holds an
  // empty optional, the same as for an unknown id. Only the log tells the two apart.
  put_raw("bad", "{broken");
  auto corrupt = get_chat_session("bad");
  ASSERT_TRUE(corrupt) << corrupt.error();
  EXPECT_EQ(*corrupt, std::nullopt);

  auto unknown = get_chat_session("nobody");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, std::nullopt);

  const std::string log = logs();
  const std::string file = (root() / "bad" / kStoredChatFileName).string();
  // The broken file is reported twice: first by the direct lookup, which then falls back, and then
  // by the scan, which meets the same file again.
  EXPECT_NE(log.find("[session] Failed to parse canonical stored session " + file + "; falling back: Failed to parse "),
            std::string::npos);
  EXPECT_NE(log.find("[session] Failed to parse stored session " + file + ": Failed to parse "), std::string::npos);
  // Only the corrupt file was logged: neither the good lookup nor the unknown id wrote a line.
  EXPECT_EQ(log.find("a1"), std::string::npos);
  EXPECT_EQ(log.find("nobody"), std::string::npos);
  EXPECT_EQ(log.find("Canonical session file missing"), std::string::npos);
}

TEST_F(ChatStoreTest, OpeningABestFolderWithoutChatLogsAndFindsNone) {
  // The folder carries the right name but holds no chat file. It is still tried first, so the miss
  // is logged before the scan runs and finds nothing.
  fs::create_directories(root() / "s");
  auto none = get_chat_session("s");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_NE(logs().find("[session] Canonical session file missing " + (root() / "s" / kStoredChatFileName).string() +
                        "; falling back to full scan"),
            std::string::npos);
}

TEST_F(ChatStoreTest, SessionsWhoseFolderNamesOverlapStayApart) {
  ChatManager manager;
  // The name x_abc looks like a prefixed folder of abc, and its chat is newer (9 against 5).
  // Choosing by folder name and time alone would open or delete the wrong chat, so the id stored
  // inside has to decide.
  ASSERT_TRUE(save_chat_session_files(manager.sessions, chat("abc", "mine", 5)));
  ASSERT_TRUE(save_chat_session_files(manager.sessions, chat("x_abc", "other", 9)));
  ASSERT_TRUE(fs::exists(root() / "abc") && fs::exists(root() / "x_abc"));

  auto opened = get_chat_session("abc");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->id, "abc");

  auto removed = commands::delete_session_local_files(manager, "abc");
  ASSERT_TRUE(removed) << removed.error();
  // The list names every removed folder, so a single path shows that x_abc was not taken along.
  EXPECT_EQ(*removed, std::vector<std::string>{(root() / "abc").string()});
  EXPECT_TRUE(fs::exists(root() / "x_abc" / kStoredChatFileName));

  // With its own folder gone, abc still never opens x_abc's chat.
  auto after = get_chat_session("abc");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, std::nullopt);
  ASSERT_EQ(index_on_disk().size(), 1u);
  EXPECT_EQ(index_on_disk()[0].id, "x_abc");
}

// ---- Deletion -----------------------------------------------------------------------------

TEST_F(ChatStoreTest, DeletionRemovesEveryFolderOfTheIdInPathOrder) {
  ChatManager manager;
  ASSERT_TRUE(save_chat_session_files(manager.sessions, chat("abc", "t", 5)));
  // A second folder for the same id, placed without a save: it has no row of its own, so the
  // deletion has to find it in the sessions root.
  put_chat("20250101_abc", chat("abc", "older", 2));
  // Approvals remembered for two ids show that a deletion forgets those of the deleted session and
  // leaves the others.
  manager.remembered_approvals["abc"] = {"exec:ls"};
  manager.remembered_approvals["other"] = {"exec:ls"};

  auto removed = commands::delete_session_local_files(manager, "abc");
  ASSERT_TRUE(removed) << removed.error();
  // Digits sort before letters, so the dated folder comes first.
  const std::vector<std::string> expected = {(root() / "20250101_abc").string(), (root() / "abc").string()};
  EXPECT_EQ(*removed, expected);
  // ordered_json keeps the keys in the order given here, which makes the dumped text comparable
  // byte for byte.
  EXPECT_EQ(serialize_removal_result(*removed),
            nlohmann::ordered_json({{"removed_count", 2}, {"removed_paths", expected}}).dump());
  EXPECT_FALSE(manager.sessions.sessions.contains("abc"));
  EXPECT_FALSE(manager.remembered_approvals.contains("abc"));
  EXPECT_TRUE(manager.remembered_approvals.contains("other"));
  EXPECT_TRUE(index_on_disk().empty());
}

TEST_F(ChatStoreTest, DeletionOfAnIdWithOnlyAnIndexRow) {
  ASSERT_TRUE(save_chat_session_files(table_, chat("s1", "t", 5)));
  // Removes the folder behind the store's back, leaving a row and a live record without files. The
  // deletion must still succeed and clear both, although it has no path to report.
  fs::remove_all(root() / "s1");
  auto removed = delete_session(table_, "s1");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(serialize_removal_result(*removed), R"({"removed_count":0,"removed_paths":[]})");
  EXPECT_TRUE(index_on_disk().empty());
  EXPECT_FALSE(table_.sessions.contains("s1"));
}

TEST_F(ChatStoreTest, DeletionRemovesLinksNeverTheirTargets) {
  // Lies below HOME but not in the sessions root, so anything missing from it later was removed
  // through a link.
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(outside / "inner" / "deep.txt") << "deep";

  // A link inside the session folder, and a session "folder" that is itself a link.
  const fs::path folder = put_chat("s1", chat("s1", "t", 5));
  fs::create_directory_symlink(outside, folder / "out");
  fs::create_symlink(outside / "keep.txt", folder / "file_link");
  fs::create_directories(root());
  // The target holds no chat file, so this link can belong to s1 only by its name. It counts as
  // one of the two removed paths.
  fs::create_directory_symlink(outside, root() / "2025_s1");

  auto removed = delete_session(table_, "s1");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->size(), 2u);
  // symlink_status asks about the link itself. A plain exists would follow it and report a link
  // whose target is gone as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "2025_s1")));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
  EXPECT_EQ(slurp(outside / "inner" / "deep.txt"), "deep");
}

// Keeps a file from being deleted while alive: the immutable flag for root (who may
// delete anything else), a read-only parent folder for other users.
class Undeletable {
 public:
  // Removing a file needs write permission on its folder, not on the file, so an ordinary user is
  // stopped by the folder's mode. Root ignores that mode and needs the flag, which not every file
  // system offers; active() then stays false and the test has to skip.
  explicit Undeletable(fs::path file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      active_ = true;
      return;
    }
    active_ = set_immutable(true);
  }
  // Lifts the block even when the test ends early at a failed ASSERT, so the folder can be removed
  // afterwards. For ordinary users it gives the owner full rights and does not restore the exact
  // mode from before.
  ~Undeletable() {
    if (!active_) return;
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms::owner_all);
    } else {
      set_immutable(false);
    }
  }
  bool active() const { return active_; }

 private:
  // Setting the flags replaces the whole set, so the current ones are read first and only the
  // immutable bit is changed. A read-only descriptor is enough, and it has to be, since an
  // immutable file cannot be opened for writing. Returns false if any step fails.
  bool set_immutable(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path file_;
  bool active_ = false;
};

TEST_F(ChatStoreTest, AFolderThatCannotBeRemovedEndsTheDeletionAndKeepsRecordAndRow) {
  // The dated folder sorts before s1, so the deletion removes it first and only then meets the
  // folder it cannot remove.
  put_chat("20250101_s1", chat("s1", "older", 2));
  put_chat("s1", chat("s1", "t", 5));
  ASSERT_TRUE(save_chat_session_files(table_, chat("s1", "t", 6)));
  // Has to come after the save, which still needs to write into this folder.
  Undeletable stuck(root() / "s1" / kStoredChatFileName);
  if (!stuck.active()) GTEST_SKIP() << "this file system cannot make a file undeletable";

  auto removed = delete_session(table_, "s1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().rfind("Failed to delete session folder " + (root() / "s1").string() + ": ", 0), 0u)
      << removed.error();
  // The folder before it in path order is gone; the live record and the row stay.
  EXPECT_FALSE(fs::exists(root() / "20250101_s1"));
  EXPECT_TRUE(table_.sessions.contains("s1"));
  ASSERT_EQ(index_on_disk().size(), 1u);
  EXPECT_EQ(index_on_disk()[0].id, "s1");
}

// ---- chat.md ------------------------------------------------------------------------------

TEST_F(ChatStoreTest, SyncRewritesChatMarkdown) {
  // The header prints local time, so both the zone and the clock are pinned to make the whole file
  // comparable with a literal.
  ScopedTimeZone tz("UTC0");
  ScopedFakeClock clock(from_epoch_ms(1700000000000));  // 2023-11-14 22:13:20 UTC
  std::vector<SessionMemoryIndexRequest> scheduled;
  set_session_memory_index_scheduler([&scheduled](const SessionMemoryIndexRequest& r) { scheduled.push_back(r); });

  SyncChatHistoryRequest request{"s1", "  Weekly notes ", {{"user", "Hi"}, {"assistant", "Hello"}}};
  auto path = sync_chat_history_file(table_, request);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (root() / "s1" / "chat.md").string());
  EXPECT_EQ(slurp(*path),
            "# Weekly notes\n\nSession ID: s1\nCreated: 2023-11-14 22:13:20\nLast Updated: 2023-11-14 22:13:20\n\n"
            "---\n\n## [USER]\n\nHi\n\n## [ASSISTANT]\n\nHello\n\n");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].session_id, "s1");
  EXPECT_EQ(scheduled[0].folder, root() / "s1");
  // The scheduler gets the title as it was sent, blanks included, while the heading in chat.md is
  // trimmed.
  EXPECT_EQ(scheduled[0].title, "  Weekly notes ");
  EXPECT_EQ(scheduled[0].loaded_skills, std::nullopt);

  // The live record's title now stands; a later request title is ignored.
  request.session_title = "Other";
  request.messages.clear();
  ASSERT_TRUE(sync_chat_history_file(table_, request));
  EXPECT_EQ(slurp(*path).rfind("# Weekly notes\n", 0), 0u);
  // The file is written anew, not appended to: a request without messages leaves the header and no
  // section of the earlier sync.
  EXPECT_EQ(slurp(*path).find("## ["), std::string::npos);
  // The log line names the session by a short hash of its id, not by the id itself.
  EXPECT_NE(logs().find("[session] Synced chat history (session=" + short_sha256_hex("s1") + ", messages=0)"),
            std::string::npos);
}

TEST_F(ChatStoreTest, SyncHeaderNamesTheLoadedSkills) {
  LiveSessionRuntime record = build_live_session_runtime("s1", "s1", root() / "s1", std::nullopt);
  // Names are trimmed, blank ones dropped, repeats merged and the rest sorted, so these four
  // entries give "a, b". Without a name left there is no text at all, and the header then omits
  // its line.
  record.loaded_skills = {"b", "a", " a", "   "};
  EXPECT_EQ(loaded_skill_names_text(record), "a, b");
  record.loaded_skills.clear();
  EXPECT_EQ(loaded_skill_names_text(record), std::nullopt);

  ScopedTimeZone tz("UTC0");
  ScopedFakeClock clock(from_epoch_ms(0));
  // The skills in the header come from the live record, so it has to be in the table before the
  // file is written. Neither the record nor the request has a title, which leads to the default
  // heading.
  table_.sessions.emplace("s1", build_live_session_runtime("s1", "s1", root() / "s1", std::nullopt));
  table_.sessions.at("s1").loaded_skills = {"b", " a"};
  auto path = write_chat_markdown(table_, SyncChatHistoryRequest{"s1", std::nullopt, {{"tool", "done"}}});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(slurp(*path),
            "# Chat Session\n\nSession ID: s1\nCreated: 1970-01-01 00:00:00\nLoaded Skills: a, b\n"
            "Last Updated: 1970-01-01 00:00:00\n\n---\n\n## [SYSTEM]\n\ndone\n\n");
}

// ---- Concurrency and crash safety ---------------------------------------------------------

TEST_F(ChatStoreTest, ConcurrentSavesOfDistinctSessionsLoseNoRow) {
  // All threads share one table and one index file. A save reads the index, changes it and writes
  // it back, so two that overlapped without a lock would lose a row, and the count would fall
  // below 50.
  constexpr int kSessions = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([this, i, &failures] {
      if (!save_chat_session_files(table_, chat("c" + std::to_string(i), "t", 10 + i, 1))) ++failures;
    });
  }
  // The table is read below without a lock, which is only allowed once all threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(index_on_disk().size(), static_cast<std::size_t>(kSessions));
  EXPECT_EQ(table_.sessions.size(), static_cast<std::size_t>(kSessions));
}

TEST_F(ChatStoreTest, KillingTheProcessDuringSavesLeavesEveryJsonFileParseable) {
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves in an endless loop and so cannot return into the test framework; only the
      // kill ends it. The id cycles through four sessions and the message count through 0 to 49,
      // so files are replaced again and again with changing sizes.
      SessionTable table;
      for (std::uint64_t n = 1;; ++n) {
        (void)save_chat_session_files(table, chat("k" + std::to_string(n % 4), "t", n, static_cast<int>(n % 50)));
      }
    }
    // Kill mid-way: once the child has written the index, after a varying delay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only the first round really waits here, since the index is on disk from then on. The
    // deadline keeps a child that does not save from hanging the test.
    while (!fs::exists(index_file()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Delays of 37, 74 and 111 milliseconds place the kill at different points of the save loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (round + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Confirms that the child was ended by a signal and had not already left by itself.
    ASSERT_TRUE(WIFSIGNALED(status));

    int checked = 0;
    // Covers the index and every chat file. Names with another ending are passed over, so
    // leftovers of an interrupted write do not count as long as they do not end in .json.
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (e.path().extension() != ".json") continue;
      ++checked;
      EXPECT_TRUE(parse_json_strict(slurp(e.path()))) << e.path();
    }
    // Without this the test would also pass if no file had been found at all.
    EXPECT_GT(checked, 0);
  }
  auto rows = load_sessions_index();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_FALSE(rows->empty());
}

}  // namespace
}  // namespace halvet
