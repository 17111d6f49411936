// The real program: address line, placeholder page, single instance and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <stb_image_write.h>

#include "infra/crypto.h"
#include "infra/files.h"
#include "tools/results/artifact_store.h"
#include "infra/environment.h"
#include "infra/json.h"
#include "infra/time.h"
#include "infra/version.h"
#include "mcp/mcp_servers/mcp_server_records.h"
#include "platform/process.h"
#include "platform/shell/app.h"
#include "support/fake_model_server.h"
#include "support/http_peer.h"
#include "support/isolated_home.h"
#include "support/minisign_signer.h"
#include "support/program_output.h"
#include "support/loopback_client.h"
#include "support/mcp_state.h"
#include "support/mcp_stdio_peer.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;

using Output = testing::ProgramOutput;

// Runs the built program as a child process and checks it from outside: its output, its answers
// over HTTP, its event stream, the files it leaves and its exit status. The usual path is to start
// it, wait for the address line, take port and token from that line, send the token with each
// command, then send SIGTERM and expect exit code 0. Launches within one test share a home and a
// runtime folder, which is how a later launch finds a running one or the state of an earlier one.
// Fake servers are set up before the child, and event readers connect before the action whose
// events they await.
class ProgramTest : public testing::IsolatedHomeTest {
 protected:
  ProgramTest() : IsolatedHomeTest({.own_data_home = true}) {}
  // This process's environment, which carries the private HOME and XDG_DATA_HOME.
  std::map<std::string, std::string> env() const {
    // Starts from a copy, so the changes below reach the child and leave the test process's own
    // environment as it was.
    auto e = env_snapshot();
    e["XDG_RUNTIME_DIR"] = run_.path().string();
    // The port is asked for as 0 and the real one is read from the address line, so the tests need
    // no port number agreed beforehand.
    e["HALVET_SHELL_PORT"] = "0";
    e["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
    // A value set in the developer's shell would be inherited through the snapshot and could
    // change what the child does, so it is taken out.
    e.erase("HALVET_DEV_SOURCE_DIR");
    return e;
  }
  // Builds the argument list and environment for one launch and spawns it. The arguments in extra
  // follow --no-browser, and extra_env is applied after env(), so it wins over the fixture's own
  // values. A null out or err leaves that stream without a callback. The answer holds the spawn
  // error when the launch fails, so callers test it before use.
  Result<platform::Process> start(std::vector<std::string> extra, Output* out, Output* err,
                                  std::optional<std::filesystem::path> cwd = {},
                                  const std::map<std::string, std::string>& extra_env = {}) const {
    platform::SpawnOptions o;
    o.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = env();
    for (const auto& [name, value] : extra_env) (*o.env)[name] = value;
    o.cwd = cwd;
    // The lambda copies the pointer, not the Output, so the Output has to live as long as the
    // process can write. The tests declare their Output objects before the process, and locals are
    // destroyed in reverse order, which keeps this true.
    if (out) o.on_stdout = [out](std::string_view c) { out->add(c); };
    if (err) o.on_stderr = [err](std::string_view c) { err->add(c); };
    return platform::Process::spawn(o);
  }
  // One folder for each test, since the test framework builds a new fixture for each. Every launch
  // made through start() in the same test gets it as its runtime folder, so hand-over between
  // launches works and separate tests do not meet.
  testing::TempDir run_;
};

// Starts the program and reads its address line; answers the port and window token.
struct Running {
  // Moved out of the spawn result by the launch lambdas, so the child stays under the control of
  // whoever holds this struct after the lambda has returned.
  platform::Process process;
  int port = 0;
  // The 64 characters after #token= in the address line. Commands send it in the X-Halvet-Token
  // header.
  std::string token;
};

TEST_F(ProgramTest, HelpAndVersionAnswerBeforeAnythingStarts) {
  // The data root lies below this folder in the private home, so its absence after a run shows
  // that the program stopped before creating any data.
  const std::filesystem::path documents = home_.path() / "Documents";
  const struct {
    std::string flag;
    std::string stdout_start;
  } cases[] = {
      {"--help", "Halvet Desktop: a desktop cowork agent"},
      {"-h", "Halvet Desktop: a desktop cowork agent"},
      {"--version", "Halvet Desktop " + std::string(kAppVersion) + "\n"},
      {"-V", "Halvet Desktop " + std::string(kAppVersion) + "\n"},
  };
  // Runs the program with one flag and answers its exit code. A failed spawn and a child still
  // running after 20 seconds both answer no value, and comparing that with 0 fails, so the caller
  // needs no separate check.
  auto answer = [&](const std::string& flag, Output& out, Output& err) {
    auto p = start({flag}, &out, &err);
    EXPECT_TRUE(p.has_value());
    if (!p) return std::optional<int>();
    auto status = p->wait_for(20s);
    EXPECT_TRUE(status.has_value()) << flag << " still running";
    return status ? std::optional<int>(status->code) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    Output out, err;
    EXPECT_EQ(answer(c.flag, out, err), 0) << err.get();
    // The two expected texts differ in strength: the help cases pin the opening words, while the
    // version cases end in a line break and so also require that nothing follows the version
    // number on its line.
    EXPECT_TRUE(out.get().starts_with(c.stdout_start)) << out.get();
    EXPECT_EQ(err.get(), "");
    // No data folder, no log, no instance lock or hand-over socket.
    EXPECT_FALSE(std::filesystem::exists(documents));
    // The runtime folder is where a lock or socket would appear, and each case must leave it
    // empty. The launch of a lasting instance therefore has to come after this loop.
    EXPECT_TRUE(std::filesystem::is_empty(run_.path()));
  }
  {
    Output out, err;
    EXPECT_EQ(answer("--help", out, err), 0);
    EXPECT_NE(out.get().find("--no-browser"), std::string::npos) << out.get();
    EXPECT_NE(out.get().find("--version"), std::string::npos) << out.get();
  }

  // With an instance running, --version still answers itself instead of handing over.
  Output out, err;
  // This instance stays up while --version runs beside it in the same runtime folder. Its own
  // output goes into separate buffers, so the exact comparison below sees the text of the second
  // process alone.
  auto first = start({}, &out, &err);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  Output version_out, version_err;
  EXPECT_EQ(answer("--version", version_out, version_err), 0);
  EXPECT_EQ(version_out.get(), "Halvet Desktop " + std::string(kAppVersion) + "\n");
  ASSERT_TRUE(first->kill_group(SIGTERM).has_value());
  ASSERT_TRUE(first->wait_for(20s).has_value());
}

// Follows one home through two full runs and two extra launches: what start-up creates, what
// commands change, how a link travels from a second launch to the first, and what a restart still
// knows. The order matters, because the restart is checked against the profile pushed in the first
// run, and the log is read while it holds exactly two launches.
TEST_F(ProgramTest, StartsServesCommandsHandsOverDeepLinksAndExitsOnSigterm) {
  const std::filesystem::path root = home_.path() / "Documents" / "Halvet";
  // Shared by both runs. It uses EXPECT rather than ASSERT because the fatal form returns without
  // a value and cannot be used in a lambda that has to answer a Running.
  auto launch = [&](Output& out, Output& err) -> Running {
    auto p = start({}, &out, &err);
    EXPECT_TRUE(p.has_value());
    EXPECT_TRUE(out.wait_for("#token=", 20s)) << err.get();
    const std::string line = out.get();
    EXPECT_TRUE(line.starts_with("Halvet Desktop: http://127.0.0.1:")) << line;
    EXPECT_NE(line.find("/#token="), std::string::npos) << line;
    // After the fixed prefix comes the port, where stoi stops at the slash: 40123/#token=ab...
    // gives 40123. The token starts 7 characters after the position of #token=, which is the
    // length of that marker, and runs for 64 characters.
    Running r{std::move(*p), std::stoi(line.substr(std::string("Halvet Desktop: http://127.0.0.1:").size())),
              line.substr(line.find("#token=") + 7, 64)};
    // Finding no character outside the set means that the whole token is lower-case hexadecimal.
    EXPECT_EQ(r.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    return r;
  };
  // An ASSERT that fails in here leaves the lambda and not the test, so the test goes on after a
  // failed stop with the failure recorded.
  auto stop = [](Running& r, Output& err) {
    ASSERT_TRUE(r.process.kill_group(SIGTERM).has_value());
    auto status = r.process.wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
  };

  Output out, err;
  Running first = launch(out, err);
  testing::LoopbackClient client(first.port);
  auto call = [&](const std::string& name, const std::string& body = "{}") {
    return client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", first.token}}, body);
  };

  auto page = client.send("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Halvet Desktop"), std::string::npos);
  // The name of an unknown command comes back inside a JSON string, quotes included, which is why
  // the expected text carries escaped quotes.
  EXPECT_EQ(call("no_such_command").body, "\"Command no_such_command not found\"");

  // Start-up folders and the seeded MCP state.
  for (const char* folder : {"workspaces", "skills", ".skills", "mcp", "runtime", "logs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / folder)) << folder;
  }
  // The seed, or already the registry's own form once the deferred MCP bootstrap stored
  // the built-in servers in it: either way a registry that reads.
  auto seeded = parse_mcp_state_text(testing::slurp(root / "mcp" / ".state" / "servers.json"));
  // The contents are not compared, because the file may be in either of two states at this moment.
  // Being readable is what both have in common.
  EXPECT_TRUE(seeded) << seeded.error();

  // The six commands.
  EXPECT_EQ(call("get_log_profile").body, "\"release\"");
  // The setter answers the new value, and the getter after it shows that the value was kept and
  // not merely echoed. Setting it back to release leaves the profile as the first check found it.
  EXPECT_EQ(call("set_log_profile", R"({"profile":"support"})").body, "\"support\"");
  EXPECT_EQ(call("get_log_profile").body, "\"support\"");
  EXPECT_EQ(call("set_log_profile", R"({"profile":"release"})").body, "\"release\"");
  // One push carries two things that are read back by different commands: the limits through the
  // usage quota and the model list through the chat models. Both are read again after the restart.
  const std::string profile =
      R"({"config":{"rate_limit":{"enabled":true,"daily_limit":5,"hourly_limit":3},"chat_models":[{"id":"m1","name":"Model One","max_tokens":8192,"budget_tokens":1024}]}})";
  auto synced = call("sync_remote_config", profile);
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body, "null");
  const std::string models = R"([{"id":"m1","name":"Model One","max_tokens":8192,"budget_tokens":1024}])";
  // Compared as text, so the order of the keys and the form of the numbers are part of what is
  // checked, not just the values.
  EXPECT_EQ(call("get_remote_config_chat_models").body, models);
  auto quota = call("get_usage_quota");
  EXPECT_EQ(quota.status, 200) << quota.body;
  EXPECT_NE(quota.body.find(R"("daily_limit":5)"), std::string::npos) << quota.body;
  EXPECT_EQ(call("take_pending_deep_link_urls").body, "[]");

  // A second launch with a link leaves with 0; the link reaches the front end's events.
  testing::SseReader events(first.port, "/events", {{"X-Halvet-Token", first.token}});
  // The stream has to be open before the second launch. Otherwise the link could be delivered or
  // queued before anyone listens, and the wait below would look for an event that had already
  // passed.
  ASSERT_TRUE(events.wait_connected());
  testing::TempDir elsewhere;
  // The second launch runs in another working folder, so the hand-over must not depend on sharing
  // the first one's. Its second argument is no link, and the event's data further down shows that
  // it is left out of what the page receives.
  auto second = start({"halvet-desktop://open?x=1", "two words"}, nullptr, nullptr, elsewhere.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  auto second_status = second->wait_for(20s);
  ASSERT_TRUE(second_status.has_value());
  EXPECT_EQ(second_status->code, 0);
  std::optional<testing::SseEvent> link;
  // Other events may come first, so up to 20 reads are made, each waiting at most a second. A read
  // that times out leaves the value empty and the loop goes on. The loop can also end on a
  // different event, which the data check then catches.
  for (int i = 0; i < 20 && (!link || link->event != "deep-link://new-url"); ++i) link = events.next(1s);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->data, R"(["halvet-desktop://open?x=1"])");
  stop(first, err);

  // Every run, the second launch included, begins with "app.start".
  const std::string log = testing::slurp(root / "logs" / "app.log");
  const std::string start_event = R"([event] {"event":"app.start","fields":{"app_version":")" + std::string(kAppVersion) +
                                  R"(","build":"release","os":"linux","status":"starting"}})";
  // The first run and the second launch have written to the log by now, so two start events are
  // expected. The restart further down adds its own, which is why the log is read here.
  std::size_t lines = 0, starts = 0;
  for (std::size_t pos = 0; pos < log.size();) {
    std::size_t nl = log.find('\n', pos);
    // A last line without a line break is taken up to the end of the text. The position then moves
    // one past the end, which finishes the loop.
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(pos, nl - pos);
    if (line.find(start_event) != std::string::npos) ++starts;
    // The counter is raised after the comparison, so the branch runs for the first line alone:
    // nothing may be logged ahead of the start event.
    if (lines++ == 0) {
      EXPECT_NE(line.find(start_event), std::string::npos) << line;
    }
    pos = nl + 1;
  }
  EXPECT_EQ(starts, 2u) << log;
  // The start-up folders reported success.
  EXPECT_NE(log.find(R"("status":"ok"}})"), std::string::npos) << log;

  // After a restart the pushed profile is still in force; a link queued before the front
  // end asks is answered once.
  Output out2, err2;
  // A new process on the same home, with a new port and token. Whatever it knows of the pushed
  // profile must have come from disk.
  Running again = launch(out2, err2);
  testing::LoopbackClient client2(again.port);
  auto call2 = [&](const std::string& name) {
    return client2.send("POST", "/ipc/" + name, {{"X-Halvet-Token", again.token}}, "{}");
  };
  EXPECT_EQ(call2("get_remote_config_chat_models").body, models);
  EXPECT_NE(call2("get_usage_quota").body.find(R"("daily_limit":5)"), std::string::npos);
  auto third = start({"halvet-desktop://later"}, nullptr, nullptr);
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(third->wait_for(20s).has_value());
  // No event stream is open in this run, so the link waits in the queue. Taking it answers the
  // link and empties the queue, so the same call right after answers an empty list.
  EXPECT_EQ(call2("take_pending_deep_link_urls").body, R"(["halvet-desktop://later"])");
  EXPECT_EQ(call2("take_pending_deep_link_urls").body, "[]");
  stop(again, err2);
}

// Waits until the program's log holds `needle`; the log text then, or what it held at the deadline.
std::string wait_for_log(const std::filesystem::path& log, const std::string& needle, std::chrono::seconds timeout) {
  // The file is read once before the deadline is looked at, so text that is already there is found
  // even with no time left. The answer does not say whether the wait succeeded: callers search the
  // returned text again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text = testing::slurp(log);
  while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    text = testing::slurp(log);
  }
  return text;
}

// The port and window token of the program's address line.
std::pair<int, std::string> address_of(const std::string& line) {
  // Expects the whole output with the address at its start and the token already in it, so callers
  // wait for #token= first. With other text at the front the port would be read from the wrong
  // place.
  return {std::stoi(line.substr(std::string("Halvet Desktop: http://127.0.0.1:").size())),
          line.substr(line.find("#token=") + 7, 64)};
}

// The model of chat turns: non-streamed side calls get "{}"; the n-th streamed call (from 0,
// in arrival order, one at a time) gets what `reply_for` writes into its reply.
testing::ModelHandler turn_model(
    std::function<void(std::size_t n, const testing::ModelRequest&, testing::ModelReply&)> reply_for) {
  // The counter and the mutex live behind shared pointers because the handler captures by value:
  // copies of it then count the same calls, and a lambda that is not mutable can still change what
  // the pointers refer to.
  auto streamed = std::make_shared<std::size_t>(0);
  auto mutex = std::make_shared<std::mutex>();
  return [=](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    testing::ModelReply reply;
    if (!request.path.ends_with("/chat/completions")) return std::nullopt;
    // A request without a stream field counts as not streamed. Such side calls do not advance the
    // counter, so the scripted replies stay in step with the chat itself however many of them the
    // program makes.
    if (!request.json().value("stream", false)) {
      reply.text("{}");
      return testing::json_script(200, testing::openai_completion(reply));
    }
    // Held while reply_for runs, so callbacks can use plain variables of the test among themselves
    // without meeting each other. The test thread does not take this lock, so data it reads while
    // calls may arrive needs protection of its own.
    std::lock_guard lock(*mutex);
    reply_for((*streamed)++, request, reply);
    return testing::sse_script(testing::openai_stream_events(reply));
  };
}

// The next scheduler:trigger event within the timeout.
std::optional<nlohmann::json> next_trigger(testing::SseReader& events, std::chrono::milliseconds timeout) {
  // Events of other kinds are read and dropped on the way. A test that also needs one of those has
  // to read it before calling this. Waiting in slices of 100 ms lets the deadline be checked
  // between events.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.next(100ms);
    if (event && event->event == "scheduler:trigger") return nlohmann::json::parse(event->data);
  }
  return std::nullopt;
}

// Takes one daily task through its three ways of running: created with a crontab entry, run at
// once by command, and fired by a second launch with the arguments a crontab line would pass. Each
// trigger is followed from the answer or the event to the stored record, and a repeat of the same
// slot has to stay silent.
TEST_F(ProgramTest, ScheduledTasksAreCreatedRunNowAndFiredByASecondLaunch) {
  const std::filesystem::path log = home_.path() / "Documents" / "Halvet" / "logs" / "app.log";
  // A crontab of the test's own, first on the search path: the user's is never touched.
  testing::TempDir bin;
  // The fake crontab keeps its whole state in this file, so the test can read what the program
  // installed without calling the script.
  const std::filesystem::path table = bin.path() / "table";
  {
    std::ofstream script(bin.path() / "crontab");
    // The script knows the two calls needed here. With -l it prints the table, or says on the
    // error stream that there is none and exits with 1. With - it replaces the table by its
    // standard input. The folder's path is written into the script when it is made, so it does not
    // depend on the caller's environment.
    script << "#!/bin/sh\ncase \"$1\" in\n  -l) [ -f '" << table.string()
           << "' ] && exec cat '" << table.string() << "'; echo 'no crontab for tester' >&2; exit 1 ;;\n"
           << "  -) exec cat > '" << table.string() << "' ;;\nesac\n";
  }
  // A stream creates the file without execute permission, and a search along PATH would then pass
  // it over and reach the real crontab.
  std::filesystem::permissions(bin.path() / "crontab", std::filesystem::perms::owner_all);
  // The real path stays behind the test's folder, because the script itself needs cat. The debug
  // profile is set so that the duplicate status looked for at the end can appear in the log. The
  // later launches use the same map and so see the same crontab.
  const std::map<std::string, std::string> extra{{"PATH", bin.path().string() + ":" + env_get("PATH").value_or("/usr/bin:/bin")},
                                                 {"HALVET_LOG_PROFILE", "debug"}};
  Output out, err;
  auto process = start({}, &out, &err, std::nullopt, extra);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  testing::LoopbackClient client(port);
  auto call = [&](const std::string& name, const std::string& body) {
    return client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body);
  };
  testing::SseReader events(port, "/events", {{"X-Halvet-Token", token}});
  ASSERT_TRUE(events.wait_connected());

  // The test's crontab can wake the program: the panel shows no notice.
  EXPECT_EQ(call("scheduler_wakeup_status", "{}").body, R"({"available":true})");
  auto created = call("scheduler_create_task",
                      R"({"request":{"id":"t1","name":"Report","prompt":"Sum up","schedule":{"kind":"daily","hour":3,"minute":0}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(nlohmann::json::parse(created.body).value("id", ""), "t1");
  const std::string entry = testing::slurp(table);
  // Crontab puts the minute before the hour, so hour 3 and minute 0 become 0 3 * * *. The comment
  // line above the schedule names the task, and the doubled backslash in this literal is a single
  // one in the table.
  EXPECT_NE(entry.find("# HalvetDesktop\\task.t1\n0 3 * * * "), std::string::npos) << entry;
  EXPECT_NE(entry.find("'--scheduled-task-id=t1' '--scheduled-trigger-source=schtasks'"), std::string::npos) << entry;
  auto listed = nlohmann::json::parse(call("scheduler_list_tasks", "{}").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Report");

  auto now_run = nlohmann::json::parse(call("scheduler_run_now", R"({"taskId":"t1"})").body);
  EXPECT_EQ(now_run["trigger_source"], "manual");
  auto manual = next_trigger(events, 10s);
  ASSERT_TRUE(manual);
  // The same run id in the answer and in the event ties the two together, so an event left from
  // some other trigger would not pass.
  EXPECT_EQ((*manual)["run_id"], now_run["run_id"]);

  // The first two arguments are those found in the crontab entry above. The third fixes the time
  // slot, and the list is kept in one variable so that the repeat below names exactly the same
  // slot.
  const std::vector<std::string> launch{"--scheduled-task-id=t1", "--scheduled-trigger-source=schtasks",
                                        "--scheduled-trigger-ts=2026-12-29T03:00:00Z"};
  auto second = start(launch, nullptr, nullptr, std::nullopt, extra);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto second_status = second->wait_for(20s);
  ASSERT_TRUE(second_status.has_value());
  // The second process hands its trigger to the running one and leaves. The event therefore
  // arrives on the stream opened before, from the first process.
  EXPECT_EQ(second_status->code, 0);
  auto woken = next_trigger(events, 20s);
  ASSERT_TRUE(woken);
  EXPECT_EQ((*woken)["trigger_source"], "schtasks");
  std::filesystem::path record;
  // The folder below the data home is recognised by its scheduler subfolder, so the test does not
  // depend on its name. The run id from the event then gives the file name, which links the record
  // on disk to the trigger the page saw.
  for (const auto& dir : std::filesystem::directory_iterator(home_.data_home())) {
    if (!std::filesystem::is_directory(dir.path() / "scheduler")) continue;
    record = dir.path() / "scheduler" / "runs" / "t1" / ((*woken)["run_id"].get<std::string>() + ".json");
  }
  EXPECT_NE(testing::slurp(record).find("\"status\": \"queued\""), std::string::npos) << record;

  // The same slot again within 90 seconds: recorded as a duplicate, no event.
  auto repeat = start(launch, nullptr, nullptr, std::nullopt, extra);
  ASSERT_TRUE(repeat.has_value());
  ASSERT_TRUE(repeat->wait_for(20s).has_value());
  const std::string duplicate = R"("status":"duplicate")";
  EXPECT_NE(wait_for_log(log, duplicate, 20s).find(duplicate), std::string::npos);
  // Two triggers are pending: the manual one and the first scheduled one. The repeat is in the log
  // but not in this list, so a size of 3 would mean that the duplicate had been queued as well.
  EXPECT_EQ(nlohmann::json::parse(call("scheduler_list_pending_triggers", "{}").body).size(), 2u);

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}


// The page's side of a started program: its commands and its event stream.
struct PageSession {
  // The token is moved into its member and the stream's header is then built from that member, not
  // from the emptied parameter. Members are initialised in the order they are declared, so token
  // has to stay declared before events.
  PageSession(int port, std::string window_token)
      : client(port), token(std::move(window_token)), events(port, "/events", {{"X-Halvet-Token", token}}) {}

  testing::Reply call(const std::string& name, const nlohmann::json& body) { return call_text(name, body.dump()); }
  // Takes a body that is already text, so a caller with a very large one can build it without
  // another parse and dump. It answers with the HTTP reply as it is, and judging the status is
  // left to the caller.
  testing::Reply call_text(const std::string& name, const std::string& body) {
    return client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body);
  }
  // Every model role on the fake model server's OpenAI-compatible endpoint.
  testing::Reply save_model_endpoint(const std::string& base_url, const std::string& model) {
    // The embedding model gets a name of its own, derived from the chat model: layout-model gives
    // layout-model-embedding. The base address is passed with its /v1 part by the callers.
    return call("save_custom_llm_endpoint", {{"endpoint",
                                              {{"base_url", base_url},
                                               {"chat_model", model},
                                               {"multimodal_model", model},
                                               {"embedding_model", model + "-embedding"}}},
                                             {"customLlmApikey", "sk-" + model}});
  }
  // Starts a chat of one user message and waits (up to a minute) for its chat:done payload;
  // none after a chat:error or a failed start, with what happened in `seen`.
  std::optional<nlohmann::json> chat_until_done(const std::string& request_id, const std::string& session_id,
                                                const nlohmann::json& user, std::string& seen) {
    // The message is wrapped with json::array so that the list has one element for certain; plain
    // nested braces could be read by the JSON library in another way.
    auto started = call("start_chat", {{"request", {{"request_id", request_id},
                                                    {"session_id", session_id},
                                                    {"messages", nlohmann::json::array({user})}}}});
    if (started.status != 200) {
      seen = started.body;
      return std::nullopt;
    }
    // Each of the 600 rounds takes one event or 100 ms of silence, so the loop bounds the number
    // of events as well as the time.
    for (int i = 0; i < 600; ++i) {
      std::optional<testing::SseEvent> event = events.next(100ms);
      if (!event) continue;
      // The names of all events go into seen, whether or not they matter here. When the wait runs
      // out, the caller's failure message then shows how far the turn came.
      seen += event->event + " ";
      if (event->event == "chat:error") {
        seen += event->data;
        return std::nullopt;
      }
      if (event->event == "chat:done") return nlohmann::json::parse(event->data);
    }
    return std::nullopt;
  }

  testing::LoopbackClient client;
  std::string token;
  // Starts connecting when the session is built. Tests that await events call wait_connected()
  // before the action that causes them.
  testing::SseReader events;
};

// Fills the server with connections that never show the token and measures how long a call with
// the token takes beside them. The count of open connections is watched from the client's side, so
// the test sees when the server has dropped the surplus.
TEST_F(ProgramTest, TheTokenHoldersCallsAreAnsweredWhileSilentConnectionsFloodTheServer) {
  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const std::string line = out.get();
  const int port = std::stoi(line.substr(std::string("Halvet Desktop: http://127.0.0.1:").size()));
  const std::string token = line.substr(line.find("#token=") + 7, 64);

  // More connections than the server holds, none of which ever sends a byte.
  std::vector<testing::RawConnection> flood;
  for (int i = 0; i < 1100; ++i) {
    flood.emplace_back(port);
    ASSERT_TRUE(flood.back().connected()) << i;
  }
  // Once the server has worked through them (pushing out the oldest that showed no token),
  // the page's next connection is served at once.
  const auto still_open = [&] {
    // Looks at each socket without taking data from it and without waiting. A connection that is
    // still open and silent reports EAGAIN or EWOULDBLOCK. One closed by the server gives 0 or
    // another error and is not counted, and so is one on which bytes have arrived.
    return std::count_if(flood.begin(), flood.end(), [](const testing::RawConnection& c) {
      char byte = 0;
      const ssize_t n = ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    });
  };
  // The limit is taken from the server's own defaults, so the test follows a change of the number.
  // It must stay below the 1100 connections opened above for the wait to mean anything.
  const long strangers = static_cast<long>(shell::ServerLimits{}.max_stranger_connections);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (still_open() > strangers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_LE(still_open(), strangers);

  // The clock starts before the connection is made, so the time includes being accepted beside the
  // flood and not just the answer to the command.
  const auto sent = std::chrono::steady_clock::now();
  testing::RawConnection page(port);
  page.send("POST /ipc/get_log_profile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nX-Halvet-Token: " + token + "\r\nContent-Length: 0\r\n\r\n");
  const std::string answer = page.read_response(10s);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_EQ(testing::status_of(answer), 200) << answer;
  EXPECT_EQ(testing::body_of(answer), "\"release\"");
  std::printf("get_log_profile beside 1100 silent connections: %.1f ms\n", ms);
  EXPECT_LT(ms, 1000.0);

  // The silent connections are let go before SIGTERM, so the exit below is an ordinary one. Ending
  // the program while clients still hold on is the subject of the next test.
  flood.clear();
  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// Holds three kinds of unfinished connection against the server and measures how long SIGTERM
// takes to end it. The connections stay in scope until the end of the test, so the program cannot
// be helped by clients that give up.
TEST_F(ProgramTest, SigtermEndsTheProgramPromptlyWhileSlowClientsHoldConnections) {
  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());

  // Slow clients: header blocks and a declared body that never finish, and an open stream.
  std::vector<testing::RawConnection> slow;
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().connected());
    // Even rounds stop in the middle of a header name. Odd rounds send complete headers that
    // announce 100 body bytes and then a single one. That makes 100 connections stuck while
    // headers are read and 100 stuck in the body.
    slow.back().send(i % 2 == 0 ? std::string("GET / HTTP/1.1\r\nHos")
                                : "POST /ipc/get_log_profile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                      "\r\nX-Halvet-Token: " + token + "\r\nContent-Length: 100\r\n\r\n{");
  }
  testing::RawConnection stream(port);
  stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Halvet-Token: " + token +
              "\r\n\r\n");
  // Waits for the first text of the event stream, so the stream is established when the signal
  // comes and not still a request in progress.
  ASSERT_NE(stream.read_until(": connected").find("200 OK"), std::string::npos);

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  // Signals that keep coming while the program shuts down never kill it half-way.
  std::optional<platform::ExitStatus> status;
  // The wait doubles as the pause between signals: every 5 ms without an exit sends another one.
  // The result of the repeated signal is dropped, because the process may end between the check
  // and the call. After 20 seconds the loop gives up and the status check fails.
  while (!(status = process->wait_for(5ms)) && std::chrono::steady_clock::now() - sent < 20s) {
    (void)process->kill_group(SIGTERM);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
  std::printf("SIGTERM to exit beside 200 slow clients: %.0f ms\n", ms);
  EXPECT_LT(ms, 2000.0);
  // The client sees the end of its stream as well, so the open connection was closed and not left
  // hanging.
  EXPECT_TRUE(stream.wait_closed(10s));
}

// Telemetry of the real program against a tracking stub: start-up's events, the page's
// event and user context, the device id across a restart and the shutdown event.
TEST_F(ProgramTest, TelemetryReachesTheTrackingHostFromStartToExit) {
  testing::HttpPeer stub;
  std::mutex names_mutex;
  std::vector<std::string> names;
  // Notes the name of each event in the order of arrival. The stub calls this outside the test's
  // own flow, hence the lock around the list.
  stub.route("POST", "/halvet/tracking/add", [&](const testing::PeerRequest& req, testing::PeerResponse& res) {
    std::lock_guard lock(names_mutex);
    names.push_back(nlohmann::json::parse(req.body)["source_type"]);
    res.status = 200;
  });
  stub.start();
  // Has to come before the first launch: start() copies this process's environment at the moment
  // of the spawn, and both runs of the test take the region and the stub's address from it.
  home_.env("HALVET_DESKTOP_REGION", "us").env("HALVET_ENV_US_HALVET_SERVICE_DOMAIN", stub.url(""));
  // Looks at the list before the clock, so an event that has already arrived is found at once. The
  // lock is held for the search and released before the pause, or the stub could not add the name
  // being waited for.
  const auto wait_for_name = [&](const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard lock(names_mutex);
        if (std::find(names.begin(), names.end(), name) != names.end()) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  // Answers the first request with that name, or an empty one when there is none. Its body would
  // then fail to parse, so each use follows a successful wait_for_name.
  const auto request_of = [&](const std::string& name) {
    for (const auto& r : stub.requests())
      if (nlohmann::json::parse(r.body)["source_type"] == name) return r;
    return testing::PeerRequest{};
  };
  const auto launch = [&](Output& out, Output& err) {
    auto p = start({}, &out, &err);
    EXPECT_TRUE(p.has_value());
    EXPECT_TRUE(out.wait_for("#token=", 20s)) << err.get();
    const std::string line = out.get();
    return Running{std::move(*p), std::stoi(line.substr(std::string("Halvet Desktop: http://127.0.0.1:").size())),
                   line.substr(line.find("#token=") + 7, 64)};
  };
  // Waits up to 20 seconds but demands less through limit. A slow exit is thereby reported as too
  // slow, with its exit status still checked, and not as a process that never ended.
  const auto stop_within = [&](Running& r, Output& err, std::chrono::milliseconds limit) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.process.kill_group(SIGTERM).has_value());
    auto status = r.process.wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, limit);
  };

  Output out, err;
  Running first = launch(out, err);
  testing::LoopbackClient client(first.port);
  const auto call = [&](const std::string& name, const std::string& body) {
    return client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", first.token}}, body);
  };
  ASSERT_TRUE(wait_for_name("app.started")) << err.get();
  {
    std::lock_guard lock(names_mutex);
    // Arrival order is checked through the first two names, and the size is asserted first because
    // the indexing below would otherwise read past the end.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "app.first_launch");
    EXPECT_EQ(names[1], "app.started");
  }
  EXPECT_EQ(call("track_ui_event",
                 R"({"eventName":"ui.page_view","properties":{"session_id":"  sess-9 ","page_name":"chat","x":"/home/u/plan.docx"}})")
                .body,
            "null");
  ASSERT_TRUE(wait_for_name("ui.page_view"));
  // Parsed twice because the detail is JSON text held in a string field of the outer JSON. The
  // session id went in with spaces around it and is expected as the hash of sess-9 without them.
  // The page name passes unchanged, and the field x, which holds a file path, must be gone.
  const auto opened = nlohmann::json::parse(nlohmann::json::parse(request_of("ui.page_view").body)["event_detail_str"].get<std::string>());
  EXPECT_EQ(opened["session_id"], session_id_hash("sess-9"));
  EXPECT_EQ(opened["page_name"], "chat");
  EXPECT_FALSE(opened.contains("x"));
  EXPECT_EQ(call("set_telemetry_user_context", R"({"accountId":"acct-1"})").body, "null");
  ASSERT_TRUE(wait_for_name("user.authenticated"));
  // The header carries a hash of the account id and not the id itself.
  EXPECT_EQ(request_of("user.authenticated").header("X-User-ID"), sha256_hex("acct-1"));
  const std::string device = call("get_telemetry_device_id", "{}").body;
  // The command's answer is a JSON string and the file holds the bare id, so the answer is parsed
  // before the two are compared.
  EXPECT_EQ(nlohmann::json::parse(device), testing::slurp(home_.path() / "Documents" / "Halvet" / "telemetry_device_id"));
  stop_within(first, err, 6s);
  // Checked after the process has ended. The wait covers the stub still noting a request that the
  // program sent on its way out.
  EXPECT_TRUE(wait_for_name("app.shutdown"));

  // A restart keeps the device id.
  Output out2, err2;
  Running again = launch(out2, err2);
  testing::LoopbackClient client2(again.port);
  // Compared with the first run's answer as text. The home is the same, so the id must come from
  // the stored file and not be made anew.
  EXPECT_EQ(client2.send("POST", "/ipc/get_telemetry_device_id", {{"X-Halvet-Token", again.token}}, "{}").body, device);
  stop_within(again, err2, 6s);
}

// An answer's layout survives the whole way: a custom endpoint on the fake model server
// answers with a Python block, a nested list and inline code, and chat:done, chat.md and
// chat.session.json (saved as the page saves them) keep every space; only a run of spaces
// in prose becomes one.
// The source detail command reads a session's stored artifacts back: a label in any
// spelling names the request's first source with its citation unit, step and request;
// a text that is no label answers null.
TEST_F(ProgramTest, SourceReferenceDetailReadsTheStoredArtifacts) {
  using nlohmann::json;
  // The test process uses the program's own session code to write the artifacts, and the program
  // is started afterwards. What the command answers can therefore have come from the files alone.
  LiveSessionRuntime session;
  session.session_id = "s-src";
  // Has to be the folder where the program looks for the session s-src, because the id in the
  // command is all it gets to find it.
  session.folder = home_.path() / "Documents" / "Halvet" / "sessions" / "s-src";
  std::filesystem::create_directories(session.folder);
  auto stored = persist_tool_result_artifact(session, "r-src", 2, "call-1", "search", "builtin",
                                             json{{"results", json::array()}}, false, {});
  ASSERT_TRUE(stored) << stored.error();
  ArtifactCitationUnit unit;
  // The unit and its read target both name the artifact stored just above. The reference comes
  // from the storing call's answer, so the records have to be written after it.
  unit.artifact_ref = stored->artifact_ref;
  unit.unit_id = "cu_0001";
  unit.source_type = "patent";
  unit.source_id = "patent:p1";
  unit.source_title = "Graphene sheet";
  unit.canonical_url_or_path = "https://example.com/p1";
  unit.locator = "search_result";
  unit.claim_preview = "strong";
  unit.confidence = 0.84F;
  unit.citation_ready = true;
  unit.read_target.artifact_ref = stored->artifact_ref;
  ASSERT_TRUE(write_artifact_unit_records(session, stored->artifact_ref, {unit}, {}));

  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);
  // Written with brackets, a small letter and a leading zero, and answered as S1. The step,
  // request and unit that follow are the ones stored above, so the label has been resolved to that
  // record.
  auto found = page.call("get_source_reference_detail", {{"sessionId", "s-src"}, {"sourceId", "[s01]"}});
  ASSERT_EQ(found.status, 200) << found.body;
  const json detail = json::parse(found.body);
  EXPECT_EQ(detail.at("id"), "S1");
  EXPECT_EQ(detail.at("citation_unit_id"), "cu_0001");
  EXPECT_EQ(detail.at("step"), 2);
  EXPECT_EQ(detail.at("request_id"), "r-src");
  // The value was set as a float. Widened to double without care it would print as 0.8399999...,
  // so the text is compared to make sure that the short form reaches the page.
  EXPECT_EQ(detail.at("confidence").dump(), "0.84");
  // A label that names nothing is an ordinary answer of null with status 200. Leaving the argument
  // out, as the next call does, is an error status instead.
  auto none = page.call("get_source_reference_detail", {{"sessionId", "s-src"}, {"sourceId", "S0"}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "null");
  auto missing = page.call("get_source_reference_detail", {{"sessionId", "s-src"}});
  EXPECT_GE(missing.status, 400) << missing.body;

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

TEST_F(ProgramTest, AnAnswerKeepsItsCodeAndLayout) {
  using nlohmann::json;
  const std::string code = "```python\ndef f(x):\n    if x:\n        return x\n    return 0\n```";
  const std::string list = "- top\n  - nested item\n    - deeper item\n- next";
  // The answer sent and the text expected differ in one place: the three spaces between a and b in
  // prose become one. The two spaces inside the backticks, the code's indentation and the nesting
  // of the list are the same in both.
  const std::string answer = "Here is the code:\n\n" + code + "\n\n" + list + "\n\nUse `a  b` here, and a   b in prose.";
  const std::string shaped = "Here is the code:\n\n" + code + "\n\n" + list + "\n\nUse `a  b` here, and a b in prose.";
  testing::ModelReply reply;
  reply.text(answer);
  testing::FakeModelServer server([&](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    if (!request.path.ends_with("/chat/completions")) return std::nullopt;
    const json body = request.json();
    // A streamed call is the chat itself and gets the long answer. The reply object is captured by
    // reference, so it is declared before the server and outlives it.
    if (body.value("stream", false)) return testing::sse_script(testing::openai_stream_events(reply));
    testing::ModelReply side;  // side calls (routing, titles) get a plain empty object
    side.text("{}");
    return testing::json_script(200, testing::openai_completion(side));
  });

  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);
  ASSERT_TRUE(page.events.wait_connected());
  auto call = [&page](const std::string& name, const json& body) { return page.call(name, body); };

  auto saved = page.save_model_endpoint(server.url("/v1"), "layout-model");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const json user = {{"role", "user"}, {"content", "show me"}};
  std::string seen;
  const std::optional<json> done = page.chat_until_done("r-layout", "s-layout", user, seen);
  ASSERT_TRUE(done) << seen << "\n" << err.get();
  // Compared in full and not searched, so an extra or missing blank line anywhere in the answer
  // would show.
  EXPECT_EQ(done->at("content"), shaped);

  // The page stores the answer it was given.
  const json assistant = {{"role", "assistant"}, {"content", done->at("content")}};
  // The history sent back contains the answer exactly as chat:done gave it. Any change found in
  // the stored files below was therefore made while saving and not during the turn.
  const json messages = json::array({user, assistant});
  auto stored = call("save_chat_session", {{"request", {{"session", {{"id", "s-layout"},
                                                                      {"title", "Layout"},
                                                                      {"createdAt", 1},
                                                                      {"updatedAt", 2},
                                                                      {"messages", messages}}}}}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  auto synced = call("sync_chat_history", {{"request", {{"session_id", "s-layout"}, {"messages", messages}}}});
  ASSERT_EQ(synced.status, 200) << synced.body;

  const std::filesystem::path folder = home_.path() / "Documents" / "Halvet" / "sessions" / "s-layout";
  const std::string markdown = testing::slurp(folder / "chat.md");
  // Searches for the whole shaped text as one piece, since the file may hold other lines around
  // it. One altered space inside the code or the list is enough to miss it.
  EXPECT_NE(markdown.find(shaped), std::string::npos) << markdown;
  const json session = json::parse(testing::slurp(folder / "chat.session.json"));
  bool found = false;
  for (const json& message : session.at("messages"))
    if (message.value("role", "") == "assistant") found = message.at("content") == shaped;
  EXPECT_TRUE(found) << session.dump(2);

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// A turn whose model calls a stdio MCP tool with arguments its schema refuses: the model is
// answered with the schema check's error (the stored result is the whole error object) and
// the call never starts; a call of the server's other tool that follows reaches it with its
// prepared arguments, and its stored result names the schema's fingerprint.
TEST_F(ProgramTest, AnMcpCallThatItsSchemaRefusesNeverReachesTheServer) {
  using nlohmann::json;
  // Refuses the call used below on two counts. The required query is missing, and a limit of 80 is
  // above the maximum of 50. The other schema allows up to 100 and requires nothing, so the same
  // arguments pass there.
  const json strict = json::parse(R"({"type":"object","properties":{"limit":{"type":"integer","maximum":50}},
                                      "required":["query"],"additionalProperties":false})");
  const json loose = json::parse(R"({"type":"object","properties":{"limit":{"type":"integer","maximum":100}}})");
  const std::filesystem::path record = home_.path() / "mcp-record.txt";
  McpTransportConfig::Stdio stdio;
  stdio.command = testing::mcp_fixture_path();
  // The start-up probe lists the same tools the registry holds.
  const json listed = json::array({{{"name", "lookup"}, {"inputSchema", strict}}, {{"name", "echo"}, {"inputSchema", loose}}});
  // The fixture server lists these tools and writes what it receives to the record file. That file
  // is the witness that a call did or did not reach it.
  stdio.args = {"--tools-json", listed.dump(), "--record", record.string()};
  // Stored before the program starts, so the server is already enabled in the registry that
  // start-up reads. The snapshots carry the same schemas that the fixture lists.
  testing::store_enabled_mcp_server("fx", McpTransportConfig{stdio},
                                    {McpToolSnapshot{"mcp_fx__lookup", "lookup", "", strict, McpToolRole::Unknown},
                                     McpToolSnapshot{"mcp_fx__echo", "echo", "", loose, McpToolRole::Unknown}});

  std::atomic<int> steps{0};
  testing::FakeModelServer server([&](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    // Answers one vector for each input text, because a batch answer has to match its request in
    // length. The values themselves play no part in this test.
    if (request.path.ends_with("/embeddings")) {  // the schema index's refresh embeds the tools
      json vectors = json::array();
      for (std::size_t i = 0; i < request.json().at("input").size(); ++i) vectors.push_back({1.0, 0.0});
      return testing::json_script(200, testing::openai_embeddings_body(vectors));
    }
    if (!request.path.ends_with("/chat/completions")) return std::nullopt;
    const json body = request.json();
    testing::ModelReply reply;
    if (!body.value("stream", false)) {  // side calls (routing, titles) get a plain empty object
      reply.text("{}");
      return testing::json_script(200, testing::openai_completion(reply));
    }
    // Counts streamed calls alone, so routing and title calls cannot shift the script: first the
    // refused call, then the accepted one, then the closing text.
    const int step = ++steps;
    if (step == 1) {
      reply.tool_call("call_bad", "mcp_fx__lookup", R"({"limit":"80"})");
    } else if (step == 2) {
      reply.tool_call("call_good", "mcp_fx__echo", R"({"limit":"80"})");
    } else {
      reply.text("Done.");
    }
    return testing::sse_script(testing::openai_stream_events(reply));
  });

  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);
  ASSERT_TRUE(page.events.wait_connected());
  auto saved = page.save_model_endpoint(server.url("/v1"), "mcp-model");
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::string seen;
  const std::optional<json> done =
      page.chat_until_done("r-mcp", "s-mcp", {{"role", "user"}, {"content", "look it up"}}, seen);
  ASSERT_TRUE(done) << seen << "\n" << err.get();
  // Exactly one model call for each step. A refusal that ended the turn or a repeated request
  // would give another count, and the indexes used below rely on it.
  ASSERT_EQ(steps.load(), 3);

  // The second step's request carries the refusal as the tool's result.
  std::vector<json> streamed;
  for (const testing::ModelRequest& request : server.requests()) {
    if (request.path.ends_with("/chat/completions") && request.json().value("stream", false)) {
      streamed.push_back(request.json());
    }
  }
  ASSERT_EQ(streamed.size(), 3u);
  std::optional<json> receipt;
  // Each request repeats the conversation so far. The result of the first call is therefore found
  // in the second request, as the tool message with that call's id, and its content is JSON in
  // text form.
  for (const json& message : streamed[1].at("messages")) {
    if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_bad") {
      receipt = json::parse(message.at("content").get<std::string>());
    }
  }
  ASSERT_TRUE(receipt) << streamed[1].dump();
  EXPECT_EQ(receipt->at("error"), "MCP_INPUT_SCHEMA_VALIDATION_ERROR") << receipt->dump();
  EXPECT_EQ(receipt->at("status"), "error");

  // Only the second call reached the server, with its limit as a number.
  std::vector<json> calls;
  for (const std::string& line : testing::mcp_record_lines(record)) {
    // The record holds other lines too. Those of tool calls start with a word and a space, 5
    // characters, and the JSON follows.
    if (line.starts_with("call ")) calls.push_back(json::parse(line.substr(5)));
  }
  ASSERT_EQ(calls.size(), 1u) << testing::slurp(record);
  // The model sent the limit as the string 80 and the server received the number, so the arguments
  // were converted to the schema's type on the way.
  EXPECT_EQ(calls[0], (json{{"name", "echo"}, {"arguments", {{"limit", 80}}}}));

  // The stored results: the whole error object, and the fingerprint of the second schema.
  const std::filesystem::path results = home_.path() / "Documents" / "Halvet" / "sessions" / "s-mcp" / "tool_results";
  // Keyed by call id, because the directory lists its entries in no fixed order.
  std::map<std::string, std::pair<json, json>> stored;  // call id -> manifest, wire result
  for (const auto& entry : std::filesystem::directory_iterator(results)) {
    const json manifest = json::parse(testing::slurp(entry.path() / "manifest.json"));
    stored[manifest.value("tool_call_id", "")] = {manifest,
                                                  json::parse(testing::slurp(entry.path() / "wire_result.json"))};
  }
  ASSERT_TRUE(stored.contains("call_bad") && stored.contains("call_good"));
  const json& refused = stored["call_bad"].second;
  // Both reasons are reported together, the missing field first. The second one compares 80 with
  // 50, so the text value had already become a number when it was checked.
  EXPECT_EQ(refused.at("issues"), json::parse(R"([{"path":"/query","reason":"is required"},
                                                  {"path":"/limit","reason":"must be <= 50"}])"));
  EXPECT_EQ(refused.at("prepared_input"), (json{{"limit", 80}}));
  // The first 16 hexadecimal digits of the hash of the schema's JSON text. It depends on that
  // exact text, so a change in how the schema is written out changes the fingerprint.
  EXPECT_EQ(stored["call_good"].first.at("schema_fingerprint"), sha256_hex(loose.dump()).substr(0, 16));

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// A chat turn in full access has an approved exec child read the program's start-up
// environment: the key the program was started with is not there, yet the model calls still
// carry it. The session's files are the user's alone: 0600 in 0700 folders.
TEST_F(ProgramTest, AnApprovedChildCannotReadTheKeysAndSessionFilesArePrivate) {
  const std::string key = "sk-proc-secret-5f2d8c41b7e9a036";
  std::atomic<int> chat_calls{0};
  testing::FakeModelServer model([&](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    testing::ModelReply reply;
    // The path is tested first, so calls to other paths do not use up the one scripted tool call.
    // All later chat calls get a plain answer.
    if (request.path.ends_with("/chat/completions") && chat_calls.fetch_add(1) == 0) {
      // The child prints the environment of its parent, with the separating zero bytes turned into
      // line breaks. The marker is computed by the shell, so READ-42 appears in the output while
      // the command text holds just the sum. Finding it proves that the command ran.
      const nlohmann::json args = {{"action", "run"},
                                   {"command", "sh"},
                                   {"args", {"-c", "tr '\\000' '\\n' < /proc/$PPID/environ; echo READ-$((40 + 2))"}}};
      reply.tool_call("call_1", "exec", args.dump());
    } else {
      reply.text("done");
    }
    return testing::sse_script(testing::openai_stream_events(reply));
  });
  Output out, err;
  // The key reaches the program through its start environment, which is the place the rest of the
  // test looks for it.
  auto process = start({}, &out, &err, {},
                       {{"LLM_API_KEY", key},
                        {"HALVET_ENV_US_LLM_BASE_URL", model.url()},
                        {"LLM_PROVIDER", "openai"},
                        {"LLM_CHAT_MODEL", "turn-model"}});
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  testing::LoopbackClient client(port);
  auto call = [&](const std::string& name, const nlohmann::json& body) {
    return client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body.dump());
  };

  // What any other process of the user reads in /proc: nothing (not root) or no key (root).
  const std::string environ_path = "/proc/" + std::to_string(process->pid()) + "/environ";
  const std::string block = testing::slurp(environ_path);
  EXPECT_EQ(block.find(key), std::string::npos);
  // For root the block is readable, so it must also show an ordinary variable. Without this, an
  // empty read would pass the check above for the wrong reason.
  if (::geteuid() == 0) { EXPECT_NE(block.find("HOME="), std::string::npos); }

  const nlohmann::json session = {{"id", "s1"}, {"title", "Env"}, {"createdAt", 1}, {"updatedAt", 2},
                                  {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})}};
  ASSERT_EQ(call("save_chat_session", {{"request", {{"session", session}}}}).status, 200);
  testing::SseReader events(port, "/events", {{"X-Halvet-Token", token}});
  ASSERT_TRUE(events.wait_connected());
  auto started = call("start_chat", {{"request",
                                      {{"request_id", "r1"},
                                       {"session_id", "s1"},
                                       {"permission_mode", "full_access"},
                                       {"messages", {{{"role", "user"}, {"content", "show the environment"}}}}}}});
  ASSERT_EQ(started.status, 200) << started.body;

  // The second model call carries the child's output as the tool result.
  std::optional<testing::ModelRequest> follow_up;
  for (int i = 0; i < 600 && !follow_up; ++i) {
    int seen = 0;
    for (const auto& request : model.requests()) {
      // Picks the second chat request in order of arrival. The loop goes through the list from the
      // start each time, so the counter is reset for each look.
      if (request.path.ends_with("/chat/completions") && ++seen == 2) follow_up = request;
    }
    if (!follow_up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(follow_up) << err.get();
  EXPECT_EQ(follow_up->body.find(key), std::string::npos);
  // The program still sends the key it no longer has in its environment.
  EXPECT_EQ(follow_up->header("x-lumetra-api-key").value_or(""), key);

  // Once the turn has finished its writes, every file of the session is looked at.
  std::optional<testing::SseEvent> done;
  // The events up to here have been waiting on the stream, so earlier ones are read and passed
  // over until chat:done comes.
  for (int i = 0; i < 600 && (!done || done->event != "chat:done"); ++i) done = events.next(100ms);
  ASSERT_TRUE(done && done->event == "chat:done") << err.get();
  const std::filesystem::path root = home_.path() / "Documents" / "Halvet";
  // lstat describes the entry itself and does not follow a link. The mask keeps the special bits
  // along with the permissions, so a folder compared with 0700 may not carry a sticky or set-id
  // bit either.
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "sessions"), 0700u);
  const std::filesystem::path folder = root / "sessions" / "s1";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  // Every entry of the data root, not only the session's: the telemetry queue and its
  // companions, the skills' history folder and the rest.
  std::size_t files = 0;
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // On Linux a link reports mode 0777 whatever it points to, so checking it would fail without
    // saying anything about the data.
    if (entry.is_symlink()) continue;
    names.insert(entry.path().filename().string());
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    } else {
      ++files;
      // Checks that group and others have no rights and leaves the owner's bits open. 0600 and
      // 0700 both give 0, while 0640 would give 0040.
      EXPECT_EQ(mode_of(entry.path()) & 0077u, 0u) << entry.path();
    }
  }
  // Guards against an empty walk, in which every check above would pass. The two names below make
  // sure that files created outside the session were among those looked at.
  EXPECT_GT(files, 1u);
  EXPECT_TRUE(names.contains("telemetry_queue.sqlite3"));
  EXPECT_TRUE(names.contains(".history"));

  // The stored tool result holds what the child printed: the environment block without the key.
  std::string output;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing::slurp(entry.path());
    EXPECT_EQ(text.find(key), std::string::npos) << entry.path();
    // Keeps the first file that holds the marker, while the key is searched for in every file of
    // the session.
    if (output.empty() && text.find("READ-42") != std::string::npos) output = text;
  }
  ASSERT_FALSE(output.empty());
  if (::geteuid() == 0) { EXPECT_NE(output.find("HOME="), std::string::npos); }

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// web_fetch in chat turns of the real program: the reader stub is asked once and the next
// turn's call is served from the cache; a download from 127.0.0.1 is refused until the
// user's setting lists the host.
TEST_F(ProgramTest, WebFetchServesTheCacheAndDownloadsOnlyFromListedLocalHosts) {
  using nlohmann::json;
  testing::HttpPeer peer;
  // The reader is asked by appending the page's full address to its base, so the stub's route is a
  // slash followed by that address. The same stub also plays the loopback host for the download.
  peer.route("GET", "/https://page.example/doc", testing::HttpPeer::text(200, "# Doc\n\ncontent\n", "text/markdown"));
  peer.route("GET", "/file", testing::HttpPeer::text(200, "hello"));
  peer.start();
  const json read_args = {{"url", "https://page.example/doc"}};
  const json download_args = {{"url", peer.url("/file")}, {"save_to_ref", "@session/got.txt"}};
  // Each turn: one web_fetch call, then a plain answer.
  std::vector<json> calls = {read_args, read_args, download_args, download_args};
  testing::FakeModelServer model(
      turn_model([&](std::size_t n, const testing::ModelRequest&, testing::ModelReply& reply) {
        // Each turn makes two streamed calls, so even numbers ask for a tool and odd ones finish.
        // Call 0 uses the first entry, call 2 the second, call 4 the third and call 6 the fourth.
        // The counter runs on across both launches, so the fourth entry falls to the second run.
        if (n % 2 == 0 && n / 2 < calls.size()) {
          reply.tool_call("call_" + std::to_string(n), "web_fetch", calls[n / 2].dump());
        } else {
          reply.text("done");
        }
      }));
  const std::filesystem::path folder = home_.path() / "Documents" / "Halvet" / "sessions" / "s1";
  // The stored tool results of the session, as one text.
  const auto results_text = [&] {
    // Answers empty text while the session has no results yet. Reading wire_result.json alone
    // keeps the other files of an artifact out of the search.
    std::string all;
    if (!std::filesystem::exists(folder / "tool_results")) return all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "tool_results"))
      if (entry.is_regular_file() && entry.path().filename() == "wire_result.json") all += testing::slurp(entry.path());
    return all;
  };

  // Counts across both launches, so the request ids r1 to r4 stay distinct within the one session.
  int turns_started = 0;
  const auto run_program = [&](std::map<std::string, std::string> extra_env, int turns) {
    // The map is the lambda's own copy, so these settings are added for this launch and the
    // caller's argument stays as it was.
    extra_env["HALVET_ENV_US_LLM_BASE_URL"] = model.url();
    extra_env["LLM_API_KEY"] = "sk-fetch";
    extra_env["LLM_PROVIDER"] = "openai";
    extra_env["LLM_CHAT_MODEL"] = "fetch-model";
    extra_env["HALVET_WEB_READER_BASE_URL"] = peer.url("/");
    Output out, err;
    auto process = start({}, &out, &err, {}, extra_env);
    ASSERT_TRUE(process.has_value()) << process.error();
    ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
    const auto [port, token] = address_of(out.get());
    testing::LoopbackClient client(port);
    auto call = [&](const std::string& name, const json& body) {
      return client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body.dump());
    };
    testing::SseReader events(port, "/events", {{"X-Halvet-Token", token}});
    ASSERT_TRUE(events.wait_connected());
    for (int turn = 0; turn < turns; ++turn) {
      const json request = {{"request",
                             {{"request_id", "r" + std::to_string(++turns_started)},
                              {"session_id", "s1"},
                              {"messages", {{{"role", "user"}, {"content", "fetch it"}}}}}}};
      // The last turn's clean-up may still hold the session for a moment after its done event.
      auto started = call("start_chat", request);
      // Repeats the same request for as long as the session is reported busy, up to 200 times with
      // 50 ms between. Any other answer ends the loop and is judged by the status check.
      for (int i = 0; i < 200 && started.body.find("E_SESSION_BUSY") != std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        started = call("start_chat", request);
      }
      ASSERT_EQ(started.status, 200) << started.body;
      std::optional<testing::SseEvent> done;
      for (int i = 0; i < 600 && !done; ++i) {
        std::optional<testing::SseEvent> event = events.next(100ms);
        // FAIL returns from the lambda, which is allowed here because it answers nothing. The test
        // itself goes on after it.
        if (event && event->event == "chat:error") FAIL() << event->data;
        if (event && event->event == "chat:done") done = event;
      }
      ASSERT_TRUE(done) << err.get();
    }
    ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
    auto status = process->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
  };

  run_program({}, 3);
  std::size_t reader_requests = 0;
  for (const auto& request : peer.requests()) reader_requests += request.target == "/https://page.example/doc";
  // Two turns asked for the page and the reader saw one request, so the second answer did not come
  // from the network. The cached mark below confirms it in the stored result.
  EXPECT_EQ(reader_requests, 1u);
  EXPECT_EQ(testing::slurp(folder / "downloads" / "page.example_doc-2d1dc52609bf.md"), "# Doc\n\ncontent\n");
  const std::string first = results_text();
  EXPECT_NE(first.find("\"cached\": true"), std::string::npos) << first;
  EXPECT_NE(first.find("web_fetch refused: 127.0.0.1 resolves to a local or private address"), std::string::npos)
      << first;
  // A refusal has to leave no file behind. It also makes sure that the file found after the second
  // run was written by that run.
  EXPECT_FALSE(std::filesystem::exists(folder / "got.txt"));

  // The same download arguments and the same session as the refused turn, with the host now
  // listed. The setting is the one thing that changed.
  run_program({{"HALVET_WEB_FETCH_ALLOW_HOSTS", "127.0.0.1"}}, 1);
  EXPECT_EQ(testing::slurp(folder / "got.txt"), "hello");
}

// The shared web cache across two sessions of the real program: a page read by one session
// never answers another address, a day-old page and `refresh` are read again (the session's
// copy replaced), and a page of the patent site stays a hit whatever its age.
TEST_F(ProgramTest, TheWebCacheGivesEachSessionThePageItAskedFor) {
  using nlohmann::json;
  // Raised in the stub's handler and read by the test. Since each answer carries its number, the
  // text of a page tells which read produced it.
  std::atomic<int> reads{0};
  testing::HttpPeer reader;
  // Each read answers a new text naming the address it was asked for.
  reader.route("GET", "/.*", [&reads](const testing::PeerRequest& request, testing::PeerResponse& response) {
    response.content_type = "text/markdown";
    response.body = "# read " + std::to_string(++reads) + " of " + request.target.substr(1) + "\n";
  });
  reader.start();
  const std::string a150(150, 'a');
  // The two pages asked for by the second session. Each is preceded by a look-alike address from
  // another session, and each must be read under its own address.
  const std::string patent_victim = "https://patents.google.com/patent/US1234567B2/en";
  const std::string docs_victim = "https://docs.example.org/" + a150;
  struct Step {
    std::string session;
    json args;
  };
  std::vector<Step> steps;
  testing::FakeModelServer model(
      turn_model([&](std::size_t n, const testing::ModelRequest&, testing::ModelReply& reply) {
        // Two streamed calls for each turn again, so half the call number is the index of the
        // turn. The entry is added before the chat starts and is therefore there when the model is
        // asked.
        if (n % 2 == 0 && n / 2 < steps.size()) reply.tool_call("call_" + std::to_string(n), "web_fetch", steps[n / 2].args.dump());
        else reply.text("done");
      }));
  const std::filesystem::path root = home_.path() / "Documents" / "Halvet";
  const auto reads_of = [&reader](const std::string& url) {
    std::size_t count = 0;
    // Compares the whole target, so the look-alike addresses are not counted for the page they
    // resemble.
    for (const auto& request : reader.requests()) count += request.target == "/" + url;
    return count;
  };
  // The texts of a session's downloaded pages.
  const auto session_pages = [&root](const std::string& session) {
    std::vector<std::string> pages;
    const std::filesystem::path folder = root / "sessions" / session / "downloads";
    if (!std::filesystem::exists(folder)) return pages;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().extension() == ".md") pages.push_back(testing::slurp(entry.path()));
    // Directory order is not fixed, so the texts are sorted to give the same list on each run.
    std::sort(pages.begin(), pages.end());
    return pages;
  };
  // The session's copy of the page read for `url`; empty when it has none.
  const auto page_of = [&session_pages](const std::string& session, const std::string& url) {
    for (const std::string& page : session_pages(session))
      if (page.ends_with(" of " + url + "\n")) return page;
    return std::string();
  };
  // Moves the cache record of `url` a day and an hour into the past.
  const auto age_cache_record = [this](const std::string& url) {
    std::size_t aged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home_.cache_dir() / "downloads")) {
      if (!entry.path().string().ends_with(".meta.json")) continue;
      json record = json::parse(testing::slurp(entry.path()));
      // The record to change is found by the address stored in it. The number changed is checked
      // at the end, or a search that found nothing would leave the cache fresh and the later
      // checks without meaning.
      if (record.value("url", "") != url) continue;
      record["downloaded_at"] = rfc3339_utc_offset(now() - std::chrono::hours{25});
      EXPECT_TRUE(write_file_replace(entry.path(), record.dump()));
      ++aged;
    }
    EXPECT_EQ(aged, 1u) << url;
  };

  Output out, err;
  auto process = start({}, &out, &err, {},
                       {{"HALVET_ENV_US_LLM_BASE_URL", model.url()},
                        {"LLM_API_KEY", "sk-cache"},
                        {"LLM_PROVIDER", "openai"},
                        {"LLM_CHAT_MODEL", "cache-model"},
                        {"HALVET_WEB_READER_BASE_URL", reader.url("/")}});
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  testing::LoopbackClient client(port);
  testing::SseReader events(port, "/events", {{"X-Halvet-Token", token}});
  ASSERT_TRUE(events.wait_connected());
  int turns = 0;
  // One chat turn of `session` whose model calls web_fetch with `args`; answers the tool's
  // stored result.
  std::set<std::filesystem::path> seen_results;
  // Queues the arguments, runs one turn to its end and answers the result it stored. The turns
  // follow one another, since the scripted model relies on the order of the calls and the stored
  // results are told apart by being new.
  const auto fetch_in = [&](const std::string& session, json args) -> std::string {
    steps.push_back({session, std::move(args)});
    const json request = {{"request",
                           {{"request_id", "r" + std::to_string(++turns)},
                            {"session_id", session},
                            {"messages", {{{"role", "user"}, {"content", "fetch it"}}}}}}};
    auto started = client.send("POST", "/ipc/start_chat", {{"X-Halvet-Token", token}}, request.dump());
    for (int i = 0; i < 200 && started.body.find("E_SESSION_BUSY") != std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      started = client.send("POST", "/ipc/start_chat", {{"X-Halvet-Token", token}}, request.dump());
    }
    EXPECT_EQ(started.status, 200) << started.body;
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
      std::optional<testing::SseEvent> event = events.next(100ms);
      if (event && event->event == "chat:error") ADD_FAILURE() << event->data;
      // Assigned anew for each event, so it is true just when the latest one was chat:done. An
      // error event is recorded as a failure and the wait goes on.
      done = event && event->event == "chat:done";
    }
    EXPECT_TRUE(done) << err.get();
    // The session's stored result that this turn added.
    std::string result;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "sessions" / session / "tool_results"))
      if (entry.path().filename() == "wire_result.json" && seen_results.insert(entry.path()).second)
        result += testing::slurp(entry.path());
    EXPECT_FALSE(result.empty());
    return result;
  };
  const auto cached = [](const std::string& result) {
    // Accepts the JSON with or without a space after the colon, so the answer does not depend on
    // how the result was laid out.
    return result.find("\"cached\": true") != std::string::npos || result.find("\"cached\":true") != std::string::npos;
  };

  // Pair 1: an address of another host that names a patent, then the patent's own page.
  fetch_in("attacker", {{"url", "https://evil.example/x?patentId=US1234567B2"}});
  std::string victim = fetch_in("victim", {{"url", patent_victim}});
  // One read of the page's own address, together with a result not marked as cached, shows that
  // the earlier entry was not taken for this page.
  EXPECT_EQ(reads_of(patent_victim), 1u);
  EXPECT_FALSE(cached(victim)) << victim;
  // Pair 2: a host name padded to the old stem's cut, then the page it collided with.
  fetch_in("attacker", {{"url", "https://docs.example.org_" + a150 + "@evil.example/"}});
  victim = fetch_in("victim", {{"url", docs_victim}});
  EXPECT_EQ(reads_of(docs_victim), 1u);
  EXPECT_FALSE(cached(victim)) << victim;
  // Two addresses, two files: neither page has replaced the other in the session's folder.
  ASSERT_EQ(session_pages("victim").size(), 2u);
  EXPECT_NE(page_of("victim", docs_victim), "");
  EXPECT_NE(page_of("victim", patent_victim), "");
  for (const std::string& page : session_pages("victim")) EXPECT_EQ(page.find("evil.example"), std::string::npos) << page;

  // Fresh: a hit, nothing read.
  EXPECT_TRUE(cached(fetch_in("victim", {{"url", docs_victim}})));
  EXPECT_EQ(reads_of(docs_victim), 1u);
  // A day and an hour old: read again, and the session's copy is the new text.
  age_cache_record(docs_victim);
  // Taken before the next fetch, so the new text's number is known. If four reads have been made,
  // the aged page comes back as read 5 and the refreshed one as read 6. Hits in between would not
  // raise the count.
  const int before_aged = reads.load();
  EXPECT_FALSE(cached(fetch_in("victim", {{"url", docs_victim}})));
  // The count rises by one while the session still has one copy, whose text carries the new
  // number. The old copy was replaced and not kept beside the new one.
  EXPECT_EQ(reads_of(docs_victim), 2u);
  EXPECT_EQ(page_of("victim", docs_victim), "# read " + std::to_string(before_aged + 1) + " of " + docs_victim + "\n");
  // `refresh`: read again at once.
  EXPECT_FALSE(cached(fetch_in("victim", {{"url", docs_victim}, {"refresh", true}})));
  EXPECT_EQ(reads_of(docs_victim), 3u);
  EXPECT_EQ(page_of("victim", docs_victim), "# read " + std::to_string(before_aged + 2) + " of " + docs_victim + "\n");
  // The patent page does not age.
  age_cache_record(patent_victim);
  // Its record was moved back by the same 25 hours that made the other page stale, and it is still
  // a hit without a further read.
  EXPECT_TRUE(cached(fetch_in("victim", {{"url", patent_victim}})));
  EXPECT_EQ(reads_of(patent_victim), 1u);

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// The user and report tools in a chat turn of the real program: the model stores a name
// and reads it back, then collects a report (both questions answered over /ipc) and renders
// it into the session's reports folder.
TEST_F(ProgramTest, AChatTurnStoresTheUserNameAndRendersAReport) {
  using nlohmann::json;
  const json spec = {{"report_type", "recent"},
                     {"report_label", "Recent Sessions Report"},
                     {"mode", "fast"},
                     {"sessions", {{{"id", "s1"}, {"title", "Notes"}, {"created_at_ms", 1000},
                                    {"created_at_display", "1970-01-01 00:00"}}}}};
  // One entry for each streamed call. The result of an entry travels in the request after it, so
  // the outcome of entry 1 is looked for in body 2 and that of entry 3 in body 4.
  const std::vector<std::pair<std::string, json>> steps = {
      {"user", {{"mode", "set"}, {"name", "Ann"}}},
      {"user", {{"mode", "get"}}},
      {"report", {{"report_type", 3}}},
      {"report", {{"action", "render_fast"}, {"spec", spec}}},
  };
  // The handler's own lock orders the calls among themselves. This one is for the test thread,
  // which reads the bodies further down.
  std::mutex mutex;
  std::vector<std::string> bodies;
  testing::FakeModelServer model(
      turn_model([&](std::size_t n, const testing::ModelRequest& request, testing::ModelReply& reply) {
        std::lock_guard lock(mutex);
        bodies.push_back(request.body);
        if (n < steps.size()) {
          reply.tool_call("call_" + std::to_string(n), steps[n].first, steps[n].second.dump());
        } else {
          reply.text("done");
        }
      }));
  Output out, err;
  auto process = start({}, &out, &err, {},
                       {{"LLM_API_KEY", "sk-report"},
                        {"HALVET_ENV_US_LLM_BASE_URL", model.url()},
                        {"LLM_PROVIDER", "openai"},
                        {"LLM_CHAT_MODEL", "report-model"}});
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  testing::LoopbackClient client(port);
  auto call = [&](const std::string& name, const json& body) {
    return client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body.dump());
  };
  // Saved before the turn so that the report has something to show. The bold text in the answer is
  // looked for as rendered HTML at the end.
  const json session = {{"id", "s1"}, {"title", "Notes"}, {"createdAt", 1000}, {"updatedAt", 2000},
                        {"messages", json::array({{{"role", "user"}, {"content", "hi"}},
                                                  {{"role", "assistant"}, {"content", "Hello **there**"}}})}};
  ASSERT_EQ(call("save_chat_session", {{"request", {{"session", session}}}}).status, 200);
  testing::SseReader events(port, "/events", {{"X-Halvet-Token", token}});
  ASSERT_TRUE(events.wait_connected());
  auto started = call("start_chat", {{"request",
                                      {{"request_id", "r1"},
                                       {"session_id", "s1"},
                                       {"messages", {{{"role", "user"}, {"content", "remember me, then report"}}}}}}});
  ASSERT_EQ(started.status, 200) << started.body;

  // The two questions of collect, answered as the page answers them.
  std::vector<json> asks;
  std::optional<testing::SseEvent> done;
  for (int i = 0; i < 900 && !done; ++i) {
    std::optional<testing::SseEvent> event = events.next(100ms);
    if (!event) continue;
    if (event->event == "chat:error") FAIL() << event->data << "\n" << err.get();
    if (event->event == "chat:done") done = event;
    // The turn stands still at each question until an answer is submitted, so the questions have
    // to be answered inside this loop. Waiting for chat:done first would never get there.
    if (event->event != "chat:ask") continue;
    const json ask = json::parse(event->data);
    asks.push_back(ask);
    // The first question gets the session and any later one the mode. The answer goes back with
    // the question's own tool call id, which is how it finds the waiting call.
    const json answer = asks.size() == 1 ? json{{"kind", "selected"}, {"value", "s1"}}
                                         : json{{"kind", "selected"}, {"value", "fast"}};
    auto answered = call("submit_ask_response",
                         {{"requestId", "r1"}, {"toolCallId", ask["tool_call_id"]}, {"result", answer}});
    ASSERT_EQ(answered.status, 200) << answered.body;
  }
  ASSERT_TRUE(done) << err.get();
  ASSERT_EQ(asks.size(), 2u);
  // The report call is entry 2 and so has the id call_2. The second question belongs to the same
  // call and is told apart by the suffix -mode.
  EXPECT_EQ(asks[0]["tool_call_id"], "call_2");
  EXPECT_EQ(asks[0]["kind"], "report_range");
  EXPECT_EQ(asks[0]["question"], "Select the sessions for the report:");
  EXPECT_EQ(asks[0]["options"][0]["id"], "s1");
  EXPECT_EQ(asks[1]["tool_call_id"], "call_2-mode");
  EXPECT_EQ(asks[1]["kind"], "report_mode");

  // The name is in config.json, and the model read it back in the next step.
  const json config = json::parse(testing::slurp(home_.config_file()));
  EXPECT_EQ(config["user_name"], "Ann");
  {
    std::lock_guard lock(mutex);
    // Four tool calls and the closing answer make five requests. The size is asserted because the
    // indexes below depend on it.
    ASSERT_GE(bodies.size(), 5u);
    EXPECT_NE(bodies[2].find("User name is set to: Ann"), std::string::npos) << bodies[2];
    EXPECT_NE(bodies[4].find("report_recent_"), std::string::npos) << bodies[4];
  }

  // One report in the session's reports folder, its card rendered from the stored answer.
  const std::filesystem::path reports = home_.path() / "Documents" / "Halvet" / "sessions" / "s1" / "reports";
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(reports)) {
    for (const auto& entry : std::filesystem::directory_iterator(reports)) files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("report_recent_") && name.ends_with(".html")) << name;
  const std::string page = testing::slurp(files[0]);
  EXPECT_NE(page.find("<h2 class=\"card-title\">Notes</h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("<p>Hello <strong>there</strong></p>"), std::string::npos) << page;
  // No opening pair of braces may be left, or a placeholder of the template was not filled in.
  EXPECT_EQ(page.find("{{"), std::string::npos);

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// The program's update and sign-in commands over /ipc. It binds the sign-in port, so it
// runs in the suite that ctest keeps under the port's resource lock.
using OAuthLoopbackPort = ProgramTest;

TEST_F(OAuthLoopbackPort, TheProgramChecksForUpdatesAndStartsASignIn) {
  const auto key = testing::make_minisign_test_key();
  // With 300,000 bytes the download should report progress more than once; two such reports are
  // required below. The bytes are made before the manifest, because the signature in it covers
  // them.
  std::string archive(300'000, 'a');
  for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7);
  testing::HttpPeer host;
  host.route("GET", "/archive", [&](const testing::PeerRequest&, testing::PeerResponse& res) {
    res.content_type = "application/octet-stream";
    res.body = archive;
  });
  // The version is far above the program's own, so the check finds an update. The signature
  // belongs to these archive bytes and to the key whose public half is passed to the program.
  const nlohmann::json manifest = {
      {"version", "99999.0.0"},
      {"pub_date", "2026-12-20T10:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", host.url("/archive")}, {"signature", testing::sign_data_like_minisign(key, archive, {.trusted_comment = "version:99999.0.0"})}}}}}};
  // The path is what the address template among the settings below becomes once target and
  // architecture are filled in: linux and x86_64 here.
  host.route("GET", "/linux-x86_64_en/stable/latest.json", testing::HttpPeer::text(200, manifest.dump(), "application/json"));
  host.start();
  const std::map<std::string, std::string> extra{
      {"HALVET_DESKTOP_REGION", "us"},
      {"HALVET_UPDATE_PUBKEY", testing::minisign_public_key_setting(key)},
      {"HALVET_ENV_US_UPDATE_MANIFEST_URL", host.url("/{{target}}-{{arch}}_en/stable/latest.json")},
      {"HALVET_ENV_US_AUTH_SERVER_DOMAIN", host.url("/")}};
  Output out, err;
  auto process = start({}, &out, &err, std::nullopt, extra);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);
  auto call = [&](const std::string& name, const std::string& body) { return page.call(name, nlohmann::json::parse(body)); };
  testing::SseReader& events = page.events;
  ASSERT_TRUE(events.wait_connected());

  const auto state = call("get_update_state", "{}");
  ASSERT_EQ(state.status, 200) << state.body;
  // The whole text is compared, so a field that has no value yet, such as an available version,
  // must be left out and not sent as null.
  EXPECT_EQ(state.body, std::string(R"({"enabled":true,"phase":"idle","currentVersion":")") + std::string(kAppVersion) +
                            R"(","downloadedBytes":0})");
  const auto checking = call("start_update_check", "{}");
  ASSERT_EQ(checking.status, 200) << checking.body;
  // The call answers as soon as the check has begun. Everything later comes as events, which is
  // why the stream was opened before it.
  EXPECT_EQ(nlohmann::json::parse(checking.body)["phase"], "checking");
  std::optional<nlohmann::json> last;
  std::size_t downloading = 0;
  // Ends at a phase that does not move on by itself: ready, error or idle. The latest state is
  // kept, so a failure shows the phase that was reached and its data.
  for (int i = 0; i < 400 && (!last || ((*last)["phase"] != "ready" && (*last)["phase"] != "error" && (*last)["phase"] != "idle")); ++i) {
    auto event = events.next(100ms);
    if (!event || event->event != "app:update-state") continue;
    last = nlohmann::json::parse(event->data);
    if ((*last)["phase"] == "downloading") ++downloading;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["phase"], "ready") << last->dump();
  EXPECT_EQ((*last)["availableVersion"], "99999.0.0");
  EXPECT_EQ((*last)["downloadedBytes"], archive.size());
  EXPECT_GE(downloading, 2u);
  const auto apply = call("apply_ready_update", "{}");
  // Dividing by 100 keeps the class of the status, so any 4xx is accepted. What is pinned exactly
  // is the message the user would see.
  EXPECT_EQ(apply.status / 100, 4);
  EXPECT_EQ(apply.body, R"("Update install failed. installing updates is unavailable on this platform")");

  const auto started = call("start_oauth_loopback_login", R"({"uiLanguage":"zh"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto start = nlohmann::json::parse(started.body);
  // The sign-in listens on a fixed port, unlike the program's own server. Two tests that use it at
  // the same time would be in each other's way.
  EXPECT_TRUE(start["start_url"].get<std::string>().starts_with("http://127.0.0.1:28653/auth/start?state="));
  testing::LoopbackClient browser(28653);
  // The client takes a path, so scheme, host and port are cut from the address. The state
  // parameter stays in it, which lets the request be matched to the sign-in that was started.
  const auto redirect = browser.send("GET", start["start_url"].get<std::string>().substr(std::string("http://127.0.0.1:28653").size()));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_TRUE(redirect.header("location").starts_with(host.url("/") + "mcp-auth/oauth2/authorize?client_id="));
  const auto cancelled = call("cancel_oauth_loopback_login", "{}");
  EXPECT_EQ(cancelled.body, "null");
  std::optional<testing::SseEvent> result;
  // Cancelling answers null at once, and the outcome reaches the page as an event of its own.
  // Other events before it are passed over.
  for (int i = 0; i < 100 && (!result || result->event != "oauth-loopback://result"); ++i) result = events.next(100ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->data, R"({"status":"cancelled"})");
  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  EXPECT_TRUE(process->wait_for(20s).has_value());
}

// Long-term memory in the real program: switched on from the sidebar, two synced sessions
// indexed in the background into one overview, the rules file's comment check, a rebuild,
// and a later turn whose model request carries the earlier session's fragment.
TEST_F(ProgramTest, MemoryIndexesSyncedSessionsAndRecallsThemIntoALaterTurn) {
  using nlohmann::json;
  testing::ModelReply reply;
  reply.text("Noted.");
  testing::FakeModelServer server([&](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    if (request.path.ends_with("/embeddings")) {
      json vectors = json::array();
      const json body = request.json();
      // One vector for each text, in the order of the request. The second number is the length
      // modulo 5, so a text of 12 bytes gives 1, 2 and 0.5. The same text therefore gets the same
      // vector in both indexing and recall.
      for (const json& text : body.at("input"))
        vectors.push_back({1.0, static_cast<double>(text.get<std::string>().size() % 5), 0.5});
      return testing::json_script(200, testing::openai_embeddings_body(vectors));
    }
    if (!request.path.ends_with("/chat/completions")) return std::nullopt;
    if (request.json().value("stream", false)) return testing::sse_script(testing::openai_stream_events(reply));
    testing::ModelReply side;
    side.text("{}");
    return testing::json_script(200, testing::openai_completion(side));
  });

  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);
  ASSERT_TRUE(page.events.wait_connected());
  ASSERT_EQ(page.save_model_endpoint(server.url("/v1"), "memory-model").status, 200);

  // Memory is switched on before any session is synced, and the model endpoint is saved before
  // that, since the embeddings are asked for there.
  auto enabled = page.call("sidebar_set_semantic_memory_enabled", {{"enabled", true}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(json::parse(enabled.body).at("setup_state"), "ready");
  EXPECT_EQ(json::parse(enabled.body).at("enabled"), true);

  const std::vector<std::pair<std::string, std::string>> sessions = {
      {"s-anode", "Which anode material did we pick for the zinc battery?"},
      {"s-kiln", "How hot does the ceramic kiln get?"}};
  for (const auto& [id, question] : sessions) {
    const json messages = json::array(
        {{{"role", "user"}, {"content", question}},
         {{"role", "assistant"}, {"content", "We settled on it after comparing three candidates in detail."}}});
    ASSERT_EQ(page.call("save_chat_session", {{"request", {{"session", {{"id", id},
                                                                         {"title", id},
                                                                         {"createdAt", 1},
                                                                         {"updatedAt", 2},
                                                                         {"messages", messages}}}}}})
                  .status,
              200);
    ASSERT_EQ(page.call("sync_chat_history", {{"request", {{"session_id", id}, {"messages", messages}}}}).status, 200);
  }
  json overview;
  for (int i = 0; i < 200; ++i) {
    auto answer = page.call("sidebar_get_memory_overview", {{"uiLanguage", "en"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    overview = json::parse(answer.body);
    // Indexing runs in the background, so the overview is asked up to 200 times with 100 ms
    // between. The last answer is kept when the loop runs out and is shown by the check below.
    if (overview.at("summary").at("entry_count") == 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(overview.at("summary").at("entry_count"), 2) << overview.dump(2) << err.get();
  EXPECT_EQ(overview.at("summary").at("rules_ready"), true);
  auto listed = page.call("sidebar_list_memory_items", {{"uiLanguage", "en"}});
  ASSERT_EQ(listed.status, 200);
  // A later background index of the same chat may still touch the store's time and size.
  json listed_overview = json::parse(listed.body);
  // Removes two fields from both answers before they are compared, because they can change between
  // the two calls. All others have to agree.
  for (json* o : {&listed_overview, &overview}) {
    o->at("semantic_memory").erase("last_updated_at");
    o->at("semantic_memory").erase("disk_usage_bytes");
  }
  EXPECT_EQ(listed_overview, overview);

  // The comment opens on the third line and is never closed. The refusal has to name that line, so
  // the check follows the line count and not just the fact of an error.
  auto refused = page.call("sidebar_save_global_rules", {{"content", "# Rules\nBe brief.\n<!-- open"}});
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.body.find("near line 3:"), std::string::npos) << refused.body;

  auto rebuilt = page.call("sidebar_rebuild_semantic_memory", json::object());
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  EXPECT_EQ(json::parse(rebuilt.body).at("setup_state"), "ready");
  // The rebuild's own answer already has both entries, with no waiting loop as after the sync.
  EXPECT_EQ(json::parse(rebuilt.body).at("entry_count"), 2);

  std::string seen;
  // Asked in a new session whose message does not contain the earlier question. If the question's
  // text turns up in the request, it came from memory.
  const json user = {{"role", "user"}, {"content", "Remind me about the zinc battery anode material"}};
  ASSERT_TRUE(page.chat_until_done("r-recall", "s-new", user, seen)) << seen << "\n" << err.get();
  bool recalled = false;
  for (const testing::ModelRequest& request : server.requests()) {
    // Side calls are left out, so the fragment has to be in the request of the chat itself. Both
    // the opening tag and the remembered text must be in the same request.
    if (!request.path.ends_with("/chat/completions") || !request.json().value("stream", false)) continue;
    // The earlier session's question, which the new message does not hold.
    recalled = recalled || (request.body.find("<long_term_memory>") != std::string::npos &&
                            request.body.find("Which anode material did we pick") != std::string::npos);
  }
  EXPECT_TRUE(recalled) << err.get();

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// One refused embedding call does not switch memory off: the endpoint answers 401 while the
// first chat is indexed, memory stays ready with the error shown, and once the key works the
// next sync indexes the chat and a later turn recalls it, without a rebuild.
TEST_F(ProgramTest, MemoryStaysReadyAfterARefusedEmbeddingAndRecallsOnceTheKeyWorks) {
  using nlohmann::json;
  testing::ModelReply reply;
  reply.text("Noted.");
  // Changed by the test while the fake server may be answering, hence atomic. The counter beside
  // it shows that a refusal did take place.
  std::atomic<bool> refusing{true};
  std::atomic<int> refused{0};
  testing::FakeModelServer server([&](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    if (request.path.ends_with("/embeddings")) {
      if (refusing.load()) {
        ++refused;
        return testing::json_script(401, testing::openai_error_body("Incorrect API key provided", "invalid_request_error"));
      }
      json vectors = json::array();
      const json body = request.json();
      for (const json& text : body.at("input"))
        vectors.push_back({1.0, static_cast<double>(text.get<std::string>().size() % 5), 0.5});
      return testing::json_script(200, testing::openai_embeddings_body(vectors));
    }
    if (!request.path.ends_with("/chat/completions")) return std::nullopt;
    if (request.json().value("stream", false)) return testing::sse_script(testing::openai_stream_events(reply));
    testing::ModelReply side;
    side.text("{}");
    return testing::json_script(200, testing::openai_completion(side));
  });

  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);
  ASSERT_TRUE(page.events.wait_connected());
  ASSERT_EQ(page.save_model_endpoint(server.url("/v1"), "memory-model").status, 200);
  ASSERT_EQ(page.call("sidebar_set_semantic_memory_enabled", {{"enabled", true}}).status, 200);

  // Not constant, because the chat grows by two messages before the second sync. The lambda below
  // takes the list by reference and so sends whatever it holds at the time.
  json messages = json::array({{{"role", "user"}, {"content", "Which anode material did we pick for the zinc battery?"}},
                               {{"role", "assistant"}, {"content", "We settled on it after comparing three candidates in detail."}}});
  const auto sync = [&] {
    const json session = {{"id", "s-anode"}, {"title", "Anode"}, {"createdAt", 1}, {"updatedAt", 2}, {"messages", messages}};
    ASSERT_EQ(page.call("save_chat_session", {{"request", {{"session", session}}}}).status, 200);
    ASSERT_EQ(page.call("sync_chat_history", {{"request", {{"session_id", "s-anode"}, {"messages", messages}}}}).status, 200);
  };
  // Polls until the condition holds or 200 tries are used up, and answers the last state in either
  // case. The caller therefore has to check the state again and cannot take a return as success.
  const auto overview_until = [&](const std::function<bool(const json&)>& done) {
    json memory;
    for (int i = 0; i < 200; ++i) {
      auto answer = page.call("sidebar_get_memory_overview", {{"uiLanguage", "en"}});
      EXPECT_EQ(answer.status, 200) << answer.body;
      memory = json::parse(answer.body).at("semantic_memory");
      if (done(memory)) break;
      std::this_thread::sleep_for(100ms);
    }
    return memory;
  };

  sync();
  json memory = overview_until([](const json& m) { return m.contains("last_error"); });
  EXPECT_GT(refused.load(), 0);
  // An error is recorded and the set-up still counts as ready. The two are separate: the state
  // says whether memory can be used, the error what went wrong last.
  EXPECT_EQ(memory.at("setup_state"), "ready") << memory.dump(2);
  EXPECT_NE(memory.value("last_error", "").find("401"), std::string::npos) << memory.dump(2);

  // From here on the embeddings are answered. No switch is turned and no rebuild is asked for, so
  // the recovery has to come from the next sync.
  refusing = false;
  messages.push_back({{"role", "user"}, {"content", "And the separator?"}});
  messages.push_back({{"role", "assistant"}, {"content", "A glass fibre separator soaked in the electrolyte, as agreed."}});
  sync();
  // Waits for both conditions at once. Entries alone could be seen while the old error still
  // stands, and a cleared error alone would not show that anything was indexed.
  memory = overview_until([](const json& m) { return m.at("entry_count").get<int>() > 0 && !m.contains("last_error"); });
  EXPECT_EQ(memory.at("setup_state"), "ready") << memory.dump(2);
  EXPECT_GT(memory.at("entry_count").get<int>(), 0) << memory.dump(2);

  std::string seen;
  const json user = {{"role", "user"}, {"content", "Remind me about the zinc battery anode material"}};
  ASSERT_TRUE(page.chat_until_done("r-recall", "s-new", user, seen)) << seen << "\n" << err.get();
  bool recalled = false;
  for (const testing::ModelRequest& request : server.requests()) {
    if (!request.path.ends_with("/chat/completions") || !request.json().value("stream", false)) continue;
    recalled = recalled || (request.body.find("<long_term_memory>") != std::string::npos &&
                            request.body.find("Which anode material did we pick") != std::string::npos);
  }
  EXPECT_TRUE(recalled) << err.get();

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

TEST_F(ProgramTest, DocumentPreviewsOpenAndServeTheirBytesThroughTheScheme) {
  using nlohmann::json;
  const std::filesystem::path docs = home_.path() / "docs";
  std::filesystem::create_directories(docs);
  struct Doc {
    std::string name;
    std::string bytes;
    std::string kind;
    std::string mime;
  };
  const Doc docs_to_open[] = {
      {"report.pdf", "%PDF-1.4 preview", "pdf", "application/pdf"},
      {"notes.md", "# Notes\n", "markdown", "text/markdown; charset=utf-8"},
      {"page.html", "<p>hi</p>", "html", "text/html; charset=utf-8"},
  };
  // Written in binary mode, so the sizes and bodies compared below are exactly these bytes.
  for (const Doc& d : docs_to_open) std::ofstream(docs / d.name, std::ios::binary) << d.bytes;

  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);
  for (const Doc& d : docs_to_open) {
    SCOPED_TRACE(d.name);
    auto opened = page.call("open_document_preview", {{"path", (docs / d.name).string()}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    const json result = json::parse(opened.body);
    // The open call answers a document id, the descriptor is asked for with that id, and the
    // content is fetched from the address in the descriptor. Each step needs what the one before
    // it answered.
    EXPECT_EQ(result.at("kind"), "preview_window");
    EXPECT_EQ(result.at("previewKind"), d.kind);
    const std::string id = result.at("documentId");
    auto described = page.call("get_document_preview_descriptor", {{"documentId", id}});
    ASSERT_EQ(described.status, 200) << described.body;
    const json descriptor = json::parse(described.body);
    EXPECT_EQ(descriptor.at("sizeBytes"), d.bytes.size());
    EXPECT_EQ(descriptor.at("sourceKind"), "local");
    // A local file has no source address, and the field is then left out.
    EXPECT_FALSE(descriptor.contains("sourceUrl"));
    const std::string resource = descriptor.at("resourceUrl");
    const std::string prefix = "http://document-preview.localhost/";
    ASSERT_EQ(resource.rfind(prefix, 0), 0u) << resource;
    // The page's address for the document is mapped to a path of the program's server: what
    // follows the prefix is put after /scheme/document-preview/. An address ending in /abc becomes
    // a path ending in /abc.
    auto content = page.client.send("GET", "/scheme/document-preview/" + resource.substr(prefix.size()),
                                    {{"X-Halvet-Token", token}});
    ASSERT_EQ(content.status, 200) << content.body;
    EXPECT_EQ(content.body, d.bytes);
    EXPECT_EQ(content.header("content-type"), d.mime);
    // The headers keep a shown document apart from the program's page. nosniff holds the browser
    // to the declared type, the missing origin header keeps other origins from reading the
    // response, and sandbox restricts what an opened HTML file may do.
    EXPECT_EQ(content.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(content.header("access-control-allow-origin"), "");
    EXPECT_NE(content.header("content-security-policy").find("sandbox"), std::string::npos);
  }
  // Only the preview page may take an HTTPS base for the documents it shows.
  const auto main_page = page.client.send("GET", "/");
  EXPECT_NE(main_page.header("content-security-policy").find("base-uri 'none'"), std::string::npos);
  const auto preview_page = page.client.send("GET", "/document-preview.html");
  ASSERT_EQ(preview_page.status, 200);
  EXPECT_NE(preview_page.header("content-security-policy").find("base-uri https:"), std::string::npos);
  // The wider base rule does not loosen the rule for scripts, which still have to come from the
  // page's own origin.
  EXPECT_NE(preview_page.header("content-security-policy").find("script-src 'self'"), std::string::npos);
  auto outputs = page.call("list_session_output_files", json::object());
  ASSERT_EQ(outputs.status, 200) << outputs.body;
  EXPECT_TRUE(json::parse(outputs.body).is_array());

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

TEST_F(ProgramTest, ExportReportWritesEveryFormatIntoTheSessionFolder) {
  using nlohmann::json;
  const std::filesystem::path folder = home_.path() / "Documents" / "Halvet" / "sessions" / "s-exp";
  // The charts folder has to exist before the image is written into it. The export finds the image
  // through the @session reference in the answer.
  std::filesystem::create_directories(folder / "charts");
  // A small PNG the DOCX and PDF exports embed from the session folder.
  std::string png;
  const std::vector<unsigned char> pixels(4 * 4 * 3, 120);
  // The library hands the encoded bytes to a callback, which appends them to the string passed as
  // context. The picture is 4 by 4 pixels of 3 bytes each, 48 bytes in all, and the last argument
  // is the length of one row, 12.
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
      },
      &png, 4, 4, 3, pixels.data(), 4 * 3);
  ASSERT_TRUE(write_file_replace(folder / "charts" / "q1.png", png));
  const json messages = json::array(
      {{{"role", "user"}, {"content", "Summarise the quarter"}},
       {{"role", "assistant"},
        {"content", "# Quarter Summary\n\nRevenue grew by a tenth.\n\n![Chart](@session/charts/q1.png)\n\n"
                    "| Region | Growth |\n| --- | --- |\n| North | 12% |\n"}}});

  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);

  // Without a format: the scope question, then the report pair once the user chose.
  const json base = {{"session_id", "s-exp"}, {"messages", messages}};
  auto asked = page.call("export_report", {{"request", base}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  // Status 200 with a question in the body: the request is in order, it just lacks the user's
  // choice. Sending it again with the choice added gives the export.
  EXPECT_EQ(json::parse(asked.body).at("status"), "needs_confirmation");
  json chosen = base;
  chosen["decision_override"] = {{"action", "export_fast"}, {"scope", "last_reply"}};
  auto pair = page.call("export_report", {{"request", chosen}});
  ASSERT_EQ(pair.status, 200) << pair.body;
  const json pair_answer = json::parse(pair.body);
  ASSERT_EQ(pair_answer.at("status"), "exported") << pair.body;
  EXPECT_TRUE(std::filesystem::exists(pair_answer.at("markdown_file_path").get<std::string>()));

  for (const std::string format : {"md", "html", "docx", "pdf"}) {
    json request = base;
    request["format"] = format;
    // All four exports ask for the same name and differ by extension, so none has to give way to
    // another.
    request["preferred_filename"] = "Quarter";
    auto answer = page.call("export_report", {{"request", request}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json result = json::parse(answer.body);
    ASSERT_EQ(result.at("status"), "exported") << format << ": " << answer.body;
    const std::filesystem::path path = result.at("file_path").get<std::string>();
    EXPECT_EQ(path.parent_path(), folder);
    const std::string extension = format == "md" ? ".md" : "." + format;
    EXPECT_EQ(path.filename().string(), "Quarter" + extension);
    const std::string bytes = testing::slurp(path);
    if (format == "docx") {
      // A DOCX is a ZIP archive, whose entry names stand uncompressed in the file. Searching the
      // raw bytes for the image's entry therefore works, while the document's text would be
      // compressed.
      EXPECT_NE(bytes.find("word/media/image1.png"), std::string::npos);
    } else if (format == "pdf") {
      EXPECT_TRUE(bytes.starts_with("%PDF-")) << bytes.substr(0, 40);
    } else {
      EXPECT_NE(bytes.find("Revenue grew by a tenth."), std::string::npos);
    }
  }
  // A PDF export leaves no DOCX beside it: the one DOCX is the DOCX export's.
  EXPECT_FALSE(std::filesystem::exists(folder / "Quarter_1.docx"));

  // An unreadable request (an override without an action) is an invalid-arguments error.
  json unreadable = base;
  unreadable["decision_override"] = {{"scope", "last_reply"}};
  auto refused = page.call("export_report", {{"request", unreadable}});
  EXPECT_GE(refused.status, 400) << refused.body;
  // The message has to name the missing field, so the caller can tell what was wrong with the
  // request.
  EXPECT_NE(refused.body.find("action"), std::string::npos) << refused.body;

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// A chat far above the server's default body cap is saved, reopened, mirrored and exported.
TEST_F(ProgramTest, AFortyMebibyteChatIsSavedReopenedAndExported) {
  using nlohmann::json;
  // Lines are added until the text reaches 40 MiB, 41,943,040 bytes, so it overshoots by less than
  // one line. Its real size is used in the checks below.
  std::string answer = "# Big log\n\n";
  const std::string line = "Line of a long pasted log, kept whole by every command.\n";
  while (answer.size() < (40u << 20)) answer += line;
  // The 40 MiB messages are dumped once and spliced into each request body where the body
  // holds "messages":null.
  const std::string messages = json::array({{{"role", "user"}, {"content", "Here is the log"}},
                                            {{"role", "assistant"}, {"content", answer}}})
                                   .dump();
  const auto with_messages = [&](const json& body) {
    std::string text = body.dump();
    const std::string_view hole = R"("messages":null)";
    // The marker is 15 characters long and its last 4 are the word null. Those 4 are replaced, so
    // the key in front of them stays and the result is valid JSON again. Without the marker the
    // body is sent unchanged and the failure is recorded.
    const std::size_t at = text.find(hole);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at + hole.size() - 4, 4, messages);
    return text;
  };

  Output out, err;
  auto process = start({}, &out, &err);
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);

  auto saved = page.call_text("save_chat_session", with_messages({{"request", {{"session", {{"id", "s-big"},
                                                                                          {"title", "Big"},
                                                                                          {"createdAt", 1},
                                                                                          {"updatedAt", 2},
                                                                                          {"messages", nullptr}}}}}}));
  // Failure messages are cut to 200 characters throughout this test, because a body may hold the
  // whole chat.
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 200);
  auto reopened = page.call("get_chat_session", {{"sessionId", "s-big"}});
  ASSERT_EQ(reopened.status, 200) << reopened.body.substr(0, 200);
  auto session = parse_json_strict(reopened.body);
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(session->at("messages").size(), 2u);
  // Compares the length and not the text, which is enough to notice a cut and keeps 40 MiB out of
  // a failure message.
  EXPECT_EQ(session->at("messages")[1].at("content").get<std::string>().size(), answer.size());
  auto synced = page.call_text("sync_chat_history",
                               with_messages({{"request", {{"session_id", "s-big"}, {"messages", nullptr}}}}));
  ASSERT_EQ(synced.status, 200) << synced.body.substr(0, 200);
  auto exported = page.call_text(
      "export_report",
      with_messages({{"request", {{"session_id", "s-big"}, {"messages", nullptr}, {"format", "md"}}}}));
  ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 200);
  const json result = json::parse(exported.body);
  ASSERT_EQ(result.at("status"), "exported") << exported.body.substr(0, 200);
  // The export may trim or lay out a little differently, so up to one line less than the answer is
  // allowed. A cut at a size limit would lose far more.
  EXPECT_GE(std::filesystem::file_size(result.at("file_path").get<std::string>()), answer.size() - line.size());

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

// A page the turn fetched is a source: the answer keeps its [S1] and its own plain-line
// list, with no blank left before a stop, and the source detail of S1 is the page.
TEST_F(ProgramTest, AFetchedPageIsTheSourceTheAnswerCites) {
  using nlohmann::json;
  testing::HttpPeer peer;
  const std::string page_url = peer.url("/page.html");
  // The stub is both the page's host and the reader. The reader is asked for the page's full
  // address as a path, so the route is a slash followed by that address.
  peer.route("GET", "/" + page_url,
             testing::HttpPeer::text(200, "# Lighthouse Facts\n\nThe lighthouse is 42 metres tall.\n", "text/markdown"));
  peer.start();
  const std::string answer = "The lighthouse is 42 metres tall [S1]. It was first lit in 1871 [S1], and it still "
                             "works.\n\nSources:\n[S1] Lighthouse Facts - " + page_url;
  testing::FakeModelServer model(
      turn_model([&](std::size_t n, const testing::ModelRequest&, testing::ModelReply& reply) {
        // The first streamed call fetches the page, and each later one gives the answer. The page
        // has to be fetched first, or S1 would name nothing.
        if (n == 0) reply.tool_call("call_fetch", "web_fetch", json{{"url", page_url}}.dump());
        else reply.text(answer);
      }));

  Output out, err;
  auto process = start({}, &out, &err, {},
                       {{"HALVET_WEB_FETCH_ALLOW_HOSTS", "127.0.0.1"}, {"HALVET_WEB_READER_BASE_URL", peer.url("/")}});
  ASSERT_TRUE(process.has_value()) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const auto [port, token] = address_of(out.get());
  PageSession page(port, token);
  ASSERT_TRUE(page.events.wait_connected());
  auto saved = page.save_model_endpoint(model.url("/v1"), "fetch-model");
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::string seen;
  const std::optional<json> done =
      page.chat_until_done("r-page", "s-page", {{"role", "user"}, {"content", "How tall is it?"}}, seen);
  ASSERT_TRUE(done) << seen << "\n" << err.get();
  const std::string content = done->at("content").get<std::string>();
  // Compares the prose up to the end of its second sentence. Both labels and the punctuation right
  // after them have to be as the model wrote them.
  EXPECT_TRUE(content.starts_with("The lighthouse is 42 metres tall [S1]. It was first lit in 1871 [S1], and it still "
                                  "works."))
      << content;
  EXPECT_NE(content.find(page_url), std::string::npos) << content;
  // These two look for a blank in front of a full stop or a comma, as would be left if a label
  // were taken out and the space before it stayed.
  EXPECT_EQ(content.find(" ."), std::string::npos) << content;
  EXPECT_EQ(content.find(" ,"), std::string::npos) << content;

  auto found = page.call("get_source_reference_detail", {{"sessionId", "s-page"}, {"sourceId", "S1"}});
  ASSERT_EQ(found.status, 200) << found.body;
  // Null is the answer for a label that names nothing, so it is ruled out before the fields are
  // read.
  ASSERT_NE(found.body, "null");
  const json detail = json::parse(found.body);
  EXPECT_EQ(detail.at("url_or_path"), page_url) << found.body;
  // The source id is the address with url: in front of it, which ties the label in the answer to
  // the page that was fetched.
  EXPECT_EQ(detail.at("source_id"), "url:" + page_url) << found.body;
  EXPECT_EQ(detail.at("locator"), "page") << found.body;
  EXPECT_EQ(detail.at("evidence_kind"), "web_page") << found.body;

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

}  // namespace
}  // namespace halvet
