#pragma once
// Reading a skill package (a .skill or .zip archive of one skill folder) into a fresh
// temporary folder. Reading never writes outside that folder, creates no link, applies no
// stored mode and stops at the limits below; no package code runs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// Bounds of one import, so a downloaded or shared package cannot fill the disk. Tests lower
// them. The total counts the bytes actually written, not the sizes the archive declares.
struct SkillPackageLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_total_bytes = 536'870'912;
};

struct ImportedSkillPackage {
  std::string package_format;  // "zip" or "skill"
  std::filesystem::path skill_dir;  // <temp_dir>/skill
  std::filesystem::path temp_dir;
};

inline constexpr std::string_view kSkillPackageTempPrefix = "halvet_skill_package_";
inline constexpr std::string_view kSkillBackupPrefix = "halvet_skill_backup_";

// The current time as decimal nanoseconds since the Unix epoch, 0 before it.
std::string skill_package_nanos_text();

// "halvet_skill_package_<label>_<nanos>_<uuid>" in the user's temporary folder, made by one
// mkdir of mode 0700 that fails when the path exists; the system's text otherwise.
Result<std::filesystem::path> create_skill_package_temp_dir(std::string_view label);

// Extracts the package's skill into a new temporary folder (label as above). Refusals, in
// check order: "SKILL_PACKAGE_FORMAT_UNSUPPORTED: expected .skill or .zip", the archive
// reader's text, "SKILL_PACKAGE_TOO_LARGE: more than <n> entries", "SKILL_PACKAGE_PATH_FORBIDDEN:
// archive entry '<name>' escapes package root", the path rules' SKILL_PATH_FORBIDDEN texts,
// "SKILL_PACKAGE_EMPTY: no files found in package", the three SKILL_PACKAGE_LAYOUT_INVALID
// texts, the package-mode file rules, "SKILL_PACKAGE_TOO_LARGE: expands beyond <n> bytes"
// (declared sizes, then bytes written), "SKILL_PACKAGE_DUPLICATE_PATH: package contains
// duplicate file '<path>'", "SKILL_PACKAGE_TOO_LARGE: entry '<name>' expands beyond its
// declared size", or a system text. On failure the temporary folder is gone.
Result<ImportedSkillPackage> import_skill_package(const std::filesystem::path& package_path, std::string_view label,
                                                  const SkillPackageLimits& limits = {});

}  // namespace halvet
