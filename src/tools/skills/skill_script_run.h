#pragma once
// The arguments and launch of one selected skill script: the structured argument schema,
// path handles among the arguments and their intent, the environment that names the skill,
// the request each runner gets (node through the exec tool, Python through the python
// tool), and the labels on what comes back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/exec/exec_tool.h"
#include "tools/python/python_tool.h"
#include "tools/skills/skill_scripts.h"

namespace halvet {

// ---- Arguments ---------------------------------------------------------------------------

// The failure report of the argument schema: compact JSON, keys in byte order, with a
// retry input of the texts flattened so far and the request's name, script and folder.
std::string check_run_script_args(const Json& request, const std::vector<std::string>& flattened,
                                  std::string_view message);
// `args` of a run_script request flattened to texts: strings as they are, structured
// objects {flag, value_ref, path_intent, value_kind} to their tokens; the first violation
// answers with check_run_script_args' text. `intents`, when given, receives per token the
// path_intent its path item declared ("" for none).
Result<std::vector<std::string>> flatten_run_script_args(const Json& request,
                                                         std::vector<std::string>* intents = nullptr);

// Whether the trimmed text is a path handle: @skill, @session (any case), @skillfs:...,
// @skill:..., or a root registered in the session's handle table.
bool is_script_path_handle(const LiveSessionRuntime& runtime, std::string_view text);
// Whether the script writes (true) or reads the path: the option's words decide first,
// then the handle's root.
Result<bool> infer_path_intent(const LiveSessionRuntime& runtime, std::string_view value,
                               std::optional<std::string_view> option);
// The flat list as structured objects for the Python runner (tokens trimmed). `declared`
// holds per token the intent the request declared ("read", "write", "" for none); the
// intent is inferred only where none was declared.
Json build_script_args(const LiveSessionRuntime& runtime, const std::vector<std::string>& args,
                       const std::vector<std::string>& declared = {});
// The flat list for a node process: every handle replaced by the path it resolves to for
// its declared intent, else the inferred one.
Result<std::vector<std::string>> prepare_script_run(const LiveSessionRuntime& runtime,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& declared = {});

// ---- Launch ------------------------------------------------------------------------------

// The HALVET_SKILL_ variables of a run (the skill, its folder, its workspace and the
// output handles with their paths).
Result<std::map<std::string, std::string>> skill_script_env(const LiveSessionRuntime& runtime, std::string_view skill,
                                                            const std::filesystem::path& skill_dir,
                                                            const std::vector<std::string>& output_refs);
// {handle (as given), path} of one output handle resolved for writing, or the resolver's
// error unchanged.
Result<OrderedJson> resolve_skill_output_ref(const LiveSessionRuntime& runtime, const std::string& handle);
// [{handle, path}] of the output handles resolved for writing; the first failure ends it.
Result<Json> resolve_output_refs(const LiveSessionRuntime& runtime, const std::vector<std::string>& output_refs);
// The key of each output handle: the slug of its file stem, output_<n> without one, a
// repeat suffixed _2, _3, ...
std::vector<std::string> script_output_keys(const std::vector<std::string>& output_refs);

struct SkillScriptLaunch {
  std::string skill;  // as the request gives it
  std::filesystem::path skill_dir;
  SkillScriptSelection selection;
  std::filesystem::path script_path;
  ScriptRunner runner = ScriptRunner::python;
  std::vector<std::string> args;  // flat
  std::vector<std::string> arg_intents;  // per token of `args`: the declared intent, "" for none
  std::optional<std::string> cwd_ref;
  std::vector<std::string> output_refs;
  std::optional<std::uint64_t> timeout_sec;
  std::string tool_call_id;  // of the skills call; the inner call is <id>::skills::run_script
};

// The request of each runner.
Json python_script_request(const LiveSessionRuntime& runtime, const SkillScriptLaunch& launch);
Result<Json> node_script_request(const LiveSessionRuntime& runtime, const SkillScriptLaunch& launch);

// Runs the script through its runner and labels the result; `exec` carries the exec tool's
// call context (its arguments and call id are replaced by the inner call's). A Python
// script goes to `python`, or when that is empty to the python tool's
// run_skill_python_script.
Result<Json> run_skill_script(const SkillScriptLaunch& launch, LiveSessionRuntime& runtime, ExecToolCall exec,
                              ExecRuntimeState& exec_state, std::stop_token stop = {},
                              const SkillPythonRunner& python = {});

// Labels the result object with the skill, script, runner and arguments, and marks a
// failure that the script's JSON output reports (SKILL_SCRIPT_SEMANTIC_FAILURE).
void parse_script_result(Json& result, std::string_view skill, std::string_view script_ref, std::string_view script_id,
                         ScriptRunner runner, const std::vector<std::string>& args);
// A runner's error text labelled the same way when it is JSON, else unchanged.
std::string script_result_text(std::string_view error, std::string_view skill, std::string_view script_ref,
                               std::string_view script_id, ScriptRunner runner, const std::vector<std::string>& args);

}  // namespace halvet
