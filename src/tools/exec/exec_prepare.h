#pragma once
// What a run is made of before it starts: the argument check, the working folder, the
// output handles, the environment overrides held to the allow-list, the program to start
// and the session's root folders.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_lineage.h"

namespace halvet {

// One output path handle of a run: an output_refs entry or a stream artifact.
struct ExecPublishedPathHandle {
  std::string handle;
  std::string path;
  bool readable = false;
  bool writable = false;
  std::string kind;

  // Named or positional form ("struct ExecPublishedPathHandle with 5 elements").
  static Result<ExecPublishedPathHandle> from_json(const Json& value);
  // handle, path, readable, writable, kind in that order.
  OrderedJson to_json() const;
  bool operator==(const ExecPublishedPathHandle&) const = default;
};

struct ExecWorkingFolder {
  std::string cwd_ref;   // trimmed, "@session" when absent or blank
  std::string cwd_path;  // canonical working folder
  std::string cwd_root;  // canonical folder of the reference's base handle
};

struct ExecEnvOverrides {
  std::vector<std::string> env_keys;          // sorted, unique
  std::vector<std::string> env_fingerprints;  // "NAME=" + 16 hex digits of the value's SHA-256, sorted
  std::map<std::string, std::string> overrides;
};

// Everything preparation made of a run, handed to the approval and then to the start.
struct ExecRunPlan {
  std::string command;  // trimmed, as the model gave it
  std::vector<std::string> args;
  ExecWorkingFolder folder;
  std::vector<ExecPublishedPathHandle> output_handles;
  ExecEnvOverrides env;
  std::filesystem::path executable;
  std::vector<std::string> root_folders;
  std::filesystem::path session_folder;  // where "@session" resolves
  bool background = false;
  std::uint64_t timeout_sec = 120;
  ArtifactLineageArgs lineage;
};

// "session_root", "skill_source", or the kind's own name.
std::string path_handle_kind_label(PathHandleKind kind);

// The compact JSON refusal (code EXEC_ARG_HANDLE_UNRESOLVED) of the first argument that
// names a skill source file through a handle; none when every argument may pass.
std::optional<std::string> check_exec_argv_handles(std::span<const std::string> args);

// Resolves cwd_ref with write intent, creating a missing folder with its parents.
Result<ExecWorkingFolder> resolve_exec_working_folder(const LiveSessionRuntime& session,
                                                      const std::optional<std::string>& cwd_ref);

// One handle per distinct trimmed entry, in order of first appearance.
Result<std::vector<ExecPublishedPathHandle>> resolve_exec_output_refs(
    const LiveSessionRuntime& session, const std::optional<std::vector<std::string>>& output_refs);

// The exec environment allow-list (names compared in ASCII upper case).
bool is_exec_env_name_allowed(std::string_view name);
Result<ExecEnvOverrides> collect_exec_env_overrides(const std::optional<std::map<std::string, std::string>>& env);

// The program a run starts: the command resolved on the overrides' PATH (else the host
// command environment's) with the working folder as base for relative entries; the
// trimmed command itself when nothing is found. Never fails.
std::filesystem::path resolve_exec_executable(std::string_view command, const std::string& cwd_path,
                                              const ExecEnvOverrides& env);

// The session folder and the folders of its writable handles, canonical where possible,
// sorted, unique.
std::vector<std::string> collect_session_root_folders(const LiveSessionRuntime& session);

}  // namespace halvet
