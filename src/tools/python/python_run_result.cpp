#include "tools/python/python_run_result.h"

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace {

constexpr std::string_view kRunResultCopiedKeys[] = {
    "action",         "workspace_path", "files_written", "output_paths", "result_files", "quick_access", "summary",
    "warnings",       "next_action",    "next_actions",  "read_guide",   "project_meta", "stage",        "retryable",
    "missing_inputs", "details",        "message",       "status",       "error_code",   "error"};

std::optional<std::string> script_report_text(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  std::string text(trim(found->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Status reject_legacy_python_path_args(const Json& raw_arguments) {
  if (raw_arguments.is_object() && (raw_arguments.contains("script") || raw_arguments.contains("cwd"))) {
    return fail(std::string(kPythonLegacyPathArgs));
  }
  return ok();
}

Result<std::string> require_script_ref(const std::optional<std::string>& script_ref) {
  if (script_ref) {
    std::string trimmed(trim(*script_ref));
    if (!trimmed.empty()) return trimmed;
  }
  return fail(tool_error_payload("PATH_HANDLE_REQUIRED", "python.run requires script_ref",
                                 "Use @session/scripts/... for session scripts or "
                                 "@skillfs:<name>/scripts/... for bundled loaded-skill scripts. "
                                 "Use @skillws:<name>/... for writable copies plus cwd/output paths.",
                                 Json{{"message",
                                       "python.run requires script_ref (for example "
                                       "'@session/scripts/demo.py', "
                                       "'@skillfs:qfd-analysis/scripts/qfd_pipeline.py', or a "
                                       "writable copy like "
                                       "'@skillws:qfd-analysis/scripts/generated.py')"}}));
}

void normalize_python_result(Json& result, const Json& stdout_json) {
  if (!stdout_json.is_object()) return;
  if (auto success = stdout_json.find("success"); success != stdout_json.end()) result["script_success"] = *success;
  for (std::string_view key : kRunResultCopiedKeys) {
    if (auto value = stdout_json.find(key); value != stdout_json.end()) result[std::string(key)] = *value;
  }
}

void default_next_actions(Json& result) {
  if (result.contains("next_actions")) return;
  result["next_actions"] =
      Json::array({"Inspect error_code/message and decide whether the user "
                   "must provide corrected inputs before "
                   "retrying.",
                   "If missing_inputs is present, ask the user for those "
                   "inputs instead of rerunning immediately."});
}

Json finish_python_run(const PythonRunFacts& run) {
  const std::string script_text = path_to_string_lossy(run.script);
  const std::string stderr_cut = truncate_chars(run.stderr_text, 300);
  const std::string fallback = concat("PYTHON_RUN_NONZERO_EXIT: exit_code=", run.exit_code, " script='", script_text,
                                      "' stderr='", stderr_cut, "'");

  Json result = run.stdout_json && run.stdout_json->is_object() ? *run.stdout_json : Json::object();
  const std::optional<std::string> script_error = script_report_text(result, "error");
  const std::optional<std::string> script_message = script_report_text(result, "message");
  const std::optional<std::string> script_code = script_report_text(result, "error_code");
  const std::string message = script_message.value_or(script_error.value_or(fallback));

  result["success"] = false;
  result["status"] = "failed";
  result["error_code"] = script_code.value_or("PYTHON_RUN_NONZERO_EXIT");
  result["error"] = script_error.value_or(message);
  result["message"] = message;
  result["exit_code"] = run.exit_code;
  result["command"] = run.interpreter.command;
  result["version"] = run.interpreter.label;
  result["script"] = script_text;
  result["cwd"] = path_to_string_lossy(run.cwd);
  result["args"] = run.args;
  result["script_ref"] = run.script_ref;
  result["cwd_ref"] = run.cwd_ref;
  result["timeout_sec"] = run.timeout_sec;
  result["duration_ms"] = run.duration_ms;
  result["stdout"] = run.stdout_text;
  result["stderr"] = run.stderr_text;
  if (!result.contains("retryable")) result["retryable"] = false;
  default_next_actions(result);
  if (run.stdout_json) {
    result["stdout_json"] = *run.stdout_json;
    normalize_python_result(result, *run.stdout_json);
  }
  return result;
}

}  // namespace halvet
