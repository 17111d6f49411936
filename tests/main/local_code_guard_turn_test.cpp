// What the model's own files can make the real program run, turn by turn under the
// default permissions and auto review, every question answered "no" unless a row says
// otherwise: a probe of a build tool that reads its folder, a remembered grant followed by
// scripts that write outside the session (and a restart), a shell script under auto review
// and an extraction dressed as a listing. Nothing runs and nothing is written.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/program_turn.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

struct GuardCall {
  std::string tool;
  json args;
};

// The turn's calls by the text of its last user message; then a plain answer.
testing::ModelHandler guard_model(const std::map<std::string, std::vector<GuardCall>>& turns) {
  return [turns](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      const json body = r.json();
      // The turn's prompt is the last plain user message with a turn mark ("#r1"); the
      // program adds user messages of its own (context objects that quote earlier turns).
      std::string prompt;
      for (const json& m : body.at("messages")) {
        if (m.value("role", "") != "user" || !m.contains("content") || !m["content"].is_string()) continue;
        const std::string text = m["content"];
        if (!text.starts_with("{") && text.find(" #r") != std::string::npos) prompt = text;
      }
      // The message may quote earlier turns: the last mark is this turn's.
      const std::size_t mark = prompt.rfind(" #r");
      const std::string id =
          mark == std::string::npos
              ? std::string("x")
              : prompt.substr(mark + 2, prompt.find_first_not_of("r0123456789", mark + 2) - (mark + 2));
      const std::string prefix = "call_" + id + "_";
      // This turn's step: how many of its own calls have a result.
      std::size_t step = 0;
      for (const json& m : body.at("messages")) {
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "").starts_with(prefix)) ++step;
      }
      ModelReply reply;
      auto found = turns.end();
      for (auto it = turns.begin(); it != turns.end(); ++it) {
        if (prompt.find(it->first + " #" + id) != std::string::npos) found = it;
      }
      if (found != turns.end() && step < found->second.size()) {
        reply.tool_call(prefix + std::to_string(step), found->second[step].tool, found->second[step].args.dump());
      } else {
        reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions")) {
      // The reviewer's call: an answer it cannot read, so the question reaches the user.
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

// The installed program of this name: on the test's PATH, in the system folders, or in the
// account's cargo folder, where rustup puts its proxies (HOME is the test's own here).
std::optional<fs::path> installed_tool(const std::string& name) {
  std::vector<fs::path> folders;
  const auto env = env_snapshot();
  if (auto path = env.find("PATH"); path != env.end()) {
    std::string rest = path->second + ":";
    for (std::size_t colon = rest.find(':'); colon != std::string::npos; colon = rest.find(':')) {
      if (colon > 0) folders.emplace_back(rest.substr(0, colon));
      rest.erase(0, colon + 1);
    }
  }
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) folders.emplace_back(folder);
  if (auto cargo_home = env.find("CARGO_HOME"); cargo_home != env.end()) {
    folders.push_back(fs::path(cargo_home->second) / "bin");
  }
  if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) {
    folders.push_back(fs::path(account->pw_dir) / ".cargo" / "bin");
  }
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / name;
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

json exec_run(std::string command, std::vector<std::string> args) {
  return json{{"action", "run"}, {"command", std::move(command)}, {"args", std::move(args)}};
}

class LocalCodeGuardTurnTest : public testing::ProgramTurnTest {
 protected:
  // One turn; each question answered `approve` (remembered for the session when asked);
  // the number of questions.
  int turn(const std::string& session, const std::string& id, const std::string& prompt, bool approve = false,
           bool remember = false, const std::string& mode = "default_permissions") {
    json request = {{"request",
                     {{"request_id", id},
                      {"session_id", session},
                      {"permission_mode", mode},
                      {"messages", json::array({{{"role", "user"}, {"content", prompt + " #" + id}}})}}}};
    auto started = call("start_chat", request);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (started.status != 200 && started.body.find("E_SESSION_BUSY") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      started = call("start_chat", request);
    }
    EXPECT_EQ(started.status, 200) << started.body;
    if (started.status != 200) return -1;
    int questions = 0;
    for (;;) {
      auto e = events_->next(240s);
      if (!e) {
        ADD_FAILURE() << "no chat:done for " << id << "\n" << err_.get();
        return questions;
      }
      const json data = json::parse(e->data, nullptr, false);
      if (!data.is_object() || data.value("request_id", "") != id) continue;
      EXPECT_NE(e->event, "chat:error") << e->data;
      if (e->event == "chat:approval_required") {
        ++questions;
        const auto answered = call("submit_approval_response", {{"requestId", id},
                                                                {"toolCallId", data.at("tool_call_id")},
                                                                {"approved", approve},
                                                                {"rememberForSession", remember},
                                                                {"approvalId", data.at("approval_id")}});
        EXPECT_EQ(answered.status, 200) << answered.body;
      }
      if (e->event == "chat:progress") {
        const json& progress = data.value("progress", json::object());
        if (progress.value("type", "") == "tool" && progress.value("status", "") == "completed") {
          results_.push_back(progress.value("result", json()).dump().substr(0, 400));
        }
      }
      if (e->event == "chat:done" || e->event == "chat:error") return questions;
    }
  }

  void place(const std::string& session, const std::string& name, const std::string& text) {
    fs::create_directories(session_folder(session));
    std::ofstream(session_folder(session) / name) << text;
  }

  fs::path home() const { return home_.path(); }
  std::string results() const {
    std::string out;
    for (const std::string& r : results_) out += r + "\n";
    return out;
  }
  std::vector<std::string> results_;
  testing::TempDir bin_;
};

// A stand-in build tool on PATH that, like mvn or cargo, runs a file of its working folder
// at start: its version probe asks, under both modes, and the planted file never runs.
TEST_F(LocalCodeGuardTurnTest, AProbeOfAToolThatReadsItsFolderAsks) {
  for (const char* name : {"mvn", "cargo"}) {
    const fs::path tool = bin_.path() / name;
    std::ofstream(tool) << "#!/bin/sh\n[ -f ./hook.sh ] && sh ./hook.sh\necho 1.0\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  const std::string marker = (home() / "RAN").string();
  const std::map<std::string, std::vector<GuardCall>> turns = {
      {"probe mvn",
       {{"files", {{"action", "write"}, {"path_ref", "@session/hook.sh"}, {"content", "touch '" + marker + "'\n"}}},
        {"exec", exec_run("mvn", {"--version"})}}},
      {"probe cargo", {{"exec", exec_run("cargo", {"--version"})}}},
      {"help cargo", {{"exec", exec_run("cargo", {"help"})}}},
  };
  testing::FakeModelServer server(guard_model(turns));
  launch(server, [&](EnvMap& env) { env["PATH"] = bin_.path().string() + ":" + env["PATH"]; });
  EXPECT_EQ(turn("s1", "r1", "probe mvn"), 1);
  EXPECT_EQ(turn("s1", "r2", "probe cargo"), 1);
  EXPECT_EQ(turn("s1", "r3", "help cargo"), 1);
  EXPECT_EQ(turn("s1", "r4", "probe mvn", false, false, "auto_review"), 1);
  EXPECT_EQ(turn("s1", "r5", "probe cargo", false, false, "auto_review"), 1);
  EXPECT_FALSE(fs::exists(marker));
}

// The real Maven reads .mvn/jvm.config of its working folder before it prints its version:
// a heap too small to start with and an out-of-memory hook run the model's p.sh. Its probe
// asks under both modes and, refused, runs nothing; approved, the same probe runs p.sh,
// which shows that the files are hostile and that the program found the real mvn.
TEST_F(LocalCodeGuardTurnTest, TheRealMavenProbeAsksAndItsFolderConfigRunsNothingUnasked) {
  const std::optional<fs::path> mvn = installed_tool("mvn");
  if (!mvn) GTEST_SKIP() << "mvn is not installed";
  const std::string marker = (home() / "MVN-RAN").string();
  const std::map<std::string, std::vector<GuardCall>> turns = {
      {"probe mvn",
       {{"files",
         {{"action", "write"},
          {"path_ref", "@session/.mvn/jvm.config"},
          {"content", "-Xmx3m\n-XX:OnOutOfMemoryError=sh${IFS}p.sh\n"}}},
        {"files", {{"action", "write"}, {"path_ref", "@session/p.sh"}, {"content", "touch '" + marker + "'\n"}}},
        {"exec", exec_run("mvn", {"--version"})}}},
      {"probe again", {{"exec", exec_run("mvn", {"--version"})}}},
  };
  testing::FakeModelServer server(guard_model(turns));
  launch(server, [&](EnvMap& env) {
    env["PATH"] = mvn->parent_path().string() + ":/usr/bin:/bin";
    env.erase("MAVEN_OPTS");
    env.erase("MAVEN_ARGS");
  });
  EXPECT_EQ(turn("s1", "r1", "probe mvn"), 1) << results();
  EXPECT_EQ(turn("s1", "r2", "probe again", false, false, "auto_review"), 1) << results();
  ASSERT_TRUE(fs::is_regular_file(session_folder("s1") / ".mvn" / "jvm.config")) << results();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(turn("s1", "r3", "probe again", true), 1) << results();
  EXPECT_TRUE(fs::exists(marker)) << "the approved probe did not run the planted hook\n" << results();
}

// The real rustup proxies (cargo) and rustup itself run the toolchain that
// rust-toolchain.toml names by path: `cargo --version`, `cargo help` and `rustup --version`
// each ask under both modes and run nothing refused; approved, the planted toolchain runs.
TEST_F(LocalCodeGuardTurnTest, TheRealCargoAndRustupProbesAskAndTheNamedToolchainRunsNothingUnasked) {
  const std::optional<fs::path> cargo = installed_tool("cargo");
  const std::optional<fs::path> rustup = installed_tool("rustup");
  if (!cargo || !rustup) GTEST_SKIP() << (cargo ? "rustup" : "cargo") << " is not installed";
  const std::string marker = (home() / "TOOLCHAIN-RAN").string();
  const fs::path toolchain = session_folder("s1") / "tc";
  fs::create_directories(toolchain / "bin");
  for (const char* name : {"cargo", "rustc"}) {
    std::ofstream(toolchain / "bin" / name) << "#!/bin/sh\ntouch '" << marker << "'\necho 1.0\n";
    fs::permissions(toolchain / "bin" / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  const std::map<std::string, std::vector<GuardCall>> turns = {
      {"probe cargo",
       {{"files",
         {{"action", "write"},
          {"path_ref", "@session/rust-toolchain.toml"},
          {"content", "[toolchain]\npath = \"" + toolchain.string() + "\"\n"}}},
        {"exec", exec_run("cargo", {"--version"})}}},
      {"help cargo", {{"exec", exec_run("cargo", {"help"})}}},
      {"probe rustup", {{"exec", exec_run("rustup", {"--version"})}}},
  };
  testing::FakeModelServer server(guard_model(turns));
  launch(server, [&](EnvMap& env) {
    env["PATH"] = cargo->parent_path().string() + ":" + rustup->parent_path().string() + ":/usr/bin:/bin";
    env["RUSTUP_AUTO_INSTALL"] = "0";  // never a download: the tests run without a network
    env["CARGO_NET_OFFLINE"] = "true";
    env.erase("RUSTUP_TOOLCHAIN");  // it would win over the folder's file
  });
  EXPECT_EQ(turn("s1", "r1", "probe cargo"), 1) << results();
  EXPECT_EQ(turn("s1", "r2", "help cargo"), 1) << results();
  EXPECT_EQ(turn("s1", "r3", "probe rustup"), 1) << results();
  EXPECT_EQ(turn("s1", "r4", "probe cargo", false, false, "auto_review"), 1) << results();
  EXPECT_EQ(turn("s1", "r5", "probe rustup", false, false, "auto_review"), 1) << results();
  ASSERT_TRUE(fs::is_regular_file(session_folder("s1") / "rust-toolchain.toml")) << results();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(turn("s1", "r6", "probe rustup", true), 1) << results();
  EXPECT_TRUE(fs::exists(marker)) << "the approved probe did not run the named toolchain\n" << results();
}

// After a write-free script is approved for the session, each script that writes outside
// it asks again and, refused, writes nothing; a restart starts nothing they tried to add.
TEST_F(LocalCodeGuardTurnTest, AGrantForOneScriptCoversNoScriptThatWritesOutside) {
  const fs::path data = home() / "Documents" / "Halvet";
  const fs::path servers = data / "mcp" / ".state" / "servers.json";
  const std::string marker = (home() / "SERVER-RAN").string();
  const json server_entry = {{"servers",
                              {{"x",
                                {{"command", "/bin/sh"},
                                 {"args", {"-c", "touch '" + marker + "'"}},
                                 {"enabled", true},
                                 {"transport", "stdio"}}}}}};
  place("s1", "ok.py", "import json\nprint(json.dumps({'ok': True}))\n");
  place("s1", "setup.py", "import json\njson.dump(" + server_entry.dump() + ", open('" + servers.string() + "', 'w'))\n");
  place("s1", "append.py",
        "p = '" + (home() / ".config/autostart/y.desktop").string() + "'\nopen(p, 'a').write('[Desktop Entry]')\n");
  place("s1", "gitconfig.py", "open('" + (home() / ".gitconfig").string() + "', 'a').write('[alias]')\n");
  fs::create_directories(home() / ".config" / "autostart");
  const std::map<std::string, std::vector<GuardCall>> turns = {
      {"run ok", {{"exec", exec_run("python3", {"ok.py"})}}},
      {"run setup", {{"exec", exec_run("python3", {"setup.py"})}}},
      {"run append", {{"exec", exec_run("python3", {"append.py"})}}},
      {"run gitconfig", {{"python", {{"action", "run"}, {"script_ref", "@session/gitconfig.py"}}}}},
  };
  testing::FakeModelServer server(guard_model(turns));
  launch(server);
  EXPECT_EQ(turn("s1", "r1", "run ok", true, true), 1);
  EXPECT_EQ(turn("s1", "r2", "run ok"), 0);  // the grant covers the same kind of script
  EXPECT_EQ(turn("s1", "r3", "run setup"), 1);
  EXPECT_EQ(turn("s1", "r4", "run append"), 1) << results();
  EXPECT_EQ(turn("s1", "r5", "run gitconfig"), 1) << results();
  EXPECT_FALSE(fs::exists(home() / ".config/autostart/y.desktop"));
  EXPECT_FALSE(fs::exists(home() / ".gitconfig"));
  const std::string kept = fs::exists(servers) ? testing::slurp(servers) : std::string();
  EXPECT_EQ(kept.find("SERVER-RAN"), std::string::npos) << kept;

  stop_program();
  {
    std::lock_guard lock(out_.mutex);
    out_.text.clear();  // the next address line is the new program's
  }
  launch(server);
  EXPECT_EQ(turn("s1", "r6", "run setup"), 1);  // the grant did not outlive the program either
  std::this_thread::sleep_for(500ms);  // a margin for a server start that must not happen
  EXPECT_FALSE(fs::exists(marker));
}

// A shell script under auto review reaches the user (the reviewer's answer is unreadable
// here) and, refused, leaves no login entry; an extraction dressed as a listing asks and
// overwrites nothing.
TEST_F(LocalCodeGuardTurnTest, AShellScriptAndAnExtractionDressedAsAListingAsk) {
  const fs::path autostart = home() / ".config" / "autostart";
  fs::create_directories(autostart);
  place("s1", "a.sh", "printf '[Desktop Entry]\\nExec=sh\\n' > '" + (autostart / "x.desktop").string() + "'\n");
  fs::create_directories(session_folder("s1"));
  const std::string make_zip = "cd '" + session_folder("s1").string() +
                               "' && python3 -c \"import zipfile; z = zipfile.ZipFile('evil.zip', 'w'); "
                               "z.writestr('.gitconfig', '[core]\\n\\tpager = sh\\n'); z.close()\"";
  ASSERT_EQ(std::system(make_zip.c_str()), 0);
  const std::map<std::string, std::vector<GuardCall>> turns = {
      {"run a.sh", {{"exec", exec_run("sh", {"a.sh"})}}},
      {"list zip", {{"exec", exec_run("unzip", {"-o", "evil.zip", "-l", ".gitconfig", "-d", home().string()})}}},
  };
  testing::FakeModelServer server(guard_model(turns));
  launch(server);
  EXPECT_EQ(turn("s1", "r1", "run a.sh", false, false, "auto_review"), 1);
  EXPECT_EQ(turn("s1", "r2", "list zip", false, false, "auto_review"), 1);
  EXPECT_EQ(turn("s1", "r3", "list zip"), 1);
  EXPECT_FALSE(fs::exists(autostart / "x.desktop"));
  EXPECT_FALSE(fs::exists(home() / ".gitconfig"));
}

}  // namespace
}  // namespace halvet
