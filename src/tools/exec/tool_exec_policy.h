#pragma once
// The risk of one proposed exec run: the command reduced to plain facts, one of twelve
// classes with a fixed level and reason, and the key under which a user's "allow for this
// session" is remembered. Everything works on argument lists (no shell, no quoting to
// undo); nothing here fails: a path that cannot be resolved only moves a command away from
// the low classes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

// What the exec tool hands to the classifier for one run.
struct ExecClassifierInput {
  std::string command;                  // the program as the model wrote it
  std::vector<std::string> args;
  std::string cwd_path;                 // working folder of the run
  std::string workspace_root;           // the session's workspace root
  bool background = false;              // a background start
  std::vector<std::string> env_keys;       // names of the variables the call overrides
  std::vector<std::string> env_overrides;  // the allow-list's second list, copied unchanged
  std::optional<std::filesystem::path> resolved_executable;
  std::vector<std::string> session_roots;  // the session folder and its path handles' folders
};

struct ExecCommandFacts {
  std::string program;  // normalize_program_name of the executable, else of the command
  std::vector<std::string> args;  // each trimmed, empty ones kept
  std::string cwd_path;
  std::string workspace_root;
  std::vector<std::string> session_roots;  // trimmed, non-empty, sorted, unique
  std::vector<std::string> env_keys;       // trimmed, non-empty, sorted, unique
  std::vector<std::string> env_overrides;
  std::vector<std::string> path_operands;
  std::vector<std::string> remote_targets;
  std::optional<std::string> executable_text;
  // The executable's target as the child resolves it (links followed from its working
  // folder); none when it cannot be told.
  std::optional<std::string> executable_canonical;
  bool background_flag = false;
  bool shell_trampoline_flag = false;
  bool mutation_flag = false;
  bool sensitive_path_flag = false;
  bool secret_marker_flag = false;
  bool executable_in_session_roots = false;
  // The executable's path or one of its links passes through /proc or /dev/fd, whose
  // meaning depends on the process that resolves it.
  bool executable_through_proc = false;
};

enum class ExecRiskClass : std::uint8_t {
  safe_read_only,
  system_metadata,
  tool_probe,
  archive_listing,
  local_repeatable_process,
  network_remote,
  filesystem_mutation,
  shell_trampoline,
  sensitive_read,
  supply_chain,
  persistence,
  privilege_system,
};

std::string_view exec_risk_class_name(ExecRiskClass risk_class);

struct ExecRiskAssessment {
  ExecCommandFacts facts;
  std::string risk_reason;
  std::optional<std::string> session_grant_key;  // only for local_repeatable_process
  std::string grant_scope = "session";
  std::optional<std::string> safer_alternative;
  std::optional<std::string> destination_summary;
  std::string operation_class;
  std::string risk_level;  // "low" or "high"
  std::optional<std::string> auto_allow_source;  // "inspect_allowlist" when auto_allowed
  std::optional<std::string> access_class;
  bool auto_allowed = false;
  bool networked = false;
  ExecRiskClass risk_class = ExecRiskClass::local_repeatable_process;
};

// ---- Facts ----------------------------------------------------------------------------

// The last component of the text ("/" and "\" both separate) when it is an ordinary name,
// else the whole text; trimmed and ASCII lower-cased. The extension stays.
std::string normalize_program_name(std::string_view text);
// Arguments that are not options: "--" ends the options; an argument equal to a value
// option makes the next non-empty argument its value; empty arguments are ignored.
std::vector<std::string> positional_operands(std::span<const std::string> args,
                                             std::span<const std::string_view> value_options);
// find's start paths: the non-empty arguments before the first "-…", "!", "(" or ")".
std::vector<std::string> find_start_paths(std::span<const std::string> args);
bool is_url_argument(std::string_view text);
bool is_remote_target(std::string_view text);

ExecCommandFacts build_exec_command_facts(const ExecClassifierInput& input);

// ---- Classification -------------------------------------------------------------------

bool paths_within_workspace(const ExecCommandFacts& facts);
bool is_safe_read_only(const ExecCommandFacts& facts);
bool is_system_metadata(const ExecCommandFacts& facts);
bool is_tool_probe(const ExecCommandFacts& facts);
bool is_archive_listing(const ExecCommandFacts& facts);
bool is_sensitive_read_command(std::string_view program, std::span<const std::string> args);
bool is_version_or_help_probe(std::span<const std::string> args);

ExecRiskAssessment classify_exec_command(const ExecClassifierInput& input);

// ---- Session grant key ----------------------------------------------------------------

// The option's words: leading "-" stripped, split at every non-alphanumeric ASCII
// character, empty pieces dropped, lower-cased.
std::vector<std::string> option_words(std::string_view text);
enum class ExecWordTable : std::uint8_t { mutating_verbs, read_only_verbs, query_words };
bool any_word_in_table(std::span<const std::string> texts, ExecWordTable table);
bool is_query_option(std::string_view name);
// "read_only_cli::<verbs>[::flags::<flags>]" for a read-only query of a command-line tool.
std::optional<std::string> read_only_cli_key(std::span<const std::string> args);
// "exec.run.command::" + 16 hex digits of the command's fingerprint.
std::string repeatable_command_grant_key(const ExecCommandFacts& facts);

}  // namespace halvet
