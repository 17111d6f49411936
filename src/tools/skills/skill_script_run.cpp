#include "tools/skills/skill_script_run.h"

#include <array>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "runtime/local_files/handle_reference.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

bool is_blank_string(const Json* v) { return v == nullptr || !v->is_string() || trim(v->get_ref<const std::string&>()).empty(); }

std::string workspace_handle(std::string_view skill) { return skillws_handle(skill); }

std::string path_text(const fs::path& path) { return sanitize_utf8(path.string()); }

}  // namespace

// ---- Arguments ---------------------------------------------------------------------------

std::string check_run_script_args(const Json& request, const std::vector<std::string>& flattened,
                                  std::string_view message) {
  Json retry = Json::object();
  retry["action"] = "run_script";
  retry["args"] = flattened;
  for (std::string_view key : {"cwd_ref", "name", "script_id", "script_ref"})
    if (const Json* v = json_member(request, key)) retry[std::string(key)] = *v;
  const Json report{{"action", "run_script"},
                    {"error", std::string(message)},
                    {"error_code", "ARG_SCHEMA_MISMATCH"},
                    {"message", std::string(message)},
                    {"retry_input", std::move(retry)},
                    {"status", "failed"},
                    {"success", false}};
  return to_json_text(report);
}

Result<std::vector<std::string>> flatten_run_script_args(const Json& request, std::vector<std::string>* intents) {
  std::vector<std::string> out;
  // Each token's declared intent ("" for none), kept beside the tokens.
  const auto declare = [&](std::string intent) {
    if (intents == nullptr) return;
    intents->resize(out.size());
    intents->back() = std::move(intent);
  };
  const Json* args = json_member(request, "args");
  if (args == nullptr || !args->is_array()) return out;
  for (std::size_t i = 0; i < args->size(); ++i) {
    const Json& item = (*args)[i];
    const std::string at = concat("skills.run_script args[", i, "]");
    auto refuse = [&](std::string message) { return fail(check_run_script_args(request, out, message)); };
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
      declare("");
      continue;
    }
    if (!item.is_object()) return refuse(concat(at, " must be a string or structured argument object"));
    const Json* kind_value = json_member(item, "value_kind");
    if (is_blank_string(kind_value)) return refuse(concat(at, " object requires value_kind"));
    const std::string kind(trim(kind_value->get_ref<const std::string&>()));
    std::string declared;
    if (const Json* intent = json_member(item, "path_intent"); intent != nullptr && intent->is_string()) {
      const std::string& text = intent->get_ref<const std::string&>();
      if (text != "read" && text != "write") return refuse(concat(at, ".path_intent must be read or write"));
      declared = text;
    }
    const Json* flag = json_member(item, "flag");
    if (kind == "flag") {
      if (is_blank_string(flag)) return refuse(concat(at, " with value_kind=flag requires flag"));
      out.emplace_back(trim(flag->get_ref<const std::string&>()));
      declare("");
    } else if (kind == "literal" || kind == "path") {
      const Json* value = json_member(item, "value_ref");
      if (value == nullptr || !value->is_string()) return refuse(concat(at, " with value_kind=", kind, " requires value_ref"));
      if (!is_blank_string(flag)) {
        out.emplace_back(trim(flag->get_ref<const std::string&>()));
        declare("");
      }
      out.push_back(value->get<std::string>());
      declare(kind == "path" ? std::move(declared) : std::string());
    } else {
      return refuse(concat(at, ".value_kind must be literal, path, or flag"));
    }
  }
  return out;
}

bool is_script_path_handle(const LiveSessionRuntime& runtime, std::string_view text) {
  Result<HandleReference> parsed = parse_path_handle(trim(text));
  if (!parsed) return false;
  const std::string_view root = parsed->root;
  if (ascii_iequals(root, "@skill") || ascii_iequals(root, "@session") || starts_with(root, "@skillfs:") ||
      starts_with(root, "@skill:"))
    return true;
  return runtime.path_handles.contains(std::string(root));
}

Result<bool> infer_path_intent(const LiveSessionRuntime& runtime, std::string_view value,
                               std::optional<std::string_view> option) {
  if (option) {
    std::string_view words = *option;
    while (!words.empty() && words.front() == '-') words.remove_prefix(1);
    if (!words.empty()) {
      const std::string lower = ascii_lower(words);
      static constexpr std::array<std::string_view, 11> kWrite = {"workspace", "output", "out",    "dest",
                                                                  "destination", "export", "save", "result",
                                                                  "report",    "cache",  "log"};
      static constexpr std::array<std::string_view, 8> kRead = {"input",   "source", "config", "template",
                                                                "dataset", "data",   "file",   "path"};
      for (std::string_view w : kWrite)
        if (contains_text(lower, w)) return true;
      for (std::string_view w : kRead)
        if (contains_text(lower, w)) return false;
    }
  }
  Result<HandleReference> parsed = parse_path_handle(value);
  if (!parsed) return fail(std::move(parsed.error()));
  if (ascii_iequals(parsed->root, "@session")) return true;
  const auto entry = runtime.path_handles.find(std::string(parsed->root));
  if (entry == runtime.path_handles.end()) return false;
  if (entry->second.writable) return true;
  if (entry->second.readable) return false;
  return fail(concat("PATH_HANDLE_NOT_USABLE: '", parsed->root, "' is neither readable nor writable"));
}

namespace {

// The intent the request declared for the token at `i`, when it declared one.
std::optional<bool> declared_script_write(const std::vector<std::string>& declared, std::size_t i) {
  if (i >= declared.size() || declared[i].empty()) return std::nullopt;
  return declared[i] == "write";
}

}  // namespace

Json build_script_args(const LiveSessionRuntime& runtime, const std::vector<std::string>& args,
                       const std::vector<std::string>& declared) {
  Json out = Json::array();
  std::size_t at = 0;  // the index of the value token being described
  auto intent_text = [&](std::string_view value, std::optional<std::string_view> option) {
    if (std::optional<bool> write = declared_script_write(declared, at)) return *write ? "write" : "read";
    Result<bool> write = infer_path_intent(runtime, value, option);
    return write && *write ? "write" : "read";
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string token(trim(args[i]));
    if (starts_with(token, "-")) {
      if (i + 1 >= args.size() || starts_with(trim(args[i + 1]), "-")) {
        out.push_back(Json{{"flag", token}, {"value_kind", "flag"}});
        continue;
      }
      const std::string value(trim(args[++i]));
      at = i;
      if (is_script_path_handle(runtime, value))
        out.push_back(Json{{"flag", token}, {"value_kind", "path"}, {"value_ref", value},
                           {"path_intent", intent_text(value, token)}});
      else
        out.push_back(Json{{"flag", token}, {"value_kind", "literal"}, {"value_ref", value}});
      continue;
    }
    at = i;
    if (is_script_path_handle(runtime, token))
      out.push_back(Json{{"value_kind", "path"}, {"value_ref", token}, {"path_intent", intent_text(token, std::nullopt)}});
    else
      out.push_back(Json{{"value_kind", "literal"}, {"value_ref", token}});
  }
  return out;
}

Result<std::vector<std::string>> prepare_script_run(const LiveSessionRuntime& runtime,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& declared) {
  std::vector<std::string> out;
  bool previous_passed = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view trimmed = trim(args[i]);
    if (!is_script_path_handle(runtime, trimmed)) {
      out.push_back(args[i]);
      previous_passed = true;
      continue;
    }
    std::optional<std::string_view> option;
    if (i > 0 && previous_passed && starts_with(trim(args[i - 1]), "-")) option = trim(args[i - 1]);
    Result<bool> write = declared_script_write(declared, i) ? Result<bool>(*declared_script_write(declared, i))
                                                     : infer_path_intent(runtime, trimmed, option);
    if (!write) return fail(std::move(write.error()));
    Result<fs::path> path = resolve_path_handle(runtime, trimmed, *write ? FsPathIntent::write : FsPathIntent::read);
    if (!path) return fail(std::move(path.error()));
    out.push_back(path_text(*path));
    previous_passed = false;
  }
  return out;
}

// ---- Launch ------------------------------------------------------------------------------

Result<OrderedJson> resolve_skill_output_ref(const LiveSessionRuntime& runtime, const std::string& handle) {
  Result<fs::path> path = resolve_path_handle(runtime, handle, FsPathIntent::write);
  if (!path) return fail(std::move(path.error()));
  OrderedJson entry = OrderedJson::object();
  entry["handle"] = handle;
  entry["path"] = path_text(*path);
  return entry;
}

Result<Json> resolve_output_refs(const LiveSessionRuntime& runtime, const std::vector<std::string>& output_refs) {
  Json out = Json::array();
  for (const std::string& handle : output_refs) {
    Result<OrderedJson> entry = resolve_skill_output_ref(runtime, handle);
    if (!entry) return fail(std::move(entry.error()));
    out.push_back(Json::parse(to_json_text(*entry)));
  }
  return out;
}

Result<std::map<std::string, std::string>> skill_script_env(const LiveSessionRuntime& runtime, std::string_view skill,
                                                            const fs::path& skill_dir,
                                                            const std::vector<std::string>& output_refs) {
  Result<fs::path> workspace = resolve_path_handle(runtime, workspace_handle(skill), FsPathIntent::write);
  if (!workspace) return fail(std::move(workspace.error()));
  std::map<std::string, std::string> env{{"HALVET_SKILL_NAME", std::string(skill)},
                                         {"HALVET_SKILL_SOURCE_DIR", path_text(skill_dir)},
                                         {"HALVET_SKILL_WORKSPACE_DIR", path_text(*workspace)}};
  if (!output_refs.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const std::string& handle : output_refs) {
      Result<OrderedJson> entry = resolve_skill_output_ref(runtime, handle);
      if (!entry) return fail(std::move(entry.error()));
      list.push_back(std::move(*entry));
    }
    Result<std::string> text = checked_json_text(list);
    env["HALVET_SKILL_OUTPUT_REFS_JSON"] = text ? *text : std::string("[]");
  }
  return env;
}

std::vector<std::string> script_output_keys(const std::vector<std::string>& output_refs) {
  std::vector<std::string> keys;
  for (std::size_t n = 0; n < output_refs.size(); ++n) {
    std::string key = concat("output_", n + 1);
    if (Result<HandleReference> parsed = parse_path_handle(output_refs[n]); parsed && parsed->suffix) {
      const fs::path stem = fs::path(std::string(*parsed->suffix)).stem();
      const std::string text = stem.string();
      if (!text.empty() && is_valid_utf8(text)) key = sanitize_slug(text);
    }
    std::string unique = key;
    for (std::size_t suffix = 2; std::find(keys.begin(), keys.end(), unique) != keys.end(); ++suffix)
      unique = concat(key, "_", suffix);
    keys.push_back(std::move(unique));
  }
  return keys;
}

namespace {

std::string working_folder(const SkillScriptLaunch& launch) {
  if (launch.cwd_ref && !trim(*launch.cwd_ref).empty()) return std::string(trim(*launch.cwd_ref));
  return workspace_handle(launch.skill);
}

std::string invocation_key(const SkillScriptLaunch& launch) { return concat(launch.tool_call_id, "::skills::run_script"); }

}  // namespace

Json python_script_request(const LiveSessionRuntime& runtime, const SkillScriptLaunch& launch) {
  Json request{{"action", "run"},
               {"script_ref", launch.selection.script_ref},
               {"args", build_script_args(runtime, launch.args, launch.arg_intents)},
               {"cwd_ref", working_folder(launch)}};
  if (!launch.output_refs.empty()) {
    Json outputs = Json::array();
    const std::vector<std::string> keys = script_output_keys(launch.output_refs);
    for (std::size_t i = 0; i < keys.size(); ++i)
      outputs.push_back(Json{{"key", keys[i]}, {"path_ref", launch.output_refs[i]}});
    request["outputs"] = std::move(outputs);
  }
  if (launch.timeout_sec) request["timeout_sec"] = *launch.timeout_sec;
  return request;
}

Result<Json> node_script_request(const LiveSessionRuntime& runtime, const SkillScriptLaunch& launch) {
  Result<std::vector<std::string>> args = prepare_script_run(runtime, launch.args, launch.arg_intents);
  if (!args) return fail(std::move(args.error()));
  Result<std::map<std::string, std::string>> env = skill_script_env(runtime, launch.skill, launch.skill_dir, launch.output_refs);
  if (!env) return fail(std::move(env.error()));
  Json argv = Json::array({path_text(launch.script_path)});
  for (std::string& a : *args) argv.push_back(std::move(a));
  Json request{{"action", "run"},        {"command", "node"},
               {"args", std::move(argv)}, {"cwd_ref", working_folder(launch)},
               {"background", false},     {"output_refs", launch.output_refs},
               {"env", *env}};
  if (launch.timeout_sec) request["timeout_sec"] = *launch.timeout_sec;
  return request;
}

Result<Json> run_skill_script(const SkillScriptLaunch& launch, LiveSessionRuntime& runtime, ExecToolCall exec,
                              ExecRuntimeState& exec_state, std::stop_token stop, const SkillPythonRunner& python) {
  Result<Json> result = [&]() -> Result<Json> {
    if (launch.runner == ScriptRunner::python) {
      const Json request = python_script_request(runtime, launch);
      Result<std::map<std::string, std::string>> env =
          skill_script_env(runtime, launch.skill, launch.skill_dir, launch.output_refs);
      if (!env) return fail(std::move(env.error()));
      Result<fs::path> workspace = resolve_path_handle(runtime, workspace_handle(launch.skill), FsPathIntent::write);
      if (!workspace) return fail(std::move(workspace.error()));
      const SkillPythonRunContext context{launch.skill, launch.skill_dir, *workspace, std::move(*env),
                                          invocation_key(launch), exec.app, exec.chat_manager, exec.sessions};
      return python ? python(request, context, runtime, stop) : run_skill_python_script(request, context, runtime, stop);
    }
    Result<Json> request = node_script_request(runtime, launch);
    if (!request) return fail(std::move(request.error()));
    exec.session = &runtime;
    exec.arguments = std::move(*request);
    exec.tool_call_id = invocation_key(launch);
    return execute_exec_tool(exec, exec_state, stop);
  }();
  if (!result) {
    return fail(script_result_text(result.error(), launch.skill, launch.selection.script_ref, launch.selection.script_id,
                                   launch.runner, launch.args));
  }
  parse_script_result(*result, launch.skill, launch.selection.script_ref, launch.selection.script_id, launch.runner,
                      launch.args);
  return result;
}

void parse_script_result(Json& result, std::string_view skill, std::string_view script_ref, std::string_view script_id,
                         ScriptRunner runner, const std::vector<std::string>& args) {
  if (!result.is_object()) return;
  result["skill"] = std::string(skill);
  result["script_ref"] = std::string(script_ref);
  result["script_id"] = std::string(script_id);
  result["runner"] = std::string(script_runner_name(runner));
  result["tool_action"] = "run_script";
  result["script_args"] = args;
  Json labelled = Json::array({std::string(script_ref)});
  for (const std::string& a : args) labelled.push_back(a);
  result["args"] = std::move(labelled);
  const Json* out = json_member(result, "stdout_json");
  if (out == nullptr) return;
  const Json* success = json_member(*out, "success");
  const Json* status = json_member(*out, "status");
  const Json* error = json_member(*out, "error");
  if (success != nullptr && success->is_boolean() && success->get<bool>()) return;
  const std::string status_word =
      status != nullptr && status->is_string() ? ascii_lower(trim(status->get_ref<const std::string&>())) : std::string();
  for (std::string_view good : {"ok", "ready", "success", "succeeded", "completed"})
    if (status_word == good) return;
  bool failed = success != nullptr && success->is_boolean();
  if (!failed) {
    for (std::string_view bad : {"error", "failed", "failure", "errored"}) failed = failed || status_word == bad;
    failed = failed || (error != nullptr && error->is_string() && !trim(error->get_ref<const std::string&>()).empty());
  }
  if (!failed) return;
  std::string message = "Script reported semantic failure.";
  for (std::string_view key : {"error", "message", "hint"}) {
    const Json* v = json_member(*out, key);
    if (v == nullptr) continue;
    if (v->is_string()) {
      message.clear();
      for (std::string_view line : text_lines(v->get_ref<const std::string&>())) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim(line).empty()) {
          message = std::string(trim(line));
          break;
        }
      }
    }
    break;
  }
  result["success"] = false;
  result["status"] = "failed";
  result["script_semantic_status"] = "failed";
  result["retry_required"] = true;
  result["error_code"] = "SKILL_SCRIPT_SEMANTIC_FAILURE";
  if (!result.contains("error")) result["error"] = message;
}

std::string script_result_text(std::string_view error, std::string_view skill, std::string_view script_ref,
                               std::string_view script_id, ScriptRunner runner, const std::vector<std::string>& args) {
  Result<Json> parsed = parse_json_strict(error);
  if (!parsed) return std::string(error);
  parse_script_result(*parsed, skill, script_ref, script_id, runner, args);
  return to_json_text(*parsed);
}

}  // namespace halvet
