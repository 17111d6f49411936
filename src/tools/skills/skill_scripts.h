#pragma once
// A skill's runnable scripts (.js, .mjs, .cjs and .py files under scripts/): their
// identifiers and runners, and the choice of one script for a run_script call, with a
// failure payload that lists the valid scripts and a ready retry input.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

enum class ScriptRunner { node, python };
std::string_view script_runner_name(ScriptRunner runner);

struct SkillScriptEntry {
  std::string script_id;
  std::string relative_path;  // "scripts/...", "/" separators
  ScriptRunner runner = ScriptRunner::python;
  bool operator==(const SkillScriptEntry&) const = default;
};

// The runner of the path's last component by its extension, or one of the two
// SKILL_SCRIPT_UNSUPPORTED_EXTENSION texts.
Result<ScriptRunner> check_script_extension(const std::filesystem::path& path);
// First component "scripts", readable by the sidebar rule, and a runnable extension.
bool is_runnable_script_path(std::string_view relative);
// The base identifier: "scripts/" and the extension dropped, lower-case ASCII letters and
// digits in runs joined by "_"; "script" when nothing is left.
std::string derive_script_id(std::string_view relative);
// The walk's skill-relative path of one entry; none outside the skill, for an empty path,
// a path through __pycache__ or a .pyc file.
std::optional<std::string> skill_walk_entry_path(const std::filesystem::path& skill_dir,
                                                 const std::filesystem::path& entry);
// The skill's scripts by relative path; shared base identifiers take the extension, and a
// repeated candidate a counter ("report", "report_2").
std::vector<SkillScriptEntry> list_skill_scripts(const std::filesystem::path& skill_dir);
std::optional<SkillScriptEntry> find_script_by_id(const std::filesystem::path& skill_dir, std::string_view id);
std::optional<SkillScriptEntry> find_script_by_path(const std::vector<SkillScriptEntry>& listing,
                                                    std::string_view relative);

struct SkillScriptSelection {
  std::string script_id;
  std::string script_ref;               // @skillfs:<skill>/<relative path>
  std::filesystem::path relative_path;  // native
};

// The request fields that only fill the retry input of a failure payload.
struct ScriptRequestEcho {
  std::vector<std::string> args;
  std::optional<std::string> cwd_ref;
  std::vector<std::string> output_refs;
  std::optional<std::uint64_t> timeout_sec;
};

// One script for the request: by identifier, else by reference, else the only one. Form
// errors are plain texts; an unknown identifier or a missing choice is the failure
// payload's JSON text.
Result<SkillScriptSelection> resolve_script_ref(std::string_view skill, const std::filesystem::path& skill_dir,
                                                const std::optional<std::string>& script_id,
                                                const std::optional<std::string>& script_ref,
                                                const ScriptRequestEcho& request);

// The failure payload as compact JSON, keys in byte order.
std::string select_skill_script(std::string_view code, std::string_view message, std::string_view skill,
                                const std::filesystem::path& skill_dir,
                                const std::optional<std::string>& requested_id,
                                const std::optional<std::string>& requested_ref,
                                const std::optional<std::filesystem::path>& resolved_path,
                                const ScriptRequestEcho& request);

// {runner, script_id, script_ref}.
Json valid_script_entry(std::string_view skill, const SkillScriptEntry& entry);
// {name, path_ref, runner, script_id}.
Json script_load_entry(std::string_view source_handle, const SkillScriptEntry& entry);

struct SkillScriptDescriptor {
  std::string script_id;
  std::string script_ref;
  std::string runner;
  std::string cwd_ref;  // @skillws:<skill>
};
std::vector<SkillScriptDescriptor> describe_skill_scripts(std::string_view skill, std::string_view root_handle,
                                                          const std::vector<SkillScriptEntry>& listing);

// The script entries of a skill's file list with the fields that say how to run each one.
std::vector<Json> annotate_script_usage(const std::vector<Json>& entries, std::string_view source_root,
                                        std::string_view skill, std::string_view workspace_handle);

}  // namespace halvet
