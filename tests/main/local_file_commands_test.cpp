// The file commands through the shell's IPC route: arguments, the named session and the
// answers' JSON.
#include "main/commands/local_file_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "runtime/local_files/file_actions.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the file commands end to end: a test writes files under a temporary home, sends a command
// name with a JSON body through the harness to the dispatcher, and checks the reply's status and
// JSON text. The launcher that open and reveal use is replaced by one that only appends its target
// to a list, so these requests can be checked without starting a program. Setup installs that
// launcher and registers the commands before the shell exists; teardown removes the shell first.
// One test puts the real launcher back and points PATH at a script.
class LocalFileCommands : public testing::IsolatedHomeTest {
 protected:
  LocalFileCommands() : IsolatedHomeTest({.own_data_home = true}) {}
  // Canonical, so a symbolic link in the temporary folder's own path cannot make the paths built
  // here differ from resolved ones. The base class is constructed first, so home_ is ready for
  // this initialiser.
  fs::path sessions = fs::canonical(home_.path()) / "Documents" / "Halvet" / "sessions";
  std::vector<std::string> opened;

  void SetUp() override {
    // The recorder captures this fixture, so it must not stay installed after the test; TearDown
    // passes nullptr for that.
    set_default_app_launcher([this](const std::string& target) -> Status {
      opened.push_back(target);
      return ok();
    });
    register_local_file_commands(registry_);
    shell_.emplace([this](shell::CommandInvocation inv) { return dispatch_command(registry_, std::move(inv)); },
                   [](shell::Builder& b) { b.manage(std::make_shared<ChatManager>()); });
  }
  void TearDown() override {
    // The dispatch callback uses registry_ and the recording launcher, so the shell goes before
    // either of them.
    shell_.reset();
    set_default_app_launcher(nullptr);
  }
  testing::Reply call(const std::string& name, const json& body) {
    return shell_->call(name, body.dump());
  }
  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

 private:
  CommandRegistry registry_;
  std::optional<testing::CommandHarness> shell_;
};

TEST_F(LocalFileCommands, SessionHandleReadsFromTheNamedSessionFolder) {
  write(sessions / "s1" / "out" / "notes.md", "# hi");
  // The padded id still finds the folder s1, so surrounding blanks are trimmed before the folder
  // name is built.
  auto text = call("read_file_content", json{{"path", "@session/out/notes.md"}, {"sessionId", " s1 "}});
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(json::parse(text.body), "# hi");

  write(sessions / "s1" / "out" / "p.png", "PNG!");
  auto image = call("read_local_image_preview", json{{"path", "@session/out/p.png"}, {"sessionId", "s1"}});
  ASSERT_EQ(image.status, 200) << image.body;
  // The four bytes are no real image, so the type follows the extension. In base64 "PNG" becomes
  // UE5H and the lone "!" becomes IQ==.
  EXPECT_EQ(json::parse(image.body),
            (json{{"mimeType", "image/png"}, {"dataUrl", "data:image/png;base64,UE5HIQ=="}, {"sizeBytes", 4}}));

  // Without a session the handle needs a workspace.
  auto bare = call("read_file_content", json{{"path", "@session/out/notes.md"}, {"sessionId", "  "}});
  EXPECT_NE(bare.status, 200);
  EXPECT_EQ(json::parse(bare.body), "Session handle '@session/out/notes.md' requires a session workspace");
}

TEST_F(LocalFileCommands, OpenRevealAndArgumentErrors) {
  const fs::path dir = fs::canonical(home_.path()) / "w";
  write(dir / "R&D.docx", "x");
  auto open = call("open_file_in_default_app", json{{"path", "R&D.docx"}, {"baseDirs", json::array({dir.string()})}});
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.body, "null");
  auto reveal = call("reveal_path_in_file_manager", json{{"path", (dir / "R&D.docx").string()}});
  ASSERT_EQ(reveal.status, 200) << reveal.body;
  // Opening passes the file itself, revealing passes the folder that holds it, in the order of the
  // two calls.
  EXPECT_EQ(opened, (std::vector<std::string>{(dir / "R&D.docx").string(), dir.string()}));

  auto missing = call("read_file_content", json{{"baseDir", "/x"}});
  EXPECT_NE(missing.status, 200);
  EXPECT_EQ(json::parse(missing.body), "invalid args `path` for command `read_file_content`: command read_file_content missing required key path");
}

// With the real launcher, names that a shell or an option parser would split reach the
// opener program as one absolute path each.
TEST_F(LocalFileCommands, TheOpenerProgramGetsOneArgumentPerCall) {
  set_default_app_launcher(nullptr);
  testing::TempDir bin;
  const fs::path seen = bin.path() / "seen";
  {
    // The block closes the stream before the script is run; Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << seen.string() << "'\n";
  }
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  // The script is the only program on this PATH, so it names /bin/sh absolutely and otherwise
  // relies on the shell's built-ins.
  ScopedEnv path("PATH", bin.path().string());
  const fs::path dir = fs::canonical(home_.path()) / "w";
  struct Case {
    const char* command;
    std::string name;
    fs::path opened;
  };
  const Case cases[] = {
      {"open_file_in_default_app", "R&D;x.docx", dir / "R&D;x.docx"},
      {"open_file_in_default_app", "-x", dir / "-x"},
      {"reveal_path_in_file_manager", "-x", dir},
  };
  for (const Case& c : cases) {
    write(dir / c.name, "x");
    // Without this, a call that never started the opener could pass on the output of the case
    // before it.
    fs::remove(seen);
    auto reply = call(c.command, json{{"path", c.name}, {"baseDir", dir.string()}});
    ASSERT_EQ(reply.status, 200) << c.command << " " << c.name << " " << reply.body;
    EXPECT_EQ(testing::slurp(seen), "[" + c.opened.string() + "]") << c.command << " " << c.name;
  }
}

TEST_F(LocalFileCommands, APathWithANulIsRefusedBeforeAnyCheck) {
  // The type check sees ".png" and the system call would read "secret.key".
  const fs::path dir = fs::canonical(home_.path()) / "w";
  write(dir / "secret.key", "sk-live-secret");
  // The NUL is added as a counted string, because a literal starting with "\0" would be taken as
  // empty.
  const std::string smuggled = (dir / "secret.key").string() + std::string(1, '\0') + ".png";
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // The NUL sits in a different argument each time. For baseDirs it is in the second element,
  // behind a usable folder, so checking only the first would not be enough.
  const Case cases[] = {
      {"read_local_image_preview", json{{"path", smuggled}}, "path"},
      {"read_file_content", json{{"path", smuggled}}, "path"},
      {"read_file_content", json{{"path", "secret.key"}, {"baseDir", dir.string() + std::string(1, '\0') + "x"}}, "baseDir"},
      {"read_file_content", json{{"path", "secret.key"}, {"baseDirs", json::array({dir.string(), std::string(1, '\0')})}}, "baseDirs"},
      {"open_file_in_default_app", json{{"path", "secret.key"}, {"baseRefs", json::array({smuggled})}}, "baseRefs"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.status, 400) << c.command << " " << c.key;
    EXPECT_EQ(json::parse(reply.body), std::string("invalid args `") + c.key + "` for command `" + c.command +
                                           "`: path contains a NUL character");
    EXPECT_EQ(reply.body.find("sk-live"), std::string::npos);
  }
  // The open_file_in_default_app case must have stopped before the launcher was reached.
  EXPECT_TRUE(opened.empty());
}

TEST_F(LocalFileCommands, ImageAssetsOfANewSessionOpenIt) {
  auto assets = call("get_session_image_assets", json{{"sessionId", "fresh"}});
  ASSERT_EQ(assets.status, 200) << assets.body;
  EXPECT_EQ(assets.body, "[]");
  // The folder did not exist before the call: asking for the assets creates it, and the empty list
  // is a success.
  EXPECT_TRUE(fs::is_directory(sessions / "fresh"));
}

}  // namespace
}  // namespace halvet::commands
