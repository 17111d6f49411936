// Skill commands. Each takes its arguments in the catalogue's order before any rule runs,
// reaches the skills through the process-wide SkillService and, for the focus, the open
// sessions through the chat manager's table. None writes a log line or emits an event.
#include "main/commands/skill_commands.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/sidebar/skill_rows.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "main/commands/chat_state.h"
#include "skills/skill_file_rules.h"
#include "runtime/local_files/file_actions.h"
#include "runtime/session/loaded_skills.h"
#include "skills/skill_documents.h"
#include "skills/skill_manifest.h"
#include "skills/skill_package_preview.h"
#include "skills/skill_package_repair.h"
#include "skills/skill_paths.h"
#include "skills/skill_service.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"
#include "tools/skills/skill_enabled_switch.h"
#include "tools/skills/skills_load.h"

namespace halvet::commands {

namespace fs = std::filesystem;

namespace {

// The `patch` argument of skill_modify: an object of optional texts (absent or null: no
// value) or an array of at most three in the order alias, author, description.
struct SkillMetadataPatch {
  std::optional<std::string> alias;
  std::optional<std::string> author;
  std::optional<std::string> description;
  static Result<SkillMetadataPatch> from_json(const Json& value) {
    SkillMetadataPatch p;
    JsonObjectReader in(value, "struct SkillMetadataPatch", kPositional);
    in.optional("alias", p.alias).optional("author", p.author).optional("description", p.description);
    return in.finish(std::move(p));
  }
};

Result<std::shared_ptr<SkillService>> skill_service_of(const CommandArgs& args) {
  return args.state<SkillService>("skillService");
}

// The opening steps of the file browser: the skill-name rule, then the service's look-up
// (an alias finds the record under its own name).
Result<SkillEntry> browsed_skill(const SkillService& service, std::string_view name) {
  Result<std::string> valid = validate_skill_name(name);
  if (!valid) return fail(std::move(valid.error()));
  return service.get_skill(*valid);
}

Status check_skill_manifest_loads(const SkillEntry& skill) {
  Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(skill.dir, skill.name);
  if (!manifest) return fail(std::move(manifest.error()));
  return ok();
}

SkillFileNode skill_file_leaf(const std::string& name) {
  return SkillFileNode{.name = name, .relative_path = name};
}

// The root of the tree: SKILL.md, the manifest, the root documents by ASCII-lower-cased
// name (regular files only, never links), then references, scripts and assets walked.
Result<std::vector<SkillFileNode>> skill_file_tree(const fs::path& dir) {
  std::vector<SkillFileNode> nodes;
  for (std::string_view fixed : {kSkillMdFileName, kSkillManifestFileName}) {
    if (is_regular_file_followed(dir / fixed)) nodes.push_back(skill_file_leaf(std::string(fixed)));
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec));
  std::vector<std::string> root_docs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    std::string name = sanitize_utf8(it->path().filename().string());
    if (name.starts_with('.') || classify_skill_path(fs::path(name)) != SkillPathKind::RootAuxDoc) continue;
    root_docs.push_back(std::move(name));
  }
  if (ec) return fail(os_error_text(ec));
  std::stable_sort(root_docs.begin(), root_docs.end(),
                   [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
  for (const std::string& name : root_docs) nodes.push_back(skill_file_leaf(name));
  for (std::string_view folder : {"references", "scripts", "assets"}) {
    if (!is_directory_followed(dir / folder)) continue;
    Result<std::vector<SkillFileNode>> children = walk_skill_dir(dir, dir / folder, fs::path(folder));
    if (!children) return fail(std::move(children.error()));
    nodes.push_back(SkillFileNode{.name = std::string(folder),
                                  .relative_path = std::string(folder),
                                  .directory = true,
                                  .children = std::move(*children)});
  }
  return nodes;
}

Result<std::string> skill_list_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto sessions = sessions_of(args);
  if (!sessions) return fail(std::move(sessions.error()));
  const SkillListWithCounts listed = list_skills_with_counts(**service, **sessions);
  OrderedJson rows = OrderedJson::array();
  for (const SkillListEntry& row : listed.skills) rows.push_back(skill_list_entry_json(row));
  OrderedJson summary;
  summary["total"] = listed.skills.size();
  summary["active_count"] = listed.active_count;
  summary["disabled_count"] = listed.disabled_count;
  OrderedJson out;
  out["skills"] = std::move(rows);
  out["summary"] = std::move(summary);
  return to_json_text(out);
}

Result<std::string> skill_info_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto name = args.required<std::string>("name");
  if (!name) return fail(std::move(name.error()));
  Result<SkillInfo> info = (*service)->info(*name);
  if (!info) return fail(std::move(info.error()));
  return to_json_text(skill_info_json(*info));
}

// Loads the skill into a copy of the session taken under the lock; the load stores the
// copy back, so the lock is not held while the skill's files are read.
Result<std::string> skill_load_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto sessions = sessions_of(args);
  if (!sessions) return fail(std::move(sessions.error()));
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) return fail(std::move(session_id.error()));
  auto name = args.required<std::string>("name");
  if (!name) return fail(std::move(name.error()));

  Result<SkillEntry> skill = (*service)->get_skill(*name);
  if (!skill) return fail(std::move(skill.error()));
  const SkillManager manager = (*service)->manager();
  std::optional<LiveSessionRuntime> copy;
  {
    std::lock_guard lock((*sessions)->mutex);
    auto found = (*sessions)->sessions.find(*session_id);
    if (found == (*sessions)->sessions.end()) return fail(concat("SESSION_NOT_FOUND: '", *session_id, "'"));
    copy.emplace(clone_session_runtime(found->second));
  }
  Result<Json> loaded = load_skill(manager, *sessions, *session_id, *copy, skill->name);
  if (!loaded) return fail(std::move(loaded.error()));
  return to_json_text(*loaded);
}

Result<std::string> skill_focus_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto sessions = sessions_of(args);
  if (!sessions) return fail(std::move(sessions.error()));
  auto session_id = args.required<std::string>("sessionId");
  if (!session_id) return fail(std::move(session_id.error()));
  auto name = args.optional<std::string>("name");
  if (!name) return fail(std::move(name.error()));

  // Held to the end, the save included, so the focus and the file agree.
  std::lock_guard lock((*sessions)->mutex);
  auto found = (*sessions)->sessions.find(*session_id);
  if (found == (*sessions)->sessions.end()) return fail(concat("SESSION_NOT_FOUND: '", *session_id, "'"));
  LiveSessionRuntime& runtime = found->second;
  OrderedJson out;
  const std::string_view wanted = *name ? trim(**name) : std::string_view();
  if (!wanted.empty()) {
    Result<SkillEntry> skill = (*service)->get_skill(wanted);
    if (!skill) return fail(std::move(skill.error()));
    if (!focus_loaded_skill(runtime, skill->name))
      return fail(concat("SKILL_NOT_LOADED: focus requires skill '", skill->name, "' to be loaded first"));
    Result<SkillHandles> handles = (*service)->describe_skill_handles(skill->name);
    if (!handles) return fail(std::move(handles.error()));
    out["active_skill"] = skill->name;
    out["handle"] = serialize_skill_handles(*handles);
  } else {
    runtime.active_skill.reset();
    out["active_skill"] = nullptr;
    out["handle"] = nullptr;
  }
  if (Status saved = save_session_runtime_state(runtime); !saved) return fail(std::move(saved.error()));
  out["loaded_skills"] = json_text_array<OrderedJson>(loaded_skill_list(runtime));
  out["session_id"] = *session_id;
  return to_json_text(out);
}

Result<std::string> skill_modify_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto sessions = sessions_of(args);
  if (!sessions) return fail(std::move(sessions.error()));
  auto name = args.required<std::string>("name");
  if (!name) return fail(std::move(name.error()));
  auto patch = args.required<SkillMetadataPatch>("patch");
  if (!patch) return fail(std::move(patch.error()));
  Result<std::string> valid = validate_skill_name(*name);
  if (!valid) return fail(std::move(valid.error()));
  Result<SkillEntry> updated = (*service)->modify(*valid, patch->alias, patch->author, patch->description);
  if (!updated) return fail(std::move(updated.error()));
  return to_json_text(skill_list_entry_json(build_skill_list_entry(**sessions, *updated)));
}

// Only blanks are refused here; the service's look-up decides on every other name. A
// disable also unloads the skill from every open session, under the name as sent and, when
// that was another name of it, under its own name, which is the one sessions load it by.
Result<std::string> skill_set_enabled_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto sessions = sessions_of(args);
  if (!sessions) return fail(std::move(sessions.error()));
  auto name = args.required<std::string>("name");
  if (!name) return fail(std::move(name.error()));
  auto enabled = args.required<bool>("enabled");
  if (!enabled) return fail(std::move(enabled.error()));
  const std::string trimmed(trim(*name));
  if (trimmed.empty()) return fail(std::string("skill name must not be empty"));
  Result<SkillRecord> changed = apply_skill_enabled(**service, trimmed, *enabled);
  if (!changed) return fail(std::move(changed.error()));
  if (!*enabled) {
    unload_skill_from_open_sessions(**sessions, trimmed);
    if (changed->name != trimmed) unload_skill_from_open_sessions(**sessions, changed->name);
  }
  return to_json_text(skill_list_entry_json(build_skill_list_entry(**sessions, *changed)));
}

Result<std::string> skill_delete_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto sessions = sessions_of(args);
  if (!sessions) return fail(std::move(sessions.error()));
  auto name = args.required<std::string>("name");
  if (!name) return fail(std::move(name.error()));
  Result<std::string> deleted = delete_user_skill_by_name(**service, **sessions, *name);
  if (!deleted) return fail(std::move(deleted.error()));
  return std::string(R"({"ok":true})");
}

Result<std::string> skill_files_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto name = args.required<std::string>("name");
  if (!name) return fail(std::move(name.error()));
  Result<SkillEntry> skill = browsed_skill(**service, *name);
  if (!skill) return fail(std::move(skill.error()));
  Result<std::vector<SkillFileNode>> files = skill_file_tree(skill->dir);
  if (!files) return fail(std::move(files.error()));
  // Checked only once the tree is built, so a listing failure is reported first.
  if (Status manifest = check_skill_manifest_loads(*skill); !manifest) return fail(std::move(manifest.error()));
  OrderedJson out;
  out["skill"] = skill->name;
  out["source"] = skill->user ? "user" : "official";
  out["status"] = skill->disabled ? "disabled" : "active";
  out["files"] = skill_file_nodes_json(*files);
  return to_json_text(out);
}

// The opening steps, the manifest check and the path resolution shared by skill_read and
// skill_open_file.
struct BrowsedFile {
  SkillEntry skill;
  ResolvedSkillFile file;
  std::string sent_path;
};
Result<BrowsedFile> browsed_file(const CommandArgs& args, const SkillService& service) {
  auto name = args.required<std::string>("name");
  if (!name) return fail(std::move(name.error()));
  auto relative = args.required_path("relativePath");
  if (!relative) return fail(std::move(relative.error()));
  Result<SkillEntry> skill = browsed_skill(service, *name);
  if (!skill) return fail(std::move(skill.error()));
  if (Status manifest = check_skill_manifest_loads(*skill); !manifest) return fail(std::move(manifest.error()));
  Result<ResolvedSkillFile> file = resolve_skill_file(skill->dir, *relative);
  if (!file) return fail(std::move(file.error()));
  return BrowsedFile{std::move(*skill), std::move(*file), std::move(*relative)};
}

Result<std::string> skill_read_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  Result<BrowsedFile> browsed = browsed_file(args, **service);
  if (!browsed) return fail(std::move(browsed.error()));
  Result<SkillFilePreview> preview = build_skill_file_preview(**service, browsed->skill, browsed->file.absolute,
                                                              browsed->file.relative, browsed->sent_path);
  if (!preview) return fail(std::move(preview.error()));
  return to_json_text(skill_file_preview_json(*preview));
}

Result<std::string> skill_open_file_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  Result<BrowsedFile> browsed = browsed_file(args, **service);
  if (!browsed) return fail(std::move(browsed.error()));
  // The joined path, not its resolved form: the viewer sees the file where the skill has it.
  if (Status opened = open_with_default_app(browsed->file.absolute); !opened) return fail(std::move(opened.error()));
  return std::string("null");
}

// The package path trimmed; blanks only are refused before any service is called.
Result<std::string> package_path_argument(std::string_view raw) {
  const std::string_view trimmed = trim(raw);
  if (trimmed.empty()) return fail(std::string("package path must not be empty"));
  return std::string(trimmed);
}

Result<std::string> skill_export_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto name = args.required<std::string>("name");
  if (!name) return fail(std::move(name.error()));
  Result<std::string> valid = validate_skill_name(*name);
  if (!valid) return fail(std::move(valid.error()));
  Result<SkillPackageExportResult> exported = (*service)->export_skill(*valid);
  if (!exported) return fail(std::move(exported.error()));
  return to_json_text(to_ordered_json(*exported));
}

Result<std::string> skill_preview_package_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto raw_path = args.required_path("packagePath");
  if (!raw_path) return fail(std::move(raw_path.error()));
  auto target = args.optional<std::string>("targetName");
  if (!target) return fail(std::move(target.error()));
  Result<std::string> path = package_path_argument(*raw_path);
  if (!path) return fail(std::move(path.error()));
  Result<SkillPackagePreview> preview = preview_skill_package((*service)->manager(), fs::path(*path), *target);
  if (!preview) return fail(std::move(preview.error()));
  return to_json_text(to_ordered_json(*preview));
}

Result<std::string> skill_repair_package_command(const CommandArgs& args) {
  auto service = skill_service_of(args);
  if (!service) return fail(std::move(service.error()));
  auto request = args.required<SidebarRepairSkillPackageRequest>("request");
  if (!request) return fail(std::move(request.error()));
  Result<std::string> path = package_path_argument(request->package_path);
  if (!path) return fail(std::move(path.error()));
  Result<SkillPackageRepairResult> repaired =
      repair_skill_package((*service)->manager(), fs::path(*path), request->target_name);
  if (!repaired) return fail(std::move(repaired.error()));
  return to_json_text(to_ordered_json(*repaired));
}

}  // namespace

Result<std::string> delete_user_skill_by_name(SkillService& service, SessionTable& sessions, std::string_view name) {
  Result<std::string> valid = validate_skill_name(name);
  if (!valid) return fail(std::move(valid.error()));
  if (Status removed = service.remove(*valid); !removed) return fail(std::move(removed.error()));
  unload_skill_from_open_sessions(sessions, *valid);
  return valid;
}

void register_skill_commands(CommandRegistry& registry) {
  registry.add("skill_list", CommandKind::sync, skill_list_command);
  registry.add("skill_info", CommandKind::sync, skill_info_command);
  registry.add("skill_load", CommandKind::sync, skill_load_command);
  registry.add("skill_focus", CommandKind::sync, skill_focus_command);
  registry.add("skill_set_enabled", CommandKind::sync, skill_set_enabled_command);
  registry.add("skill_modify", CommandKind::sync, skill_modify_command);
  registry.add("skill_delete", CommandKind::sync, skill_delete_command);
  registry.add("skill_files", CommandKind::sync, skill_files_command);
  registry.add("skill_read", CommandKind::sync, skill_read_command);
  registry.add("skill_open_file", CommandKind::sync, skill_open_file_command);
  registry.add("skill_export", CommandKind::sync, skill_export_command);
  registry.add("skill_preview_package", CommandKind::sync, skill_preview_package_command);
  registry.add("skill_repair_package", CommandKind::sync, skill_repair_package_command);
}

}  // namespace halvet::commands
