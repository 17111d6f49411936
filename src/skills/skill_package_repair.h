#pragma once
// Repairing a skill package: the engine normalises an unpacked package's skill root (legacy
// manifest files into skill.manifest.json, loose root files into scripts/, references/ or
// assets/), then writes a repaired copy into the repair staging folder; the flow around it
// imports the package, hands what it cannot fix over to a chat, and logs each outcome. The
// user's package file is only read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_manifest.h"
#include "skills/skill_package_check.h"
#include "skills/skill_package_import.h"
#include "skills/skill_roots.h"

namespace halvet {

enum class SkillPackageRepairBehaviorRisk { none, low, medium };
std::string_view behavior_risk_text(SkillPackageRepairBehaviorRisk risk);

struct SkillPackageRepairChange {
  std::string kind;  // manifest_migrated, manifest_merged, root_file_relocated
  std::string from_path;
  std::string to_path;
  std::string summary;
  SkillPackageRepairBehaviorRisk behavior_risk = SkillPackageRepairBehaviorRisk::none;
  bool operator==(const SkillPackageRepairChange&) const = default;
};

struct SkillPackageRepairResult {
  std::string original_package_path;
  std::optional<std::string> repaired_package_path;
  std::optional<SkillPackagePreview> preview;
  std::vector<SkillPackageRepairChange> changes;
  std::string impact_summary;
  bool auto_repair_applied = false;
  bool needs_chat_fallback = false;
};
// Declared key order (the front end's reply), absent values as null.
OrderedJson to_ordered_json(const SkillPackageRepairResult& result);
OrderedJson to_ordered_json(const SkillPackageRepairChange& change);
Json to_json(const SkillPackageRepairChange& change);

// At most this many passes of scan and fix run in one repair.
inline constexpr std::size_t kSkillPackageRepairPassLimit = 64;

struct SkillPackageRepairRun {
  std::vector<SkillPackageRepairChange> changes;
  const ImportedSkillPackage& package;
  const SkillManager& manager;
  std::string original_package_path;
  std::optional<std::string> target_name;
};

// The first issue of the skill root (legacy manifest, or a loose file that belongs in a
// resource folder), none, or the listing's or a read's text.
Result<std::optional<SkillPackageIssue>> scan_repair_root(const std::filesystem::path& skill_dir);

// Fixes the staged skill folder in place and finishes with the package check. Errors: the
// root scan's, the repair staging folder's, the repaired archive's; every other stop is a
// chat-fallback result carrying its reason.
Result<SkillPackageRepairResult> repair_staged_skill_package(SkillPackageRepairRun& run);

SkillPackageRepairResult chat_fallback_repair_result(std::string original_package_path,
                                                     std::vector<SkillPackageRepairChange> changes,
                                                     std::string impact_summary);
std::string repair_impact_summary(const std::vector<SkillPackageRepairChange>& changes);

// The merges of a legacy manifest field L into the current one C: whether C changed, or
// "Automatic repair found conflicting manifest field '<key>'.".
Result<bool> merge_legacy_manifest_description(std::optional<std::string>& current, std::optional<std::string> legacy);
Result<bool> merge_legacy_manifest_runtime(SkillRuntimeManifest& current, SkillRuntimeManifest legacy);
Result<bool> merge_legacy_manifest_list(std::vector<std::string>& current, std::vector<std::string> legacy,
                                        std::string_view key);
Result<bool> merge_legacy_manifest_outputs(std::vector<SkillManifestOutput>& current,
                                           std::vector<SkillManifestOutput> legacy);

// "<stem>-repaired-<nanos>.<extension>" for the package file's name.
std::string repaired_package_file_name(const std::filesystem::path& package_path, std::string_view nanos);

// The request of the front end's repair command: {package_path (required), target_name
// (optional; null is none)}, snake_case keys.
struct SidebarRepairSkillPackageRequest {
  std::string package_path;
  std::optional<std::string> target_name;
  static Result<SidebarRepairSkillPackageRequest> from_json(const Json& value);
};

// The one entry point of a package repair: imports with the label "repair", runs the engine,
// removes the import. An import refused with one of the six codes a chat can deal with
// becomes a chat-fallback result; other import errors are returned. Logs
// skill.package.repair.attempted, .handle_error, .chat_fallback and .auto_fixed.
Result<SkillPackageRepairResult> repair_skill_package(const SkillManager& manager,
                                                      const std::filesystem::path& package_path,
                                                      const std::optional<std::string>& target_name,
                                                      const SkillPackageLimits& limits = {});

}  // namespace halvet
