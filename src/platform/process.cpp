#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/files.h"

namespace halvet::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the reader wakes this often to look for the child's exit.
constexpr int kExitPollMs = 10;
// A blocked stdin write looks at its stop token this often.
constexpr int kStdinPollMs = 50;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a descriptor to 3 or above so the dup2 file actions onto 0-2 never collide with
// it (possible when the parent runs with a standard stream closed).
int lift_fd(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return lifted;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

Status open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + os_error_text(errno));
  p.read = lift_fd(fds[0]);
  p.write = lift_fd(fds[1]);
  if (p.read < 0 || p.write < 0) return fail("cannot create a pipe: " + os_error_text(errno));
  return ok();
}

Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("cannot configure a pipe: " + os_error_text(errno));
  return ok();
}

// Asks for a pipe of `bytes` (when not 0) and answers the capacity it has, 0 when unknown.
std::size_t resize_pipe(int fd, std::size_t bytes) {
  if (bytes > 0) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) {
    std::string text = "signal " + std::to_string(*signal);
    if (const char* abbrev = ::sigabbrev_np(*signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  return "exit status unknown";
}

std::optional<std::filesystem::path> find_on_path(std::string_view program, std::string_view path_value) {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t pos = 0;
  while (pos <= path_value.size()) {
    std::size_t end = path_value.find(':', pos);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view dir = path_value.substr(pos, end - pos);
    pos = end + 1;
    // Empty and relative entries would mean "wherever the child happens to run": skipped.
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int wake_fd = -1;
  int stdin_fd = -1;

  std::size_t out_cap = 0;
  std::size_t err_cap = 0;
  std::size_t out_pipe_bytes = 0;  // the pipes' capacities, 0 when unknown
  std::size_t err_pipe_bytes = 0;
  std::chrono::milliseconds batch{0};
  OutputCallback on_stdout;
  OutputCallback on_stderr;
  std::function<void()> on_finish;
  std::chrono::milliseconds drain{0};

  std::mutex mutex;  // guards everything below and the reaping itself
  std::condition_variable_any cv;
  bool reaped = false;
  bool finished = false;
  ExitStatus status;
  CapturedOutput out;
  CapturedOutput err;

  std::mutex stdin_mutex;  // guards stdin_fd
  std::atomic<bool> abandon{false};
  std::thread monitor;

  ~State() {
    close_fd(pidfd);
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(wake_fd);
    close_fd(stdin_fd);
  }

  void wake() {
    if (wake_fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Collects the exit status if the child has ended. Only the monitor thread calls it.
  bool try_reap() {
    std::lock_guard lock(mutex);
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) return false;
      diag(DiagLevel::warn, "cannot collect the status of child " + std::to_string(pid) + ": " + os_error_text(errno));
    } else {
      status = decode_wait_status(st);
    }
    reaped = true;
    cv.notify_all();
    return true;
  }

  void deliver(bool is_out, const char* data, std::size_t n) {
    std::string_view chunk(data, n);
    const OutputCallback& cb = is_out ? on_stdout : on_stderr;
    if (cb) cb(chunk);
    std::lock_guard lock(mutex);
    CapturedOutput& dst = is_out ? out : err;
    std::size_t cap = is_out ? out_cap : err_cap;
    std::size_t room = dst.bytes.size() < cap ? cap - dst.bytes.size() : 0;
    if (n > room) dst.truncated = true;
    dst.bytes.append(chunk.substr(0, std::min(room, n)));
  }

  // Reads one chunk; closes the descriptor at end of file or on a hard error. Answers the
  // bytes read.
  std::size_t read_from(int& fd, bool is_out, char* buf, std::size_t size) {
    ssize_t n = ::read(fd, buf, size);
    if (n > 0) {
      deliver(is_out, buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) close_fd(fd);
    return 0;
  }

  // The pause between reads of a batching reader: ends early when the child exits or the
  // process is released.
  void pause_between_reads() {
    pollfd fds[2];
    int count = 0;
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    if (wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};
    const int timeout = static_cast<int>(pidfd >= 0 ? batch.count() : std::min<long long>(batch.count(), kExitPollMs));
    while (::poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno == EINTR) {
    }
  }

  // Reader and reaper: runs from spawn until the child is reaped and its output collected.
  void run_monitor() {
    std::vector<char> buffer(std::max<std::size_t>({64 * 1024, out_pipe_bytes, err_pipe_bytes}));
    bool done_reaping = false;
    Clock::time_point drain_until{};
    for (;;) {
      if (!done_reaping && try_reap()) {
        done_reaping = true;
        drain_until = Clock::now() + drain;
      }
      bool pipes_open = out_fd >= 0 || err_fd >= 0;
      if (done_reaping && (!pipes_open || abandon.load() || Clock::now() >= drain_until)) break;

      pollfd fds[4];
      int count = 0;
      int out_i = -1, err_i = -1, wake_i = -1;
      if (out_fd >= 0) { out_i = count; fds[count++] = {out_fd, POLLIN, 0}; }
      if (err_fd >= 0) { err_i = count; fds[count++] = {err_fd, POLLIN, 0}; }
      if (!done_reaping && pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
      if (wake_fd >= 0) { wake_i = count; fds[count++] = {wake_fd, POLLIN, 0}; }

      int timeout = -1;
      if (done_reaping) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(left, 0));
      } else if (pidfd < 0 || abandon.load()) {
        timeout = kExitPollMs;
      }
      int rc = ::poll(fds, static_cast<nfds_t>(count), timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        diag(DiagLevel::warn, "child output poll failed: " + os_error_text(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
        continue;
      }
      constexpr short ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
      std::size_t out_read = 0, err_read = 0;
      if (out_i >= 0 && (fds[out_i].revents & ready)) out_read = read_from(out_fd, true, buffer.data(), buffer.size());
      if (err_i >= 0 && (fds[err_i].revents & ready)) err_read = read_from(err_fd, false, buffer.data(), buffer.size());
      bool woken = false;
      if (wake_i >= 0 && (fds[wake_i].revents & POLLIN)) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
        woken = true;
      }
      // Batching: after a read that left the pipes far from full, let output gather.
      const auto half_full = [](std::size_t got, std::size_t capacity) { return capacity > 0 && got >= capacity / 2; };
      if (batch.count() > 0 && !done_reaping && !woken && !abandon.load() && (out_read > 0 || err_read > 0) &&
          !half_full(out_read, out_pipe_bytes) && !half_full(err_read, err_pipe_bytes))
        pause_between_reads();
    }
    close_fd(out_fd);
    close_fd(err_fd);
    {
      std::lock_guard lock(mutex);
      finished = true;
      cv.notify_all();
    }
    if (on_finish) on_finish();
  }

  // Sends a signal to the group; before the child is reaped its pid cannot have been
  // reused, so the leader is signalled directly too (in case it left its group).
  Status signal_group(int sig) {
    std::lock_guard lock(mutex);
    bool sent = ::kill(-pid, sig) == 0;
    int group_errno = errno;
    // The leader is signalled on its own only when it has left its group: a second signal
    // would reach a process whose handler already ran and may have been reset.
    if (!reaped && (!sent || ::getpgid(pid) != pid) && ::kill(pid, sig) == 0) sent = true;
    if (sent || group_errno == ESRCH) return ok();
    return fail("cannot signal process group " + std::to_string(pid) + ": " + os_error_text(group_errno));
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex);
      if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
    }
    abandon.store(true);
    wake();
    {
      std::lock_guard lock(stdin_mutex);
      close_fd(stdin_fd);
    }
    if (monitor.joinable()) monitor.join();
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (state_) state_->shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (state_) state_->shutdown();
}

pid_t Process::pid() const { return state_->pid; }

std::optional<pid_t> Process::unreaped_pid() const {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return std::nullopt;
  return state_->pid;
}

Result<Process> Process::spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("empty argument vector");
  for (const auto& arg : options.argv)
    if (has_nul(arg)) return fail("invalid argument: contains a NUL byte");

  std::map<std::string, std::string> env = options.env ? *options.env : env_snapshot();
  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return fail("invalid environment variable name or value: " + name);
    env_lines.push_back(name + "=" + value);
  }

  const std::string& program = options.argv[0];
  std::filesystem::path exe;
  if (program.find('/') != std::string::npos) {
    exe = program;
  } else {
    auto it = env.find("PATH");
    auto found = find_on_path(program, it != env.end() ? std::string_view(it->second) : kFallbackSearchPath);
    if (!found) return fail("program not found: " + program);
    exe = *found;
  }

  if (options.cwd) {
    struct stat st {};
    if (::stat(options.cwd->c_str(), &st) != 0)
      return fail("working folder not found: " + options.cwd->string() + ": " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode))
      return fail("working folder not found: " + options.cwd->string() + ": " + os_error_text(ENOTDIR));
  }

  Pipe out_pipe, err_pipe, in_pipe;
  if (auto s = open_pipe(out_pipe); !s) return fail(s.error());
  if (!options.merge_stderr)
    if (auto s = open_pipe(err_pipe); !s) return fail(s.error());
  if (options.stdin_mode == StdinMode::pipe)
    if (auto s = open_pipe(in_pipe); !s) return fail(s.error());

  auto state = std::make_unique<State>();
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return fail("cannot create an event descriptor: " + os_error_text(errno));
  if (auto s = set_nonblocking(out_pipe.read); !s) return fail(s.error());
  if (err_pipe.read >= 0)
    if (auto s = set_nonblocking(err_pipe.read); !s) return fail(s.error());
  std::size_t out_pipe_bytes = 0, err_pipe_bytes = 0;
  if (options.output_pipe_bytes > 0 || options.output_batch.count() > 0) {
    out_pipe_bytes = resize_pipe(out_pipe.read, options.output_pipe_bytes);
    if (err_pipe.read >= 0) err_pipe_bytes = resize_pipe(err_pipe.read, options.output_pipe_bytes);
  }
  if (in_pipe.write >= 0)
    if (auto s = set_nonblocking(in_pipe.write); !s) return fail(s.error());

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return fail("cannot prepare the child: " + os_error_text(rc));
  setup.actions_ok = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return fail("cannot prepare the child: " + os_error_text(rc));
  setup.attr_ok = true;

  auto check = [](int r) { return r == 0; };
  bool prepared = true;
  if (options.stdin_mode == StdinMode::pipe)
    prepared &= check(posix_spawn_file_actions_adddup2(&setup.actions, in_pipe.read, 0));
  else
    prepared &= check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  prepared &= check(posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write, 1));
  prepared &= check(posix_spawn_file_actions_adddup2(
      &setup.actions, options.merge_stderr ? out_pipe.write : err_pipe.write, 2));
  // Nothing of the parent beyond 0-2 reaches the child, close-on-exec or not.
  prepared &= check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
  if (options.cwd) prepared &= check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str()));

  sigset_t empty, all;
  sigemptyset(&empty);
  // Every bit set, not sigfillset: that one leaves out glibc's internal real-time signals,
  // which posix_spawn would otherwise hand to the new program as ignored.
  std::memset(&all, 0xff, sizeof all);
  // A new session makes the child the leader of a new group as well; asking for both would
  // fail (a session leader cannot change its group).
  const short group_flag = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  prepared &= check(posix_spawnattr_setflags(
      &setup.attr, static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)));
  if (!options.new_session) prepared &= check(posix_spawnattr_setpgroup(&setup.attr, 0));
  prepared &= check(posix_spawnattr_setsigmask(&setup.attr, &empty));
  // Default dispositions for every signal: the parent ignores SIGPIPE, the child must not.
  prepared &= check(posix_spawnattr_setsigdefault(&setup.attr, &all));
  if (!prepared) return fail("cannot prepare the child: " + os_error_text(ENOMEM));

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_lines.size() + 1);
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail("cannot start " + exe.string() + ": " + os_error_text(rc));

  // The child holds its own copies now.
  close_fd(out_pipe.write);
  close_fd(err_pipe.write);
  close_fd(in_pipe.read);

  state->pid = pid;
  // Readable once the child exits. Absent on old kernels: the monitor then polls.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  state->out_fd = std::exchange(out_pipe.read, -1);
  state->err_fd = std::exchange(err_pipe.read, -1);
  state->stdin_fd = std::exchange(in_pipe.write, -1);
  state->out_cap = options.stdout_cap;
  state->err_cap = options.stderr_cap;
  state->on_stdout = options.on_stdout;
  state->on_stderr = options.on_stderr;
  state->on_finish = options.on_finish;
  state->drain = options.output_drain;
  state->out_pipe_bytes = out_pipe_bytes;
  state->err_pipe_bytes = err_pipe_bytes;
  state->batch = options.output_batch;
  try {
    State* raw = state.get();
    state->monitor = std::thread([raw] { raw->run_monitor(); });
  } catch (const std::system_error& e) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return fail(std::string("cannot start the output reader: ") + e.what());
  }
  return Process(std::move(state));
}

Status Process::write_stdin(std::string_view data, std::stop_token stop) {
  State& s = *state_;
  std::lock_guard lock(s.stdin_mutex);
  if (s.stdin_fd < 0) return fail("the child's standard input is not open");

  // A write to a pipe whose reader has gone raises SIGPIPE: keep it blocked in this
  // thread and discard one that the write itself produced.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  Status result = ok();
  while (!data.empty()) {
    ssize_t n = ::write(s.stdin_fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (stop.stop_requested()) {
        result = fail("cancelled");
        break;
      }
      {
        std::lock_guard state_lock(s.mutex);
        if (s.finished) {
          result = fail("the child has exited");
          break;
        }
      }
      pollfd p{s.stdin_fd, POLLOUT, 0};
      ::poll(&p, 1, kStdinPollMs);
      continue;
    }
    int e = errno;
    if (e == EPIPE && !was_pending) {
      timespec zero{};
      ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    result = fail("cannot write to the child's standard input: " + os_error_text(e));
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

void Process::close_stdin() {
  std::lock_guard lock(state_->stdin_mutex);
  close_fd(state_->stdin_fd);
}

std::optional<ExitStatus> Process::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (!state_->finished) return std::nullopt;
  return state_->status;
}

ExitStatus Process::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->finished; });
  return state_->status;
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
  return wait_until(Clock::now() + timeout, {});
}

std::optional<ExitStatus> Process::wait(std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait(lock, stop, [&] { return state_->finished; })) return std::nullopt;
  return state_->status;
}

std::optional<ExitStatus> Process::wait_until(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_until(lock, stop, deadline, [&] { return state_->finished; })) return std::nullopt;
  return state_->status;
}

Status Process::kill_group(int signal) { return state_->signal_group(signal); }

ExitStatus Process::terminate_then_kill(std::chrono::milliseconds grace) {
  (void)kill_group(SIGTERM);
  auto status = wait_for(grace);
  // Stragglers of the group (or a leader that ignored SIGTERM) end now.
  (void)kill_group(SIGKILL);
  return status ? *status : wait();
}

CapturedOutput Process::stdout_output() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

CapturedOutput Process::stderr_output() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

Result<ProcessOutput> run(const SpawnOptions& options, std::chrono::milliseconds timeout, std::stop_token stop) {
  auto process = Process::spawn(options);
  if (!process) return fail(process.error());
  if (options.stdin_mode == StdinMode::pipe) process->close_stdin();

  std::optional<ExitStatus> status = timeout.count() > 0
                                         ? process->wait_until(Clock::now() + timeout, stop)
                                         : process->wait(stop);
  ProcessOutput result;
  if (!status) {
    if (stop.stop_requested()) result.cancelled = true;
    else result.timed_out = true;
    (void)process->kill_group(SIGKILL);
    status = process->wait();
  }
  result.status = *status;
  CapturedOutput out = process->stdout_output();
  CapturedOutput err = process->stderr_output();
  result.stdout_text = std::move(out.bytes);
  result.stdout_truncated = out.truncated;
  result.stderr_text = std::move(err.bytes);
  result.stderr_truncated = err.truncated;
  return result;
}

}  // namespace halvet::platform
