#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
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
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>

#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/files.h"
#include "platform/orphan_reaper.h"

namespace halvet::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What all output pipes together may grow by (see SpawnOptions::output_pipe_bytes).
constexpr std::size_t kGrownPipeBudget = 32u << 20;
std::atomic<std::size_t>& grown_pipe_bytes() {
  static std::atomic<std::size_t> bytes{0};
  return bytes;
}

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

std::size_t grown_output_pipe_bytes() { return grown_pipe_bytes().load(); }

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

namespace {

std::mutex& read_fault_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
OutputReadFaultInjector& read_fault_injector() {
  static auto* f = new OutputReadFaultInjector;
  return *f;
}
std::atomic<bool> read_fault_installed{false};

// ::read of one output pipe, through the test seam when one is installed.
ssize_t read_output(int fd, bool is_out, char* buf, std::size_t size) {
  if (read_fault_installed.load(std::memory_order_relaxed)) {
    OutputReadFaultInjector injector;
    {
      std::lock_guard lock(read_fault_mutex());
      injector = read_fault_injector();
    }
    if (injector) {
      if (const int error = injector(is_out); error != 0) {
        errno = error;
        return -1;
      }
    }
  }
  return ::read(fd, buf, size);
}

}  // namespace

OutputReadFaultInjector set_output_read_fault_injector(OutputReadFaultInjector injector) {
  std::lock_guard lock(read_fault_mutex());
  read_fault_installed.store(static_cast<bool>(injector));
  return std::exchange(read_fault_injector(), std::move(injector));
}

class SharedOutputReader;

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
  std::size_t out_pipe_limit = 0;  // what each pipe may still grow to
  std::size_t err_pipe_limit = 0;
  std::size_t out_pipe_granted = 0;  // what each has grown by, out of kGrownPipeBudget
  std::size_t err_pipe_granted = 0;
  std::chrono::milliseconds batch{0};
  OutputCallback on_stdout;
  OutputCallback on_stderr;
  OutputErrorCallback on_stdout_error;
  OutputErrorCallback on_stderr_error;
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

  // With the shared reader: its key for this state, and whether it has let go of it for
  // good (guarded by `mutex`; the state may be destroyed once this is set).
  SharedOutputReader* reader = nullptr;
  std::uint64_t reader_key = 0;
  int reader_answer = 0;  // 1 served, -1 refused (guarded by `mutex`)
  bool released = false;
  bool reader_done = false;  // the reader thread's own: finished, events are stale
  // Touched by the shared reader's thread only.
  struct Watch {
    State* state = nullptr;
    int which = 0;  // 0 stdout, 1 stderr, 2 the pidfd
    bool paused = false;
    std::uint64_t pause_seq = 0;
  };
  Watch watches[3];
  Clock::time_point drain_until{};

  ~State() {
    close_fd(pidfd);
    close_output(true);
    close_output(false);
    close_fd(wake_fd);
    close_fd(stdin_fd);
  }

  void wake() {
    if (wake_fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Collects the exit status if the child has ended. Only the thread reading the output
  // (its own monitor or the shared reader) calls it.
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
    note_reaped_child(pid);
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

  // Tells the stream's error callback why a read failed.
  void report_read_error(bool is_out, int error) {
    const OutputErrorCallback& cb = is_out ? on_stdout_error : on_stderr_error;
    if (cb) cb(os_error_text(error));
  }

  // Reads one chunk; closes the descriptor at end of file or on a hard error (reported
  // first). Answers the bytes read.
  std::size_t read_from(bool is_out, char* buf, std::size_t size) {
    ssize_t n = read_output(is_out ? out_fd : err_fd, is_out, buf, size);
    if (n > 0) {
      deliver(is_out, buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n < 0) report_read_error(is_out, errno);
    close_output(is_out);
    return 0;
  }

  // On release: reads what the output pipes still hold, without waiting, until each is
  // empty or its capture is full, so output the reader had not yet taken (a batching pause
  // holds it back) is kept. Leaves the descriptors open for the caller to close.
  void drain_held_output(char* buf, std::size_t size) {
    for (const bool is_out : {true, false}) {
      const int fd = is_out ? out_fd : err_fd;
      for (;;) {
        std::size_t room = 0;
        {
          std::lock_guard lock(mutex);
          const CapturedOutput& kept = is_out ? out : err;
          const std::size_t cap = is_out ? out_cap : err_cap;
          room = kept.bytes.size() < cap ? cap - kept.bytes.size() : 0;
        }
        if (fd < 0 || room == 0) break;
        const ssize_t n = ::read(fd, buf, std::min(size, room));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        deliver(is_out, buf, static_cast<std::size_t>(n));
      }
    }
  }

  // Whether a read of `got` bytes found the pipe at least half full. Such a pipe is doubled
  // (up to its limit) so that a busy stream is taken in fewer, larger reads; one the kernel
  // refuses to grow stays as it is.
  // All pipes together grow by at most kGrownPipeBudget bytes, so many busy children never
  // push the user past the kernel's pipe limit, beyond which new pipes of every program of
  // the user would shrink.
  bool read_half_full(bool is_out, std::size_t got) {
    std::size_t& capacity = is_out ? out_pipe_bytes : err_pipe_bytes;
    std::size_t& limit = is_out ? out_pipe_limit : err_pipe_limit;
    std::size_t& granted = is_out ? out_pipe_granted : err_pipe_granted;
    if (capacity == 0 || got < capacity / 2) return false;
    const int fd = is_out ? out_fd : err_fd;
    if (fd >= 0 && capacity < limit) {
      const std::size_t extra = std::min(capacity * 2, limit) - capacity;
      if (grown_pipe_bytes().fetch_add(extra) + extra > kGrownPipeBudget) {
        grown_pipe_bytes().fetch_sub(extra);
        limit = capacity;
        return true;
      }
      const std::size_t grown = resize_pipe(fd, capacity + extra);
      const std::size_t kept = grown > capacity ? std::min(grown - capacity, extra) : 0;
      grown_pipe_bytes().fetch_sub(extra - kept);
      granted += kept;
      if (kept > 0) capacity += kept;
      else limit = capacity;
    }
    return true;
  }

  // Closes one output pipe and gives back what it had grown by.
  void close_output(bool is_out) {
    close_fd(is_out ? out_fd : err_fd);
    std::size_t& granted = is_out ? out_pipe_granted : err_pipe_granted;
    grown_pipe_bytes().fetch_sub(granted);
    granted = 0;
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
    std::vector<char> buffer(std::max<std::size_t>({64 * 1024, out_pipe_limit, err_pipe_limit}));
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
      if (out_i >= 0 && (fds[out_i].revents & ready)) out_read = read_from(true, buffer.data(), buffer.size());
      if (err_i >= 0 && (fds[err_i].revents & ready)) err_read = read_from(false, buffer.data(), buffer.size());
      bool woken = false;
      if (wake_i >= 0 && (fds[wake_i].revents & POLLIN)) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
        woken = true;
      }
      // Batching: after a read that left the pipes far from full, let output gather.
      const bool out_busy = read_half_full(true, out_read);
      const bool err_busy = read_half_full(false, err_read);
      if (batch.count() > 0 && !done_reaping && !woken && !abandon.load() && (out_read > 0 || err_read > 0) &&
          !out_busy && !err_busy)
        pause_between_reads();
    }
    if (abandon.load()) drain_held_output(buffer.data(), buffer.size());
    close_output(true);
    close_output(false);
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
    if (reader) leave_shared_reader();
  }

  // Asks the shared reader to let go and waits until it has.
  void leave_shared_reader();
};

// One thread that reads the output and sees the exit of every process spawned with
// `shared_reader`. Each pipe is armed one-shot in an epoll set; after a read that left the
// pipe far from full it stays disarmed for the process's batch time, so a steady writer's
// output is taken in few, large reads, and pauses falling due close together are served in
// one wake-up. A child's exit re-arms its pipes at once.
class SharedOutputReader {
 public:
  // The process-wide reader, started on first use; null when its thread cannot start.
  static SharedOutputReader* get() {
    static SharedOutputReader* reader = [] {
      auto* r = new SharedOutputReader();
      if (!r->start()) {
        delete r;
        return static_cast<SharedOutputReader*>(nullptr);
      }
      return r;
    }();
    return reader;
  }

  // Starts serving `state`, whose pidfd and output descriptors are open. The reader thread
  // registers them itself (so no event can come before it knows the state); false when it
  // could not, and then nothing of the state is watched.
  bool add(Process::State* state) {
    for (int which = 0; which < 3; ++which) state->watches[which] = {state, which, false, 0};
    {
      std::lock_guard lock(mutex_);
      state->reader_key = ++next_key_;
      incoming_.push_back(state);
    }
    wake();
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->reader_answer != 0; });
    if (state->reader_answer < 0) return false;
    state->reader = this;
    return true;
  }

  // The state's process has been released: end its service as soon as the child is reaped.
  void abandon(std::uint64_t key) {
    {
      std::lock_guard lock(mutex_);
      abandoning_.push_back(key);
    }
    wake();
  }

 private:
  struct Timer {
    Clock::time_point due;
    std::uint64_t key;
    int which;  // 0/1: re-arm that pipe; -1: the drain time has passed
    std::uint64_t seq;
    bool operator>(const Timer& other) const { return due > other.due; }
  };

  // Pauses falling due within this much of each other are served in one wake-up.
  static constexpr auto kCoalesce = std::chrono::milliseconds(5);

  bool start() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
      diag(DiagLevel::warn, "cannot start the shared output reader: " + os_error_text(errno));
      close_fd(epoll_fd_);
      close_fd(wake_fd_);
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    std::string problem;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      problem = os_error_text(errno);
    } else {
      try {
        std::thread([this] { run(); }).detach();
        return true;
      } catch (const std::system_error& e) {
        problem = e.what();
      }
    }
    diag(DiagLevel::warn, "cannot start the shared output reader: " + problem);
    close_fd(epoll_fd_);
    close_fd(wake_fd_);
    return false;
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  static int watched_fd(Process::State* s, int which) {
    return which == 0 ? s->out_fd : which == 1 ? s->err_fd : s->pidfd;
  }

  // Adds or re-arms one descriptor of `s` (a closed one is skipped).
  bool arm(Process::State* s, int which, int op) {
    const int fd = watched_fd(s, which);
    if (fd < 0) return true;
    epoll_event ev{};
    ev.events = which == 2 ? EPOLLIN : (EPOLLIN | EPOLLONESHOT);
    ev.data.ptr = &s->watches[which];
    return ::epoll_ctl(epoll_fd_, op, fd, &ev) == 0;
  }

  void forget(Process::State* s, int which) {
    const int fd = watched_fd(s, which);
    if (fd < 0) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    if (which != 2) s->close_output(which == 0);  // the pidfd stays the state's to close
  }

  Process::State* lookup(std::uint64_t key) {
    auto it = active_.find(key);
    return it == active_.end() ? nullptr : it->second;
  }

  void take_requests() {
    std::vector<Process::State*> incoming;
    std::vector<std::uint64_t> abandoning;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(incoming_);
      abandoning.swap(abandoning_);
    }
    for (auto* s : incoming) {
      int added = 0;
      while (added < 3 && arm(s, added, EPOLL_CTL_ADD)) ++added;
      const int error = errno;
      if (added == 3) {
        active_.emplace(s->reader_key, s);
        buffer_.resize(std::max({buffer_.size(), s->out_pipe_limit, s->err_pipe_limit}));
      } else {
        diag(DiagLevel::warn, "the shared output reader cannot watch a child: " + os_error_text(error));
        while (added > 0) {
          --added;
          if (const int fd = watched_fd(s, added); fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
      std::lock_guard lock(s->mutex);
      s->reader_answer = added == 3 ? 1 : -1;
      s->cv.notify_all();
    }
    // A key already gone belongs to a process whose service ended on its own.
    for (auto key : abandoning)
      if (auto* s = lookup(key)) check_finished(s);
  }

  void resume_pipes(Process::State* s) {
    for (int which = 0; which < 2; ++which) {
      auto& w = s->watches[which];
      if (!w.paused) continue;
      w.paused = false;
      arm(s, which, EPOLL_CTL_MOD);
    }
  }

  void on_pipe(Process::State* s, int which) {
    int& fd = which == 0 ? s->out_fd : s->err_fd;
    if (fd < 0) return;
    const ssize_t n = read_output(fd, which == 0, buffer_.data(), buffer_.size());
    if (n > 0) {
      s->deliver(which == 0, buffer_.data(), static_cast<std::size_t>(n));
      const bool half_full = s->read_half_full(which == 0, static_cast<std::size_t>(n));
      if (s->batch.count() > 0 && !s->reaped && !s->abandon.load() && !half_full) {
        auto& w = s->watches[which];
        w.paused = true;
        timers_.push({Clock::now() + s->batch, s->reader_key, which, ++w.pause_seq});
      } else {
        arm(s, which, EPOLL_CTL_MOD);
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      arm(s, which, EPOLL_CTL_MOD);
      return;
    }
    // End of file, or a hard error. Not State::read_from: the pipe must leave the epoll set
    // before it is closed, or a copy of it held elsewhere would keep its events coming.
    if (n < 0) s->report_read_error(which == 0, errno);
    forget(s, which);
    check_finished(s);
  }

  void on_exit_ready(Process::State* s) {
    if (!s->try_reap()) return;  // interrupted: the pidfd stays readable
    forget(s, 2);
    s->drain_until = Clock::now() + s->drain;
    timers_.push({s->drain_until, s->reader_key, -1, 0});
    resume_pipes(s);
    check_finished(s);
  }

  void check_finished(Process::State* s) {
    if (!s->reaped) return;
    const bool pipes_open = s->out_fd >= 0 || s->err_fd >= 0;
    if (pipes_open && !s->abandon.load() && Clock::now() < s->drain_until) return;
    if (pipes_open && s->abandon.load()) s->drain_held_output(buffer_.data(), buffer_.size());
    forget(s, 0);
    forget(s, 1);
    s->reader_done = true;
    {
      std::lock_guard lock(s->mutex);
      s->finished = true;
      s->cv.notify_all();
    }
    if (s->on_finish) s->on_finish();
    active_.erase(s->reader_key);
    // Let go only once this round's events, which may still name it, have been handled.
    finished_.push_back(s);
  }

  void run_timers() {
    const auto horizon = Clock::now() + kCoalesce;
    while (!timers_.empty() && timers_.top().due <= horizon) {
      const Timer t = timers_.top();
      timers_.pop();
      auto* s = lookup(t.key);
      if (!s) continue;
      if (t.which < 0) {
        s->drain_until = Clock::time_point::min();  // due now or within the coalescing time
        check_finished(s);
        continue;
      }
      auto& w = s->watches[t.which];
      if (!w.paused || w.pause_seq != t.seq) continue;
      w.paused = false;
      arm(s, t.which, EPOLL_CTL_MOD);
    }
  }

  void release_finished() {
    for (auto* s : finished_) {
      std::lock_guard lock(s->mutex);
      s->released = true;
      s->cv.notify_all();
    }
    finished_.clear();
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      take_requests();
      run_timers();
      release_finished();
      int timeout = -1;
      if (!timers_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().due - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const int n = ::epoll_wait(epoll_fd_, events, 256, timeout);
      if (n < 0) {
        if (errno != EINTR) {
          diag(DiagLevel::warn, "shared output reader wait failed: " + os_error_text(errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
        }
        continue;
      }
      // Requests first: an event may come for a state added a moment ago.
      take_requests();
      for (int i = 0; i < n; ++i) {
        auto* w = static_cast<Process::State::Watch*>(events[i].data.ptr);
        if (w == nullptr) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
          continue;
        }
        if (w->state->reader_done) continue;  // finished earlier in this round
        if (w->which == 2) on_exit_ready(w->state);
        else on_pipe(w->state, w->which);
      }
      release_finished();
    }
  }

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mutex_;  // guards the request lists and the key counter
  std::vector<Process::State*> incoming_;
  std::vector<std::uint64_t> abandoning_;
  std::uint64_t next_key_ = 0;
  // The reader thread's own.
  std::unordered_map<std::uint64_t, Process::State*> active_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::vector<Process::State*> finished_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

void Process::State::leave_shared_reader() {
  {
    std::lock_guard lock(mutex);
    if (released) return;
  }
  reader->abandon(reader_key);
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return released; });
}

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
    out_pipe_bytes = resize_pipe(out_pipe.read, 0);
    if (err_pipe.read >= 0) err_pipe_bytes = resize_pipe(err_pipe.read, 0);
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
  {
    const auto guard = orphan_sweep_guard();
    rc = ::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc == 0) note_spawned_child(pid);
  }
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
  state->on_stdout_error = options.on_stdout_error;
  state->on_stderr_error = options.on_stderr_error;
  state->on_finish = options.on_finish;
  state->drain = options.output_drain;
  state->out_pipe_bytes = out_pipe_bytes;
  state->err_pipe_bytes = err_pipe_bytes;
  state->out_pipe_limit = std::max(out_pipe_bytes, options.output_pipe_bytes);
  state->err_pipe_limit = std::max(err_pipe_bytes, options.output_pipe_bytes);
  state->batch = options.output_batch;
  if (options.shared_reader && state->pidfd >= 0)
    if (SharedOutputReader* reader = SharedOutputReader::get(); reader && reader->add(state.get()))
      return Process(std::move(state));
  try {
    State* raw = state.get();
    state->monitor = std::thread([raw] { raw->run_monitor(); });
  } catch (const std::system_error& e) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    note_reaped_child(pid);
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
