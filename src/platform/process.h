#pragma once
// The one wrapper that starts every child process: posix_spawn with an exact environment,
// its own process group, a clean signal state, only descriptors 0-2, and output read while
// the child runs.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet::platform {

enum class StdinMode {
  null,  // /dev/null
  pipe,  // the caller writes through Process::write_stdin and ends with close_stdin
};

// Called on the reader thread with each chunk as it arrives, whatever the cap.
using OutputCallback = std::function<void(std::string_view chunk)>;
// Called on the reader thread when a read of a stream fails (not at end of file) with the
// operating system's error text; the stream is closed then and nothing more of it is read.
using OutputErrorCallback = std::function<void(std::string_view error)>;

struct SpawnOptions {
  // argv[0] is the program: a path when it holds a "/", else a name looked up on the PATH
  // of the child's environment (entries that are empty or relative are skipped; no PATH
  // means "/bin:/usr/bin"). Never run through a shell.
  std::vector<std::string> argv;
  // The child's complete environment. Absent: a snapshot of the current environment.
  std::optional<std::map<std::string, std::string>> env;
  // Working folder of the child. Absent: the current one. A relative program path is
  // resolved against it.
  std::optional<std::filesystem::path> cwd;
  StdinMode stdin_mode = StdinMode::null;
  // Bytes kept in memory per stream; the rest is read and dropped, and the stream is
  // marked truncated.
  std::size_t stdout_cap = 8u << 20;
  std::size_t stderr_cap = 8u << 20;
  // Standard error goes into the stdout pipe (one interleaved stream, stdout's cap).
  bool merge_stderr = false;
  OutputCallback on_stdout;
  OutputCallback on_stderr;
  OutputErrorCallback on_stdout_error;
  OutputErrorCallback on_stderr_error;
  // After the child exits, how long output is still read while something else (a
  // background grandchild) holds the pipes open. End of file ends it sooner.
  std::chrono::milliseconds output_drain{250};
  // Output pipes may grow to this many bytes (F_SETPIPE_SZ): each starts at the kernel's
  // size and doubles whenever a read finds it at least half full, so only a busy stream
  // holds a large pipe. The growth of all pipes together is bounded (32 MiB), and given back
  // when a pipe closes. 0, or a size the kernel refuses, keeps what the pipe has.
  std::size_t output_pipe_bytes = 0;
  // While the child runs, the reader lets this long pass after each read before it reads
  // again (the child's exit and the release of the process still wake it at once), so a
  // steady writer's output comes in fewer, larger reads. A read that found a pipe half
  // full skips the pause, so a fast writer is never held up. 0: read as output arrives.
  std::chrono::milliseconds output_batch{0};
  // The child starts a session of its own (setsid): besides its own process group it has
  // no controlling terminal, so nothing it runs can open or signal the user's terminal.
  bool new_session = false;
  // Called on the reader thread once the process counts as finished (see try_wait), after
  // the last output callback.
  std::function<void()> on_finish;
  // The output is read, and the exit seen, by one reader thread that every process asking
  // for it shares, instead of a thread of this process's own: many long-lived children
  // then cost one thread and far fewer wake-ups. Its callbacks run on that thread, so they
  // must be quick, must never wait for another process, and must not release this one.
  // Without pidfd support (old kernels) the process gets its own thread anyway.
  bool shared_reader = false;
};

// How a child ended: an exit code or the signal that terminated it. Both absent means
// the status could not be collected (something else reaped the child).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  // "exit code 3", "signal 9 (Killed)", "exit status unknown".
  std::string describe() const;
};

struct CapturedOutput {
  std::string bytes;  // raw bytes, not necessarily UTF-8
  bool truncated = false;
};

class Process {
 public:
  // Starts the child. Errors: "empty argument vector", "program not found: NAME",
  // "working folder not found: PATH", "cannot start PATH: <os error>", ...
  static Result<Process> spawn(const SpawnOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is killed with its whole group and reaped. What the output pipes
  // already hold is read first (up to the caps), even while a batching pause holds it back.
  ~Process();

  pid_t pid() const;
  // The pid while the child has not been reaped; absent afterwards.
  std::optional<pid_t> unreaped_pid() const;

  // Writes all of `data` to the child's stdin (StdinMode::pipe only). Blocks while the
  // pipe is full; gives up when `stop` is requested or the child has finished.
  Status write_stdin(std::string_view data, std::stop_token stop = {});
  // Closes the write end so the child sees end of file. Idempotent.
  void close_stdin();

  // A process counts as finished once it is reaped and its output is collected (end of
  // file on the pipes, or the drain time after exit has passed).
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Absent when `stop` was requested first; returns promptly after the request.
  std::optional<ExitStatus> wait(std::stop_token stop);
  // Waits until `deadline` or a stop request, whichever comes first.
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

  // Sends `signal` to every process of the child's group. A group that has already gone
  // is not an error.
  Status kill_group(int signal);
  // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to the group;
  // waits for the child.
  ExitStatus terminate_then_kill(std::chrono::milliseconds grace);

  // What has been kept so far (copies; safe while the child runs).
  CapturedOutput stdout_output() const;
  CapturedOutput stderr_output() const;

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_text;  // raw bytes
  std::string stderr_text;  // raw bytes (empty when merged)
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;  // the timeout passed and the group was killed
  bool cancelled = false;  // `stop` was requested and the group was killed
};

// Runs a short command to the end. On timeout or stop request the whole group is killed
// (SIGKILL) and the output read so far is returned with the flag set. A zero timeout
// means none. With StdinMode::pipe the child's stdin is closed right away.
Result<ProcessOutput> run(const SpawnOptions& options, std::chrono::milliseconds timeout = {},
                          std::stop_token stop = {});

// Test seam for a failing pipe read, which a healthy pipe never gives: when installed, every
// read of a child's output asks it first (`is_stdout` names the stream) and fails with the
// errno it returns (0: read as usual). Returns the previous injector; empty removes it.
using OutputReadFaultInjector = std::function<int(bool is_stdout)>;
OutputReadFaultInjector set_output_read_fault_injector(OutputReadFaultInjector injector);

// What all open output pipes have grown by beyond their first size, in bytes.
std::size_t grown_output_pipe_bytes();

// Finds a program name on a PATH value the way spawn does; absent when not found.
std::optional<std::filesystem::path> find_on_path(std::string_view program, std::string_view path_value);

// The search path used when an environment has no PATH.
inline constexpr std::string_view kFallbackSearchPath = "/bin:/usr/bin";

}  // namespace halvet::platform
