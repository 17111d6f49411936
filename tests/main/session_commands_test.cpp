// The session store's commands through the shell: argument reading and the JSON replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "main/commands/session_commands.h"
#include "main/program_commands.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet::commands {
namespace {

using nlohmann::json;

// A shell app serving the program's commands, with a ChatManager and its loop on a thread.
class SessionCommandsHarness {
 public:
  // The reply's body is raw JSON text. Tests parse it where key order doesn't matter and compare
  // the string where the exact text does.
  testing::Reply call(const std::string& name, const json& body) { return shell_.call(name, body.dump()); }
  ChatManager& manager() { return *manager_; }

 private:
  // Declared before shell_, whose set-up callback shares this same manager with the app; manager()
  // therefore shows what the commands changed in memory.
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  testing::CommandHarness shell_{[](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); },
                                 [this](shell::Builder& b) { b.manage(manager_); }};
};

// One session passes through all the commands in order, and each step relies on what the earlier
// ones left in the store. The home is declared before the harness, so it is removed only after the
// shell is gone.
TEST(SessionCommands, SaveListOpenSyncReconcileAndDelete) {
  testing::IsolatedHome home;
  SessionCommandsHarness h;
  const std::string folder = (home.path() / "Documents" / "Halvet" / "sessions" / "s1").string();
  const json session = {{"id", "s1"}, {"title", "Plan"}, {"createdAt", 1}, {"updatedAt", 2},
                        {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  // The summary that save, list and reconcile must all give: messageCount is 1 for the single
  // message, and starred is false although the session sent no such field.
  const json row = {{"id", "s1"}, {"title", "Plan"}, {"createdAt", 1}, {"updatedAt", 2}, {"messageCount", 1},
                    {"starred", false}};

  auto saved = h.call("save_chat_session", {{"request", {{"session", session}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body), row);
  EXPECT_TRUE(h.manager().sessions.sessions.contains("s1"));

  auto listed = h.call("list_chat_sessions", json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body), json::array({row}));

  auto opened = h.call("get_chat_session", {{"sessionId", "s1"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  json expected_chat = session;
  expected_chat["progressByMessageId"] = json::object();
  expected_chat["operationSnapshotsByMessageId"] = json::object();
  expected_chat["starred"] = false;
  EXPECT_EQ(json::parse(opened.body), expected_chat);
  // An unknown id is answered with null, not with an error text.
  EXPECT_EQ(h.call("get_chat_session", {{"sessionId", "nobody"}}).body, "null");

  // The reply is the path of the Markdown file as a JSON string. The empty message list must not
  // wipe the stored chat: reconcile below still counts one message.
  auto synced = h.call("sync_chat_history", {{"request", {{"session_id", "s1"}, {"messages", json::array()}}}});
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(json::parse(synced.body), folder + "/chat.md");

  auto reconciled = h.call("reconcile_chat_sessions", json::object());
  ASSERT_EQ(reconciled.status, 200) << reconciled.body;
  EXPECT_EQ(json::parse(reconciled.body), json::array({row}));

  // A session without an id fails while the arguments are read, before anything is stored. The
  // error body is itself a JSON string, so it is parsed before the search.
  auto bad = h.call("save_chat_session", {{"request", {{"session", {{"title", "x"}}}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(json::parse(bad.body).get<std::string>().find(
                "invalid args `request` for command `save_chat_session`: missing field `id`"),
            std::string::npos)
      << bad.body;

  // Put in by hand, since no command here records an approval; deleting the session's content has
  // to drop it from memory too.
  h.manager().remembered_approvals["s1"] = {"key"};
  auto deleted = h.call("delete_session_local_content", {{"sessionId", "s1"}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, json({{"removed_count", 1}, {"removed_paths", {folder}}}).dump());
  EXPECT_FALSE(h.manager().remembered_approvals.contains("s1"));

  // Deleting a session that is already gone succeeds and reports zero removed paths, so a repeated
  // delete does no harm.
  auto again = h.call("delete_chat_session", {{"sessionId", "s1"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, R"({"removed_count":0,"removed_paths":[]})");
  EXPECT_EQ(json::parse(h.call("list_chat_sessions", json::object()).body), json::array());
}

}  // namespace
}  // namespace halvet::commands
