/*
 * Launches MCP servers as real child processes and checks what they inherit, how failures are
 * worded and logged, and that no process outlives its call. Most tests describe the fixture
 * program as a stdio transport, pass it flags that make it misbehave, and run it through
 * probe_server_tools or call_stdio_tool. The outcome is read from three places: the returned
 * result, the "mcp.stdio" log events and, for processes the server itself starts, a record file.
 * Runtime folders and read faults are injected through process-wide hooks, so each test that
 * changes one has to put the old value back.
 */
#include "mcp/mcp_servers/mcp_stdio_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "infra/host_command_env.h"
#include "infra/http_client.h"
#include "infra/text.h"
#include "mcp/mcp_servers/mcp_probe.h"
#include "support/isolated_home.h"
#include "support/mcp_stdio_peer.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using testing::mcp_fixture_path;

// The arguments are flags that choose how the fixture behaves; with none it acts as a well-behaved
// server. The map becomes the server's own environment entries.
McpTransportConfig::Stdio fixture_transport(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  McpTransportConfig::Stdio t;
  t.command = mcp_fixture_path();
  t.args = std::move(args);
  t.env = std::move(env);
  return t;
}

// The temporary stream is closed before the mode changes and before anyone runs the script; Linux
// refuses to execute a file that is still open for writing.
void write_launch_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Replaces the runtime seams for one test.
class ScopedStdioSeams {
 public:
  // The exchange installs the new seams and hands back the old ones in one step. Scopes may nest:
  // they end in reverse order, so each restores what it found.
  explicit ScopedStdioSeams(McpStdioRuntimeSeams seams) : previous_(mcp_stdio_runtime_seams().exchange(std::move(seams))) {}
  ~ScopedStdioSeams() { mcp_stdio_runtime_seams().set(std::move(previous_)); }

 private:
  McpStdioRuntimeSeams previous_;
};

class McpStdioLaunchTest : public testing::IsolatedHomeTest {
 protected:
  McpStdioLaunchTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  // Initialised after the base class, so home_ already exists when the path is built.
  std::filesystem::path record_ = home_.path() / "record.txt";
};

TEST_F(McpStdioLaunchTest, ChildGetsOnlyTheBaseVariablesAndItsOwnEnv) {
  // Every value that must not reach the child contains "planted". One search of the child's whole
  // environment then finds a leak under whatever name it arrives.
  home_.env("LLM_API_KEY", "planted-llm-key")
      .env("LUMETRA_API_KEY", "planted-service-key")
      .env("DOTENV_SECRET_TOKEN", "planted-dotenv-secret")
      .env("OTHER_SETTING", "planted-other")
      .env("LOGNAME", "tester")
      .env("TERM", "xterm")
      .env("http_proxy", "http://proxy.example:3128")
      .env("HTTPS_PROXY", "http://proxy.example:3129")
      .env("no_proxy", "localhost,127.0.0.1")
      .env("LANG", "de_DE.UTF-8")
      .env("LANGUAGE", "de:en")
      .env("LC_TIME", "en_GB.UTF-8")
      .env("TZ", "Europe/Berlin");
  // TZ is set both in the parent and in the server's entry to force a conflict. The spaces around
  // "kept as given" show that values are passed on untrimmed.
  auto result = call_stdio_tool("fx",
                                fixture_transport({}, {{"SERVER_SETTING", " kept as given "}, {"TZ", "Asia/Tokyo"}}),
                                nullptr, "env", Json::object());
  ASSERT_TRUE(result) << result.error();
  // The fixture's "env" tool answers with its environment as JSON text in the first content block.
  const std::string text = (*result)["content"][0]["text"];
  EXPECT_EQ(text.find("planted"), std::string::npos) << text;
  const Json env = Json::parse(text);
  // These names may appear but need not: a variable the host lacks does not fail the test. Locale
  // settings such as LC_TIME are let through by their prefix in the loop.
  const std::set<std::string> allowed = {"HOME",       "LOGNAME",     "PATH",     "SHELL",    "TERM",
                                         "USER",       "SERVER_SETTING", "http_proxy", "HTTPS_PROXY", "no_proxy",
                                         "LANG",       "LANGUAGE",    "TZ"};
  for (const auto& [name, value] : env.items())
    EXPECT_TRUE(allowed.contains(name) || name.starts_with("LC_")) << name;
  EXPECT_EQ(env["HOME"], home_.path().string());
  EXPECT_EQ(env["LOGNAME"], "tester");
  // A server behind the user's proxy reaches the network; it speaks the user's language.
  EXPECT_EQ(env["http_proxy"], "http://proxy.example:3128");
  EXPECT_EQ(env["HTTPS_PROXY"], "http://proxy.example:3129");
  EXPECT_EQ(env["no_proxy"], "localhost,127.0.0.1");
  EXPECT_EQ(env["LANG"], "de_DE.UTF-8");
  EXPECT_EQ(env["LANGUAGE"], "de:en");
  EXPECT_EQ(env["LC_TIME"], "en_GB.UTF-8");
  EXPECT_EQ(env["TZ"], "Asia/Tokyo");  // the server's own entry wins
  // Compared with the host command environment and not with this process's PATH, because the
  // search path for launched programs is built there.
  EXPECT_EQ(env["PATH"], host_command_env().env.at("PATH"));
  EXPECT_EQ(env["SERVER_SETTING"], " kept as given ");

  // A search path the server sets under another spelling is the child's PATH as well.
  result = call_stdio_tool("fx", fixture_transport({}, {{"Path", "/custom/bin:/usr/bin:/bin"}}), nullptr, "env",
                           Json::object());
  ASSERT_TRUE(result) << result.error();
  const Json custom = Json::parse((*result)["content"][0]["text"].get<std::string>());
  // The entry was given as "Path", yet it has to replace the host search path under the name PATH.
  EXPECT_EQ(custom["PATH"], "/custom/bin:/usr/bin:/bin");
}

TEST_F(McpStdioLaunchTest, HandshakeFailureQuotesTheStderrExcerpt) {
  struct Case {
    std::vector<std::string> flags;
    std::string expected_suffix;
    std::string logged_excerpt;
  };
  // The quoted excerpt stops at 500 characters: 3000 written ones become 500 plus the marker,
  // while 12 are quoted whole. Blank output adds no "; stderr:" part at all.
  const std::string excerpt = std::string(500, 'e') + "...[truncated]";
  const std::vector<Case> cases = {
      {{"--stderr", "3000", "--exit-at-initialize"}, "; stderr: " + excerpt, excerpt},
      {{"--stderr", "12", "--exit-at-initialize"}, "; stderr: " + std::string(12, 'e'), std::string(12, 'e')},
      {{"--stderr-blank", "--exit-at-initialize"}, "", ""},
  };
  for (const Case& c : cases) {
    auto probe = probe_server_tools("fx", McpTransportConfig{fixture_transport(c.flags)}, nullptr);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error(), "MCP stdio initialize failed: connection closed: the server exited (exit code 3)" +
                                 c.expected_suffix);
    const auto failures = home_.log_events("mcp.stdio.failure");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back()["phase"], "probe");
    EXPECT_EQ(failures.back()["tool_name"], "");
    EXPECT_EQ(failures.back()["status"], "failed");
    // The log writer shortens long field values itself.
    const std::string logged = failures.back()["stderr_excerpt"];
    // The first case expects 500 + 14 = 514 characters, more than the log keeps in one field, so
    // only the first 200 are checked. The 12-character and empty excerpts must match exactly.
    if (c.logged_excerpt.size() > 256) EXPECT_TRUE(logged.starts_with(std::string(200, 'e'))) << logged;
    else EXPECT_EQ(logged, c.logged_excerpt);
  }
  // One spawn per case: a failed handshake is not followed by another launch.
  EXPECT_EQ(home_.log_events("mcp.stdio.spawn").size(), cases.size());
}

TEST_F(McpStdioLaunchTest, AFailedStderrReadEndsTheTailWithItsError) {
  // The read of the child's standard error fails (injected); the tail records why, and the
  // handshake failure quotes it.
  platform::OutputReadFaultInjector previous =
      platform::set_output_read_fault_injector([](bool is_stdout) { return is_stdout ? 0 : EIO; });
  // The injector is shared by the whole process. The destructor puts the old one back even when an
  // ASSERT leaves the test early.
  struct Restore {
    platform::OutputReadFaultInjector previous;
    ~Restore() { platform::set_output_read_fault_injector(std::move(previous)); }
  } restore{std::move(previous)};
  auto probe = probe_server_tools("fx", McpTransportConfig{fixture_transport({"--stderr", "12", "--exit-at-initialize"})},
                                  nullptr);
  ASSERT_FALSE(probe);
  // The 12 characters the server wrote never arrive, so the excerpt holds the read error alone.
  EXPECT_EQ(probe.error(),
            "MCP stdio initialize failed: connection closed: the server exited (exit code 3); stderr: "
            "[stderr read error: Input/output error (os error 5)]");
}

TEST_F(McpStdioLaunchTest, StderrTailKeepsTheNewestCharacters) {
  StderrTail tail;
  tail.append(std::string(1500, 'a'));
  // In all 1500 + 1 + 1000 = 2501 characters go in and the newest 2000 stay, so 501 of the leading
  // 'a's are dropped and 999 remain. Counting bytes would drop one more, and cutting by bytes
  // could split the two-byte character.
  tail.append("\xc3\xa9" + std::string(1000, 'b'));  // a two-byte character counts once
  const std::string text = tail.text();
  EXPECT_EQ(scalar_count(text), kStderrTailChars);
  EXPECT_EQ(text, std::string(999, 'a') + "\xc3\xa9" + std::string(1000, 'b'));
  // Having no tail at all is allowed and gives no excerpt, and with_stderr then returns the
  // message unchanged.
  EXPECT_EQ(stderr_excerpt(nullptr), std::nullopt);
  EXPECT_EQ(with_stderr("boom", std::nullopt), "boom");
  EXPECT_EQ(with_stderr("boom", std::string("why")), "boom; stderr: why");
}

TEST_F(McpStdioLaunchTest, RefusalsBeforeAnythingStarts) {
  // The arguments are checked before the launch, so an array is refused without starting the
  // server.
  auto array_args = call_stdio_tool("fx", fixture_transport({}), nullptr, "echo", Json::array({1}));
  ASSERT_FALSE(array_args);
  EXPECT_EQ(array_args.error(), "MCP tool 'echo' expects object arguments");

  McpTransportConfig::Stdio blank = fixture_transport({});
  blank.command = "   ";
  auto empty = probe_server_tools("fx", McpTransportConfig{blank}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "MCP_COMMAND_REQUIRED");
  // Checked before the missing program is tried, so it covers the two refusals above: neither may
  // log a spawn.
  EXPECT_TRUE(home_.log_events("mcp.stdio.spawn").empty());

  McpTransportConfig::Stdio missing = fixture_transport({});
  // The spaces are trimmed before the lookup, and the error names the trimmed program.
  missing.command = " halvet-no-such-program ";
  auto not_found = probe_server_tools("fx", McpTransportConfig{missing}, nullptr);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "MCP stdio spawn failed: program not found: halvet-no-such-program");
  // A program that could not be started is reported to the caller only; failure events belong to
  // servers that did start.
  EXPECT_TRUE(home_.log_events("mcp.stdio.failure").empty());
}

TEST_F(McpStdioLaunchTest, CallResultAndTimeoutThatEndsTheGroup) {
  auto echoed = call_stdio_tool("fx", fixture_transport({}), nullptr, "echo", Json{{"x", "y"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["content"][0]["text"], R"({"x":"y"})");
  EXPECT_EQ((*echoed)["isError"], false);

  McpStdioLimits limits;
  // Shortened so that the hanging call ends quickly. The value also appears in the expected error
  // text.
  limits.tool_call = 1s;
  auto timed_out = call_stdio_tool("fx", fixture_transport({"--hang-call", "--grandchild", "--record", record_.string()}),
                                   nullptr, "echo", Json::object(), {}, limits);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "MCP stdio tool call timeout after 1 seconds");
  const auto lines = testing::mcp_record_lines(record_);
  ASSERT_FALSE(lines.empty());
  // The server records the process it started as "grandchild <pid>". The prefix is 11 characters
  // long, so substr(11) leaves the number.
  ASSERT_TRUE(lines[0].starts_with("grandchild "));
  // Ending only the direct child would leave this process running. It disappears when the whole
  // process group is ended.
  EXPECT_TRUE(testing::wait_until_gone(std::stoi(lines[0].substr(11))));
  const auto failures = home_.log_events("mcp.stdio.failure");
  // The earlier successful echo must not have logged a failure, so the timeout accounts for the
  // only event.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["phase"], "tool_call");
  EXPECT_EQ(failures[0]["tool_name"], "echo");
}

// A reply line that cannot be read fails the call at once with the line's first bytes,
// instead of leaving it to wait for the call's time limit.
TEST_F(McpStdioLaunchTest, AnUnreadableLineFailsTheCallAtOnce) {
  struct Case {
    std::string kind;
    std::string quoted;  // what the error quotes of the line
  };
  // The first line carries a byte that is not UTF-8, quoted as U+FFFD with the rest of the line
  // intact. The second is nested too deeply to parse and is quoted up to 120 characters, followed
  // by the marker.
  const Case cases[] = {
      {"utf8", R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":")" "\uFFFD" R"("}]}})"},
      {"deep", std::string(120, '[') + "...[truncated]"},
  };
  McpStdioLimits limits;
  limits.tool_call = 60s;  // the fix answers at once; without it the call waits for this
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto started = std::chrono::steady_clock::now();
    auto result = call_stdio_tool("fx", fixture_transport({}), nullptr, "unreadable", Json{{"kind", c.kind}}, {}, limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "MCP stdio tool call failed: MCP server sent an unreadable message: " + c.quoted);
    // Half the call's limit: a slow machine still passes, but a call that waited for its timeout
    // would not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  const std::string log = home_.log_text();
  EXPECT_NE(log.find("MCP server sent an unreadable message: [[[["), std::string::npos) << log;
  EXPECT_EQ(home_.log_events("mcp.stdio.failure").size(), std::size(cases));
}

TEST_F(McpStdioLaunchTest, StopEndsTheCallWithinASecondAndLeavesNoProcess) {
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped_at;
  // Waiting for the "initialized" record puts the stop after the handshake, while the tool call
  // hangs. The time is noted before the stop is requested, so the measured span covers the whole
  // reaction.
  std::jthread stopper([&] {
    ASSERT_TRUE(testing::wait_for_record(record_, "initialized"));
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto result = call_stdio_tool("fx", fixture_transport({"--hang-call", "--grandchild", "--record", record_.string()}),
                                nullptr, "echo", Json::object(), stop.get_token());
  // Taken before the join, so that waiting for the helper thread does not count against the one
  // second.
  const auto returned_at = std::chrono::steady_clock::now();
  // The join has to come before stopped_at is read, since the other thread writes it without a
  // lock.
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_request_cancelled(result.error())) << result.error();
  EXPECT_LT(returned_at - stopped_at, 1s);
  const auto lines = testing::mcp_record_lines(record_);
  ASSERT_TRUE(!lines.empty() && lines[0].starts_with("grandchild "));
  EXPECT_TRUE(testing::wait_until_gone(std::stoi(lines[0].substr(11))));
}

TEST_F(McpStdioLaunchTest, UvAndUvxRunFromTheRuntimeBinFolder) {
  const std::filesystem::path bin = home_.path() / "runtime-bin";
  write_launch_script(bin / "uvx", "exec \"" + mcp_fixture_path() + "\" --record \"" + record_.string() + "\" \"$@\"");
  // Starts from the defaults so that only the two folder lookups differ from a normal run.
  McpStdioRuntimeSeams seams = default_mcp_stdio_runtime_seams();
  seams.runtime_bin_dir = [bin]() -> Result<std::filesystem::path> { return bin; };
  seams.runtime_cache_dir = [cache = home_.path() / "runtime-cache"]() -> Result<std::filesystem::path> {
    return cache;
  };
  ScopedStdioSeams scoped(seams);

  auto resolved = resolve_stdio_command(" uv ", {}, std::nullopt);
  ASSERT_TRUE(resolved);
  // Only uvx was written to this folder, so the path is built without checking that uv exists. The
  // spaces around the name are trimmed first.
  EXPECT_EQ(*resolved, (bin / "uv").string());
  // The match is case-sensitive. Any other spelling comes back unchanged, even when the given PATH
  // leads nowhere.
  EXPECT_EQ(resolve_stdio_command("UV", {{"PATH", "/nonexistent"}}, std::nullopt), "UV");  // not managed

  McpTransportConfig::Stdio uvx;
  uvx.command = " uvx ";
  uvx.args = {"mcp-server-pkg"};
  auto result = call_stdio_tool("uvx-server", uvx, nullptr, "env", Json::object());
  ASSERT_TRUE(result) << result.error();
  const Json env = Json::parse((*result)["content"][0]["text"].get<std::string>());
  // The cache goes into a "uv" folder below the runtime cache, not straight into it.
  EXPECT_EQ(env["UV_CACHE_DIR"], (home_.path() / "runtime-cache" / "uv").string());
  EXPECT_EQ(env["UV_PYTHON_INSTALL_BIN"], "false");
  const auto spawns = home_.log_events("mcp.stdio.spawn");
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0]["uses_managed_uv"], true);
  // The event keeps the command as configured, spaces included, although the launch used the
  // trimmed name.
  EXPECT_EQ(spawns[0]["command"], " uvx ");
  EXPECT_EQ(spawns[0]["phase"], "tool_call");

  // Without the runtime folder only the managed commands fail.
  seams.runtime_bin_dir = []() -> Result<std::filesystem::path> { return fail("runtime bin folder unavailable"); };
  // Stacked on the first scope and destroyed before it, so the seams go back to the working
  // folders and then to the originals.
  ScopedStdioSeams broken(seams);
  auto no_runtime = probe_server_tools("uvx-server", McpTransportConfig{uvx}, nullptr);
  ASSERT_FALSE(no_runtime);
  EXPECT_EQ(no_runtime.error(), "runtime bin folder unavailable");
  // The fixture is started by its own path and never asks for the runtime folder, so it still
  // answers.
  EXPECT_TRUE(probe_server_tools("fx", McpTransportConfig{fixture_transport({})}, nullptr));
}

// The host command search path is built once per process, so this runs in a fresh copy of
// the test binary with PATH reduced to /usr/bin:/bin. Where the system has its own npx in
// /usr/bin that one comes first (the user's folders follow the inherited path), so the fake
// one in the nvm tree is also started under a name of its own.
TEST(McpStdioHostPathDeathTest, BareNamesFromUserToolFoldersAndNvm) {
  // In this style the child starts the test binary again and runs this test from the top, so
  // nothing cached by earlier tests in this process carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::IsolatedHome home;
  // With these variables cleared, the nvm tree has to be found by its usual place under the home
  // folder.
  home.env("PATH", "/usr/bin:/bin").env("NVM_DIR", std::nullopt).env("VOLTA_HOME", std::nullopt).env("FNM_DIR", std::nullopt);
  const std::filesystem::path local_bin = home.path() / ".local" / "bin";
  std::filesystem::create_directories(local_bin);
  std::filesystem::copy_file(mcp_fixture_path(), local_bin / "halvet-fixture-server");
  const std::filesystem::path nvm_bin = home.path() / ".nvm" / "versions" / "node" / "v20.5.0" / "bin";
  for (const char* name : {"npx", "halvet-fake-npx"}) {
    write_launch_script(nvm_bin / name, "exec \"" + mcp_fixture_path() + "\" \"$@\"");
  }
  std::vector<std::string> commands = {"halvet-fixture-server", "halvet-fake-npx"};
  if (!std::filesystem::exists("/usr/bin/npx") && !std::filesystem::exists("/bin/npx")) commands.push_back("npx");
  // Runs in the child process only. A gtest assertion there would not reach the parent's results,
  // so the outcome travels as the exit code.
  const auto probe_all_and_exit = [&commands] {
    bool all = true;
    for (const std::string& command : commands) {
      McpTransportConfig::Stdio stdio;
      stdio.command = command;
      stdio.args = {"-y", "some-package"};
      auto probed = probe_server_tools("srv", McpTransportConfig{stdio}, nullptr);
      // Names each command with its tool count or its error, so a failing run shows which lookup
      // went wrong.
      std::fprintf(stderr, "%s: %s\n", command.c_str(),
                   probed ? std::to_string(probed->size()).c_str() : probed.error().c_str());
      // The probe has already run at this point, so a failure does not keep the remaining commands
      // from being tried. The fixture offers three tools, which tells it apart from another
      // program of the same name.
      all = all && probed && probed->size() == 3;
    }
    std::fflush(stderr);
    // Leaves without running destructors or exit handlers, so the streams have to be flushed by
    // hand first.
    std::_Exit(all ? 0 : 1);
  };
  EXPECT_EXIT(probe_all_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvet
