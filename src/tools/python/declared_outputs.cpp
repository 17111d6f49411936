/*
 * Carries the outputs of one Python run from declaration to report. Before the run, declared keys
 * and handle references become bindings with unique keys and resolved write paths, and the
 * directories they need are created. The same bindings then supply the key-to-path map and the env
 * alias names a script can read. Afterwards, files found on disk are merged into the result JSON,
 * paths outside the allowed roots are filtered out, and a run that had to leave an artifact but
 * reports none is turned into a failure. No state is kept between calls: the bindings and the
 * result JSON carry everything, so that last check has to follow the merging and filtering.
 */
#include "tools/python/declared_outputs.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/results/result_normalize.h"
#include "tools/python/run_scope.h"
#include "tools/python/output_discovery.h"
#include "tools/results/output_fields.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAliasPrefix = "HALVET_PYTHON_OUTPUT_";
constexpr std::string_view kMissingOutputs =
    "python.run completed without recognized reusable file outputs for artifact_mode='artifact_required'.";

// Tries the base first, then numbered suffixes from 2 until `taken` says no. With "report" and
// "report_2" in use the answer is "report_3". The key is not recorded anywhere, so the caller must
// store it before asking for the next one.
std::string unique_key(const std::string& base, const auto& taken) {
  std::string key = base;
  for (std::size_t n = 2; taken(key); ++n) key = base + "_" + std::to_string(n);
  return key;
}

}  // namespace

// Returns bindings for `outputs` only; `existing` just reserves its keys. The first bad spec fails
// the whole call, so a caller never gets a partial list. Nothing is created on disk here, that is
// left to prepare_output_parents.
Result<std::vector<PythonOutputBinding>> prepare_declared_outputs(const LiveSessionRuntime& runtime,
                                                                  const std::vector<PythonRunOutputSpec>& outputs,
                                                                  const std::vector<PythonOutputBinding>& existing) {
  std::vector<std::string> used;
  for (const PythonOutputBinding& binding : existing) used.push_back(binding.key);
  std::vector<PythonOutputBinding> bindings;
  for (const PythonRunOutputSpec& spec : outputs) {
    const std::string_view key = trim(spec.key);
    if (key.empty()) return fail("PYTHON_OUTPUTS_SCHEMA_ERROR: outputs[].key must be non-empty");
    const std::string_view ref = trim(spec.path_ref);
    if (ref.empty()) return fail("PYTHON_OUTPUTS_SCHEMA_ERROR: outputs[].path_ref must be non-empty");
    if (!ref.starts_with('@')) {
      return fail(concat("PATH_HANDLE_REQUIRED: declared python output '", ref, "' must use a handle reference"));
    }
    auto path = resolve_path_handle(runtime, ref, FsPathIntent::write);
    if (!path) return fail(std::move(path.error()));
    // Uniqueness is tested on the sanitized key, so two specs whose raw keys differ but sanitize
    // to the same text still get separate bindings, the later one with a suffix.
    const std::string final_key = unique_key(sanitize_slug(key), [&](const std::string& k) {
      return std::find(used.begin(), used.end(), k) != used.end();
    });
    used.push_back(final_key);
    // Must be worked out before the next statement moves the path away. A path without a parent
    // serves as its own root.
    fs::path root = path->has_parent_path() ? path->parent_path() : *path;
    bindings.push_back({final_key, std::move(*path), std::move(root)});
  }
  return bindings;
}

// Only arguments that are both of path kind and of write intent count; an absent argument list
// counts as none.
bool has_write_intent_args(const PythonArgs& args) {
  if (!args.args) return false;
  return std::any_of(args.args->begin(), args.args->end(), [](const PythonRunArg& arg) {
    return arg.value_kind == PythonArgValueKind::path && arg.path_intent == FsPathIntent::write;
  });
}

bool declares_outputs(const PythonArgs& args, const std::vector<PythonOutputBinding>& bindings) {
  const bool has_dir = args.output_dir_ref && !trim(*args.output_dir_ref).empty();
  return has_dir || has_write_intent_args(args) || !bindings.empty();
}

// An explicit mode wins unchanged. The derived mode is only ever artifact_optional or
// compute_only, so artifact_required applies solely when the caller asked for it.
PythonArtifactMode effective_artifact_mode(const PythonArgs& args, const std::vector<PythonOutputBinding>& bindings) {
  if (args.artifact_mode) return *args.artifact_mode;
  return declares_outputs(args, bindings) ? PythonArtifactMode::artifact_optional : PythonArtifactMode::compute_only;
}

// An absent output_dir_ref is sent as JSON null rather than left out, so the payload has the same
// three extra fields in either case.
std::string artifact_contract_error(std::string_view script_ref, std::string_view cwd_ref,
                                    const std::optional<std::string>& output_dir_ref) {
  Json extra{{"script_ref", script_ref},
             {"cwd_ref", cwd_ref},
             {"output_dir_ref", output_dir_ref ? Json(*output_dir_ref) : Json(nullptr)}};
  return tool_error_json_with_hint(
      "PYTHON_ARTIFACT_CONTRACT_REQUIRED",
      "python.run with artifact_mode='artifact_required' requires output_dir_ref, outputs[], or args with "
      "path_intent='write'",
      "Declare a writable output_dir_ref, outputs[], or write-intent path args before rerunning python.run.",
      std::move(extra));
}

// Success holding no path means that no directory was requested, and a blank reference counts as
// that too, matching the trim test in declares_outputs. A failure is kept for references that were
// given but lack the "@" or do not resolve.
Result<std::optional<fs::path>> resolve_output_dir_ref(const LiveSessionRuntime& runtime,
                                                       const std::optional<std::string>& output_dir_ref) {
  if (!output_dir_ref) return std::optional<fs::path>();
  const std::string_view ref = trim(*output_dir_ref);
  if (ref.empty()) return std::optional<fs::path>();
  if (!ref.starts_with('@')) {
    return fail(concat("PATH_HANDLE_REQUIRED: output_dir_ref '", ref, "' must use a handle reference"));
  }
  auto path = resolve_path_handle(runtime, ref, FsPathIntent::write);
  if (!path) return fail(std::move(path.error()));
  return std::optional<fs::path>(std::move(*path));
}

// Creation comes first because fs::canonical reports an error for a path that does not exist. The
// caller should go on with the returned path, which has symlinks resolved and may differ from the
// one passed in.
Result<fs::path> prepare_output_dir(const fs::path& resolved) {
  if (!path_exists(resolved)) {
    if (Status made = create_dir_all(resolved); !made) return fail("Failed to prepare output_dir_ref: " + made.error());
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(resolved, ec);
  if (ec) return fail("output_dir_ref path: " + os_error_text(ec));
  return canonical;
}

// Prepares only the parent directories; the output files are left for the script to write. It
// stops at the first failure, and directories made for earlier bindings stay in place.
Status prepare_output_parents(const std::vector<PythonOutputBinding>& bindings) {
  for (const PythonOutputBinding& binding : bindings) {
    if (!binding.path.has_parent_path()) continue;
    const fs::path parent = binding.path.parent_path();
    const std::string parent_text = path_to_string_lossy(parent);
    if (!path_exists(parent)) {
      if (Status made = create_dir_all(parent); !made) {
        return fail(concat("PYTHON_OUTPUT_PREPARE_FAILED: failed to prepare parent directory '", parent_text,
                           "' for declared python output '", binding.key, "': ", made.error()));
      }
    } else if (!is_directory_followed(parent)) {
      return fail(concat("PYTHON_OUTPUT_PREPARE_FAILED: declared python output '", binding.key, "' parent '",
                         parent_text, "' is not a directory"));
    }
  }
  return ok();
}

// Relies on binding keys being unique: a repeated key would silently overwrite the earlier path.
Json declared_output_bindings_json(const std::vector<PythonOutputBinding>& bindings) {
  Json object = Json::object();
  for (const PythonOutputBinding& binding : bindings) object[binding.key] = path_to_string_lossy(binding.path);
  return object;
}

// Upper-cases ASCII letters, keeps digits and turns each other character into one underscore, so
// "my-report.v2" gives HALVET_PYTHON_OUTPUT_MY_REPORT_V2. The mapping loses information, which is
// why output_env_aliases has to look for collisions.
std::string output_env_alias_name(std::string_view key) {
  std::string alias(kAliasPrefix);
  std::size_t pos = 0;
  while (pos < key.size()) {
    const char32_t c = next_scalar(key, pos);
    if (c >= 'a' && c <= 'z') {
      alias.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      alias.push_back(static_cast<char>(c));
    } else {
      alias.push_back('_');
    }
  }
  return alias;
}

OutputEnvAliases output_env_aliases(const std::vector<PythonOutputBinding>& bindings) {
  // A vector searched linearly keeps the aliases in the order of the bindings, which the notices
  // and hints then show. The pointers refer into `bindings` and do not outlive this call, since
  // the result copies what it needs.
  std::vector<std::pair<std::string, std::vector<const PythonOutputBinding*>>> groups;
  for (const PythonOutputBinding& binding : bindings) {
    const std::string alias = output_env_alias_name(binding.key);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == alias; });
    if (group == groups.end()) {
      groups.push_back({alias, {&binding}});
    } else {
      group->second.push_back(&binding);
    }
  }
  OutputEnvAliases out;
  for (auto& [alias, members] : groups) {
    // An alias shared by several keys is given to none of them. Keys "a-b" and "a_b" both map to a
    // name ending in A_B, so both land in `ambiguous` and can be told apart only through the JSON
    // map.
    if (members.size() == 1) {
      out.unique.emplace_back(alias, *members.front());
      continue;
    }
    std::vector<std::string> keys;
    for (const PythonOutputBinding* member : members) keys.push_back(member->key);
    out.ambiguous.emplace_back(alias, std::move(keys));
  }
  return out;
}

std::optional<std::string> ambiguous_alias_notice(const std::vector<PythonOutputBinding>& bindings) {
  const OutputEnvAliases aliases = output_env_aliases(bindings);
  if (aliases.ambiguous.empty()) return std::nullopt;
  std::vector<std::string> groups;
  // Names at most three colliding groups to keep the message short; each group still lists all of
  // its keys.
  for (std::size_t i = 0; i < aliases.ambiguous.size() && i < 3; ++i) {
    groups.push_back(aliases.ambiguous[i].first + " <- " + join_texts(aliases.ambiguous[i].second, ", "));
  }
  return concat(
      "Declared python outputs omitted ambiguous per-output env aliases because multiple output keys normalize to the "
      "same name (",
      join_texts(groups, "; "), "). Use HALVET_PYTHON_OUTPUT_BINDINGS_JSON as the authoritative map.");
}

// The output directory takes precedence: when it is set, the alias advice and the collision notice
// are left out. The compute-only hint closes the list in every case, so the result always has at
// least two entries.
std::vector<std::string> artifact_contract_hints(bool has_output_dir, bool has_declared_outputs, bool has_write_args,
                                                 const std::vector<PythonOutputBinding>& bindings) {
  std::vector<std::string> hints;
  if (has_output_dir) {
    hints.emplace_back(
        "Update the script to read HALVET_PYTHON_OUTPUT_DIR and write reusable artifacts under output_dir_ref or the "
        "declared outputs[].");
  } else if (has_declared_outputs || has_write_args) {
    std::string first = has_declared_outputs
                            ? "This run declared outputs[] without output_dir_ref, so HALVET_PYTHON_OUTPUT_DIR is not set."
                            : "This run declared write-intent path outputs without output_dir_ref, so "
                              "HALVET_PYTHON_OUTPUT_DIR is not set.";
    const OutputEnvAliases aliases = output_env_aliases(bindings);
    std::string second;
    // There may be no unique alias, either because `bindings` is empty, as with write-intent
    // arguments alone, or because every alias collides. The hint then points to the JSON map only.
    if (!aliases.unique.empty()) {
      std::vector<std::string> examples;
      for (std::size_t i = 0; i < aliases.unique.size() && i < 3; ++i) examples.push_back("`" + aliases.unique[i].first + "`");
      second = concat(
          "Read HALVET_PYTHON_OUTPUT_BINDINGS_JSON and, when helpful, the unambiguous per-output env aliases (for "
          "example ",
          join_texts(examples, ", "), ") and write exactly to those file paths.");
    } else {
      second = "Read HALVET_PYTHON_OUTPUT_BINDINGS_JSON and write exactly to those file paths.";
    }
    hints.push_back(first + " " + second);
    if (auto notice = ambiguous_alias_notice(bindings)) hints.push_back(std::move(*notice));
  } else {
    hints.emplace_back("Update the script to write artifacts under output_dir_ref or the declared outputs[].");
  }
  hints.emplace_back("If the script is compute-only, rerun with artifact_mode='compute_only' or omit artifact_mode.");
  return hints;
}

// The binding map lists every declared output, whether or not it was written, while output_paths
// and result_files receive only those that exist as regular files. Comparing the two shows which
// declared files the script did not produce.
void record_declared_outputs(Json& result, const std::vector<PythonOutputBinding>& bindings) {
  if (bindings.empty()) return;
  result["declared_output_bindings"] = declared_output_bindings_json(bindings);
  std::vector<fs::path> paths;
  Json files = Json::object();
  for (const PythonOutputBinding& binding : bindings) {
    if (!is_regular_file_followed(binding.path)) continue;
    fs::path path = canonical_or_same(binding.path);
    // The text has to be taken before the path is moved into `paths` below.
    files[binding.key] = path_to_string_lossy(path);
    paths.push_back(std::move(path));
  }
  merge_output_paths(result, paths);
  merge_result_files(result, files);
}

// Keeps the entries already listed, in their order, and appends new ones. Duplicates are
// recognised by exact text, so callers should pass canonical paths; two spellings of one file
// would both be listed.
void merge_output_paths(Json& result, const std::vector<fs::path>& paths) {
  if (paths.empty()) return;
  std::vector<std::string> list = json_string_list(json_member(result, "output_paths"));
  std::unordered_set<std::string> listed(list.begin(), list.end());
  for (const fs::path& path : paths) {
    std::string text = path_to_string_lossy(path);
    if (listed.insert(text).second) list.push_back(std::move(text));
  }
  result["output_paths"] = list;
}

// Trims both lists to `limit` entries and returns the larger of the two cuts, not their sum,
// because one file can appear in both. With a limit of 10, 14 paths and 12 files give 4.
std::size_t cap_reported_outputs(Json& result, std::size_t limit) {
  if (!result.is_object()) return 0;
  std::size_t dropped = 0;
  if (auto paths = result.find("output_paths"); paths != result.end() && paths->is_array() && paths->size() > limit) {
    dropped = paths->size() - limit;
    paths->erase(paths->begin() + static_cast<std::ptrdiff_t>(limit), paths->end());
  }
  if (auto files = result.find("result_files"); files != result.end() && files->is_object() && files->size() > limit) {
    dropped = std::max(dropped, files->size() - limit);
    Json kept = Json::object();
    std::size_t n = 0;
    for (auto& [key, value] : files->items()) {
      if (n++ == limit) break;
      kept[key] = std::move(value);
    }
    *files = std::move(kept);
  }
  return dropped;
}

// Never overwrites an entry: a key already present gets a numbered suffix from unique_key, even if
// both values are equal. If result_files exists but is not an object, it is left alone and the new
// entries are not added.
void merge_result_files(Json& result, const Json& entries) {
  if (!entries.is_object() || entries.empty()) return;
  if (!result.contains("result_files")) result["result_files"] = Json::object();
  Json& files = result["result_files"];
  if (!files.is_object()) return;
  for (const auto& [key, value] : entries.items()) {
    const std::string final_key = unique_key(key, [&](const std::string& k) { return files.contains(k); });
    files[final_key] = value;
  }
}

void filter_outputs_to_allowed_roots(Json& result, const std::vector<fs::path>& roots,
                                     std::vector<std::string>& warnings) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> kept_index;
  for (const std::string& text : json_string_list(json_member(result, "output_paths"))) {
    std::string keep = text;
    // The root test uses the canonical form, and that form also replaces the reported text, so
    // different spellings of one file collapse into a single entry. A path without a canonical
    // form is kept as written.
    if (std::optional<fs::path> canonical = canonical_existing_path(text)) {
      if (!under_any_root(*canonical, roots)) {
        warnings.push_back("Ignored python output path outside allowed output roots: " + text);
        continue;
      }
      keep = path_to_string_lossy(*canonical);
    }
    if (kept_index.insert(keep).second) kept.push_back(std::move(keep));
  }
  result["output_paths"] = kept;
  Json* files = result.contains("result_files") ? &result["result_files"] : nullptr;
  if (files == nullptr || !files->is_object()) return;
  // Keys are collected first and erased after the loop, because erasing from the object while
  // walking it would invalidate the iteration.
  std::vector<std::string> dropped;
  for (auto& [key, value] : files->items()) {
    if (!value.is_string()) continue;
    const std::string text = value.get<std::string>();
    std::optional<fs::path> canonical = canonical_existing_path(text);
    if (!canonical) continue;
    if (under_any_root(*canonical, roots)) {
      value = path_to_string_lossy(*canonical);
    } else {
      warnings.push_back("Ignored python result file outside allowed output roots: " + text);
      dropped.push_back(key);
    }
  }
  for (const std::string& key : dropped) files->erase(key);
}

// Returns true only when it has rewritten the result as a failure, replacing any earlier success,
// status and error fields. Since it counts the outputs present in `result`, anything that adds or
// removes outputs must run before it.
bool apply_artifact_required_check(Json& result, const PythonArgs& args,
                                   const std::vector<PythonOutputBinding>& bindings) {
  if (effective_artifact_mode(args, bindings) != PythonArtifactMode::artifact_required) return false;
  if (count_distinct_outputs(result) != 0) return false;
  const bool has_dir = args.output_dir_ref && !trim(*args.output_dir_ref).empty();
  const bool has_declared = args.outputs && !args.outputs->empty();
  result["success"] = false;
  result["status"] = "failed";
  result["error_code"] = "PYTHON_ARTIFACT_REQUIRED_MISSING_OUTPUTS";
  result["error"] = kMissingOutputs;
  result["message"] = kMissingOutputs;
  result["retryable"] = false;
  result["next_actions"] = artifact_contract_hints(has_dir, has_declared, has_write_intent_args(args), bindings);
  return true;
}

fs::path default_skill_workspace_dir(const LiveSessionRuntime& runtime, std::string_view skill_name) {
  return clone_workspace_root(runtime) / fs::path(std::string(skill_name));
}

// There are three outcomes. An empty optional means the script is not addressed through a skill
// handle or the skill is not loaded in this session; an error means a loaded skill is missing from
// the scan, disabled or without a readable manifest; otherwise the full context is returned.
Result<std::optional<SkillScriptContext>> resolve_script_skill(const LiveSessionRuntime& runtime,
                                                               std::string_view script_ref,
                                                               const SkillManager& manager) {
  const std::string_view ref = trim(script_ref);
  if (!ref.starts_with('@')) return std::optional<SkillScriptContext>();
  // Without a slash, find gives npos and the min takes the whole reference.
  // "@skillws:charts/run.py" yields the head "@skillws:charts" and then the name "charts".
  const std::string_view head = ref.substr(0, std::min(ref.find('/'), ref.size()));
  constexpr std::size_t kPrefixBytes = 9;  // "@skillfs:" and "@skillws:"
  if (head.size() < kPrefixBytes || !(head.starts_with("@skillfs:") || head.starts_with("@skillws:"))) {
    return std::optional<SkillScriptContext>();
  }
  const std::string name(trim(head.substr(kPrefixBytes)));
  if (name.empty() || !runtime.loaded_skills.contains(name)) return std::optional<SkillScriptContext>();
  const std::map<std::string, SkillRecord> skills = scan_skills(manager);
  const auto entry = skills.find(name);
  if (entry == skills.end()) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  if (entry->second.disabled) return fail(concat("SKILL_DISABLED: '", name, "'"));
  fs::path workspace;
  // A workspace handle registered in the session takes priority over the default location, so a
  // skill whose workspace was placed elsewhere is still found.
  if (auto handle = runtime.path_handles.find(skillws_handle(name)); handle != runtime.path_handles.end()) {
    workspace = handle->second.resolved_path;
  } else {
    workspace = default_skill_workspace_dir(runtime, name);
  }
  auto manifest = find_skill(manager, name);
  if (!manifest) return fail(std::move(manifest.error()));
  return std::optional<SkillScriptContext>(
      SkillScriptContext{name, entry->second, std::move(workspace), std::move(*manifest)});
}

}  // namespace halvet
