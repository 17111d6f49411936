#pragma once
// A python run's script and working folder, from their handles to canonical paths kept
// inside the run's roots, with everything the trust check reads: the session and skill
// roots, the approval key and the script's provenance record and hash.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/python/python_run_records.h"
#include "tools/python/run_scope.h"
#include "tools/python/script_trust.h"

namespace halvet {

struct PythonRunTarget {
  std::string script_ref;  // trimmed
  std::filesystem::path script_path;
  PythonRunScope scope;
  std::string cwd_ref;  // effective
  std::filesystem::path cwd_path;
  std::filesystem::path session_root;
  std::optional<std::filesystem::path> skill_source_root;
  std::optional<std::filesystem::path> skill_workspace_root;
  std::string approval_key;  // "<tool call id>::python::run::script"
  std::optional<SessionScriptProvenanceRecord> provenance;
  // The script's SHA-256 (lower-case hex) when its trust was decided, taken with or without
  // a provenance record so that a change before the start can be told.
  std::string script_sha256;
  // What the script can import from its folder, hashed with the script.
  LocalModules modules;
};

// The script handle is resolved for reading and must be an existing regular file; the
// working handle (default_cwd_ref when absent) must name @session or @skillws:<name>, is
// resolved for writing, created when missing and must be a folder; both must lie under the
// scope's roots by whole components. With a skill context the skill's workspace folder is
// created and its @skillfs/@skillws handles registered first. Created folders and
// registered handles stay when a later step fails. Errors are plain texts or
// PATH_HANDLE_SCOPE_VIOLATION payloads.
Result<PythonRunTarget> resolve_python_run_target(LiveSessionRuntime& runtime, std::string_view script_ref,
                                                  const std::optional<std::string>& cwd_ref,
                                                  const SkillScriptContext* skill, std::string_view tool_call_id);

// The trust check's input: the target, with the skill's source kind.
ScriptTrustInput script_trust_input(const PythonRunTarget& target, const SkillScriptContext* skill);

}  // namespace halvet
