/*
 * Packs one installed skill into a .skill archive in the exports folder. An export looks up the
 * skill, validates its SKILL.md, reserves an unused file name, writes the archive into that file
 * and reads it back through the package preview, whose format and file summary go into the result.
 * Once the name is reserved, a later failure removes the file before returning. The result turns
 * into ordered or plain JSON through one shared template.
 */
#include "skills/skill_package_export.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "runtime/app_paths.h"
#include "skills/skill_package_archive.h"
#include "skills/skill_package_preview.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxExportCounter = 999;

template <class J>
J export_result_json(const SkillPackageExportResult& r) {
  J out = J::object();
  out["skill"] = r.skill;
  out["source"] = r.source;
  out["status"] = r.status;
  out["package_path"] = r.package_path;
  out["package_format"] = r.package_format;
  // The nested summary has to be built in the same JSON type as the outer object, so the branch is
  // chosen at compile time.
  if constexpr (std::is_same_v<J, OrderedJson>) {
    out["file_summary"] = to_ordered_json(r.file_summary);
  } else {
    out["file_summary"] = to_json(r.file_summary);
  }
  return out;
}

// For the name demo, counter 0 gives demo.skill, 1 gives demo_1.skill, 999 gives demo_999.skill,
// and from 1000 on each call gives a new UUID name.
fs::path export_candidate(const fs::path& dir, std::string_view name, int counter) {
  if (counter == 0) return dir / concat(name, ".skill");
  if (counter <= kMaxExportCounter) return dir / concat(name, "_", counter, ".skill");
  return dir / concat(name, "_", uuid_v4(), ".skill");
}

// The first free name, created empty with an exclusive create so that two exports never
// write into one file: a name taken between the look and the create moves on to the next.
Result<fs::path> reserve_export_package_path(const fs::path& dir, std::string_view name) {
  for (int counter = 0;; ++counter) {
    const fs::path candidate = export_candidate(dir, name, counter);
    // The look only skips names known to be taken; past 999 the names are random and go straight
    // to the create.
    if (counter <= kMaxExportCounter && path_exists(candidate)) continue;
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The descriptor closes here and the empty file stays, holding the name until the archive is
    // written.
    if (fd) return candidate;
    // Only an existing entry moves the loop on. Another error, such as a folder without write
    // permission, would repeat for name after name, so it ends the search.
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
}

}  // namespace

OrderedJson to_ordered_json(const SkillPackageExportResult& result) { return export_result_json<OrderedJson>(result); }
Json to_json(const SkillPackageExportResult& result) { return export_result_json<Json>(result); }

fs::path unique_export_package_path(const fs::path& exports_dir, std::string_view name) {
  for (int counter = 0;; ++counter) {
    fs::path candidate = export_candidate(exports_dir, name, counter);
    if (counter > kMaxExportCounter || !path_exists(candidate)) return candidate;
  }
}

Result<SkillRecord> find_exportable_skill(const SkillManager& manager, std::string_view name) {
  std::optional<SkillRecord> record = refresh_skill_entry(manager, name);
  if (!record) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  if (record->system) return fail(skill_system_capability_text(name));
  return std::move(*record);
}

Result<SkillPackageExportResult> export_skill_package(const SkillManager& manager, std::string_view name) {
  Result<SkillRecord> skill = find_exportable_skill(manager, name);
  if (!skill) return fail(std::move(skill.error()));
  if (!manager.exports_dir) return fail(std::string("Skill package exports directory unavailable"));
  if (Status s = create_dir_all(*manager.exports_dir); !s) return fail(std::move(s.error()));
  // Checked before a name is reserved, so a bad SKILL.md leaves no file to clean up.
  if (Result<std::string> md = read_validated_skill_md(*skill); !md) return fail(std::move(md.error()));
  Result<fs::path> package = reserve_export_package_path(*manager.exports_dir, skill->name);
  if (!package) return fail(std::move(package.error()));
  auto remove_package = [&] {
    // The error code overload keeps a failed removal from throwing and hiding the error being
    // returned.
    std::error_code ec;
    fs::remove(*package, ec);
  };
  if (Status written = write_skill_package_archive(*package, skill->dir, skill->name); !written) {
    remove_package();
    return fail(std::move(written.error()));
  }
  Result<SkillPackagePreview> preview = preview_skill_package(manager, *package, std::nullopt);
  if (!preview) {
    remove_package();
    return fail(concat("SKILL_EXPORT_VALIDATION_FAILED: ", preview.error()));
  }
  return SkillPackageExportResult{.skill = skill->name,
                                  .source = skill->user ? "user" : "official",
                                  .status = skill->disabled ? "disabled" : "active",
                                  .package_path = path_to_string_lossy(*package),
                                  .package_format = preview->package_format,
                                  .file_summary = preview->file_summary};
}

}  // namespace halvet
