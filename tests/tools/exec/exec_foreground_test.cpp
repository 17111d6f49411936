/*
 * Runs commands through the exec tool's run action with real child processes and checks the
 * documents that come back. Each test goes through the fixture's exec(), which numbers its calls
 * from 1, so the first call of a test writes its artifacts under call_1. A run that exits with 0
 * comes back as a JSON value; a non-zero exit or a timeout comes back as an error whose text is
 * itself JSON, which error_document parses. Refused arguments, a cancelled turn and a failed start
 * are checked as plain error text instead.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "exec_fixture.h"
#include "infra/http_client.h"
#include "tools/exec/exec_args.h"
#include "tools/exec/exec_output.h"

namespace halvet {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class ExecForegroundTest : public testing::ExecToolTest {
 protected:
  // The error text of a failed or timed-out run, parsed.
  static json error_document(const Result<json>& result) {
    EXPECT_FALSE(result);
    // EXPECT_FALSE records the failure but does not leave the function, so an unexpected success
    // must return here before error() is read.
    if (result) return json();
    // parse throws on text that is not JSON, so a plain refusal such as EXEC_ARGS_SCHEMA_ERROR
    // also fails the calling test.
    return json::parse(result.error());
  }
};

// The entry's own refusals, compared whole: arguments that do not read, and an action
// outside the five (names are compared exactly).
TEST_F(ExecForegroundTest, EntryRefusesUnreadableArgumentsAndUnknownActions) {
  const std::string unknown = "Unknown exec action. Use 'run', 'list', 'status', 'write', or 'stop'";
  // "Run" comes with a usable command, so only the letter case of the action can cause its
  // refusal.
  for (const json& args : {json{{"action", "jump"}}, json{{"action", "Run"}, {"command", "ls"}}, json{{"action", ""}}}) {
    auto r = exec(args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), unknown) << args.dump();
  }
  for (const json& args : {json::object(), json{{"action", "run"}, {"args", 7}}, json::array()}) {
    auto parsed = parse_exec_tool_args(args);
    ASSERT_FALSE(parsed) << args.dump();
    auto r = exec(args);
    ASSERT_FALSE(r) << args.dump();
    // The expected text is built from the parser's own message: rewording that message keeps this
    // test passing, while changing the prefix or wrapping it differently does not.
    EXPECT_EQ(r.error(), "EXEC_ARGS_SCHEMA_ERROR: " + parsed.error()) << args.dump();
  }
}

TEST_F(ExecForegroundTest, ExitZeroThreeAndTimeoutGiveTheThreeDocuments) {
  // The blanks around sh check that the command is trimmed before it is started and reported. The
  // inner list of two strings becomes a JSON array, because its elements are not key and value
  // pairs.
  auto done = exec({{"action", "run"}, {"command", " sh "}, {"args", {"-c", "printf out; printf err >&2"}}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["status"], "completed");
  EXPECT_EQ((*done)["success"], true);
  EXPECT_EQ((*done)["command"], "sh");
  EXPECT_EQ((*done)["stdout"], "out");
  EXPECT_EQ((*done)["stderr"], "err");
  EXPECT_EQ((*done)["exit_code"], 0);
  EXPECT_EQ((*done)["background"], false);
  EXPECT_EQ((*done)["cwd_ref"], "@session");
  EXPECT_EQ((*done)["cwd"], session.folder.native());
  EXPECT_TRUE((*done)["pid"].is_number());
  EXPECT_TRUE((*done)["duration_ms"].is_number());
  // No timeout_sec was passed, so 120 is the default being reported.
  EXPECT_EQ((*done)["timeout_sec"], 120);
  EXPECT_FALSE(done->contains("stream_artifacts"));
  EXPECT_FALSE(done->contains("path_handles"));

  const json failed = error_document(exec({{"action", "run"}, {"command", "sh"}, {"args", {"-c", "printf x; exit 3"}}}));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["exit_code"], 3);
  EXPECT_EQ(failed["retryable"], false);
  EXPECT_EQ(failed["stdout"], "x");
  // The message rebuilds the command line for reading: the argument with blanks is put in double
  // quotes, while -c stays bare.
  EXPECT_EQ(failed["message"], "EXEC_NONZERO_EXIT: command 'sh -c \"printf x; exit 3\"' exited with code 3");
  // A failure document is narrower than a success document: pid, background, duration_ms and
  // timeout_sec, all present above, must be missing here.
  for (const char* absent : {"pid", "env_keys", "background", "duration_ms", "timeout_sec"})
    EXPECT_FALSE(failed.contains(absent)) << absent;

  const auto started = Clock::now();
  const json timeout = error_document(
      exec({{"action", "run"}, {"command", "sh"}, {"args", {"-c", "printf before; printf late >&2; sleep 30"}},
            {"timeout_sec", 1}}));
  // The script would sleep for 30 seconds, so ending within 10 shows that the limit of 1 second
  // cut it short.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(timeout["status"], "timeout");
  EXPECT_EQ(timeout["timeout_sec"], 1);
  // Output written before the limit struck is kept on both streams, even though the command never
  // finished.
  EXPECT_EQ(timeout["stdout"], "before");
  EXPECT_EQ(timeout["stderr"], "late");
  EXPECT_EQ(timeout["message"], "EXEC_TIMEOUT: command exceeded 1 seconds");
  EXPECT_FALSE(timeout.contains("exit_code"));
}

TEST_F(ExecForegroundTest, LongOutputGivesPreviewAndWholeArtifact) {
  auto done = exec({{"action", "run"}, {"command", "sh"}, {"args", {"-c", "head -c 20000 /dev/zero | tr '\\0' a"}}});
  ASSERT_TRUE(done) << done.error();
  // The inline limit is 8000 characters here, so 20000 give the first 8000 plus the three dots,
  // while stdout_size_chars still reports the full count.
  EXPECT_EQ((*done)["stdout"], std::string(8000, 'a') + "...");
  EXPECT_EQ((*done)["stdout_truncated"], true);
  EXPECT_EQ((*done)["stdout_size_chars"], 20000);
  // The fixture's id "call:1" appears as call_1 both in the handle and in the folder name, since
  // the colon is replaced by an underscore.
  EXPECT_EQ((*done)["stdout_ref"], "@tool:call_1:stdout");
  ASSERT_EQ((*done)["stream_artifacts"].size(), 1u);
  const std::string path = (*done)["stream_artifacts"][0]["path"];
  EXPECT_EQ(path, (session.folder / "tool_outputs/exec/req-1/call_1/stdout.txt").native());
  EXPECT_EQ(testing::slurp(path), std::string(20000, 'a'));
  EXPECT_EQ((*done)["path_handles"][0]["kind"], "tool_output");
}

TEST_F(ExecForegroundTest, ModelTextReachesTheChildLiterally) {
  // printf reuses its format for each remaining argument, so "%s|" with four arguments prints four
  // pieces, each closed by a bar. A shell in between would have run the substitutions and expanded
  // the star.
  const std::vector<std::string> args = {"%s|", "$(touch x)", "; rm -rf y", "`id`", "*"};
  auto done = exec({{"action", "run"}, {"command", "printf"}, {"args", args}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["stdout"], "$(touch x)|; rm -rf y|`id`|*|");
  // The command runs in the session folder, so a touch that was really run would have left x
  // there.
  EXPECT_FALSE(std::filesystem::exists(session.folder / "x"));
}

TEST_F(ExecForegroundTest, DescendantsHoldingThePipesAreKilledWithTheGroup) {
  // The leader ends at once; a background sleep keeps stdout open and prints its pid.
  const auto started = Clock::now();
  auto done = exec({{"action", "run"}, {"command", "sh"}, {"args", {"-c", "sleep 30 & echo $!"}}});
  ASSERT_TRUE(done) << done.error();
  // A run that waited for the pipe to close would take the full 30 seconds of the sleep.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  // echo ends the pid with a newline, at which stoi stops reading.
  const pid_t grandchild = std::stoi((*done)["stdout"].get<std::string>());
  EXPECT_TRUE(testing::exec_target_gone(grandchild));

  // Here the leader sleeps too, so the time limit finds both processes alive, and the background
  // one must go as well.
  const json timeout = error_document(exec({{"action", "run"},
                                            {"command", "sh"},
                                            {"args", {"-c", "sleep 30 & echo $!; sleep 30"}},
                                            {"timeout_sec", 1}}));
  EXPECT_EQ(timeout["status"], "timeout");
  EXPECT_TRUE(testing::exec_target_gone(std::stoi(timeout["stdout"].get<std::string>())));
}

TEST_F(ExecForegroundTest, CancelledTurnEndsTheRunPromptly) {
  std::stop_source stop;
  // Declared after stop, the jthread is destroyed and joined first, so its reference to stop stays
  // valid even if an assertion leaves the test early. The 300 ms delay gives the child time to
  // start.
  std::jthread canceller([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = Clock::now();
  auto result = exec({{"action", "run"}, {"command", "sleep"}, {"args", {"30"}}}, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_request_cancelled(result.error())) << result.error();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST_F(ExecForegroundTest, StartFailureNamesTheCommandAsGiven) {
  auto result = exec({{"action", "run"}, {"command", " no-such-program-here "}});
  ASSERT_FALSE(result);
  // The system's reason follows the last colon and is left out of the comparison; the name is
  // shown without its blanks.
  EXPECT_TRUE(result.error().starts_with("EXEC_SPAWN_FAILED: failed to start 'no-such-program-here': "))
      << result.error();
}

// VmHWM (peak resident set) of this process in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  // substr(6) drops the six characters of "VmHWM:"; stol then skips the blanks and stops before
  // the unit.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(ExecForegroundTest, GigabytesOfOutputStayBoundedInMemoryAndOnDisk) {
  override_stream_artifact_max_bytes(1u << 20);
  // The peak never falls during the run, so the difference also catches memory that was released
  // before the second reading.
  const long before = peak_rss_kib();
  auto done = exec({{"action", "run"}, {"command", "head"}, {"args", {"-c", "2147483648", "/dev/zero"}}});
  const long after = peak_rss_kib();
  // The override must be cleared before the first ASSERT, which returns from the test on failure
  // and would leave the 1 MiB cap set for later tests.
  override_stream_artifact_max_bytes(std::nullopt);
  ASSERT_TRUE(done) << done.error().substr(0, 300);
  EXPECT_EQ((*done)["stdout_size_bytes"], 2147483648ull);
  const json& artifact = (*done)["stream_artifacts"][0];
  EXPECT_EQ(artifact["size_bytes"], 2147483648ull);
  // All 2 GiB are counted, but only the first 1048576 bytes are stored, and the file on disk must
  // agree with that figure.
  EXPECT_EQ(artifact["stored_bytes"], 1u << 20);
  EXPECT_EQ(std::filesystem::file_size(artifact["path"].get<std::string>()), 1u << 20);
  EXPECT_LE(after - before, 64 * 1024) << "peak RSS grew by " << (after - before) << " KiB";
}

}  // namespace
}  // namespace halvet
