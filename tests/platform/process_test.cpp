#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "infra/environment.h"
#include "support/scoped_env.h"
#include "support/stop_after.h"
#include "support/test_support.h"

namespace halvet::platform {
namespace {

using namespace std::chrono_literals;
using halvet::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> kPlainEnv = {{"PATH", "/usr/bin:/bin"}};

// Every test runs twice: with a reader thread of the process's own and with the shared one.
bool process_test_shared_reader = false;

class ProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { process_test_shared_reader = GetParam(); }
};

SpawnOptions command(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.env = kPlainEnv;
  o.shared_reader = process_test_shared_reader;
  return o;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Field 3 of /proc/<pid>/stat ('Z' for a zombie), or nullopt when the process is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// True once the process is gone or a zombie (a reparented orphan may wait for init).
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto state = process_state(pid);
    if (!state || *state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits (up to 30 s) for the first line of the child's stdout; empty when none came.
std::string first_line(Process& p) {
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    std::string out = p.stdout_output().bytes;
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// The first line of the child's stdout read as a pid, -1 when none came.
pid_t first_line_pid(Process& p) {
  const std::string line = first_line(p);
  return line.empty() ? -1 : std::stoi(line);
}

TEST_P(ProcessTest, ProgramNameIsLookedUpOnTheChildsPath) {
  TempDir tmp;
  auto bin = tmp.path() / "bin";
  std::filesystem::create_directory(bin);
  write_script(bin / "halvet-probe", "echo probe-ran; exit 3");
  ASSERT_FALSE(find_on_path("halvet-probe", env_get("PATH").value_or("")));

  SpawnOptions o;
  o.argv = {"halvet-probe"};
  o.env = std::map<std::string, std::string>{{"PATH", bin.string()}};
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "probe-ran\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.describe(), "exit code 3");

  // A program on the parent's PATH but not on the child's is not found.
  o.argv = {"env"};
  auto missing = run(o, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "program not found: env");
}

TEST_P(ProcessTest, SpawnErrorsAreReported) {
  TempDir tmp;
  struct Case {
    SpawnOptions options;
    std::string error_prefix;
  } cases[] = {
      {command({}), "empty argument vector"},
      {command({"/nonexistent/halvet-tool"}), "cannot start /nonexistent/halvet-tool: No such file or directory"},
      {command({"/bin/true", std::string("a\0b", 3)}), "invalid argument"},
  };
  SpawnOptions bad_cwd = command({"/bin/true"});
  bad_cwd.cwd = tmp.path() / "missing";
  for (auto& c : cases) {
    auto r = Process::spawn(c.options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
  }
  auto r = Process::spawn(bad_cwd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("working folder not found: " + bad_cwd.cwd->string())) << r.error();
}

TEST_P(ProcessTest, ChildSeesExactlyTheGivenEnvironment) {
  auto o = command({"/usr/bin/env"});
  o.env = std::map<std::string, std::string>{{"ALPHA", "1"}, {"BETA", "two words=x"}, {"EMPTY", ""}};
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lines_of(r->stdout_text), (std::set<std::string>{"ALPHA=1", "BETA=two words=x", "EMPTY="}));

  // Without a map the child gets the current environment.
  ScopedEnv marker("HALVET_PROCESS_TEST_MARKER", "present");
  o.env = std::nullopt;
  r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(lines_of(r->stdout_text).contains("HALVET_PROCESS_TEST_MARKER=present")) << r->stdout_text;
}

TEST_P(ProcessTest, RunsInTheGivenWorkingFolder) {
  TempDir tmp;
  write_script(tmp.path() / "tool.sh", "echo tool-ran");
  auto o = command({"/bin/pwd"});
  o.cwd = tmp.path();
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, std::filesystem::canonical(tmp.path()).string() + "\n");

  // A relative program path is taken from the child's working folder.
  o.argv = {"./tool.sh"};
  r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "tool-ran\n");
}

TEST_P(ProcessTest, StdinPipeRoundTripLargerThanPipeBuffers) {
  auto o = command({"cat"});
  o.stdin_mode = StdinMode::pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error();
  // Far beyond the 64 KiB pipe buffers: only works when output is read while we write.
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(p->write_stdin(input));
  p->close_stdin();
  auto status = p->wait();
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(p->stdout_output().bytes, input);
  EXPECT_FALSE(p->write_stdin("late"));
}

TEST_P(ProcessTest, WriteToAChildThatClosedStdinFailsWithoutKillingUs) {
  auto o = command({"/bin/true"});
  o.stdin_mode = StdinMode::pipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error();
  p->wait();
  auto w = p->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("Broken pipe"), std::string::npos) << w.error();
}

TEST_P(ProcessTest, OutputIsCappedButFullyRead) {
  auto o = command({"/bin/sh", "-c", "head -c 300000 /dev/zero; echo err >&2"});
  o.stdout_cap = 1000;
  std::size_t streamed = 0;
  o.on_stdout = [&](std::string_view chunk) { streamed += chunk.size(); };
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 0);  // the child never blocked on a full pipe
  EXPECT_EQ(r->stdout_text, std::string(1000, '\0'));
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(streamed, 300000u);
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->stderr_truncated);
}

TEST_P(ProcessTest, BatchedReadsGatherOutputButNeverHoldUpTheEnd) {
  // Twenty writes 10 ms apart, read with a 1 s pause between reads: every byte arrives, in
  // far fewer pieces than writes.
  auto o = command({"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do printf x; sleep 0.01; done"});
  o.output_batch = 1s;
  o.output_pipe_bytes = 256 * 1024;
  std::string streamed;
  int pieces = 0;
  o.on_stdout = [&](std::string_view chunk) {
    streamed += chunk;
    ++pieces;
  };
  auto r = run(o, 60s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(streamed, std::string(20, 'x'));
  EXPECT_LT(pieces, 20);

  // The child's exit and the release of the process end a pause at once.
  auto slow = command({"/bin/sh", "-c", "printf a; sleep 0.05; printf b"});
  slow.output_batch = 100s;
  std::string got;
  slow.on_stdout = [&](std::string_view chunk) { got += chunk; };
  const auto started = Clock::now();
  auto ended = run(slow, 60s);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(got, "ab");
  EXPECT_LT(Clock::now() - started, 10s);

  auto sleeper = command({"/bin/sh", "-c", "printf a; sleep 100"});
  sleeper.output_batch = 100s;
  std::atomic<bool> first{false};
  sleeper.on_stdout = [&](std::string_view) { first = true; };
  const auto spawned = Clock::now();
  {
    auto p = Process::spawn(sleeper);
    ASSERT_TRUE(p) << p.error();
    while (!first && Clock::now() - spawned < 10s) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(first);
  }
  EXPECT_LT(Clock::now() - spawned, 20s);
}

// Output already in the pipe when the process is released, held back by a batching pause,
// is still delivered.
TEST_P(ProcessTest, ReleaseDeliversWhatThePipeHolds) {
  TempDir dir;
  const auto go = dir.path() / "go";
  const auto written = dir.path() / "written";
  auto o = command({"/bin/sh", "-c",
                    "printf a; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; printf bc; touch '" +
                        written.string() + "'; sleep 100"});
  o.output_batch = 100s;
  std::mutex m;
  std::string got;
  o.on_stdout = [&](std::string_view chunk) {
    std::lock_guard lock(m);
    got += chunk;
  };
  auto seen_first = [&] {
    std::lock_guard lock(m);
    return !got.empty();
  };
  {
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error();
    const auto deadline = Clock::now() + 30s;
    while (!seen_first() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(seen_first());
    std::ofstream(go.string()) << "";
    while (!std::filesystem::exists(written) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(written));
  }
  std::lock_guard lock(m);
  EXPECT_EQ(got, "abc");
}

TEST_P(ProcessTest, MergedStderrGoesIntoStdout) {
  auto o = command({"/bin/sh", "-c", "echo one; echo two >&2; echo three"});
  o.merge_stderr = true;
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "one\ntwo\nthree\n");
  EXPECT_EQ(r->stderr_text, "");
}

TEST_P(ProcessTest, ChildHasOnlyStandardDescriptorsAndItsOwnGroup) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto o = command({"cat"});
  o.stdin_mode = StdinMode::pipe;
  auto p = Process::spawn(o);
  ::close(leaked);
  ASSERT_TRUE(p) << p.error();

  // cat may hold a file open for a moment while it starts (locale data), so look until it
  // settles; a descriptor inherited from us would stay.
  std::set<std::string> fds;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  do {
    fds.clear();
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd"))
      fds.insert(e.path().filename().string());
    if (fds.size() == 3) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  p->close_stdin();
  EXPECT_EQ(p->wait().code, 0);
}

TEST_P(ProcessTest, NewSessionChildHasNoTerminalAndLeadsItsGroup) {
  // /proc/<pid>/stat: pid (comm) state ppid pgrp session tty_nr ...
  auto o = command({"cat"});
  o.stdin_mode = StdinMode::pipe;
  o.new_session = true;
  std::atomic<int> finished_calls{0};
  o.on_finish = [&] { ++finished_calls; };
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error();
  std::ifstream stat_file("/proc/" + std::to_string(p->pid()) + "/stat");
  std::string stat_text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat_text.substr(stat_text.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(pgrp, p->pid());
  EXPECT_EQ(session, p->pid());
  EXPECT_EQ(tty, 0);
  EXPECT_EQ(finished_calls.load(), 0);
  p->close_stdin();
  EXPECT_EQ(p->wait().code, 0);
  // The callback runs on the reader thread right after the finished flag is set.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished_calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished_calls.load(), 1);
}

TEST_P(ProcessTest, ChildStartsWithDefaultSignalDispositionsAndEmptyMask) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto r = run(command({"cat", "/proc/self/status"}), 10s);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(r) << r.error();
  auto lines = lines_of(r->stdout_text);
  EXPECT_TRUE(lines.contains("SigIgn:\t0000000000000000")) << r->stdout_text;
  EXPECT_TRUE(lines.contains("SigBlk:\t0000000000000000")) << r->stdout_text;
}

TEST_P(ProcessTest, KillGroupEndsGrandchildren) {
  auto p = Process::spawn(command({"/bin/sh", "-c", "sleep 100 & echo $!; wait"}));
  ASSERT_TRUE(p) << p.error();
  pid_t grandchild = first_line_pid(*p);
  ASSERT_GT(grandchild, 0);
  ASSERT_NE(process_state(grandchild).value_or('Z'), 'Z');

  ASSERT_TRUE(p->kill_group(SIGKILL));
  auto status = p->wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(ends_within(grandchild, 5s));
  // Signalling a group that has gone is not an error.
  EXPECT_TRUE(p->kill_group(SIGTERM));
}

TEST_P(ProcessTest, TerminateThenKillEscalatesOnlyWhenNeeded) {
  struct Case {
    const char* script;
    int expected_signal;
  } cases[] = {
      {"echo ready; exec sleep 100", SIGTERM},
      {"trap '' TERM; echo ready; sleep 100", SIGKILL},
  };
  for (const auto& c : cases) {
    auto p = Process::spawn(command({"/bin/sh", "-c", c.script}));
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(first_line(*p), "ready");  // the shell has set its trap
    auto start = Clock::now();
    auto status = p->terminate_then_kill(300ms);
    EXPECT_EQ(status.signal, c.expected_signal) << c.script;
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST_P(ProcessTest, StopRequestEndsTheWaitAndDestructorReaps) {
  pid_t pid = -1;
  {
    auto p = Process::spawn(command({"sleep", "100"}));
    ASSERT_TRUE(p) << p.error();
    pid = p->pid();
    std::stop_source source;
    halvet::testing::StopAfter stopper(source, [] { std::this_thread::sleep_for(100ms); });
    EXPECT_FALSE(p->wait(source.get_token()));
    const auto returned = Clock::now();
    // The wait lasted until the stop, and ended soon after it.
    EXPECT_GE(returned, stopper.requested_at());
    EXPECT_LT(returned - stopper.requested_at(), 1s);
    EXPECT_FALSE(p->try_wait());
  }
  // Killed and reaped by the destructor: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_P(ProcessTest, RunTimeoutKillsTheWholeGroup) {
  auto start = Clock::now();
  auto r = run(command({"/bin/sh", "-c", "sleep 100 & echo $!; wait"}), 300ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->status.signal, SIGKILL);
  pid_t grandchild = std::stoi(r->stdout_text);
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST_P(ProcessTest, RunStopsOnCancellation) {
  std::stop_source source;
  source.request_stop();
  auto r = run(command({"sleep", "100"}), 10s, source.get_token());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
}

TEST_P(ProcessTest, BackgroundGrandchildHoldingThePipeDoesNotBlockRun) {
  auto start = Clock::now();
  auto r = run(command({"/bin/sh", "-c", "sleep 100 & echo $!"}), 20s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 0);
  pid_t grandchild = std::stoi(r->stdout_text);
  ::kill(grandchild, SIGKILL);
}

TEST_P(ProcessTest, ABusyPipeGrowsToItsLimit) {
  // The first reads are held back long enough for the writer to fill the pipe each time, so
  // each of them finds it full and doubles it: reads grow past the kernel's 64 KiB up to
  // the 1 MiB limit, and every byte still arrives.
  auto o = command({"head", "-c", "8000000", "/dev/zero"});
  o.output_pipe_bytes = 1024 * 1024;
  o.output_batch = 50ms;
  std::size_t streamed = 0, largest = 0;
  int held = 0;
  o.on_stdout = [&](std::string_view chunk) {
    streamed += chunk.size();
    largest = std::max(largest, chunk.size());
    if (held++ < 6) std::this_thread::sleep_for(200ms);
  };
  const std::size_t grown_before = grown_output_pipe_bytes();
  auto r = run(o, 120s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 0);
  EXPECT_EQ(streamed, 8000000u);
  EXPECT_GE(largest, 512u * 1024);
  EXPECT_LE(largest, 1024u * 1024);
  // The closed pipe gave its growth back to the shared bound.
  EXPECT_EQ(grown_output_pipe_bytes(), grown_before);
}

TEST_P(ProcessTest, AFailedReadIsReportedOnceAndEndsOnlyThatStream) {
  // A pipe read that fails (injected: a healthy pipe never fails) closes that stream after
  // telling its error callback why; the other stream is still read to its end.
  OutputReadFaultInjector previous = set_output_read_fault_injector([](bool is_stdout) { return is_stdout ? 0 : EIO; });
  struct Restore {
    OutputReadFaultInjector previous;
    ~Restore() { set_output_read_fault_injector(std::move(previous)); }
  } restore{std::move(previous)};
  std::mutex mutex;
  std::vector<std::string> errors;
  std::string err;
  SpawnOptions o = command({"/bin/sh", "-c", "echo err >&2; echo out"});
  o.on_stderr = [&](std::string_view chunk) {
    std::lock_guard lock(mutex);
    err += chunk;
  };
  o.on_stderr_error = [&](std::string_view error) {
    std::lock_guard lock(mutex);
    errors.emplace_back(error);
  };
  o.on_stdout_error = [&](std::string_view error) {
    std::lock_guard lock(mutex);
    errors.push_back("stdout: " + std::string(error));
  };
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->wait_for(30s));
  EXPECT_EQ(p->stdout_output().bytes, "out\n");
  EXPECT_EQ(p->stderr_output().bytes, "");
  std::lock_guard lock(mutex);
  EXPECT_EQ(err, "");
  EXPECT_EQ(errors, std::vector<std::string>{"Input/output error (os error 5)"});
}

TEST(SharedReaderTest, ManyChildrenAtOnceEachGetTheirOwnOutputAndStatus) {
  // Thirty children share the reader; ten are released while they run. Each finished
  // one has exactly its own bytes and exit code, and no released one is left behind.
  struct Child {
    std::optional<Process> process;
    std::string out, err;
  };
  std::vector<Child> children(30);
  std::vector<pid_t> released;
  for (int i = 0; i < 30; ++i) {
    const bool sleeper = i % 3 == 2;
    const std::string script = sleeper ? "echo started; exec sleep 100"
                                       : "head -c " + std::to_string(100000 + i) + " /dev/zero | tr '\\0' " +
                                             std::string(1, static_cast<char>('a' + i % 26)) + "; echo e" +
                                             std::to_string(i) + " >&2; exit " + std::to_string(i);
    SpawnOptions o = command({"/bin/sh", "-c", script});
    o.shared_reader = true;
    o.output_batch = 20ms;
    o.output_pipe_bytes = 256 * 1024;
    o.stdout_cap = 0;
    Child& c = children[static_cast<std::size_t>(i)];
    o.on_stdout = [&c](std::string_view chunk) { c.out += chunk; };
    o.on_stderr = [&c](std::string_view chunk) { c.err += chunk; };
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error();
    c.process.emplace(std::move(*p));
  }
  for (int i = 0; i < 30; ++i) {
    Child& c = children[static_cast<std::size_t>(i)];
    if (i % 3 == 2) {
      released.push_back(c.process->pid());
      c.process.reset();
      continue;
    }
    auto status = c.process->wait_for(60s);
    ASSERT_TRUE(status) << i;
    EXPECT_EQ(status->code, i);
    EXPECT_EQ(c.out, std::string(static_cast<std::size_t>(100000 + i), static_cast<char>('a' + i % 26))) << i;
    EXPECT_EQ(c.err, "e" + std::to_string(i) + "\n");
  }
  for (pid_t pid : released) {
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ProcessTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SharedReader") : std::string("OwnThread");
                         });

}  // namespace
}  // namespace halvet::platform
