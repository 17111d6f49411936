#pragma once
// Whether a python script may run without the user being asked about its origin: a script
// in an official skill's scripts folder, or one the agent wrote in this session, each with
// a provenance record whose hash still matches the file. Every other script needs approval,
// with the question and the details object that the approval proposal and the risk policy
// read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/json.h"
#include "runtime/session/script_provenance.h"
#include "tools/python/local_modules.h"

namespace halvet {

enum class ScriptSkillSource { official, user };

// Every path canonical.
struct ScriptTrustInput {
  std::filesystem::path session_root;
  std::optional<std::filesystem::path> skill_root;
  std::optional<std::filesystem::path> skill_workspace_root;
  std::string script_ref;  // trimmed
  std::string cwd_ref;     // the effective one, trimmed
  std::filesystem::path script_path;
  std::filesystem::path cwd_path;
  std::vector<std::filesystem::path> allowed_roots;  // the run scope's roots
  std::optional<ScriptSkillSource> skill_source;
  std::optional<SessionScriptProvenanceRecord> provenance;
  bool skill_run = false;
  // A record exists and its content_sha256 equals the file's hash now.
  bool hash_matches = false;
  // What the script can import from its folder: each source module must be trusted by the
  // same rules as the script, and a compiled module or an incomplete walk needs approval.
  LocalModules modules;
};

enum class ScriptLocation {
  session_scripts,
  session_scope,
  skill_scripts,
  skill_scope,
  skill_workspace_scripts,
  skill_workspace_scope,
  other_allowed_root,
};

template <>
struct JsonEnumNames<ScriptLocation> {
  static constexpr std::string_view names[] = {"session_scripts",         "session_scope",
                                               "skill_scripts",           "skill_scope",
                                               "skill_workspace_scripts", "skill_workspace_scope",
                                               "other_allowed_root"};
};

enum class ScriptVerdict { trusted_official, trusted_agent_authored, untrusted };

inline constexpr std::string_view kAgentAuthoredScriptLabel = "trusted_agent_authored_script";

struct ScriptTrusted {
  std::string label;  // "trusted_official_skill_script" or kAgentAuthoredScriptLabel
  Json details;
};

struct ScriptNeedsApproval {
  std::string question;
  Json details;
};

using ScriptTrustOutcome = std::variant<ScriptTrusted, ScriptNeedsApproval>;

// The first candidate root (by the run's kind) that is one of the allowed roots and holds
// the script decides: its "scripts" value when the script lies below a first component
// named exactly "scripts", else its "scope" value; other_allowed_root when none does.
ScriptLocation script_location(const ScriptTrustInput& in);

// The script's file name trimmed when it is valid text and not blank; else the script_ref.
std::string script_display_name(const std::filesystem::path& script_path, std::string_view script_ref);
// "Allow Halvet to run Python script <display name> from <path>?"
std::string script_run_question(const std::filesystem::path& script_path, std::string_view script_ref);

Json script_run_details(const ScriptTrustInput& in, ScriptLocation location, ScriptVerdict verdict);

// Never fails.
ScriptTrustOutcome classify_script_trust(const ScriptTrustInput& in);

}  // namespace halvet
