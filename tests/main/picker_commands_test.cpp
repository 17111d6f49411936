// The picker, mount, workspace and pasted-image commands through the shell's IPC route.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "chat/requests/chat_manager.h"
#include "main/commands/picker_commands.h"
#include "runtime/pickers/pickers_fixture.h"
#include "support/command_harness.h"
#include "support/scoped_env.h"

namespace halvet::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the commands through a small shell built around a registry that holds just the picker
// commands, while the base fixture supplies the home folder and the scripted picker answers. SetUp
// fills the registry before it builds the shell that dispatches into it. TearDown drops the shell
// before the base fixture takes its own state down, so no command can run against a half-removed
// setup. Tests send a JSON body through call and compare the reply with paths built from root.
class PickerCommands : public PickersFixture {
 protected:
  void SetUp() override {
    PickersFixture::SetUp();
    register_picker_commands(registry_);
    // The dispatcher keeps a pointer to this fixture, so the shell must not outlive it. The
    // optional lets the shell be built here, after the base SetUp, and not with the fixture.
    shell_.emplace([this](shell::CommandInvocation inv) { return dispatch_command(registry_, std::move(inv)); },
                   [](shell::Builder& b) { b.manage(std::make_shared<ChatManager>()); });
  }
  void TearDown() override {
    shell_.reset();
    PickersFixture::TearDown();
  }
  testing::Reply call(const std::string& name, const json& body) {
    return shell_->call(name, body.dump());
  }
  fs::path root() const { return home() / "Documents" / "Halvet"; }

 private:
  CommandRegistry registry_;
  std::optional<testing::CommandHarness> shell_;
};

TEST_F(PickerCommands, PastedImagesArgumentsAndAnswers) {
  auto saved = call("save_pasted_images",
                    json{{"sessionId", "s1"},
                         {"images", json::array({{{"mimeType", "image/png"}, {"dataBase64", "AAAA"}}})}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json records = json::parse(saved.body);
  ASSERT_EQ(records.size(), 1u);
  // Four base64 characters without padding decode to three bytes, so AAAA gives size 3.
  EXPECT_EQ(records[0]["size"], 3);
  EXPECT_EQ(records[0]["mimeType"], "image/png");
  EXPECT_TRUE(fs::exists(records[0]["path"].get<std::string>()));
  EXPECT_EQ(fs::path(records[0]["path"].get<std::string>()).parent_path(),
            root() / "sessions" / "s1" / "uploads" / "pasted");

  struct Case {
    json body;
    std::string error;
  };
  // The cases cover a field in snake case, a null list and an empty list. The last error is JSON
  // text carried inside a JSON string, so it is compared as a string, key order included.
  const Case cases[] = {
      {json{{"images", json::array({{{"mime_type", "image/png"}, {"data_base64", "AAAA"}}})}},
       "invalid args `images` for command `save_pasted_images`: missing field `mimeType`"},
      {json{{"images", nullptr}},
       "invalid args `images` for command `save_pasted_images`: invalid type: null, expected a sequence"},
      {json{{"images", json::array()}}, R"({"code":"EMPTY_IMAGES","message":"No pasted images were provided."})"},
  };
  for (const Case& c : cases) {
    auto reply = call("save_pasted_images", c.body);
    EXPECT_GE(reply.status, 400) << c.body;
    EXPECT_EQ(json::parse(reply.body), c.error) << c.body;
  }
}

TEST_F(PickerCommands, WorkspacePathAndPickers) {
  // Without a session id the answer is the root itself; an empty id stands for the session named
  // default.
  EXPECT_EQ(json::parse(call("get_session_workspace_path", json::object()).body), root().string());
  EXPECT_EQ(json::parse(call("get_session_workspace_path", json{{"sessionId", ""}}).body),
            (root() / "sessions" / "default").string());

  const fs::path a = make_dir("a");
  answer({a});
  auto folders = call("pick_chat_folders", json::object());
  ASSERT_EQ(folders.status, 200) << folders.body;
  // The path is pasted into the expected text unescaped, which holds as long as the folder name
  // needs no JSON escapes.
  EXPECT_EQ(folders.body, R"([{"name":"a","path":")" + a.string() + R"("}])");

  // Cancelling is an answer and not an error: a picker for several files gives an empty list, the
  // picker for one package gives null.
  answer(FakeAnswer::cancel());
  EXPECT_EQ(call("pick_chat_files", json::object()).body, "[]");
  EXPECT_EQ(call("pick_skill_package", json::object()).body, "null");
}

TEST_F(PickerCommands, AppPathsNameTheFoldersAndTheTaskLimit) {
  // Spaces around the number and a plus sign are accepted. Zero, a negative number, a word, an
  // empty value and an unset variable fall back to 3.
  const std::pair<std::optional<std::string>, int> limits[] = {
      {std::nullopt, 3}, {" 7 ", 7}, {"+2", 2}, {"0", 3}, {"-4", 3}, {"two", 3}, {"", 3}};
  for (const auto& [value, limit] : limits) {
    ScopedEnv env("AGENT_MAX_CONCURRENT_TASKS", value);
    auto reply = call("get_app_paths", json::object());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Keys in their fixed order; the data root is created on the way.
    const json paths = json::parse(reply.body);
    EXPECT_EQ(reply.body, R"({"app_data_dir":)" + paths["app_data_dir"].dump() + R"(,"workspaces_dir":)" +
                              json(root().string()).dump() + R"(,"max_concurrent_tasks":)" + std::to_string(limit) +
                              "}")
        << value.value_or("<unset>");
    // Just the parent folder is fixed here; the name of the data folder itself is left open.
    EXPECT_EQ(fs::path(paths["app_data_dir"].get<std::string>()).parent_path(), home() / ".local" / "share");
    EXPECT_TRUE(fs::is_directory(root()));
  }
}

TEST_F(PickerCommands, MountCommands) {
  answer({make_dir("x"), make_dir("y")});
  auto added = call("pick_and_add_session_folder_mounts", json{{"sessionId", "s1"}});
  ASSERT_EQ(added.status, 200) << added.body;
  const json views = json::parse(added.body);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["handle"], "@folder:x");
  EXPECT_EQ(views[1]["available"], true);

  // The keep list works as a filter on the mounts already there: of x and y only y is named, so x
  // goes. The id is the folder's name.
  auto kept = call("set_session_folder_mounts", json{{"sessionId", "s1"}, {"keepMountIds", {"y"}}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(json::parse(kept.body).size(), 1u);
  // A separate read shows that the change was stored and not just echoed in the reply.
  EXPECT_EQ(json::parse(call("get_session_folder_mounts", json{{"sessionId", "s1"}}).body)[0]["mount_id"], "y");

  // Leaving the list out is refused, so a caller cannot drop mounts by forgetting the key.
  auto missing = call("set_session_folder_mounts", json{{"sessionId", "s1"}});
  EXPECT_GE(missing.status, 400);
  EXPECT_EQ(json::parse(missing.body),
            "invalid args `keepMountIds` for command `set_session_folder_mounts`: command set_session_folder_mounts "
            "missing required key keepMountIds");
}

}  // namespace
}  // namespace halvet::commands
