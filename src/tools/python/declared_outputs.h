#pragma once
// Where a python run's script may write, and what the run result records of it: the
// declared outputs[] resolved into bindings, the output folder, the artifact mode and its
// early contract, the bindings object and per-output alias names the child's environment
// carries, the merges of reported files into the result, the allowed-roots filter, the
// missing-artifact check and the skill a script handle belongs to.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/python/python_args.h"
#include "tools/python/python_run_records.h"

namespace halvet {

// The outputs[] entries as bindings after `existing` (whose keys stay taken): keys and
// handles checked, each handle resolved for writing, the key made a unique slug.
Result<std::vector<PythonOutputBinding>> prepare_declared_outputs(const LiveSessionRuntime& runtime,
                                                                  const std::vector<PythonRunOutputSpec>& outputs,
                                                                  const std::vector<PythonOutputBinding>& existing);

// Whether the call declares somewhere to write: a non-blank output_dir_ref, a path
// argument with path_intent write, or any binding.
bool declares_outputs(const PythonArgs& args, const std::vector<PythonOutputBinding>& bindings);
// At least one path argument whose path_intent is given as write.
bool has_write_intent_args(const PythonArgs& args);
// The given mode, else artifact_optional when the call declares outputs, else compute_only.
PythonArtifactMode effective_artifact_mode(const PythonArgs& args, const std::vector<PythonOutputBinding>& bindings);
// The PYTHON_ARTIFACT_CONTRACT_REQUIRED tool error of an artifact_required call that
// declares nothing.
std::string artifact_contract_error(std::string_view script_ref, std::string_view cwd_ref,
                                    const std::optional<std::string>& output_dir_ref);

// None for an absent or blank ref; else the ref resolved for writing.
Result<std::optional<std::filesystem::path>> resolve_output_dir_ref(const LiveSessionRuntime& runtime,
                                                                    const std::optional<std::string>& output_dir_ref);
// Creates the resolved output folder when nothing is there and gives its canonical path:
// "Failed to prepare output_dir_ref: <error>", "output_dir_ref path: <error>".
Result<std::filesystem::path> prepare_output_dir(const std::filesystem::path& resolved);
// Makes each binding's parent folder exist, or the PYTHON_OUTPUT_PREPARE_FAILED texts.
Status prepare_output_parents(const std::vector<PythonOutputBinding>& bindings);

// Key to path text, keys in byte order; a later binding of the same key wins.
Json declared_output_bindings_json(const std::vector<PythonOutputBinding>& bindings);
// "HALVET_PYTHON_OUTPUT_" and the key with a-z upper-cased, A-Z and 0-9 kept, anything
// else "_".
std::string output_env_alias_name(std::string_view key);

struct OutputEnvAliases {
  std::vector<std::pair<std::string, PythonOutputBinding>> unique;          // alias order
  std::vector<std::pair<std::string, std::vector<std::string>>> ambiguous;  // alias and its keys
};
OutputEnvAliases output_env_aliases(const std::vector<PythonOutputBinding>& bindings);
std::optional<std::string> ambiguous_alias_notice(const std::vector<PythonOutputBinding>& bindings);
std::vector<std::string> artifact_contract_hints(bool has_output_dir, bool has_declared_outputs, bool has_write_args,
                                                 const std::vector<PythonOutputBinding>& bindings);

// declared_output_bindings and the existing declared files into output_paths and
// result_files; nothing for no bindings.
void record_declared_outputs(Json& result, const std::vector<PythonOutputBinding>& bindings);
// Keeps the first `limit` entries of output_paths and of result_files (in key order) and
// gives the larger of the two numbers of entries dropped (the two lists mostly name the same
// files).
std::size_t cap_reported_outputs(Json& result, std::size_t limit);
// Appends path texts to output_paths that are not there yet.
void merge_output_paths(Json& result, const std::vector<std::filesystem::path>& paths);
// Adds the entries to result_files, a taken key getting _2, _3, ...; nothing when
// result_files is there but no object.
void merge_result_files(Json& result, const Json& entries);
// Drops reported existing absolute paths outside every root, each with its warning, and
// replaces the kept ones by their canonical text.
void filter_outputs_to_allowed_roots(Json& result, const std::vector<std::filesystem::path>& roots,
                                     std::vector<std::string>& warnings);
// In mode artifact_required with no output: the PYTHON_ARTIFACT_REQUIRED_MISSING_OUTPUTS
// failure with the hints as next_actions. True when it failed the result.
bool apply_artifact_required_check(Json& result, const PythonArgs& args,
                                   const std::vector<PythonOutputBinding>& bindings);

// The loaded skill of a @skillfs:<name>/... or @skillws:<name>/... script handle, none for
// any other handle or a skill not loaded in the session. Errors: "SKILL_NOT_FOUND:
// '<name>'", "SKILL_DISABLED: '<name>'" and find_skill's.
Result<std::optional<SkillScriptContext>> resolve_script_skill(const LiveSessionRuntime& runtime,
                                                               std::string_view script_ref,
                                                               const SkillManager& manager);
// The session workspace joined with the skill name.
std::filesystem::path default_skill_workspace_dir(const LiveSessionRuntime& runtime, std::string_view skill_name);

}  // namespace halvet
