#include "tools/skills/skill_scripts.h"

#include <algorithm>
#include <map>
#include <ranges>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/path_util.h"
#include "infra/text.h"
#include "runtime/local_files/handle_reference.h"
#include "skills/skill_paths.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefInvalid = "SKILL_SCRIPT_REF_INVALID: ";

// The text after the last "." of a file name; none for a name without one, a dot file
// without another dot, and "..".
std::optional<std::string> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string last_component(std::string_view text) {
  const std::size_t cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

std::string skill_handle(std::string_view skill) { return skillfs_handle(skill); }

SkillScriptSelection selection_of(std::string_view skill, const SkillScriptEntry& entry) {
  fs::path relative;
  for (std::string_view part : std::views::split(std::string_view(entry.relative_path), '/') |
                                   std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); }))
    relative /= std::string(part);
  return SkillScriptSelection{entry.script_id, concat(skill_handle(skill), "/", entry.relative_path), relative};
}

}  // namespace

std::string_view script_runner_name(ScriptRunner runner) { return runner == ScriptRunner::node ? "node" : "python"; }

Result<ScriptRunner> check_script_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::optional<std::string> ext = name_extension(name);
  if (!ext || !is_valid_utf8(*ext))
    return fail("SKILL_SCRIPT_UNSUPPORTED_EXTENSION: run_script requires .js, .mjs, .cjs, or .py");
  const std::string lower = ascii_lower(*ext);
  if (lower == "js" || lower == "mjs" || lower == "cjs") return ScriptRunner::node;
  if (lower == "py") return ScriptRunner::python;
  return fail(concat("SKILL_SCRIPT_UNSUPPORTED_EXTENSION: run_script supports .js, .mjs, .cjs, and .py files, got .", lower));
}

bool is_runnable_script_path(std::string_view relative) {
  fs::path path;
  std::size_t start = 0;
  bool first = true;
  while (start <= relative.size()) {
    std::size_t stop = start;
    while (stop < relative.size() && !is_skill_path_separator(relative[stop])) ++stop;
    const std::string_view part = relative.substr(start, stop - start);
    if (first && part != "scripts") return false;
    first = false;
    start = stop + 1;
    if (!part.empty()) path /= std::string(part);
  }
  if (!check_skill_file_target(path, SkillFileMode::sidebar_read)) return false;
  return check_script_extension(last_component(relative)).has_value();
}

std::string derive_script_id(std::string_view relative) {
  std::string_view text = trim(relative);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (starts_with(text, "scripts/")) text.remove_prefix(8);
  std::string body(text);
  const std::size_t cut = body.find_last_of('/');
  const std::string name = cut == std::string::npos ? body : body.substr(cut + 1);
  if (name_extension(name)) body.erase(body.size() - (name.size() - name.rfind('.')));
  std::string id;
  bool separated = true;
  for (char c : body) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      id += letter ? static_cast<char>(c | 0x20) : c;
      separated = false;
    } else if (!separated) {
      id += '_';
      separated = true;
    }
  }
  while (!id.empty() && id.front() == '_') id.erase(id.begin());
  while (!id.empty() && id.back() == '_') id.pop_back();
  return id.empty() ? std::string("script") : id;
}

std::optional<std::string> skill_walk_entry_path(const fs::path& skill_dir, const fs::path& entry) {
  auto s = skill_dir.begin();
  auto e = entry.begin();
  for (; s != skill_dir.end(); ++s, ++e) {
    if (s->empty()) continue;
    if (e == entry.end() || *e != *s) return std::nullopt;
  }
  fs::path relative;
  for (; e != entry.end(); ++e) relative /= *e;
  const std::string text = path_to_slash_string(relative);
  if (text.empty() || contains_text(text, "/__pycache__/") || ends_with(text, ".pyc")) return std::nullopt;
  return text;
}

std::vector<SkillScriptEntry> list_skill_scripts(const fs::path& skill_dir) {
  const fs::path root = skill_dir / "scripts";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  std::vector<std::string> paths;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    std::optional<std::string> relative = skill_walk_entry_path(skill_dir, it->path());
    if (relative && is_runnable_script_path(*relative)) paths.push_back(std::move(*relative));
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> base_ids;
  base_ids.reserve(paths.size());
  std::map<std::string, std::size_t> bases;
  for (const std::string& p : paths) ++bases[base_ids.emplace_back(derive_script_id(p))];
  std::map<std::string, std::size_t> handed;
  std::vector<SkillScriptEntry> out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    const ScriptRunner runner = *check_script_extension(last_component(p));
    const std::string& base = base_ids[i];
    std::string candidate = base;
    if (bases[base] >= 2) candidate = concat(base, "_", ascii_lower(*name_extension(last_component(p))));
    const std::size_t tally = ++handed[candidate];
    out.push_back(SkillScriptEntry{tally > 1 ? concat(candidate, "_", tally) : candidate, p, runner});
  }
  return out;
}

std::optional<SkillScriptEntry> find_script_by_id(const fs::path& skill_dir, std::string_view id) {
  const std::string_view wanted = trim(id);
  if (wanted.empty()) return std::nullopt;
  for (SkillScriptEntry& e : list_skill_scripts(skill_dir))
    if (e.script_id == wanted) return std::move(e);
  return std::nullopt;
}

std::optional<SkillScriptEntry> find_script_by_path(const std::vector<SkillScriptEntry>& listing,
                                                    std::string_view relative) {
  for (const SkillScriptEntry& e : listing)
    if (e.relative_path == relative) return e;
  return std::nullopt;
}

Json valid_script_entry(std::string_view skill, const SkillScriptEntry& entry) {
  return Json{{"runner", script_runner_name(entry.runner)},
              {"script_id", entry.script_id},
              {"script_ref", format_skillfs_handle(skill, entry.relative_path)}};
}

Json script_load_entry(std::string_view source_handle, const SkillScriptEntry& entry) {
  return Json{{"name", entry.relative_path},
              {"path_ref", concat(source_handle, "/", entry.relative_path)},
              {"runner", script_runner_name(entry.runner)},
              {"script_id", entry.script_id}};
}

std::vector<SkillScriptDescriptor> describe_skill_scripts(std::string_view skill, std::string_view root_handle,
                                                          const std::vector<SkillScriptEntry>& listing) {
  std::vector<SkillScriptDescriptor> out;
  for (const SkillScriptEntry& e : listing)
    out.push_back(SkillScriptDescriptor{e.script_id, concat(root_handle, "/", e.relative_path),
                                        std::string(script_runner_name(e.runner)), skillws_handle(skill)});
  return out;
}

std::string select_skill_script(std::string_view code, std::string_view message, std::string_view skill,
                                const fs::path& skill_dir, const std::optional<std::string>& requested_id,
                                const std::optional<std::string>& requested_ref,
                                const std::optional<fs::path>& resolved_path, const ScriptRequestEcho& request) {
  const std::vector<SkillScriptEntry> first = list_skill_scripts(skill_dir);
  Json retry = Json::object();
  retry["action"] = "run_script";
  retry["name"] = std::string(skill);
  if (first.size() == 1) {
    retry["script_id"] = first[0].script_id;
    retry["script_ref"] = concat(skill_handle(skill), "/", first[0].relative_path);
  }
  if (!request.args.empty()) retry["args"] = request.args;
  if (!request.output_refs.empty()) retry["output_refs"] = request.output_refs;
  if (request.cwd_ref && !trim(*request.cwd_ref).empty()) retry["cwd_ref"] = std::string(trim(*request.cwd_ref));
  if (request.timeout_sec) retry["timeout_sec"] = *request.timeout_sec;
  Json valid = Json::array();
  for (const SkillScriptEntry& e : list_skill_scripts(skill_dir)) valid.push_back(valid_script_entry(skill, e));
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  const Json payload{{"action", "run_script"},
                     {"error", std::string(message)},
                     {"error_code", std::string(code)},
                     {"message", std::string(message)},
                     {"requested_script_id", text_or_null(requested_id)},
                     {"requested_script_ref", text_or_null(requested_ref)},
                     {"resolved_path", resolved_path ? Json(resolved_path->string()) : Json(nullptr)},
                     {"retry_input", std::move(retry)},
                     {"selection_error", true},
                     {"skill", std::string(skill)},
                     {"status", "failed"},
                     {"success", false},
                     {"suppress_source", true},
                     {"tool_action", "run_script"},
                     {"valid_scripts", std::move(valid)}};
  return to_json_text(payload);
}

Result<SkillScriptSelection> resolve_script_ref(std::string_view skill, const fs::path& skill_dir,
                                                const std::optional<std::string>& script_id,
                                                const std::optional<std::string>& script_ref,
                                                const ScriptRequestEcho& request) {
  const std::string handle = skill_handle(skill);
  if (script_id && !trim(*script_id).empty()) {
    const std::string id(trim(*script_id));
    if (std::optional<SkillScriptEntry> found = find_script_by_id(skill_dir, id)) return selection_of(skill, *found);
    return fail(select_skill_script("SKILL_SCRIPT_SELECTION_INVALID",
                                    concat("Unknown script_id '", id, "' for skill '", skill, "'"), skill, skill_dir, id,
                                    script_ref, std::nullopt, request));
  }
  if (script_ref && !trim(*script_ref).empty()) {
    const std::string_view ref = trim(*script_ref);
    std::string_view path_part;
    const std::string own = handle + "/";
    const std::string untrimmed = concat("@skillfs:", skill, "/");
    if (starts_with(ref, own)) {
      path_part = ref.substr(own.size());
    } else if (starts_with(ref, untrimmed)) {
      path_part = ref.substr(untrimmed.size());
    } else if (starts_with(ref, "@skillfs:")) {
      return fail(concat("SKILL_SCRIPT_REF_SKILL_MISMATCH: script_ref '", ref, "' does not belong to skill '", skill, "'"));
    } else if (starts_with(ref, "@")) {
      return fail(concat(kRefInvalid, "run_script expects @skillfs:<name>/scripts/... or scripts/..."));
    } else {
      path_part = ref;
    }
    path_part = trim(path_part);
    while (!path_part.empty() && path_part.front() == '/') path_part.remove_prefix(1);
    if (path_part.empty()) return fail("SKILL_SCRIPT_REF_REQUIRED: run_script requires script_ref");
    // On this platform only a leading separator roots a path, and a leading "/" is gone.
    std::vector<std::string> names;
    std::size_t start = 0;
    bool first = true;
    while (start <= path_part.size()) {
      std::size_t stop = start;
      while (stop < path_part.size() && !is_skill_path_separator(path_part[stop])) ++stop;
      const std::string_view part = path_part.substr(start, stop - start);
      const bool root = first && part.empty() && stop < path_part.size();
      first = false;
      start = stop + 1;
      if (root || part == "..")
        return fail(concat(kRefInvalid, "script_ref must not contain traversal or absolute path components"));
      if (part.empty() || part == ".") continue;
      names.emplace_back(part);
    }
    if (names.size() < 2 || names.front() != "scripts")
      return fail(concat(kRefInvalid, "run_script only executes bundled files under scripts/."));
    fs::path relative;
    std::string slash;
    for (const std::string& n : names) {
      relative /= n;
      slash += (slash.empty() ? "" : "/") + n;
    }
    if (Result<SkillPathKind> kind = check_skill_file_target(relative, SkillFileMode::sidebar_read); !kind)
      return fail(std::move(kind.error()));
    const std::optional<SkillScriptEntry> listed = find_script_by_path(list_skill_scripts(skill_dir), slash);
    return SkillScriptSelection{listed ? listed->script_id : derive_script_id(slash), concat(handle, "/", slash),
                                relative};
  }
  const std::vector<SkillScriptEntry> listing = list_skill_scripts(skill_dir);
  if (listing.size() == 1) return selection_of(skill, listing.front());
  return fail(select_skill_script(
      "SKILL_SCRIPT_SELECTION_REQUIRED",
      concat("run_script requires script_id or script_ref for skill '", skill, "' because ", listing.size(),
             " runnable scripts are available"),
      skill, skill_dir, std::nullopt, std::nullopt, std::nullopt, request));
}

std::vector<Json> annotate_script_usage(const std::vector<Json>& entries, std::string_view source_root,
                                        std::string_view skill, std::string_view workspace_handle) {
  std::vector<Json> out;
  for (const Json& entry : entries) {
    const Json* name = json_member(entry, "name");
    if (name == nullptr || !name->is_string()) continue;
    const std::string trimmed(trim(name->get_ref<const std::string&>()));
    if (trimmed.empty() || !is_runnable_script_path(trimmed)) continue;
    Json copy = entry;
    const Json* own = json_member(entry, "script_id");
    const std::string id = own != nullptr && own->is_string() && !trim(own->get_ref<const std::string&>()).empty()
                               ? std::string(trim(own->get_ref<const std::string&>()))
                               : derive_script_id(trimmed);
    const std::string ref = concat(source_root, "/", trimmed);
    copy["script_id"] = id;
    copy["source_root_ref"] = std::string(source_root);
    copy["argument_rule"] =
        "Pass only argv/subcommands documented for the selected script. If SKILL.md, script usage, or a script result "
        "tells you to run another CLI, call that CLI with the appropriate tool/exec instead of wrapping it as a script "
        "subcommand.";
    copy["run_script_resolves_skill_by_name"] = true;
    copy["script_ref"] = ref;
    copy["run_action"] = Json{{"action", "run_script"},
                              {"name", std::string(skill)},
                              {"script_id", id},
                              {"script_ref", ref},
                              {"cwd_ref", std::string(workspace_handle)}};
    copy["default_cwd_ref"] = std::string(workspace_handle);
    copy["output_root_ref"] = std::string(workspace_handle);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace halvet
