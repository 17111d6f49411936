#include "platform/orphan_reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <random>
#include <set>
#include <vector>

namespace halvet::platform {

namespace {

struct ReaperState {
  std::shared_mutex sweep;  // shared: a spawn; exclusive: a sweep
  std::mutex children_mutex;
  std::set<pid_t> children;  // started by Process::spawn and not reaped yet
  std::mutex adoption_mutex;
  std::size_t adopting_runs = 0;
  std::atomic<bool> ever_adopted{false};
};

ReaperState& reaper_state() {
  static ReaperState* s = new ReaperState();  // never destroyed: sweeps may run during exit
  return *s;
}

// At most this many bytes of a file under /proc are read.
constexpr std::size_t kProcReadBytes = 1u << 20;

std::string read_proc_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[8192];
  while (out.size() < kProcReadBytes) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// The parent pid from /proc/<pid>/stat (the field after the parenthesised name and state).
pid_t parent_of(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  const char* begin = stat.data() + close + 4;  // ") S " then the parent pid
  pid_t parent = -1;
  std::from_chars(begin, stat.data() + stat.size(), parent);
  return parent;
}

// The run token in the process's environment: none (empty) when it has none.
std::string run_token_of(pid_t pid) {
  const std::string environ = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = std::string(kRunTokenEnv) + "=";
  std::size_t start = 0;
  while (start < environ.size()) {
    std::size_t end = environ.find('\0', start);
    if (end == std::string::npos) end = environ.size();
    const std::string_view entry(environ.data() + start, end - start);
    if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
    start = end + 1;
  }
  return {};
}

// The program's children that Process::spawn did not start.
std::vector<pid_t> adopted_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  std::set<pid_t> own;
  {
    std::lock_guard lock(reaper_state().children_mutex);
    own = reaper_state().children;
  }
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (own.contains(pid) || parent_of(pid) != self) continue;
    out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Rounds of kill and reap: an orphan killed may leave orphans of its own.
constexpr int kSweepRounds = 64;

template <typename Select>
std::size_t sweep(Select&& select) {
  if (!reaper_state().ever_adopted.load()) return 0;
  std::unique_lock lock(reaper_state().sweep);
  std::size_t ended = 0;
  for (int round = 0; round < kSweepRounds; ++round) {
    std::vector<pid_t> chosen;
    for (pid_t pid : adopted_children())
      if (select(pid)) chosen.push_back(pid);
    if (chosen.empty()) break;
    // An adopted child cannot be reaped by anyone else, so its pid stays its own until
    // the waitpid below.
    for (pid_t pid : chosen) ::kill(pid, SIGKILL);
    for (pid_t pid : chosen) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ++ended;
    }
  }
  return ended;
}

}  // namespace

bool adopt_orphaned_descendants() {
  ReaperState& s = reaper_state();
  std::lock_guard lock(s.adoption_mutex);
  if (s.adopting_runs++ > 0) return true;
  const bool set = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  if (set) s.ever_adopted = true;
  return set;
}

void release_orphan_adoption() {
  ReaperState& s = reaper_state();
  std::lock_guard lock(s.adoption_mutex);
  if (s.adopting_runs == 0 || --s.adopting_runs > 0) return;
  // With no run going, orphans go to init again, so a long-lived background process's
  // leftovers never wait as zombies for the next sweep.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

std::string new_run_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = device();
    for (int j = 0; j < 8; ++j, word >>= 4) token += kHex[word & 0xF];
  }
  return token;
}

std::size_t end_run_orphans(std::string_view token) {
  return sweep([&](pid_t pid) {
    const std::string found = run_token_of(pid);
    return found.empty() || found == token;
  });
}

std::size_t end_all_orphans() {
  return sweep([](pid_t) { return true; });
}

std::shared_lock<std::shared_mutex> orphan_sweep_guard() { return std::shared_lock(reaper_state().sweep); }

void note_spawned_child(pid_t pid) {
  std::lock_guard lock(reaper_state().children_mutex);
  reaper_state().children.insert(pid);
}

void note_reaped_child(pid_t pid) {
  std::lock_guard lock(reaper_state().children_mutex);
  reaper_state().children.erase(pid);
}

}  // namespace halvet::platform
