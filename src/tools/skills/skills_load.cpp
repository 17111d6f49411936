#include "tools/skills/skills_load.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/logger.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "skills/skill_documents.h"
#include "skills/skill_manifest.h"
#include "skills/skill_names.h"
#include "tools/files/files_provenance.h"
#include "skills/skill_context_policy.h"
#include "tools/skills/skill_resource_snapshot.h"
#include "tools/skills/skill_resources.h"
#include "tools/skills/skill_scripts.h"
#include "tools/skills/skills_args.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArgumentRule =
    "Pass only argv/subcommands documented for the selected script. If SKILL.md, script usage, or a script result "
    "tells you to run another CLI, call that CLI with the appropriate tool/exec instead of wrapping it as a script "
    "subcommand.";
constexpr std::string_view kSelectionRule =
    "Use `script_id` from the `scripts` list as the primary selector. Use `script_ref` only when `script_id` is "
    "unavailable and the exact scripts/... handle is already known.";
constexpr std::string_view kBundledScriptRule =
    "Bundled catalog scripts should use `skills` action='run_script', name, and script_id from the scripts list. Use "
    "script_ref only when script_id is unavailable and the exact scripts/... handle is already known; the source "
    "stays read-only while cwd/output files stay under the named skill workspace. Use `python.run` only for session "
    "scripts, writable copies, or direct Python execution outside the bundled script catalog.";
constexpr std::string_view kUserPythonRule = "Allowed. Use `python` tool for local scripts in this user skill.";
constexpr std::string_view kOfficialPythonRule =
    "Allowed with runtime checks. If Python is missing, run `python` action='ensure' first.";

Json policy_json(const ContextPolicy& policy) { return Json::parse(to_json_text(policy.to_json())); }

// SKILL.md's modification time in whole milliseconds since the epoch; none when the file's
// metadata cannot be read or the time lies before the epoch.
std::optional<unsigned __int128> skill_md_mtime_ms(const fs::path& skill_dir) {
  const std::optional<FileStamp> stamp = file_stamp(skill_dir / kSkillMdFileName);
  if (!stamp || stamp->modified_ns < 0) return std::nullopt;
  return static_cast<unsigned __int128>(stamp->modified_ns) / 1'000'000u;
}

// Walks the scripts folder (links not followed, unreadable entries skipped) and hands
// every Python file to `visit`; the first failure ends the walk. False when the folder
// cannot be read.
template <class Visit>
Result<bool> walk_python_scripts(const fs::path& scripts_dir, Visit&& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(scripts_dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status) || !is_python_path(it->path())) continue;
    if (Status s = visit(it->path()); !s) return fail(std::move(s.error()));
  }
  return true;
}

}  // namespace

void copy_visible_skills(const std::map<std::string, SkillRecord>& scanned, std::map<std::string, SkillRecord>& target) {
  for (const auto& [name, record] : scanned)
    if (!record.system) target.insert_or_assign(name, record);
}

std::map<std::string, SkillRecord> visible_skill_index(const std::map<std::string, SkillRecord>& scanned) {
  std::map<std::string, SkillRecord> out;
  copy_visible_skills(scanned, out);
  return out;
}

Json list_skills_for_tool(const SkillManager& manager, const std::map<std::string, SkillRecord>& visible,
                          const LiveSessionRuntime& runtime) {
  const Json policy = policy_json(default_context_policy());
  Json skills = Json::array();
  std::size_t user = 0, disabled = 0;
  for (const auto& [name, record] : visible) {  // std::map: byte order of the names
    Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(record.dir, record.name);
    const SkillManifestDocument* loaded = manifest && *manifest ? &**manifest : nullptr;
    const SkillMdHeader header = read_skill_md_header(record.dir, record.name, loaded);
    skills.push_back(Json{{"author", header.author},
                          {"can_delete", record.can_delete},
                          {"can_disable", record.can_disable},
                          {"can_export", record.can_export},
                          {"context_policy", policy},
                          {"description", header.description.empty() ? "No description available" : header.description},
                          {"loaded", runtime.loaded_skills.contains(name)},
                          {"name", header.name},
                          {"source", record.user ? "user" : "official"},
                          {"status", record.disabled ? "disabled" : "active"},
                          {"version", header.version},
                          {"visibility", record.system ? "system" : "public"}});
    user += record.user ? 1 : 0;
    disabled += record.disabled ? 1 : 0;
  }
  std::vector<SkillNameConflict> conflicts = list_skill_dir_names(manager);
  std::erase_if(conflicts, [&](const SkillNameConflict& c) { return !visible.contains(c.name); });
  std::sort(conflicts.begin(), conflicts.end(),
            [](const SkillNameConflict& a, const SkillNameConflict& b) { return a.name < b.name; });
  return Json{{"conflicts", conflicts_to_json(conflicts)},
              {"skills", std::move(skills)},
              {"summary",
               {{"active_count", visible.size() - disabled},
                {"disabled_count", disabled},
                {"official_count", visible.size() - user},
                {"total", visible.size()},
                {"user_count", user}}}};
}

Status record_skill_scripts(LiveSessionRuntime& runtime, const SkillRecord& record) {
  const fs::path scripts_dir = record.dir / "scripts";
  const std::string derived_from = path_to_string_lossy(record.dir);
  bool changed = false;
  if (record.official && !record.hub) {
    // Rebuilt on every load, so the records carry the current content of the source.
    changed = remove_script_provenance_under(runtime, path_to_string_lossy(scripts_dir)) > 0;
    Result<bool> walked = walk_python_scripts(scripts_dir, [&](const fs::path& file) -> Status {
      Result<SessionScriptProvenanceRecord> recorded = record_script_provenance(
          runtime, file, ScriptProvenanceKind::official_skill_source, derived_from, std::nullopt, false);
      if (!recorded) return fail(std::move(recorded.error()));
      changed = true;
      return ok();
    });
    if (!walked) return fail(std::move(walked.error()));
  } else if (record.user || record.hub) {
    // Recorded once: a record another part of the program wrote keeps its kind.
    Result<bool> walked = walk_python_scripts(scripts_dir, [&](const fs::path& file) -> Status {
      if (lookup_script_provenance(runtime, path_to_string_lossy(file))) return ok();
      Result<SessionScriptProvenanceRecord> recorded = record_script_provenance(
          runtime, file, ScriptProvenanceKind::user_managed_skill_source, derived_from, std::nullopt, true);
      if (!recorded) return fail(std::move(recorded.error()));
      changed = true;
      return ok();
    });
    if (!walked) return fail(std::move(walked.error()));
  }
  if (!changed) return ok();
  return save_session_runtime_state(runtime);
}

std::vector<std::string> other_loaded_skill_names(const std::set<std::string>& loaded, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& each : loaded)
    if (each != name) out.push_back(each);
  return out;
}

Json list_skill_folder_entries(std::string_view name, const fs::path& skill_dir, std::string_view folder,
                               std::string_view skillfs) {
  Json out = Json::array();
  if (folder == "scripts") {
    for (const SkillScriptEntry& entry : list_skill_scripts(skill_dir)) out.push_back(script_load_entry(skillfs, entry));
    return out;
  }
  for (const OrderedJson& entry :
       build_reference_descriptors(list_skill_folder_files(skill_dir, folder, false), skillfs, folder, name))
    out.push_back(Json::parse(to_json_text(entry)));
  return out;
}

Json list_skill_resources(std::string_view name, const fs::path& skill_dir, std::string_view skillfs) {
  Result<Json> parsed = parse_json_strict(to_json_text(skill_resource_snapshot_json(load_skill_resource_snapshot(name, skill_dir, skillfs))));
  return parsed && parsed->is_array() ? std::move(*parsed) : Json::array();
}

Json build_load_result(const LoadResultParts& parts) {
  const std::string skillws = skillws_handle(parts.name);
  std::vector<Json> listed;
  if (parts.scripts.is_array()) listed.assign(parts.scripts.begin(), parts.scripts.end());
  Json scripts = Json::array();
  for (Json& entry : annotate_script_usage(listed, parts.skillfs, parts.name, skillws)) scripts.push_back(std::move(entry));
  return Json{{"already_loaded", parts.already_loaded},
              {"content", parts.content},
              {"context_policy", parts.context_policy},
              {"execution",
               {{"argument_rule", kArgumentRule},
                {"bundled_script_rule", kBundledScriptRule},
                {"run_script_action",
                 {{"action", "run_script"},
                  {"cwd_ref", skillws},
                  {"name", parts.name},
                  {"script_id", "<script_id from scripts list>"}}},
                {"run_script_resolves_skill_by_name", true},
                {"selection_rule", kSelectionRule},
                {"source_root_ref", parts.skillfs},
                {"workspace_root_ref", skillws}}},
              {"handles",
               {{"named_root", parts.skillfs},
                {"named_source_root", parts.skillfs},
                {"session_root", "@session"},
                {"source_root", parts.skillfs},
                {"workspace_root", skillws}}},
              {"message", parts.summary},
              {"references", parts.references},
              {"resources", parts.resources},
              {"scripts", std::move(scripts)},
              {"skill", parts.name},
              {"source", parts.source},
              {"success", true}};
}

std::string build_load_message(const LoadMessageParts& p) {
  const std::string workspace_guidance =
      concat("- Use `", p.skillws, "/...` for writable files that belong to this skill workspace\n",
             "- Use `@session/...` for general session files shared across the whole session\n",
             "- Example: `{\"action\":\"write\",\"path_ref\":\"", p.skillws,
             "/01_input/claims.json\",\"content\":\"...\"}`\n");
  const std::string script_guidance =
      p.has_scripts
          ? concat("- Read bundled source files via `", p.skillfs, "/scripts/...`.\n",
                   "- Bundled catalog scripts should use `skills` action='run_script', `name`, and `script_id`. Use "
                   "`script_id` from the `scripts` list as the primary selector; use `script_ref` only when "
                   "`script_id` is unavailable and the exact scripts/... handle is already known.\n",
                   "- Use `python.run` only for session scripts, writable copies, or direct Python execution outside "
                   "this bundled script catalog.\n",
                   "- For `run_script` args, use only argv/subcommands documented by the selected script; run "
                   "separate CLI setup commands with the appropriate tool instead of inventing script subcommands.\n",
                   "- Keep `cwd_ref`, generated files, and writable copies under `", p.skillws, "/...`.\n",
                   "- Do not call `exec` with `", p.skillfs,
                   "/scripts/...` inside args; exec args are raw child-process argv and do not resolve handles.\n")
          : std::string("- This skill does not expose bundled scripts under `scripts/` right now.\n");
  const std::string resource_guidance =
      concat("- Read bundled resources with `skills` action='read_resource' and the `resource_id` from the "
             "`resources` list\n",
             "- Example: `{\"action\": \"read_resource\", \"resource_id\": \"", p.name, ":reference:us-102.md\"}`\n");
  std::string reference_block;
  if (!p.reference_names.empty()) {
    reference_block = "\n\n**Available Reference Documents:**\n\n";
    for (const std::string& name : p.reference_names) reference_block += concat("- `", name, "`\n");
    reference_block +=
        "\nRead these using `skills` action='read_resource' with the `resource_id` from the `resources` list. "
        "Resource reads are addressed by skill name and resource id.\n";
  }
  const std::string mention_note =
      concat("- `@skill:<name>` is a mention token, not a file handle. Use `", p.skillfs,
             "/...` for this loaded skill source and `", p.skillws, "/...` for this skill workspace.\n");
  return concat(p.skill_md, "\n\n---\n\n## Session Context (Auto-Injected)\n\n**Skill Metadata:**\n- Name: `", p.name,
                "`\n- Source: `", p.source, "`\n- Python execution rule: ", p.python_rule,
                "\n\n- This load result already includes the full `SKILL.md`; do not re-read `SKILL.md` with "
                "`files`.\n- This load result does not establish a long-lived current skill; use named handles and "
                "resource ids.\n**Current Session:**\n- Session ID: `",
                p.session_id, "`\n- Session Name: `", p.session_name,
                "`\n- Session root handle: `@session`\n\n**Your Skill Workspace:**\n- Workspace handle: `", p.skillws,
                "`\n", workspace_guidance, "\n**Skill Source & Script Execution:**\n", script_guidance,
                "\n**Reference Documents:**\n- Reference files are addressed under: `", p.skillfs, "/references/...`\n",
                resource_guidance, "\n", reference_block, "\n\n**Cross-Skill Integration:**\n- Other skills in this session: `",
                p.other_skills, "`\n", mention_note,
                "- Do not use `../` traversal in handle suffixes; reuse `@tool:*` handles from previous tool results "
                "when chaining outputs\n\n---\n");
}

Result<Json> load_skill(const SkillManager& manager, SessionTable* sessions, const std::string& session_id,
                        LiveSessionRuntime& runtime, const std::string& name) {
  // 1-5. The name as given, then the record of a fresh scan.
  if (!is_valid_skill_name(name)) return fail("INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
  const std::map<std::string, SkillRecord> scanned = scan_skills(manager);
  const auto found = scanned.find(name);
  if (found == scanned.end()) {
    std::vector<std::string> available;
    for (const auto& [each, record] : scanned)
      if (!record.system) available.push_back(each);
    return fail(concat("SKILL_NOT_FOUND: ", name, ". Available: ", join_texts(available, ", ")));
  }
  const SkillRecord& record = found->second;
  if (record.system) return fail(skill_system_capability_text(name));
  if (record.disabled) return fail(concat("SKILL_DISABLED: '", name, "'. Use skills action='enable' to reactivate."));

  // 6-7. The manifest; whether the session had the skill before this load.
  Result<std::optional<SkillManifestDocument>> manifest = find_skill(manager, name);
  if (!manifest) return fail(std::move(manifest.error()));
  const bool already_loaded = runtime.loaded_skills.contains(name);

  // 8. SKILL.md, read again only when its modification time differs from the cached one
  // or either is unknown.
  std::optional<unsigned __int128> mtime;
  if (std::optional<SkillRecord> fresh = refresh_skill_entry(manager, name)) mtime = skill_md_mtime_ms(fresh->dir);
  std::string skill_md;
  const auto cached = runtime.loaded_skill_records.find(name);
  if (mtime && cached != runtime.loaded_skill_records.end() && cached->second.skill_md_mtime_ms == mtime) {
    skill_md = cached->second.skill_md_text;
  } else {
    Result<std::string> read = resolve_skill_for_load(manager, name);
    if (!read) return fail(std::move(read.error()));
    skill_md = std::move(*read);
    runtime.loaded_skill_records.insert_or_assign(name, LoadedSkillRecord{.skill_name = name,
                                                                          .skill_dir = record.dir,
                                                                          .loaded_at_ms = now_epoch_ms_clamped(),
                                                                          .skill_md_mtime_ms = mtime,
                                                                          .skill_md_text = skill_md});
  }

  // 9-11. The workspace folder, the scripts' provenance, the first load's log line.
  std::error_code ec;
  fs::create_directories(clone_workspace_root(runtime) / name, ec);
  if (ec) return fail(concat("Failed to create skill workspace: ", ec.message()));
  if (Status recorded = record_skill_scripts(runtime, record); !recorded) return fail(std::move(recorded.error()));
  if (!already_loaded)
    write_log_line(kLogInfo, concat("[skill] Created workspace for '", name, "' (session=", short_sha256_hex(session_id), ")"));

  // 12-13. Handles, listings and the message; the other loaded skills are named before
  // this one joins them.
  const std::string skillfs = skillfs_handle(name);
  const std::string skillws = skillws_handle(name);
  Json references = list_skill_folder_entries(name, record.dir, "references", skillfs);
  Json scripts = list_skill_folder_entries(name, record.dir, "scripts", skillfs);
  Json resources = list_skill_resources(name, record.dir, skillfs);
  const std::string source = record.user ? "user" : "official";
  LoadMessageParts message{.skill_md = skill_md,
                           .name = name,
                           .source = source,
                           .python_rule = std::string(record.user ? kUserPythonRule : kOfficialPythonRule),
                           .session_id = runtime.session_id,
                           .session_name = runtime.title.value_or(std::string()),
                           .skillfs = skillfs,
                           .skillws = skillws,
                           .has_scripts = !scripts.empty()};
  for (const Json& entry : references)
    if (const Json* n = json_member(entry, "name"); n && n->is_string()) message.reference_names.push_back(n->get<std::string>());
  const std::vector<std::string> others = other_loaded_skill_names(runtime.loaded_skills, name);
  message.other_skills = others.empty() ? std::string("none") : join_texts(others, ", ");
  std::string content = build_load_message(message);
  runtime.loaded_skills.insert(name);

  // 14-16. The policy is only reported; the session's active policy stays.
  const ContextPolicy policy = read_skill_context_policy(skill_md);
  register_session_workspace_handles(runtime);
  register_skill_source_handle(runtime, name, record.dir);
  if (sessions) sync_session_context(*sessions, session_id, clone_session_runtime(runtime));

  // 17-18.
  const std::string summary = concat("Skill \"", name, "\" is ", already_loaded ? "already loaded" : "loaded", ". Use ",
                                     skillfs, " for source files and ", skillws, " for this skill workspace.");
  Json result = build_load_result(LoadResultParts{.name = name,
                                                  .source = source,
                                                  .content = std::move(content),
                                                  .skillfs = skillfs,
                                                  .references = std::move(references),
                                                  .scripts = std::move(scripts),
                                                  .resources = std::move(resources),
                                                  .context_policy = policy_json(policy),
                                                  .already_loaded = already_loaded,
                                                  .summary = summary});
  result["skill_manifest"] = *manifest ? skill_manifest_to_json(**manifest) : Json(nullptr);
  return result;
}

void copy_skill_load_fields(Json& result, const Json& load_result) {
  if (!result.is_object() || !load_result.is_object()) return;
  for (std::string_view key : {"workspace", "handles", "path_handles", "session_context_policy_updated"})
    if (const Json* value = json_member(load_result, key)) result[std::string(key)] = *value;
  if (const Json* message = json_member(load_result, "message")) result["skill_load_message"] = *message;
}

Result<Json> merge_run_script_outcome(Result<Json> outcome, const Json& load_result) {
  if (outcome) {
    copy_skill_load_fields(*outcome, load_result);
    return outcome;
  }
  Result<Json> parsed = parse_json_lenient(outcome.error());
  Json value = parsed ? std::move(*parsed)
                      : Json{{"action", "run_script"},
                             {"error", outcome.error()},
                             {"status", "failed"},
                             {"success", false},
                             {"tool_action", "run_script"}};
  copy_skill_load_fields(value, load_result);
  return fail(to_json_text(value));
}

}  // namespace halvet
