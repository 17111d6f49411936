#pragma once
// The process-wide skill service: the skill roots and one cached summary per installed
// skill, sorted by name, behind one reader-writer lock. Listings, lookups and file reads are
// answered from the cache; installs, changes and deletes go through the skill store and
// end with a rebuild of the cache.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_listing.h"
#include "skills/skill_package_export.h"
#include "skills/skill_package_install.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"

namespace halvet {

// The scan of every root: one record per skill name.
std::map<std::string, SkillEntry> list_all_skills(const SkillManager& manager);

class SkillService {
 public:
  // Resolves the roots once (new_skill_manager) and scans them before the service exists.
  static Result<std::shared_ptr<SkillService>> create();
  // A service over given roots, scanned at once.
  explicit SkillService(SkillManager manager);

  // Rebuilds the whole cache from a fresh scan, holding the lock exclusively.
  Status refresh();
  SkillManager manager() const;
  // The entry found by name, display name or alias (the name trimmed).
  Result<SkillEntry> get_skill(std::string_view name) const;
  // Handles built from the found entry's own name.
  Result<SkillHandles> describe_skill_handles(std::string_view name) const;
  // The filtered rows sorted by display name.
  Result<std::vector<SkillListItem>> list(const SkillListFilter& filter) const;
  // The details of the skill found by name, display name or alias, else by a text search
  // over active skills.
  Result<SkillInfo> info(std::string_view name) const;
  // The bytes of a file of the skill, the relative path joined as given.
  Result<std::string> read_skill_file(std::string_view name, const std::filesystem::path& relative) const;
  // The same as UTF-8 text; the decoder's description for other bytes.
  Result<std::string> read_skill_text(std::string_view name, const std::filesystem::path& relative) const;
  Result<std::string> read_skill_md(std::string_view name) const;

  // Store operations; each ends with a rebuild except the export. install_dir installs a
  // skill folder (install_skill_from_dir).
  Result<SkillPackageInstallResult> install_dir(const std::filesystem::path& staged_dir, const std::optional<std::string>& target_name,
                           bool replace_existing);
  Result<SkillEntry> modify(std::string_view name, const std::optional<std::string>& alias,
                            const std::optional<std::string>& author, const std::optional<std::string>& description);
  Status remove(std::string_view name);
  Result<SkillPackageExportResult> export_skill(std::string_view name) const;

  // A copy of the cached summaries, in cache order.
  std::vector<SkillSummary> summaries() const;

 private:
  static std::vector<SkillSummary> rebuild(const SkillManager& manager);

  mutable std::shared_mutex mutex_;
  const SkillManager manager_;
  std::vector<SkillSummary> cache_;
};

}  // namespace halvet
