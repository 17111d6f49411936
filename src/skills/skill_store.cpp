/*
 * Turns the skill folders on disk, the hub's state and the skills state file into one map of
 * records, reading the disk again for each lookup. scan_skills is the centre: find_skill,
 * refresh_skill_entry and trash_user_skill start from its map, and a record's folder then leads to
 * the manifest and SKILL.md checks. Which root wins a name is settled by the order of the scan's
 * three passes. trash_user_skill alone changes skills on disk: it moves the folder, then updates
 * the state, and undoes the move if that second step fails.
 */
#include "skills/skill_store.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/llm/stream/sse.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"
#include "skills/hub_skill_state.h"
#include "skills/skill_documents.h"
#include "skills/skills_state.h"

namespace halvet {

namespace fs = std::filesystem;

// Callers rely on the sorted result: is_skill_name_taken and list_skill_dir_names run binary
// searches over it.
std::vector<std::string> list_skill_dirs(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iterator that fails to advance becomes the end iterator, so a listing that breaks off
    // returns the names found so far rather than an error.
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // Dot names must stay out: an interrupted swap can leave folders such as ".pdf.staging-1" in a
    // root, and they may already hold a SKILL.md.
    if (!is_valid_utf8(name) || name.empty() || name.front() == '.') continue;
    if (!is_directory_followed(path) || !is_regular_file_followed(path / "SKILL.md")) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

// A missing or mistyped step on the way to metadata.visibility gives false, so a skill is ordinary
// unless its manifest says otherwise. The value " System " is trimmed and lower-cased to "system"
// and counts.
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

void log_skill_store_line(std::string_view text) { write_log_line(kLogInfo, std::string(text)); }

}  // namespace

std::string skill_discovery_line(const std::map<std::string, SkillRecord>& skills) {
  std::vector<std::string> entries;
  entries.reserve(skills.size());
  for (const auto& [name, r] : skills)
    entries.push_back(concat(name, "(", r.user ? "user" : "official", ",", r.disabled ? "disabled" : "active", ")"));
  // The map's order is not enough, because the text after the name takes part in the comparison:
  // "a" sorts before "a b", but "a b(user,active)" sorts before "a(user,active)", as a space is
  // below "(".
  std::sort(entries.begin(), entries.end());
  std::string list = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) list += ", ";
    append_json_string(list, entries[i]);
  }
  list += "]";
  return concat("[skill] Discovered ", skills.size(), " skills: ", list);
}

std::map<std::string, SkillRecord> scan_skills(const SkillManager& manager) {
  const SkillsStateStore state = read_skills_state(manager);
  std::map<std::string, SkillRecord> out;
  if (manager.system_skills_dir && path_exists(*manager.system_skills_dir)) {
    for (const std::string& name : list_skill_dirs(*manager.system_skills_dir)) {
      SkillRecord r{.name = name, .dir = *manager.system_skills_dir / name, .official = true};
      Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(r.dir, name);
      // A manifest that is absent or fails to load leaves the skill ordinary and listed; a load
      // failure comes out later, when read_validated_skill_md loads the manifest again.
      r.system = manifest && *manifest && manifest_marks_system(**manifest);
      // System skills keep the three can_ flags false and ignore a disabled entry in the state
      // file.
      if (!r.system) {
        r.disabled = state_disabled(state, name);
        r.can_disable = true;
        r.can_export = true;
      }
      out.emplace(name, std::move(r));
    }
  }
  // The hub's paths are derived from the manager's root rather than resolved again, which
  // would create the hub's folders: a scan only reads.
  if (manager.hub_dir && path_exists(*manager.hub_dir)) {
    for (HubSkillLocalEntry& entry : load_hub_skill_states(hub_skill_paths_under(*manager.hub_dir))) {
      if (out.contains(entry.name)) {
        log_skill_store_line(concat("[skill] Ignore hub skill '", entry.name, "' because a protected skill name is already registered"));
        continue;
      }
      const fs::path dir(entry.install_dir);
      if (!is_regular_file_followed(dir / kSkillMdFileName)) {
        log_skill_store_line(concat("[skill] Ignore hub skill '", entry.name, "' because its install dir is incomplete"));
        continue;
      }
      // The hub entry alone decides: skills_state.json plays no part for hub skills.
      out.emplace(entry.name, SkillRecord{.name = entry.name,
                                          .dir = dir,
                                          .official = true,
                                          .hub = true,
                                          .disabled = !entry.enabled,
                                          .can_disable = true,
                                          .can_export = true});
    }
  }
  if (manager.user_dir && path_exists(*manager.user_dir)) {
    for (const std::string& name : list_skill_dirs(*manager.user_dir)) {
      // Official and hub names are already in the map here, so a user folder cannot take over
      // either; moving this pass up would change which skill wins.
      if (out.contains(name)) {
        log_skill_store_line(concat("[skill] Ignore user skill '", name, "' because a protected name is reserved"));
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
  log_skill_store_line(skill_discovery_line(out));
  return out;
}

std::vector<SkillNameConflict> list_skill_dir_names(const SkillManager& manager) {
  std::vector<SkillNameConflict> out;
  if (!manager.system_skills_dir || !manager.user_dir) return out;
  if (!path_exists(*manager.system_skills_dir) || !path_exists(*manager.user_dir)) return out;
  // The folders are listed directly instead of through scan_skills, whose map has already dropped
  // the losing user folder. Walking the sorted official names keeps the result sorted.
  const std::vector<std::string> user = list_skill_dirs(*manager.user_dir);
  for (const std::string& name : list_skill_dirs(*manager.system_skills_dir)) {
    if (!std::binary_search(user.begin(), user.end(), name)) continue;
    out.push_back(SkillNameConflict{
        .name = name, .official_dir = *manager.system_skills_dir / name, .user_dir = *manager.user_dir / name});
  }
  return out;
}

std::string skill_system_capability_text(std::string_view name) {
  return concat("SKILL_SYSTEM_CAPABILITY: '", name, "' is a system capability and is not user-visible");
}

// System and disabled skills are found too, so callers that need a visible skill must filter
// themselves. A success can hold an empty optional, which is distinct from the error for an
// unknown name.
Result<std::optional<SkillManifestDocument>> find_skill(const SkillManager& manager, std::string_view name) {
  const std::map<std::string, SkillRecord> skills = scan_skills(manager);
  const auto it = skills.find(std::string(name));
  if (it == skills.end()) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  return load_skill_manifest(it->second.dir, it->second.name);
}

std::optional<SkillRecord> refresh_skill_entry(const SkillManager& manager, std::string_view name) {
  std::map<std::string, SkillRecord> skills = scan_skills(manager);
  const auto it = skills.find(std::string(name));
  if (it == skills.end()) return std::nullopt;
  return std::move(it->second);
}

std::map<std::string, SkillRecord> list_all_skill_names(const SkillManager& manager) {
  std::map<std::string, SkillRecord> skills = scan_skills(manager);
  std::erase_if(skills, [](const auto& item) { return item.second.system || item.second.disabled; });
  return skills;
}

Result<std::string> resolve_skill_for_load(const SkillManager& manager, std::string_view name) {
  const std::optional<SkillRecord> record = refresh_skill_entry(manager, name);
  if (!record) {
    // The map is keyed by name, so its keys come sorted.
    std::string available;
    for (const auto& [visible, r] : list_all_skill_names(manager)) available += (available.empty() ? "" : ", ") + visible;
    if (available.empty()) return fail(concat("Skill '", name, "' not found (no skills available)"));
    return fail(concat("Skill '", name, "' not found. Available: ", available));
  }
  if (record->system) return fail(skill_system_capability_text(name));
  if (record->disabled)
    return fail(concat("SKILL_DISABLED: '", name, "' is disabled. Use skills action='enable' to reactivate."));
  return read_validated_skill_md(*record);
}

std::vector<std::string> retain_official_public_skill_names(const SkillManager& manager,
                                                            const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const std::optional<SkillRecord> record = refresh_skill_entry(manager, name);
    if (record && !record->user && !record->system) out.push_back(name);
  }
  return out;
}

// User folders are left out, so an existing user skill does not make its own name taken. A hub
// entry counts even when its SKILL.md is missing, although the scan would skip it.
bool is_skill_name_taken(const SkillManager& manager, std::string_view name) {
  if (manager.system_skills_dir) {
    const std::vector<std::string> official = list_skill_dirs(*manager.system_skills_dir);
    if (std::binary_search(official.begin(), official.end(), name)) return true;
  }
  if (!manager.hub_dir) return false;
  for (const HubSkillLocalEntry& entry : load_hub_skill_states(hub_skill_paths_under(*manager.hub_dir)))
    if (entry.name == name) return true;
  return false;
}

Result<std::string> read_validated_skill_md(const SkillRecord& skill) {
  Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(skill.dir, skill.name);
  if (!manifest) return fail(std::move(manifest.error()));
  // Every later request carries the loaded text: an oversized file is refused, not read.
  std::error_code ec;
  // A failed size query is not reported here; the read below then decides. The limit is 512 * 1024
  // = 524288 bytes, and a file of exactly that size is accepted.
  const std::uintmax_t size = fs::file_size(skill.dir / kSkillMdFileName, ec);
  if (!ec && size > kSkillMdMaxBytes)
    return fail(concat("SKILL_MD_TOO_LARGE: SKILL.md of '", skill.name, "' has ", size, " bytes; at most ",
                       kSkillMdMaxBytes, " are loaded"));
  Result<std::string> bytes = read_file_bytes(skill.dir / kSkillMdFileName);
  if (!bytes) return bytes;
  // The file may have grown between the size query and the read, so the bytes in hand are measured
  // again.
  if (bytes->size() > kSkillMdMaxBytes)
    return fail(concat("SKILL_MD_TOO_LARGE: SKILL.md of '", skill.name, "' has ", bytes->size(), " bytes; at most ",
                       kSkillMdMaxBytes, " are loaded"));
  if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes)) return fail(std::move(fault->description));
  // The parse serves as a check only: the returned text is the whole file, front matter included.
  Result<SkillFrontmatterCheck> checked = parse_skill_frontmatter(skill.name, *bytes);
  if (!checked) return fail(std::move(checked.error()));
  return bytes;
}

Result<bool> contains_script_like_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_regular_file(status)) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // The last dot counts and a leading one does not: "run.tar.SH" gives "sh" and matches, while
    // ".py" and "run" have no extension.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
    return extension == "py" || extension == "sh" || extension == "js" || extension == "ts";
  }
  if (!fs::is_directory(status)) return false;
  fs::directory_iterator it(path, ec);
  if (ec) return fail(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const fs::file_status entry = it->symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    // Skipping links keeps the recursion inside the tree and free of cycles.
    if (fs::is_symlink(entry)) continue;
    Result<bool> found = contains_script_like_file(it->path());
    if (!found || *found) return found;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop before the
  // check inside it runs. Without this test, a partly read folder would count as having no script.
  if (ec) return fail(os_error_text(ec));
  return false;
}

std::recursive_mutex& skill_store_write_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

Result<std::optional<SkillManifestDocument>> load_skill_manifest(const fs::path& skill_dir, std::string_view skill_name) {
  const fs::path path = skill_dir / kSkillManifestFileName;
  std::error_code ec;
  (void)fs::status(path, ec);
  // Any error of the status call means no manifest, not only an absent file. Once the status
  // succeeds, read, parse and validation errors are passed on.
  if (ec) return std::optional<SkillManifestDocument>{};
  Result<SkillManifestDocument> doc = read_skill_manifest_file(path);
  if (!doc) return fail(std::move(doc.error()));
  Result<SkillManifestDocument> valid = validate_skill_manifest(skill_name, *doc);
  if (!valid) return fail(std::move(valid.error()));
  return std::optional<SkillManifestDocument>(std::move(*valid));
}

std::string skillfs_handle(std::string_view name) { return concat("@skillfs:", trim(name)); }
std::string skillws_handle(std::string_view name) { return concat("@skillws:", trim(name)); }

void register_skill_source_handle(PathHandleTable& table, std::string_view name, const fs::path& skill_dir) {
  register_path_handle(table, skillfs_handle(name),
                       PathHandleEntry{.resolved_path = skill_dir,
                                       .kind = PathHandleKind::skill,
                                       .readable = true,
                                       .writable = false,
                                       .expires_with_turn = false});
}

bool is_root_aux_doc(std::string_view file_name) {
  // "README.md" passes by its ending and "LICENSE.txt" by the list; "license-mit" fails both,
  // since the whole name must match.
  const std::string lower = ascii_lower(file_name);
  if (ends_with(lower, ".md")) return true;
  for (std::string_view base : {"license", "notice", "copying"})
    if (lower == base || lower == concat(base, ".md") || lower == concat(base, ".txt")) return true;
  return false;
}

Result<fs::path> skill_package_repairs_dir() {
  return app_cache_dir("skill-package-repairs");
}

}  // namespace halvet

namespace halvet {

namespace {

// Renames without replacing anything at `to`; a file system without RENAME_NOREPLACE gets
// the existence test and a plain rename. The errno of the failure, 0 on success.
int rename_skill_dir_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel tests and moves in one step here, so no other process can slip a folder in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These three codes are taken to mean that the call or its flag is unsupported. Any other,
  // EEXIST among them, is the real outcome and must not reach the plain rename.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  std::error_code ec;
  // The test must come first, because rename would replace an empty folder at `to`. symlink_status
  // makes a dangling link count as present.
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found && !ec) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool trash_name_taken(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace

Result<TrashedUserSkill> trash_user_skill(const SkillManager& manager, std::string_view name) {
  // The scan runs before the lock is taken, so a folder that vanishes in between shows up as a
  // failed move. A user folder hidden by an official or hub name is not reached: the record found
  // is the official one.
  const std::map<std::string, SkillRecord> skills = scan_skills(manager);
  const auto found = skills.find(std::string(name));
  if (found == skills.end()) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  const SkillRecord& skill = found->second;
  // A system skill is also official, so this test must precede the next one to give its own text.
  if (skill.system) return fail(skill_system_capability_text(name));
  if (!skill.user) return fail(concat("SKILL_DELETE_FORBIDDEN: '", name, "' is official and cannot be deleted"));
  if (!manager.trash_dir) return fail(std::string("User skills trash directory unavailable"));

  // Held to the end of the function, so that the move, the state update and a rollback appear as
  // one change to other holders of the lock.
  std::lock_guard lock(skill_store_write_mutex());
  if (Status made = create_dir_all(*manager.trash_dir); !made) return fail(std::move(made.error()));
  const SystemTime stamp_time = now();
  const std::string stamp = concat(format_utc(stamp_time, "%Y%m%d%H%M%S"), "__", name);
  const fs::path first = *manager.trash_dir / stamp;
  const fs::path second = *manager.trash_dir / concat(stamp, "__", u128_decimal(epoch_ns_clamped(now())));
  // The existence test picks the name; the no-replace move still refuses a name taken since.
  fs::path target = trash_name_taken(first) ? second : first;
  int moved = rename_skill_dir_no_replace(skill.dir, target);
  // The short name was taken after the test, so the longer one is tried once; a clash on that one
  // is returned as an error.
  if ((moved == EEXIST || moved == ENOTEMPTY) && target == first) {
    target = second;
    moved = rename_skill_dir_no_replace(skill.dir, target);
  }
  if (moved != 0) return fail(os_error_text(moved));

  // The state goes last because a failed move then leaves it untouched, while a failed state
  // update can still be undone by moving the folder back.
  if (Status removed = remove_skill_state(manager, name); !removed) {
    // The move back also refuses to replace, so a skill folder created at the old place in the
    // meantime is kept.
    if (const int back = rename_skill_dir_no_replace(target, skill.dir); back != 0)
      return fail(concat("SKILL_DELETE_STATE_SYNC_FAILED: state update failed and rollback failed: ", removed.error(),
                         " / ", os_error_text(back)));
    return fail(concat("SKILL_DELETE_STATE_SYNC_FAILED: state update failed and delete was rolled back: ",
                       removed.error()));
  }
  return TrashedUserSkill{std::string(name), target};
}

}  // namespace halvet
