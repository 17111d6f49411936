#pragma once
// The host command search path: the inherited PATH with the user's tool folders (per-user
// bin folders, language package managers, version shims) added behind it, built once per
// process. Every launcher of child processes copies its two variables into the child.
//
// PATH entries are split and joined at ":" without quoting and compared byte for byte
// (case-sensitive, no slash folding). PATHEXT is cleaned as the Windows list is, and is
// carried along for children that read it; nothing on Linux resolves commands with it.
//
// Behind the fixed tool folders come the Node.js version managers' folders that exist:
// Volta's bin, fnm's default alias and nvm's default (else newest) installed version, so
// that a desktop launch finds the npx of a node installed only through one of them.
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

struct HostCommandEnv {
  // The final search path in search order: the inherited entries, then the tool folders
  // the inherited path lacks.
  std::vector<std::filesystem::path> path_dirs;
  // Exactly "PATH" (the search path as one text) and "PATHEXT" (the cleaned extension
  // list); UTF-8, with U+FFFD in place of ill-formed bytes.
  std::map<std::string, std::string> env;
};

// A write-once cell for concurrent first use: when two threads race to fill it, one value
// wins and the other is dropped; readers afterwards see that value without locking.
class HostCommandEnvCell {
 public:
  HostCommandEnvCell() = default;
  ~HostCommandEnvCell();
  HostCommandEnvCell(const HostCommandEnvCell&) = delete;
  HostCommandEnvCell& operator=(const HostCommandEnvCell&) = delete;

  // The stored value, building it with build_host_command_env when empty.
  const HostCommandEnv& get();
  // Stores `value` unless the cell is already filled; returns the stored value.
  const HostCommandEnv& store(HostCommandEnv value);
  // The stored value, or nullptr when empty.
  const HostCommandEnv* peek() const;

 private:
  std::atomic<const HostCommandEnv*> value_{nullptr};
};

// The process-wide value, built on first use and never refreshed.
const HostCommandEnv& host_command_env();
// Fills the process-wide cell (the set-up hook does this); a value that arrives after the
// cell was filled is dropped. Returns the value in force.
const HostCommandEnv& store_host_command_env(HostCommandEnv value);

// Builds a new value from the current process environment.
HostCommandEnv build_host_command_env();

// The distinct non-empty entries of a search-path text, in order (absent counts as empty).
std::vector<std::filesystem::path> split_unique_paths(std::optional<std::string_view> path_text);

// Trimmed, upper-cased pieces of a ";"-separated extension list, each with a leading ".";
// ".COM;.EXE;.BAT;.CMD" when absent or when no piece remains.
std::string normalize_pathext(std::optional<std::string_view> value);

// The value of `name` in `env`: the entry spelled exactly so, else the first entry (in the
// map's order) equal to it when ASCII case is ignored; absent otherwise.
std::optional<std::string> lookup_env_var(const std::map<std::string, std::string>& env, std::string_view name);

// The program a command names, or absent:
// - the command is trimmed (Unicode white space); empty gives absent;
// - "~/" or "~\" followed by more: $HOME (else $USERPROFILE) joined with the rest, not
//   checked; without a home folder the command is searched like any other;
// - an absolute path or one holding "/": returned as given, not checked;
// - a bare name: each distinct entry of `path_value` (split at ":") in order, a relative entry
//   taken against `base_dir` (itself against the current folder when relative; the current
//   folder when absent), and the first regular file of that name the user may execute.
// `pathext_value` is accepted for the shared signature and ignored: Linux programs carry no
// extension list, so the bare name is the only candidate.
std::optional<std::filesystem::path> resolve_command_executable(std::string_view command,
                                                               std::optional<std::string_view> path_value,
                                                               std::optional<std::string_view> pathext_value,
                                                               const std::optional<std::filesystem::path>& base_dir);

// True for a name the program itself reads a key or secret from: LLM_API_KEY,
// LLM_*_API_KEY, OPENAI_API_KEY, ANTHROPIC_API_KEY, GEMINI_API_KEY,
// HALVET_AUTH_CLIENT_SECRET_*, HALVET_ENV_*_AUTH_CLIENT_SECRET, HALVET_ENV_*_BUILTIN_API_KEY.
bool is_program_secret_env_name(std::string_view name);
// True when the name holds KEY, TOKEN, SECRET, PASSWORD, AUTHORIZATION or COOKIE, in any case.
bool looks_like_secret_env_name(std::string_view name);

// The environment of every child that runs code the model wrote or chose (exec, python,
// skill scripts, office builders): the program's own environment without the names of
// is_program_secret_env_name and without the ".env"-set names that look like secrets;
// then PATH and PATHEXT of the host command environment; then `overrides` as given.
std::map<std::string, std::string> child_process_env(const std::map<std::string, std::string>& overrides = {});

// The newest installed node of an nvm tree that `alias/default` names ("20", "v20.1",
// "lts/iron" through its own alias file), else the newest installed one: its bin folder, or
// absent when the tree holds no version.
std::optional<std::filesystem::path> nvm_default_bin_dir(const std::filesystem::path& nvm_dir);

}  // namespace halvet
