#include "skills/skill_service.h"

#include <algorithm>
#include <mutex>

#include "infra/files.h"
#include "infra/llm/stream/sse.h"
#include "infra/text.h"
#include "skills/skill_metadata.h"

namespace halvet {

namespace fs = std::filesystem;

std::map<std::string, SkillEntry> list_all_skills(const SkillManager& manager) { return scan_skills(manager); }

std::vector<SkillSummary> SkillService::rebuild(const SkillManager& manager) {
  std::vector<SkillSummary> cache;
  for (const auto& [name, entry] : list_all_skills(manager)) cache.push_back(build_skill_summary(entry));
  std::stable_sort(cache.begin(), cache.end(), [](const SkillSummary& a, const SkillSummary& b) { return a.name < b.name; });
  return cache;
}

Result<std::shared_ptr<SkillService>> SkillService::create() {
  return std::make_shared<SkillService>(new_skill_manager());
}

SkillService::SkillService(SkillManager manager) : manager_(std::move(manager)), cache_(rebuild(manager_)) {}

Status SkillService::refresh() {
  std::unique_lock lock(mutex_);
  cache_ = rebuild(manager_);
  return ok();
}

SkillManager SkillService::manager() const { return manager_; }

Result<SkillEntry> SkillService::get_skill(std::string_view name) const {
  std::shared_lock lock(mutex_);
  Result<const SkillSummary*> found = find_skill_by_name_or_alias(cache_, name);
  if (!found) return fail(std::move(found.error()));
  return (*found)->entry;
}

Result<SkillHandles> SkillService::describe_skill_handles(std::string_view name) const {
  Result<SkillEntry> entry = get_skill(name);
  if (!entry) return fail(std::move(entry.error()));
  return SkillHandles{entry->name, skillfs_handle(entry->name), skillws_handle(entry->name)};
}

Result<std::vector<SkillListItem>> SkillService::list(const SkillListFilter& filter) const {
  std::shared_lock lock(mutex_);
  std::vector<SkillListItem> rows = filter_skill_list(cache_, filter);
  sort_skill_list(rows);
  return rows;
}

Result<SkillInfo> SkillService::info(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) return fail("SKILL_NOT_FOUND: empty skill name");
  Result<const SkillSummary*> found = find_cached_skill(cache_, trimmed);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) {
    const std::string lower = ascii_lower(trimmed);
    std::vector<const SkillSummary*> matches;
    for (const SkillSummary& s : cache_)
      if (s.status == "active" && skill_matches_lookup_text(lower, s)) matches.push_back(&s);
    found = resolve_unique_skill_match(trimmed, matches);
    if (!found) return fail(std::move(found.error()));
  }
  return skill_info_from_summary(**found);
}

Result<std::string> SkillService::read_skill_file(std::string_view name, const fs::path& relative) const {
  std::shared_lock lock(mutex_);
  Result<const SkillSummary*> found = find_skill_by_name_or_alias(cache_, name);
  if (!found) return fail(std::move(found.error()));
  return read_file_bytes((*found)->entry.dir / relative);
}

Result<std::string> SkillService::read_skill_text(std::string_view name, const fs::path& relative) const {
  Result<std::string> bytes = read_skill_file(name, relative);
  if (!bytes) return bytes;
  if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes)) return fail(std::move(fault->description));
  return bytes;
}

Result<std::string> SkillService::read_skill_md(std::string_view name) const {
  Result<SkillEntry> entry = get_skill(name);
  if (!entry) return fail(std::move(entry.error()));
  return read_skill_text(entry->name, "SKILL.md");
}

Result<SkillPackageInstallResult> SkillService::install_dir(const fs::path& staged_dir, const std::optional<std::string>& target_name,
                                       bool replace_existing) {
  Result<SkillPackageInstallResult> receipt = install_skill_from_dir(manager(), staged_dir, target_name, replace_existing);
  if (!receipt) return receipt;
  if (Status s = refresh(); !s) return fail(std::move(s.error()));
  return receipt;
}

Result<SkillEntry> SkillService::modify(std::string_view name, const std::optional<std::string>& alias,
                                        const std::optional<std::string>& author,
                                        const std::optional<std::string>& description) {
  const SkillManager roots = manager();
  Result<SkillEntry> entry = get_skill(name);
  if (!entry) return entry;
  Result<SkillRecord> updated = apply_skill_metadata_patch(roots, entry->name, alias, author, description);
  if (!updated) return updated;
  if (Status s = refresh(); !s) return fail(std::move(s.error()));
  return updated;
}

Status SkillService::remove(std::string_view name) {
  const SkillManager roots = manager();
  Result<SkillEntry> entry = get_skill(name);
  if (!entry) return fail(std::move(entry.error()));
  if (Result<TrashedUserSkill> trashed = trash_user_skill(roots, entry->name); !trashed) return fail(std::move(trashed.error()));
  return refresh();
}

Result<SkillPackageExportResult> SkillService::export_skill(std::string_view name) const {
  Result<SkillEntry> entry = get_skill(name);
  if (!entry) return fail(std::move(entry.error()));
  return export_skill_package(manager(), entry->name);
}

std::vector<SkillSummary> SkillService::summaries() const {
  std::shared_lock lock(mutex_);
  return cache_;
}

}  // namespace halvet
