/*
 * Sorts a script into one that may run at once or one that needs approval, and builds the details
 * object for either answer. classify_script_trust drives it: script_location places the script
 * under one of the allowed roots, trusted_verdict combines that place with the provenance record
 * and hash, and unverified_modules applies the same two functions to each importable source
 * module. A trusted verdict counts only when that module list is empty. The answer rests on the
 * ScriptTrustInput alone and no file is hashed here, so the input must be current when it is
 * passed in.
 */
#include "tools/python/script_trust.h"

#include <algorithm>

#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

using Location = ScriptLocation;
using Kind = ScriptProvenanceKind;

struct Candidate {
  // A reference, so the optional it names must outlive the candidate and its copies in the order
  // arrays.
  const std::optional<fs::path>& root;
  Location scripts;
  Location scope;
};

bool is_same_root(const fs::path& a, const fs::path& b) { return components_prefix(a, b) && components_prefix(b, a); }

// True when the path below the root starts with a folder named exactly "scripts" and goes on
// past it.
bool under_scripts_folder(const fs::path& root, const fs::path& script) {
  // The script must already lie below the root: the root's components are counted off, not
  // compared. Root /k/pdf has three parts (/, k, pdf); /k/pdf/scripts/a.py leaves scripts and
  // a.py, so the answer is true. /k/pdf/scripts leaves one part and /k/pdf/lib/scripts/a.py starts
  // with lib, so both give false.
  std::size_t skip = 0;
  for (const fs::path& part : root) {
    // Iterating a path with a trailing slash yields an empty last part, which would make the count
    // one too high.
    if (!part.empty()) ++skip;
  }
  std::vector<fs::path> rest;
  for (const fs::path& part : script) {
    if (part.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    rest.push_back(part);
  }
  return rest.size() >= 2 && rest.front() == "scripts";
}

std::string_view location_label(Location location) {
  switch (location) {
    case Location::session_scripts: return "trusted session scripts directory";
    case Location::session_scope: return "trusted session scope";
    case Location::skill_scripts: return "trusted skill scripts directory";
    case Location::skill_scope: return "trusted skill scope";
    case Location::skill_workspace_scripts: return "trusted skill workspace scripts directory";
    case Location::skill_workspace_scope: return "trusted skill workspace scope";
    // No label is needed: risk_reason returns its own text for this location before asking for
    // one.
    case Location::other_allowed_root: break;
  }
  return "";
}

std::string_view provenance_reason(const ScriptTrustInput& in, Location location) {
  // The missing record is handled first because hash_matches is also false without one, and
  // because the switch below reads the record.
  if (!in.provenance) {
    if (location == Location::skill_scripts && in.skill_source == ScriptSkillSource::official) {
      return "It belongs to an official skill, but Halvet has not yet recorded a matching integrity snapshot for this "
             "script, so explicit approval is required.";
    }
    return "Halvet cannot verify whether the script was agent-authored or user-supplied, so explicit approval is "
           "required.";
  }
  if (!in.hash_matches) {
    return "Its contents no longer match the recorded script provenance, so Halvet needs explicit approval.";
  }
  switch (in.provenance->kind) {
    // Remains the final reason when an official record matches but the file lies outside the
    // skill's scripts folder; inside it trusted_verdict accepts the script.
    case Kind::official_skill_source:
      return "Halvet could not verify it as a low-risk official-skill case, so explicit approval is still required.";
    // Remains the final reason only for a record with has_untrusted_origin set; without the flag
    // trusted_verdict accepts the script.
    case Kind::agent_authored:
      return "The script was edited by Halvet, but it still traces back to user-controlled content, so explicit "
             "approval is required.";
    case Kind::user_managed_skill_source:
      return "It comes from a user-managed skill script snapshot, so Halvet uses Auto Review before running it.";
    case Kind::user_uploaded: return "It was derived from a user upload, so Halvet needs explicit approval.";
    case Kind::user_selected_existing:
      return "It came from an existing user-selected file, so Halvet needs explicit approval.";
    case Kind::tool_materialized:
      return "It was materialized from another tool result, so Halvet needs explicit approval.";
    case Kind::unknown: break;
  }
  return "Its provenance is unknown, so Halvet needs explicit approval.";
}

std::string risk_reason(const ScriptTrustInput& in, Location location, ScriptVerdict verdict) {
  const std::string_view run_scope = in.skill_run ? "skill" : "session";
  switch (verdict) {
    case ScriptVerdict::trusted_official:
      return "Script belongs to an official skill and resolves into the trusted skill scripts directory.";
    case ScriptVerdict::trusted_agent_authored:
      return "Script stays inside the trusted session or skill scope and still matches the agent-authored content "
             "Halvet recorded for this session.";
    case ScriptVerdict::untrusted: break;
  }
  if (location == Location::other_allowed_root) {
    return concat("Script resolves inside an allowed root but outside the trusted session or skill scope for this ",
                  run_scope, " run, so Halvet needs explicit approval before running it.");
  }
  return std::string(trim(concat("Script resolves into the ", location_label(location), " for this ", run_scope,
                                 " run. ", provenance_reason(in, location))));
}

bool record_untrusted_origin(const SessionScriptProvenanceRecord& record) {
  // Either sign is enough: a record of an accepted kind still counts as untrusted when its flag is
  // set.
  return record.has_untrusted_origin || !is_trusted_script_provenance_kind(record.kind);
}

// The trusted verdict the script at in.script_path earns on its own; none when it needs
// approval.
std::optional<ScriptVerdict> trusted_verdict(const ScriptTrustInput& in, Location location) {
  // All three conditions come before the kind is read: a known place, a record and a matching
  // hash. An edit that changes the hash therefore removes any trusted verdict.
  const bool checked = location != Location::other_allowed_root && in.provenance && in.hash_matches;
  if (!checked) return std::nullopt;
  // The official kind counts only in the skill's scripts folder, the agent-authored kind below in
  // any known location.
  if (in.provenance->kind == Kind::official_skill_source && location == Location::skill_scripts)
    return ScriptVerdict::trusted_official;
  if (in.provenance->kind == Kind::agent_authored && !in.provenance->has_untrusted_origin)
    return ScriptVerdict::trusted_agent_authored;
  return std::nullopt;
}

// The importable modules that are not trusted by the script's own rules, compiled ones
// included; an incomplete walk adds the folder.
std::vector<std::string> unverified_modules(const ScriptTrustInput& in) {
  std::vector<std::string> out;
  // The copy stands in for each module in turn: roots and run kind stay those of the script, while
  // path, record and hash are the module's own. Its module list can be cleared because the verdict
  // functions do not read it; the loop walks the list in the original input.
  ScriptTrustInput each = in;
  each.modules = {};
  for (const LocalModule& module : in.modules.sources) {
    each.script_path = module.path;
    each.provenance = module.provenance;
    // The empty-hash test keeps a module without a hash from matching a record whose hash is empty
    // too.
    each.hash_matches = module.provenance && !module.sha256.empty() && module.provenance->content_sha256 == module.sha256;
    if (!trusted_verdict(each, script_location(each))) out.push_back(path_to_string_lossy(module.path));
  }
  // Compiled modules are added without a provenance check, so a single one is enough to require
  // approval.
  for (const fs::path& compiled : in.modules.compiled) out.push_back(path_to_string_lossy(compiled));
  if (in.modules.incomplete) out.push_back(path_to_string_lossy(in.script_path.parent_path()));
  return out;
}

// Lists at most this many module paths in a proposal.
constexpr std::size_t kListedModules = 50;

// Nothing for a script that imports nothing from its folder.
void add_module_details(Json& details, const ScriptTrustInput& in, const std::vector<std::string>& unverified) {
  // The unverified list is tested too, since compiled modules or an incomplete walk must be
  // reported even with no source module.
  if (in.modules.sources.empty() && unverified.empty()) return;
  Json listed = Json::array();
  for (const LocalModule& module : in.modules.sources) {
    if (listed.size() == kListedModules) break;
    listed.push_back(path_to_string_lossy(module.path));
  }
  Json untrusted = Json::array();
  for (const std::string& path : unverified) {
    if (untrusted.size() == kListedModules) break;
    untrusted.push_back(path);
  }
  // Counts use the full lists while the arrays are capped: 60 source modules give a count of 60
  // and 50 paths.
  details["local_modules"] = Json{{"count", in.modules.sources.size()},
                                  {"paths", std::move(listed)},
                                  {"compiled_count", in.modules.compiled.size()},
                                  {"walk_complete", !in.modules.incomplete},
                                  {"unverified_count", unverified.size()},
                                  {"unverified", std::move(untrusted)}};
}

}  // namespace

ScriptLocation script_location(const ScriptTrustInput& in) {
  const Candidate skill{in.skill_root, Location::skill_scripts, Location::skill_scope};
  const Candidate workspace{in.skill_workspace_root, Location::skill_workspace_scripts,
                            Location::skill_workspace_scope};
  // The input holds a plain path, so a named optional is made here for Candidate to refer to; it
  // lives through the loop.
  const std::optional<fs::path> session_root = in.session_root;
  const Candidate session{session_root, Location::session_scripts, Location::session_scope};
  const Candidate skill_order[] = {skill, workspace, session};
  const Candidate session_order[] = {session, skill, workspace};
  // The order decides when roots nest. With workspace /s/w inside session /s, both allowed, and
  // the skill root elsewhere, /s/w/scripts/a.py is skill_workspace_scripts in a skill run but
  // session_scope in a session run, because the first part below /s is w.
  for (const Candidate& candidate : in.skill_run ? skill_order : session_order) {
    if (!candidate.root) continue;
    const fs::path& root = *candidate.root;
    // A known root counts only if the run's scope includes it, so a session run whose sole root is
    // the session folder passes over a skill root elsewhere.
    const bool allowed = std::ranges::any_of(in.allowed_roots, [&](const fs::path& r) { return is_same_root(r, root); });
    if (!allowed || !components_prefix(root, in.script_path)) continue;
    return under_scripts_folder(root, in.script_path) ? candidate.scripts : candidate.scope;
  }
  return Location::other_allowed_root;
}

std::string script_display_name(const fs::path& script_path, std::string_view script_ref) {
  const std::string name = script_path.filename().string();
  if (is_valid_utf8(name)) {
    const std::string_view trimmed = trim(name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(trim(script_ref));
}

Json script_run_details(const ScriptTrustInput& in, ScriptLocation location, ScriptVerdict verdict) {
  // risk_level and risk_reason follow the verdict passed in, while script_provenance_trusted
  // describes the record and hash alone. It can therefore be true with risk_level high, as when an
  // agent-authored script with a matching hash imports an unverified module.
  const bool untrusted = verdict == ScriptVerdict::untrusted;
  const std::string script_path = path_to_string_lossy(in.script_path);
  const SessionScriptProvenanceRecord* record = in.provenance ? &*in.provenance : nullptr;
  return Json{
      {"summary", "Run Python script " + script_display_name(in.script_path, in.script_ref)},
      {"action", "run"},
      {"runtime_scope", "workspace_process"},
      {"risk_level", untrusted ? "high" : "low"},
      {"script_ref", in.script_ref},
      {"script_path", script_path},
      {"cwd_ref", in.cwd_ref},
      {"cwd_path", path_to_string_lossy(in.cwd_path)},
      {"run_scope", in.skill_run ? "skill" : "session"},
      {"operation_class", "script_exec"},
      {"destination_summary", script_path},
      {"risk_reason", risk_reason(in, location, verdict)},
      {"safer_alternative",
       in.skill_run ? "Let Halvet create a new script under @skillws:<name>/... with files.write so it can record "
                      "trusted provenance for future runs."
                    : "Let Halvet create a new script under @session/... with files.write so it can record trusted "
                      "agent-authored provenance for future runs."},
      {"script_location_scope", json_enum_name(location)},
      {"script_location_trusted", location != Location::other_allowed_root},
      {"script_provenance", record ? json_enum_name(record->kind) : std::string_view("unknown")},
      {"script_provenance_untrusted_origin", record != nullptr && record_untrusted_origin(*record)},
      {"script_provenance_trusted", record != nullptr && !record_untrusted_origin(*record) && in.hash_matches},
      {"script_provenance_hash_matches", in.hash_matches},
      {"skill_source", !in.skill_source                                  ? "none"
                       : *in.skill_source == ScriptSkillSource::official ? "official"
                                                                         : "user"},
      {"background", false},
      {"rollback",
       "Inspect stdout/stderr and revert any local file changes manually if the script mutated session or skill "
       "files."},
  };
}

std::string script_run_question(const fs::path& script_path, std::string_view script_ref) {
  return concat("Allow Halvet to run Python script ", script_display_name(script_path, script_ref), " from ",
                path_to_string_lossy(script_path), "?");
}

ScriptTrustOutcome classify_script_trust(const ScriptTrustInput& in) {
  const Location location = script_location(in);
  const std::optional<ScriptVerdict> verdict = trusted_verdict(in, location);
  const std::vector<std::string> unverified = unverified_modules(in);
  if (verdict && unverified.empty()) {
    Json details = script_run_details(in, location, *verdict);
    add_module_details(details, in, unverified);
    return ScriptTrusted{.label = *verdict == ScriptVerdict::trusted_official ? "trusted_official_skill_script"
                                                                               : std::string(kAgentAuthoredScriptLabel),
                         .details = std::move(details)};
  }
  // Passing untrusted even when the script earned a verdict of its own makes the details say high
  // risk, in line with the approval being asked for.
  Json details = script_run_details(in, location, ScriptVerdict::untrusted);
  if (verdict) {
    // risk_reason explained the script's own record, which is not the cause here, so its text is
    // replaced.
    details["risk_reason"] =
        "The script imports modules from its folder that Halvet cannot verify (compiled, changed or not written "
        "in this session), so explicit approval is required.";
  }
  add_module_details(details, in, unverified);
  return ScriptNeedsApproval{
      .question = script_run_question(in.script_path, in.script_ref),
      .details = std::move(details)};
}

}  // namespace halvet
