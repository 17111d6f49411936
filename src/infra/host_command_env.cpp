/*
 * Works out where commands are looked up and what environment a child process gets.
 * build_host_command_env merges the inherited PATH with folders derived from tool variables and
 * the home folder, and the result sits in a process-wide cell that is filled once and then read
 * without a lock. child_process_env lays that result over a filtered copy of the process
 * environment, while resolve_command_executable searches whatever path text its caller passes.
 * Because the cell is never refilled, a PATH changed after the first host_command_env call does
 * not reach children through it.
 */
#include "infra/host_command_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <unordered_set>

#include "infra/env_file.h"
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
  // "a::b" gives "a", "" and "b", and "a:" gives "a" and "". An empty text gives no entries at all
  // rather than one empty entry.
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

// The set answers "seen before?" and the vector keeps the order of first arrival. The order
// matters because the earlier of two folders holding the same program wins the search.
class UniquePaths {
 public:
  // Appends `entry` unless it is empty or already present (compared byte for byte).
  void push(std::string entry) {
    if (entry.empty() || !seen_.insert(entry).second) return;
    entries_.push_back(std::move(entry));
  }
  // Returned by mutable reference so that callers can move the strings out. After that the object
  // is spent: seen_ still knows the texts but entries_ holds moved-from strings.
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

bool host_dir_exists(const fs::path& path) {
  // The error_code overload keeps this from throwing: a folder that cannot be examined, for
  // instance for lack of permission, counts as absent.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A non-empty absolute value of the variable.
std::optional<fs::path> absolute_env_dir(std::string_view name) {
  std::optional<std::string> value = env_get_raw(name);
  // A relative value is refused because it would point to a different folder depending on the
  // working folder of the moment.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

void push_if_directory(const fs::path& dir, std::vector<std::string>& out) {
  if (host_dir_exists(dir)) out.push_back(dir.native());
}

// The Node.js version managers' folders, each only when it exists (unlike the fixed
// folders above these are deep paths of one tool's tree, pointless when absent).
void push_node_manager_dirs(std::vector<std::string>& out) {
  const std::optional<fs::path> home = tool_home();
  // The variable decides the branch, not the folder: when VOLTA_HOME is set but has no bin folder,
  // the default under home is not tried.
  if (const std::optional<fs::path> volta = absolute_env_dir("VOLTA_HOME")) {
    push_if_directory(*volta / "bin", out);
  } else if (home) {
    push_if_directory(*home / ".volta" / "bin", out);
  }

  std::vector<fs::path> fnm_roots;
  // FNM_DIR, when usable, is the sole root. Otherwise the roots are tried in the order pushed, and
  // the loop below takes the first whose default alias exists, so at most one fnm folder is added.
  if (const std::optional<fs::path> fnm = absolute_env_dir("FNM_DIR")) {
    fnm_roots.push_back(*fnm);
  } else {
    if (const std::optional<fs::path> data = absolute_env_dir("XDG_DATA_HOME")) fnm_roots.push_back(*data / "fnm");
    if (home) {
      fnm_roots.push_back(*home / ".local" / "share" / "fnm");
      fnm_roots.push_back(*home / ".fnm");
    }
  }
  for (const fs::path& root : fnm_roots) {
    const fs::path bin = root / "aliases" / "default" / "bin";
    if (host_dir_exists(bin)) {
      out.push_back(bin.native());
      break;
    }
  }

  std::optional<fs::path> nvm = absolute_env_dir("NVM_DIR");
  if (!nvm && home) nvm = *home / ".nvm";
  if (nvm) {
    if (std::optional<fs::path> bin = nvm_default_bin_dir(*nvm)) out.push_back(bin->native());
  }
}

// The order here is the search order among the tool folders. The fixed folders under home are
// added without checking that they exist, so one created later is still searched although the list
// is not rebuilt.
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
  push_node_manager_dirs(out);
  return out;
}

// The entries joined with ":", or nothing when an entry holds ":" itself.
std::optional<std::string> join_search_path(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With no quoting, such an entry cannot be written into the text: "/home/a:b/bin" would be
    // read back as "/home/a" and "b/bin".
    if (entries[i].find(kPathSeparator) != std::string::npos) return std::nullopt;
    if (i > 0) out.push_back(kPathSeparator);
    out.append(entries[i]);
  }
  return out;
}

// A node version folder name "v20.11.1" as numbers; absent for anything else.
std::optional<std::vector<unsigned long>> node_version_numbers(std::string_view name) {
  // "v20.11.1" becomes {20, 11, 1}. A dot needs digits before it and the name must end in a digit,
  // so "v20.", "v20..1" and "v20-rc" are all rejected.
  if (name.size() < 2 || name.front() != 'v') return std::nullopt;
  std::vector<unsigned long> numbers;
  unsigned long value = 0;
  bool digits = false;
  for (char c : name.substr(1)) {
    if (c >= '0' && c <= '9') {
      // Tested before the multiplication, so the largest value that can result is 1000000009,
      // which fits even a 32-bit unsigned long.
      if (value > 100000000) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      digits = true;
    } else if (c == '.' && digits) {
      numbers.push_back(value);
      value = 0;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  numbers.push_back(value);
  return numbers;
}

// The first line of a small alias file, trimmed; absent when unreadable or empty.
std::optional<std::string> read_alias_file(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// True when `version` starts with the dotted numbers of `prefix` ("20" matches 20.x.y).
bool version_has_prefix(const std::vector<unsigned long>& version, const std::vector<unsigned long>& prefix) {
  // The size test must come first: std::equal walks the whole prefix and would read past the end
  // of a shorter version.
  return prefix.size() <= version.size() && std::equal(prefix.begin(), prefix.end(), version.begin());
}

}  // namespace

std::optional<fs::path> nvm_default_bin_dir(const fs::path& nvm_dir) {
  struct Installed {
    std::vector<unsigned long> version;
    fs::path bin;
  };
  std::vector<Installed> installed;
  std::error_code ec;
  // The error_code forms turn a missing or unreadable tree into an early end of the loop, not an
  // exception. Versions gathered before an error are still used.
  for (fs::directory_iterator it(nvm_dir / "versions" / "node", ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<std::vector<unsigned long>> version = node_version_numbers(it->path().filename().native());
    const fs::path bin = it->path() / "bin";
    if (version && host_dir_exists(bin)) installed.push_back({*version, bin});
  }
  if (installed.empty()) return std::nullopt;
  // Vectors compare number by number, so {20, 11, 1} comes before {9, 9, 0}; comparing the names
  // as text would put v9 first. Newest first also lets the prefix search below stop at its first
  // match.
  std::sort(installed.begin(), installed.end(),
            [](const Installed& a, const Installed& b) { return a.version > b.version; });

  // alias/default names a version ("20", "v20.1.0") or another alias ("lts/iron"), whose
  // file names the version in turn; one level of indirection is followed.
  std::optional<std::string> wanted = read_alias_file(nvm_dir / "alias" / "default");
  // The "v" is added only for the test, so "20" and "v20" both count as versions. Anything else,
  // such as "lts/iron", is taken as the name of another alias file.
  if (wanted && !node_version_numbers(starts_with(*wanted, "v") ? *wanted : "v" + *wanted)) {
    const std::string name = *wanted;
    // A name holding ".." is not followed, which leaves no wanted version and so selects the
    // newest installed one.
    wanted = name.find("..") == std::string::npos ? read_alias_file(nvm_dir / "alias" / name) : std::nullopt;
  }
  if (wanted) {
    if (std::optional<std::vector<unsigned long>> prefix =
            node_version_numbers(starts_with(*wanted, "v") ? *wanted : "v" + *wanted)) {
      // With v20.9.0 and v20.11.1 installed, "20" gives v20.11.1, because the list runs from
      // newest to oldest.
      for (const Installed& entry : installed) {
        if (version_has_prefix(entry.version, *prefix)) return entry.bin;
      }
    }
  }
  // Reached when there is no alias, when the alias does not lead to a version, or when the version
  // it names is not installed.
  return installed.front().bin;
}

// The cell owns its value, so references returned by get and store are valid only as long as the
// cell lives.
HostCommandEnvCell::~HostCommandEnvCell() { delete value_.load(std::memory_order_acquire); }

const HostCommandEnv* HostCommandEnvCell::peek() const { return value_.load(std::memory_order_acquire); }

const HostCommandEnv& HostCommandEnvCell::store(HostCommandEnv value) {
  auto* fresh = new HostCommandEnv(std::move(value));
  const HostCommandEnv* expected = nullptr;
  // Only the change from null to a value can succeed, so a stored value is never replaced and
  // references to it stay good. On failure the exchange writes the winner's pointer into expected,
  // which is what the losing thread returns after deleting its own copy.
  if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;
  return *expected;
}

const HostCommandEnv& HostCommandEnvCell::get() {
  if (const HostCommandEnv* value = peek()) return *value;
  // Threads that find the cell empty together may each build a value, but store makes them all
  // return the same one.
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
  // The inherited entries go in first, so a tool folder never takes precedence over a folder
  // already on the user's PATH.
  for (std::string& entry : split_search_path(inherited_text.value_or(""))) merged.push(std::move(entry));
  UniquePaths candidates;
  for (std::string& entry : tool_folder_candidates()) candidates.push(std::move(entry));
  for (std::string& entry : candidates.entries()) merged.push(std::move(entry));

  HostCommandEnv out;
  const std::vector<std::string>& dirs = merged.entries();
  // path_dirs keeps the entries' original bytes, while the text below is made valid UTF-8; the two
  // can differ for a folder name that is not UTF-8.
  out.path_dirs.assign(dirs.begin(), dirs.end());
  const std::optional<std::string> joined = join_search_path(dirs);
  // When some entry holds ":", the children get the inherited text alone, and the added tool
  // folders appear in path_dirs only.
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

std::optional<std::string> lookup_env_var(const std::map<std::string, std::string>& env, std::string_view name) {
  // With both "PATH" and "Path" present, asking for "Path" gives that very entry, while asking for
  // "path" gives "PATH", which sorts first in the map.
  if (const auto exact = env.find(std::string(name)); exact != env.end()) return exact->second;
  for (const auto& [key, value] : env) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_command_executable(std::string_view command,
                                                   std::optional<std::string_view> path_value,
                                                   std::optional<std::string_view> /*pathext_value*/,
                                                   const std::optional<fs::path>& base_dir) {
  const std::string_view name = trim(command);
  if (name.empty()) return std::nullopt;
  // More than two characters are required, so "~/" alone is not expanded. Without a home folder
  // "~/x" falls to the slash test below and is returned as it stands.
  if (name.size() > 2 && name[0] == '~' && (name[1] == '/' || name[1] == '\\')) {
    if (const std::optional<fs::path> home = tool_home()) return *home / std::string(name.substr(2));
  }
  if (name.find('/') != std::string_view::npos) return fs::path(std::string(name));

  const std::vector<fs::path> dirs = split_unique_paths(path_value);
  if (dirs.empty()) return std::nullopt;
  std::optional<fs::path> base;
  std::error_code ec;
  // This fails when, for example, the working folder has been deleted. Unless base_dir is
  // absolute, base then stays empty and relative entries are used as written.
  const fs::path current = fs::current_path(ec);
  if (base_dir && base_dir->is_absolute()) {
    base = *base_dir;
  } else if (!ec) {
    base = base_dir ? current / *base_dir : current;
  }
  for (const fs::path& dir : dirs) {
    const fs::path folder = dir.is_absolute() || !base ? dir : *base / dir;
    const fs::path candidate = folder / std::string(name);
    struct stat st {};
    // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
    // because folders usually carry the execute permission too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string normalize_pathext(std::optional<std::string_view> value) {
  if (!value) return std::string(kDefaultPathext);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // " .exe;bat;;" becomes ".EXE;.BAT": pieces are trimmed, given their dot and upper-cased, and
    // empty pieces add no separator.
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

bool is_program_secret_env_name(std::string_view name) {
  if (name == "LLM_API_KEY" || name == "OPENAI_API_KEY" || name == "ANTHROPIC_API_KEY" || name == "GEMINI_API_KEY")
    return true;
  // A "*" part is at least one character.
  const auto around = [name](std::string_view prefix, std::string_view suffix) {
    // The strict comparison enforces this: "LLM__API_KEY" has 12 characters, exactly prefix plus
    // suffix, and does not match.
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
  };
  return around("LLM_", "_API_KEY") || around("HALVET_AUTH_CLIENT_SECRET_", "") ||
         around("HALVET_ENV_", "_AUTH_CLIENT_SECRET") || around("HALVET_ENV_", "_BUILTIN_API_KEY");
}

bool looks_like_secret_env_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  // This is a plain substring test, so a name like KEYBOARD_LAYOUT matches as well.
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "AUTHORIZATION", "COOKIE"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

std::map<std::string, std::string> child_process_env(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env = env_snapshot();
  std::erase_if(env, [](const auto& entry) { return is_program_secret_env_name(entry.first); });
  // The broad name test is applied only to names that env_file_set_names reports; a similar name
  // from elsewhere in the environment stays.
  for (const std::string& name : env_file_set_names())
    if (looks_like_secret_env_name(name)) env.erase(name);
  for (const auto& [name, value] : host_command_env().env) env[name] = value;
  // Overrides go in last and unfiltered, so a caller can replace PATH or deliberately pass a name
  // that was removed above.
  for (const auto& [name, value] : overrides) env[name] = value;
  return env;
}

}  // namespace halvet
