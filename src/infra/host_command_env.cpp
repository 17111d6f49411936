#include "infra/host_command_env.h"

#include <unordered_set>

#include "infra/environment.h"
#include "infra/text.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

constexpr char kPathSeparator = ':';
constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

// Entries of a search path as the platform splits it: at every ":", no quoting. Empty
// entries are kept here and dropped by push_unique_path.
std::vector<std::string> split_search_path(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = text.find(kPathSeparator, start);
    out.emplace_back(text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

class UniquePaths {
 public:
  // Appends `entry` unless it is empty or already present (compared byte for byte).
  void push(std::string entry) {
    if (entry.empty() || !seen_.insert(entry).second) return;
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string>& entries() { return entries_; }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> entries_;
};

// Every entry of the variable, unchanged.
void push_env_dirs(std::string_view name, std::vector<std::string>& out) {
  const std::optional<std::string> value = env_get_raw(name);
  if (!value) return;
  for (std::string& entry : split_search_path(*value)) out.push_back(std::move(entry));
}

// Every entry of the variable joined with `sub`. An empty entry would turn into a
// relative folder ("bin"), searched from whatever the child's working folder is, so it is
// skipped.
void push_env_subdirs(std::string_view name, std::string_view sub, std::vector<std::string>& out) {
  const std::optional<std::string> value = env_get_raw(name);
  if (!value) return;
  for (const std::string& entry : split_search_path(*value)) {
    if (entry.empty()) continue;
    out.push_back((fs::path(entry) / sub).native());
  }
}

// $HOME, else $USERPROFILE; an empty value counts as unset for the same reason as above.
std::optional<fs::path> tool_home() {
  for (std::string_view name : {"HOME", "USERPROFILE"}) {
    if (std::optional<std::string> value = env_get_raw(name); value && !value->empty()) {
      return fs::path(*value);
    }
  }
  return std::nullopt;
}

std::vector<std::string> tool_folder_candidates() {
  std::vector<std::string> out;
  push_env_dirs("XDG_BIN_HOME", out);
  if (const std::optional<fs::path> home = tool_home()) {
    for (const char* sub : {".local/bin", "bin", ".cargo/bin", "go/bin", ".bun/bin", ".deno/bin", ".pyenv/shims"}) {
      out.push_back((*home / sub).native());
    }
  }
  push_env_subdirs("CARGO_HOME", "bin", out);
  push_env_subdirs("GOPATH", "bin", out);
  push_env_dirs("PNPM_HOME", out);
  push_env_subdirs("BUN_INSTALL", "bin", out);
  push_env_subdirs("DENO_INSTALL", "bin", out);
  push_env_subdirs("NPM_CONFIG_PREFIX", "bin", out);
  push_env_subdirs("PYENV_ROOT", "shims", out);
  return out;
}

// The entries joined with ":", or nothing when an entry holds ":" itself.
std::optional<std::string> join_search_path(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(kPathSeparator) != std::string::npos) return std::nullopt;
    if (i > 0) out.push_back(kPathSeparator);
    out.append(entries[i]);
  }
  return out;
}

}  // namespace

HostCommandEnvCell::~HostCommandEnvCell() { delete value_.load(std::memory_order_acquire); }

const HostCommandEnv* HostCommandEnvCell::peek() const { return value_.load(std::memory_order_acquire); }

const HostCommandEnv& HostCommandEnvCell::store(HostCommandEnv value) {
  auto* fresh = new HostCommandEnv(std::move(value));
  const HostCommandEnv* expected = nullptr;
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;
  return *expected;
}

const HostCommandEnv& HostCommandEnvCell::get() {
  if (const HostCommandEnv* value = peek()) return *value;
  return store(build_host_command_env());
}

namespace {
// Never destroyed: launchers on detached threads may still read it while the process exits.
HostCommandEnvCell& process_cell() {
  static HostCommandEnvCell* cell = new HostCommandEnvCell;
  return *cell;
}
}  // namespace

const HostCommandEnv& host_command_env() { return process_cell().get(); }

const HostCommandEnv& store_host_command_env(HostCommandEnv value) { return process_cell().store(std::move(value)); }

HostCommandEnv build_host_command_env() {
  const std::optional<std::string> inherited_text = env_get_raw("PATH");

  UniquePaths merged;
  for (std::string& entry : split_search_path(inherited_text.value_or(""))) merged.push(std::move(entry));
  UniquePaths candidates;
  for (std::string& entry : tool_folder_candidates()) candidates.push(std::move(entry));
  for (std::string& entry : candidates.entries()) merged.push(std::move(entry));

  HostCommandEnv out;
  const std::vector<std::string>& dirs = merged.entries();
  out.path_dirs.assign(dirs.begin(), dirs.end());
  const std::optional<std::string> joined = join_search_path(dirs);
  out.env["PATH"] = sanitize_utf8(joined ? *joined : inherited_text.value_or(""));
  const std::optional<std::string> pathext = env_get("PATHEXT");
  out.env["PATHEXT"] = normalize_pathext(pathext ? std::optional<std::string_view>(*pathext) : std::nullopt);
  return out;
}

std::vector<fs::path> split_unique_paths(std::optional<std::string_view> path_text) {
  UniquePaths unique;
  for (std::string& entry : split_search_path(path_text.value_or(""))) unique.push(std::move(entry));
  return {unique.entries().begin(), unique.entries().end()};
}

std::string normalize_pathext(std::optional<std::string_view> value) {
  if (!value) return std::string(kDefaultPathext);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = value->find(';', start);
    const std::string_view piece =
        trim(value->substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(';');
      if (piece.front() != '.') out.push_back('.');
      out.append(ascii_upper(piece));
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out.empty() ? std::string(kDefaultPathext) : out;
}

}  // namespace halvet
