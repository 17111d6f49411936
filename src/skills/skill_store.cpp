#include "skills/skill_store.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

Result<SkillStateEntry> SkillStateEntry::from_json(const Json& value) {
  SkillStateEntry e;
  JsonObjectReader in(value, "struct SkillStateEntry", kPositional);
  in.optional("disabled", e.disabled, false).optional("reason", e.reason).required("updated_at", e.updated_at);
  return in.finish(std::move(e));
}

Result<SkillsStateStore> SkillsStateStore::from_json(const Json& value) {
  SkillsStateStore s;
  JsonObjectReader in(value, "struct SkillsStateStore", kPositional);
  in.optional_not_null("skills", s.skills).optional("updated_at", s.updated_at);
  return in.finish(std::move(s));
}

void normalize_skills_state(SkillsStateStore& store) {
  for (auto it = store.skills.begin(); it != store.skills.end();) {
    SkillStateEntry& e = it->second;
    if (e.reason) {
      const std::string_view t = trim(*e.reason);
      e.reason = t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
    }
    if (!e.disabled && !e.reason)
      it = store.skills.erase(it);
    else
      ++it;
  }
}

SkillsStateStore read_skills_state(const SkillManager& manager) {
  SkillsStateStore store;
  if (!manager.state_path || !path_exists(*manager.state_path)) return store;
  if (Result<std::string> text = read_file_text(*manager.state_path)) {
    if (Result<SkillsStateStore> parsed = parse_json_as<SkillsStateStore>(*text)) store = std::move(*parsed);
  }
  normalize_skills_state(store);
  return store;
}

std::vector<std::string> list_skill_dirs(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name) || name.empty() || name.front() == '.') continue;
    if (!is_directory_followed(path) || !is_regular_file_followed(path / "SKILL.md")) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

bool manifest_marks_system(const SkillManifestDocument& manifest) {
  const auto metadata = manifest.extra.find("metadata");
  if (metadata == manifest.extra.end() || !metadata->second.is_object()) return false;
  const Json* visibility = json_member(metadata->second, "visibility");
  return visibility != nullptr && visibility->is_string() &&
         ascii_lower(trim(visibility->get_ref<const std::string&>())) == "system";
}

bool state_disabled(const SkillsStateStore& state, const std::string& name) {
  const auto it = state.skills.find(name);
  return it != state.skills.end() && it->second.disabled;
}

}  // namespace

std::map<std::string, SkillRecord> scan_skills(const SkillManager& manager) {
  const SkillsStateStore state = read_skills_state(manager);
  std::map<std::string, SkillRecord> out;
  if (manager.system_skills_dir && path_exists(*manager.system_skills_dir)) {
    for (const std::string& name : list_skill_dirs(*manager.system_skills_dir)) {
      SkillRecord r{.name = name, .dir = *manager.system_skills_dir / name, .official = true};
      Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(r.dir, name);
      r.system = manifest && *manifest && manifest_marks_system(**manifest);
      if (!r.system) {
        r.disabled = state_disabled(state, name);
        r.can_disable = true;
        r.can_export = true;
      }
      out.emplace(name, std::move(r));
    }
  }
  // Hub skills join here once the hub's install records are read.
  if (manager.user_dir && path_exists(*manager.user_dir)) {
    for (const std::string& name : list_skill_dirs(*manager.user_dir)) {
      if (out.contains(name)) {
        write_log_line(kLogInfo, concat("[skill] Ignore user skill '", name, "' because a protected name is reserved"));
        continue;
      }
      out.emplace(name, SkillRecord{.name = name,
                                    .dir = *manager.user_dir / name,
                                    .user = true,
                                    .disabled = state_disabled(state, name),
                                    .can_disable = true,
                                    .can_delete = true,
                                    .can_export = true});
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, r] : out)
    entries.push_back(concat(name, "(", r.user ? "user" : "official", ",", r.disabled ? "disabled" : "active", ")"));
  std::sort(entries.begin(), entries.end());
  std::string list = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) list += ", ";
    append_json_string(list, entries[i]);
  }
  list += "]";
  write_log_line(kLogInfo, concat("[skill] Discovered ", out.size(), " skills: ", list));
  return out;
}

Result<std::optional<SkillManifestDocument>> load_skill_manifest(const fs::path& skill_dir, std::string_view skill_name) {
  const fs::path path = skill_dir / kSkillManifestFileName;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::optional<SkillManifestDocument>{};
  Result<SkillManifestDocument> doc = read_skill_manifest_file(path);
  if (!doc) return fail(std::move(doc.error()));
  Result<SkillManifestDocument> valid = validate_skill_manifest(skill_name, *doc);
  if (!valid) return fail(std::move(valid.error()));
  return std::optional<SkillManifestDocument>(std::move(*valid));
}

std::string skillfs_handle(std::string_view name) { return concat("@skillfs:", trim(name)); }
std::string skillws_handle(std::string_view name) { return concat("@skillws:", trim(name)); }

bool is_root_aux_doc(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  if (ends_with(lower, ".md")) return true;
  for (std::string_view base : {"license", "notice", "copying"})
    if (lower == base || lower == concat(base, ".md") || lower == concat(base, ".txt")) return true;
  return false;
}

Result<fs::path> skill_package_repairs_dir() {
  Result<fs::path> root = app_data_root();
  if (!root) return fail(std::move(root.error()));
  const fs::path dir = *root / "cache" / "skill-package-repairs";
  if (Status s = create_dir_all(dir); !s) return fail(std::move(s.error()));
  return dir;
}

}  // namespace halvet

namespace halvet {

namespace {

std::string store_not_available(std::string_view operation) {
  return concat(kSkillStoreNotAvailable, operation, " is not available yet");
}

}  // namespace

Result<Json> install_skill_from_staging(const SkillManager&, const fs::path&, const std::optional<std::string>&, bool) {
  return fail(store_not_available("install_skill_from_staging"));
}

Result<SkillRecord> apply_skill_metadata_patch(const SkillManager&, std::string_view, const std::optional<std::string>&,
                                               const std::optional<std::string>&, const std::optional<std::string>&) {
  return fail(store_not_available("apply_skill_metadata_patch"));
}

Result<fs::path> trash_user_skill(const SkillManager&, std::string_view) {
  return fail(store_not_available("trash_user_skill"));
}

Result<Json> export_skill_package(const SkillManager&, std::string_view) {
  return fail(store_not_available("export_skill_package"));
}

}  // namespace halvet
