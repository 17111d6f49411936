/*
 * Carries one Python run from its request to a JSON result. run_python_action settles the script,
 * its skill and its folders, gets approval, obtains a session runtime and then has prepare_run
 * fill a PreparedPythonRun. That struct is the shared state from there on: run_checked starts the
 * process from its request, repair_missing_import may switch its interpreter and replace the
 * output, and the final exit code picks failure_result or success_result. Approval has to precede
 * the preparation of runtime and output folders, and the folder snapshot has to precede the
 * process. Rejections travel as JSON values, failures as error text.
 */
#include "tools/python/run_flow.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/session/session_folders.h"
#include "skills/skill_roots.h"
#include "tools/python/declared_outputs.h"
#include "tools/python/missing_import.h"
#include "tools/python/output_discovery.h"
#include "tools/results/output_fields.h"
#include "tools/python/output_images.h"
#include "tools/python/path_args.h"
#include "tools/python/run_gate.h"
#include "tools/python/run_target.h"
#include "tools/python/tool_python_runtime.h"
#include "tools/approval/tool_mutation.h"
#include "tools/approval/tool_runtime_policy.h"
#include "tools/files/files_guards.h"
#include "tools/python/python_process.h"
#include "tools/python/python_run_result.h"
#include "tools/tool_session.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunLocationLabel = "Run Python script in the current session folder";
constexpr std::string_view kRepairTrigger = "python_run_missing_import_repair";

// What the preparation settled for the run and the result.
struct PreparedPythonRun {
  // Its env_kind decides whether a missing import may be repaired, and it goes on naming the
  // runtime of the first attempt even after a repair has switched the interpreter in the request.
  SessionPythonRuntime runtime;
  // Kept whole after the first run, because a repair reruns the same request with only the
  // interpreter's command and path replaced.
  PythonRunRequest request;
  bool has_declared_outputs = false;
  bool has_write_args = false;
  PythonArtifactMode artifact_mode = PythonArtifactMode::compute_only;
  // Set only when the run has an output folder. It holds the folder's state before the first
  // attempt, and success_result compares the folder with it to find what changed.
  std::optional<OutputDirSnapshot> snapshot;
  std::optional<std::string> script_warning;
  // Filled once the package install has succeeded, so a rejected or failed install leaves it empty
  // and the result carries no repair field.
  std::optional<Json> repair;
};

// Surrounding blanks are ignored but the prefix must match exactly: " @skillfs:a/run.py" counts as
// a handle, "skillfs:a/run.py" does not.
bool is_skill_handle(std::string_view script_ref) {
  const std::string_view ref = trim(script_ref);
  return ref.starts_with("@skillfs:") || ref.starts_with("@skillws:");
}

// The interpreter reads the script only when it starts: a script replaced since its trust
// and approval were decided is not run.
Status check_script_unchanged(const PythonRunTarget& target) {
  // A file that can no longer be hashed, for example because it was deleted, is treated like one
  // whose content differs.
  auto now = sha256_file_hex(target.script_path);
  if (!now || *now != target.script_sha256) {
    return fail(concat("PYTHON_SCRIPT_CHANGED: script '", target.script_ref,
                       "' changed after it was checked; call python.run again"));
  }
  // The script's own hash says nothing about the code it imports, so the modules recorded for its
  // folder are compared as well. The first one reported as changed is named in the error.
  if (auto changed = local_modules_changed(target.modules, target.script_path.parent_path(), target.script_path)) {
    return fail(concat("PYTHON_SCRIPT_CHANGED: module '", *changed, "' beside script '", target.script_ref,
                       "' changed after it was checked; call python.run again"));
  }
  return ok();
}

// Both the first attempt and the rerun after a repair start through here, which keeps the content
// check directly before each process start.
Result<PythonProcessOutput> run_checked(const PythonRunTarget& target, const PythonRunRequest& request,
                                        std::stop_token stop) {
  if (Status same = check_script_unchanged(target); !same) return fail(std::move(same.error()));
  return run_python_process(request, std::move(stop));
}

std::string_view artifact_mode_text(PythonArtifactMode mode) {
  // The enumerator's number is the index into the name table, so the table must list its names in
  // enumerator order and have an entry for each one. The lookup does no range check.
  return JsonEnumNames<PythonArtifactMode>::names[static_cast<std::size_t>(mode)];
}

// Steps from the time limit to the script warning; the request is complete afterwards.
Status prepare_run(const PythonRunInput& in, LiveSessionRuntime& session, const PythonRunTarget& target,
                   PreparedPythonRun& run) {
  // Steps that can fail return at once, and folders are prepared only after the arguments, the
  // declared outputs and the artifact contract have been accepted. A request refused for one of
  // those reasons therefore never reaches prepare_output_dir or prepare_output_parents.
  const PythonArgs& args = in.args;
  run.request.interpreter = run.runtime.interpreter;
  run.request.script = target.script_path;
  run.request.cwd = target.cwd_path;
  run.request.internal_env = in.call.extra_env;
  run.request.timeout_sec = effective_timeout_sec(args.timeout_sec);

  // Absent arguments are handled as an empty list. Besides the argument strings this yields
  // bindings for output paths found among them, which the declared outputs below are prepared
  // against.
  auto argv = build_python_argv(session, args.args.value_or(std::vector<PythonRunArg>{}));
  if (!argv) return fail(path_arg_error_payload(argv.error()));
  run.request.args = std::move(argv->argv);
  std::vector<PythonOutputBinding> bindings = std::move(argv->bindings);
  auto declared =
      prepare_declared_outputs(session, args.outputs.value_or(std::vector<PythonRunOutputSpec>{}), bindings);
  if (!declared) return fail(path_arg_error_payload(declared.error()));
  // Joined only now, because prepare_declared_outputs needs the argument bindings alone as its
  // input. With two argument bindings and one declared output, the steps below see three,
  // arguments first.
  bindings.insert(bindings.end(), std::make_move_iterator(declared->begin()), std::make_move_iterator(declared->end()));

  run.has_declared_outputs = args.outputs && !args.outputs->empty();
  run.has_write_args = has_write_intent_args(args);
  run.artifact_mode = effective_artifact_mode(args, bindings);
  // A run that must produce an artifact but names no place for one is refused here, before the
  // process starts, instead of being found lacking after it has run.
  if (run.artifact_mode == PythonArtifactMode::artifact_required && !declares_outputs(args, bindings)) {
    return fail(artifact_contract_error(target.script_ref, target.cwd_ref, args.output_dir_ref));
  }
  auto output_dir = resolve_output_dir_ref(session, args.output_dir_ref);
  if (!output_dir) return fail(path_arg_error_payload(output_dir.error()));
  // Two layers are tested: the lookup itself may fail, which ended the call above, or it may
  // succeed with no folder because none was requested. In the second case request.output_dir stays
  // empty and no snapshot is taken.
  if (*output_dir) {
    auto prepared = prepare_output_dir(**output_dir);
    if (!prepared) return fail(std::move(prepared.error()));
    run.request.output_dir = std::move(*prepared);
  }
  if (Status parents = prepare_output_parents(bindings); !parents) return fail(std::move(parents.error()));
  // The snapshot comes after the folder and the output parents have been prepared, so that
  // preparation is not mistaken for output of the script.
  if (run.request.output_dir) {
    if (Status taken = snapshot_output_dir(*run.request.output_dir, run.snapshot.emplace(), in.stop); !taken) {
      // emplace has already put an empty snapshot in place for the call to fill, so a failure
      // removes it again and a half-filled snapshot is never left behind.
      run.snapshot.reset();
      return fail(std::move(taken.error()));
    }
  }
  // An unreadable script only loses its warning here. The run itself is still stopped by
  // check_script_unchanged, which cannot hash such a file.
  if (auto text = read_file_text(target.script_path)) {
    run.script_warning = check_visualization_data_source(session, target.script_path, *text);
  }
  // Moved last, since the mode, the contract check and the parent folders above still read the
  // local list. success_result later takes the bindings from the request.
  run.request.bindings = std::move(bindings);
  return ok();
}

// None: no repair applies. A value: the rejection result to return. An error ends the call.
// Otherwise the request's interpreter is the system runtime's and the output the second
// run's.
Result<std::optional<Json>> repair_missing_import(const PythonRunInput& in, const PythonRunTarget& target,
                                                  PreparedPythonRun& run, PythonProcessOutput& output) {
  // Called after every first run, including successful ones. Exit code 0 or any environment other
  // than the two system kinds leaves at once with none, and the output stays as it was.
  const RuntimeEnvKind kind = run.runtime.env_kind;
  if (output.exit_code == 0 ||
      (kind != RuntimeEnvKind::skill_system_python && kind != RuntimeEnvKind::workspace_system_python)) {
    return std::optional<Json>();
  }
  // The alias registry is passed as a callable, so detect_missing_import decides if and when it is
  // loaded. The import name and the package to install are kept apart because they can differ, as
  // with the import yaml and the package PyYAML.
  const std::optional<MissingImport> missing =
      detect_missing_import(output.stderr_full, [&] { return in.manager.load_import_alias_registry(); });
  if (!missing) return std::optional<Json>();

  // Exactly one package is proposed, installed and remembered per repair. If the rerun lacks
  // another module, no second repair follows.
  const std::vector<std::string> dependencies{missing->package};
  const std::string version = resolve_python_version(std::nullopt);
  auto installed = find_managed_python(version, in.manager);
  if (!installed) return fail(std::move(installed.error()));
  const RuntimeChange change{.action = "apply_sync",
                             .workspace = in.workspace,
                             .python_version = version,
                             .dependencies = dependencies,
                             .installed = *installed};
  const RuntimeCallContext& context = in.call.context;
  // The script's approval does not cover an install, so this asks separately. The key is built
  // from the tool call, for example "call_7::run::missing-import-repair", which keeps it distinct
  // from the key used for the run.
  RuntimeApprovalRequest request{
      .title = concat("Allow Halvet to install Python package '", missing->package, "' to repair missing import '",
                      missing->import_name, "' and retry once?"),
      .proposal = runtime_change_proposal(change, in.manager),
      .app = context.app,
      .chat_manager = context.chat_manager,
      .session_id = context.session_id,
      .workspace_path = in.workspace,
      .request_id = context.request_id,
      .approval_key = concat(context.tool_call_id, "::run::missing-import-repair"),
      .tool_name = "python",
      .action = "run",
      .dependencies = dependencies,
      .managed_python_installed = *installed,
      .remembered_approval_key = std::nullopt};
  auto gate = approve_runtime_change(request, in.stop, in.manager);
  if (!gate) return fail(std::move(gate.error()));
  // A value is the refusal of the install. It becomes the result of the whole call, in place of
  // the output of the first attempt.
  if (*gate) return std::move(*gate);

  auto base = in.manager.ensure_base_runtime(dependencies, runtime_resource_dir(context), in.workspace, kRepairTrigger,
                                             in.stop);
  if (!base) return fail(std::move(base.error()));
  // Reached only after the runtime has been set up with the package, so a failed install leaves no
  // remembered entry for it.
  if (Status trusted = remember_managed_runtime_trust(dependencies); !trusted) return fail(std::move(trusted.error()));
  run.repair = Json{{"status", "applied"},
                    {"mode", "missing_import_repair"},
                    {"import_name", missing->import_name},
                    {"package", missing->package},
                    {"runtime_env_kind", runtime_env_kind_text(kind)},
                    {"system_runtime", Json{{"status", base->status},
                                            {"python_path", path_to_string_lossy(base->python_path)},
                                            {"env_path", path_to_string_lossy(base->env_path)},
                                            {"used_previous_runtime", base->used_previous_runtime}}}};
  const std::string python = path_to_string_lossy(base->python_path);
  // Arguments, bindings, folders, environment and time limit carry over unchanged. The output
  // snapshot is not retaken either, so files left by the first attempt are still compared with the
  // state before it.
  run.request.interpreter.command = python;
  run.request.interpreter.python_path = python;
  // The approval and the install take time during which the script may have been edited, so the
  // rerun repeats the content check.
  auto second = run_checked(target, run.request, in.stop);
  if (!second) return fail(std::move(second.error()));
  // The first attempt's output is dropped here. From now on exit code, text and duration all
  // describe the second run.
  output = std::move(*second);
  // Applied only when the rerun no longer stops on a missing import; otherwise the install
  // did not repair it, and the rerun's failure is the result.
  if (output.exit_code != 0) {
    // A rerun that fails for some other reason, say a ValueError, keeps the status "applied",
    // because the import itself was repaired. Its exit code still leads to failure_result.
    if (const std::optional<std::string> still = missing_module_name(output.stderr_full)) {
      (*run.repair)["status"] = "failed";
      (*run.repair)["still_missing"] = Json{{"import_name", *still}};
      (*run.repair)["message"] = concat("Installing '", missing->package,
                                        "' did not repair the run: it still stops on the missing import '", *still,
                                        "'.");
    }
  }
  return std::optional<Json>();
}

void add_runtime_fields(Json& result, const PreparedPythonRun& run) {
  // Both fields are optional and left out entirely when there is nothing to report. Success and
  // failure share this function, so a failed rerun also shows what the repair did.
  if (run.runtime.runtime_payload) result["runtime_sync"] = *run.runtime.runtime_payload;
  if (run.repair) result["missing_import_repair"] = *run.repair;
}

Result<Json> failure_result(const PythonRunInput& in, const PythonRunTarget& target, const PreparedPythonRun& run,
                            const PythonProcessOutput& output) {
  // The interpreter is taken from the request and not from the runtime, so after a repair the
  // result names the one that was really used. No output folder is searched in this function.
  Json result = finish_python_run(PythonRunFacts{.interpreter = run.request.interpreter,
                                                 .script = target.script_path,
                                                 .cwd = target.cwd_path,
                                                 .args = run.request.args,
                                                 .script_ref = target.script_ref,
                                                 .cwd_ref = target.cwd_ref,
                                                 .timeout_sec = run.request.timeout_sec,
                                                 .duration_ms = output.duration_ms,
                                                 .exit_code = output.exit_code,
                                                 .stdout_text = output.stdout_text,
                                                 .stderr_text = output.stderr_text,
                                                 .stdout_json = output.stdout_json});
  const RuntimeEnvKind kind = run.runtime.env_kind;
  // Every kind other than the skill's system runtime is reported as "managed_default"; the exact
  // kind follows in the next field.
  result["runtime_mode"] = kind == RuntimeEnvKind::skill_system_python ? "managed_skill" : "managed_default";
  result["runtime_env_kind"] = runtime_env_kind_text(kind);
  add_runtime_fields(result, run);
  attach_artifact_lineage(result, in.args.lineage);
  // A script that exits with an error is an error of the call too, and the whole result is carried
  // along as its text.
  return fail(to_json_text(result));
}

Result<Json> success_result(const PythonRunInput& in, LiveSessionRuntime& session, const PythonRunTarget& target,
                            const SkillScriptContext* skill, const PreparedPythonRun& run,
                            const PythonProcessOutput& output) {
  const PythonArgs& args = in.args;
  const RuntimeEnvKind kind = run.runtime.env_kind;
  const std::vector<PythonOutputBinding>& bindings = run.request.bindings;
  // Success starts out as true and can still be withdrawn by the artifact check near the end, so
  // the return below reads it back from the result.
  Json result{{"success", true},
              {"exit_code", 0},
              {"command", run.request.interpreter.command},
              {"version", run.request.interpreter.label},
              {"runtime_mode", kind == RuntimeEnvKind::skill_system_python ? "managed_skill" : "managed_default"},
              {"runtime_env_kind", runtime_env_kind_text(kind)},
              {"python_action", "run"},
              {"artifact_mode", artifact_mode_text(run.artifact_mode)},
              {"script", path_to_string_lossy(target.script_path)},
              {"cwd", path_to_string_lossy(target.cwd_path)},
              {"args", run.request.args},
              {"script_ref", target.script_ref},
              {"cwd_ref", target.cwd_ref},
              {"timeout_sec", run.request.timeout_sec},
              {"duration_ms", output.duration_ms},
              {"stdout", output.stdout_text},
              {"stderr", output.stderr_text},
              {"warnings", Json::array()}};
  if (output.stdout_json) {
    // The script's parsed output is stored as it came, then used to adjust the result. The base
    // fields have to be in place before that.
    result["stdout_json"] = *output.stdout_json;
    normalize_python_result(result, *output.stdout_json);
  }
  if (run.request.output_dir) result["output_dir"] = path_to_string_lossy(*run.request.output_dir);
  // A reference made only of blanks trims to an empty string and adds no field.
  const std::string output_dir_ref(trim(args.output_dir_ref.value_or(std::string())));
  if (!output_dir_ref.empty()) result["output_dir_ref"] = output_dir_ref;

  // Read back from the result after normalize_python_result, so the warnings present at that point
  // are kept. Later steps add to this local list, which replaces the field at the end.
  std::vector<std::string> warnings = json_string_list(&result["warnings"]);
  if (run.script_warning) warnings.push_back(*run.script_warning);
  if (auto notice = ambiguous_alias_notice(bindings)) warnings.push_back(std::move(*notice));

  // One list of roots serves three purposes: it is reported, it limits which outputs stay in the
  // result, and it is passed on to the image registration.
  const std::vector<fs::path> roots =
      collect_output_roots(target.scope.skill_scoped, session.folder, skill, run.request.output_dir, bindings);
  Json root_texts = Json::array();
  for (const fs::path& root : roots) root_texts.push_back(path_to_string_lossy(root));
  result["output_roots"] = std::move(root_texts);

  record_declared_outputs(result, bindings);
  // Sums up what each step leaves out. If the output folder drops 2 files, the skill folder 3 and
  // the final cap 1, the result reports 6.
  std::size_t omitted = 0;
  if (run.request.output_dir && run.snapshot) {
    auto changed = discover_output_dir_changes(*run.request.output_dir, *run.snapshot, in.stop);
    // Cancellation is told apart from other discovery errors: it ends the call, while any other
    // error only adds a warning, since the script itself has already finished successfully.
    if (!changed && is_request_cancelled(changed.error())) return fail(std::move(changed.error()));
    if (!changed) {
      warnings.push_back("Output directory discovery skipped: " + changed.error());
    } else {
      omitted += changed->omitted;
      merge_output_paths(result, changed->paths);
      merge_result_files(result, keyed_output_map(changed->paths, *run.request.output_dir));
    }
  }
  // A skill without a manifest is skipped, because the manifest tells the discovery what to look
  // for. There is no snapshot to compare with here, unlike for the output folder.
  if (skill) {
    const fs::path skill_dir = canonical_or_same(skill->workspace_dir);
    if (skill->manifest) {
      auto found = discover_skill_outputs(*skill->manifest, skill_dir, in.stop);
      if (!found && is_request_cancelled(found.error())) return fail(std::move(found.error()));
      if (!found) {
        warnings.push_back("Skill output discovery skipped: " + found.error());
      } else {
        omitted += found->omitted;
        merge_output_paths(result, found->paths);
        merge_result_files(result, keyed_output_map(found->paths, skill_dir));
      }
    }
  }
  // Each discovery may stay within its own limit while their sum does not, so the cap is applied
  // once more to the merged list.
  omitted += cap_reported_outputs(result, kOutputPathsPerRun);
  if (omitted > 0) {
    result["output_paths_omitted"] = omitted;
    warnings.push_back(concat(omitted, " more output file(s) were written than one run lists (", kOutputPathsPerRun,
                              "); list the output folder with files to reach them."));
  }
  // Has to come after the last merge, otherwise paths added later would escape the filter. It also
  // precedes the image registration, which works from the filtered result.
  filter_outputs_to_allowed_roots(result, roots, warnings);
  // The declared lineage reaches the result before the images are registered, so their
  // provenance names the declared upstream sources.
  attach_artifact_lineage(result, args.lineage);
  const std::vector<std::string> image_refs = register_output_images(session, result, roots, warnings);
  annotate_generated_visuals(result, image_refs);
  // Checked only once declared, discovered and filtered outputs are settled, so the verdict rests
  // on the list the caller will see.
  if (run.artifact_mode == PythonArtifactMode::artifact_required) apply_artifact_required_check(result, args, bindings);

  Json unique = Json::array();
  std::set<std::string> seen;
  for (std::string& warning : warnings) {
    // The first occurrence keeps its place: A, B, A becomes A, B. The set stores its own copy, so
    // moving the string into the array afterwards does not disturb it.
    if (!seen.insert(warning).second) continue;
    unique.push_back(std::move(warning));
  }
  result["warnings"] = std::move(unique);
  add_runtime_fields(result, run);
  attach_artifact_lineage(result, args.lineage);
  // A script that exited with 0 can still end as an error here, when the artifact check has
  // withdrawn success. The full result is then returned as text, in the same way as in
  // failure_result.
  if (result["success"] == true) return result;
  return fail(to_json_text(result));
}

}  // namespace

Result<Json> run_python_action(const PythonRunInput& in) {
  const RuntimeCallContext& context = in.call.context;
  // Looks at the raw arguments because the parsed ones may no longer show which old names the
  // caller used.
  if (Status legacy = reject_legacy_python_path_args(in.raw_arguments); !legacy) return fail(std::move(legacy.error()));
  auto script_ref = require_script_ref(in.args.script_ref);
  if (!script_ref) return fail(std::move(script_ref.error()));
  // Has to precede the dereference below; the steps after it work on this session.
  if (!in.call.session_runtime) return fail("TOOL_NOT_AVAILABLE: python.run needs the session's runtime");
  LiveSessionRuntime& session = *in.call.session_runtime;

  // Declared outside the branch because skill may point into it for the rest of the call.
  std::optional<SkillScriptContext> derived_skill;
  const SkillScriptContext* skill = in.call.skill;
  // A skill supplied by the caller takes precedence, and a lookup happens only for a skill handle
  // without one. The lookup may also succeed without finding a skill, which leaves the pointer
  // null.
  if (!skill && is_skill_handle(*script_ref)) {
    auto found = resolve_script_skill(session, *script_ref, new_skill_manager());
    if (!found) return fail(std::move(found.error()));
    derived_skill = std::move(*found);
    if (derived_skill) skill = &*derived_skill;
  }

  if (Status ready = ensure_session_working_location(context.sessions, context.session_id.value_or(std::string()),
                                                     context.request_id, context.tool_call_id, kRunLocationLabel);
      !ready) {
    return fail(std::move(ready.error()));
  }

  // Fixes the script's path, hash and modules once. Trust, approval and the later content checks
  // all refer to this one target.
  auto target = resolve_python_run_target(session, *script_ref, in.args.cwd_ref, skill, context.tool_call_id);
  if (!target) return fail(std::move(target.error()));

  const ScriptTrustOutcome verdict = classify_script_trust(script_trust_input(*target, skill));
  ScriptWriteContext writes{target->cwd_path, target->scope.roots, target->session_root, app_data_root_path()};
  // The folder the run will put in HALVET_PYTHON_OUTPUT_DIR, unless the caller's own
  // environment sets that variable over it.
  if (!in.call.extra_env.contains(std::string(kScriptOutputDirVariable))) {
    // An unresolvable folder is not reported at this point; approval simply goes on without it.
    // prepare_run resolves the same reference again and returns the error then.
    if (auto output_dir = resolve_output_dir_ref(session, in.args.output_dir_ref); output_dir && *output_dir) {
      writes.output_dir = std::move(**output_dir);
    }
  }
  auto gate = approve_python_run(context, target->approval_key, verdict, target->script_path,
                                 local_module_paths(target->modules), &writes, in.stop);
  if (!gate) return fail(std::move(gate.error()));
  // A value means that the run was refused, and it is returned as an ordinary result. Only an
  // empty optional lets the call go on.
  if (*gate) return std::move(**gate);

  if (target->scope.skill_scoped && !skill) {
    return fail("SKILL_RUNTIME_SCOPE_ERROR: skill-scoped script missing skill context");
  }

  // A skill may be present although the script lies outside its scope. Such a run gets the session
  // runtime without the skill's name or manifest.
  const bool skill_run = target->scope.skill_scoped && skill;
  auto prepared_runtime =
      prepare_session_python_runtime(SessionRuntimeCall{.context = context, .workspace = in.workspace},
                                     skill_run ? std::optional<std::string>(skill->skill_name) : std::nullopt,
                                     skill_run && skill->manifest ? &*skill->manifest : nullptr, in.stop, in.manager);
  if (!prepared_runtime) return fail(std::move(prepared_runtime.error()));
  // The rejection must be handled before the std::get below, which would throw if the variant did
  // not hold a runtime.
  if (auto* rejected = std::get_if<SessionRuntimeRejected>(&*prepared_runtime)) return std::move(rejected->result);

  PreparedPythonRun run{.runtime = std::get<SessionPythonRuntime>(std::move(*prepared_runtime))};
  if (Status prepared = prepare_run(in, session, *target, run); !prepared) return fail(std::move(prepared.error()));

  auto output = run_checked(*target, run.request, in.stop);
  if (!output) return fail(std::move(output.error()));
  auto repaired = repair_missing_import(in, *target, run, *output);
  if (!repaired) return fail(std::move(repaired.error()));
  if (*repaired) return std::move(**repaired);

  // Tested after the repair, so a first attempt that failed with 1 and a rerun that ended with 0
  // count as a success.
  if (output->exit_code != 0) return failure_result(in, *target, run, *output);
  return success_result(in, session, *target, skill, run, *output);
}

}  // namespace halvet
