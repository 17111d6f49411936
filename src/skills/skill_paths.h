#pragma once
// Paths inside a skill folder: normalised, classified into the skill layout, confined to
// the folder with links followed, and checked for edits, writes and removals; the files
// SKILL.md names must exist.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kSkillPathForbidden = "SKILL_PATH_FORBIDDEN: ";

// "/" and "\" both separate the components of a path inside a skill.
inline bool is_skill_path_separator(char c) { return c == '/' || c == '\\'; }

enum class SkillPathKind { SkillMd, Manifest, RootAuxDoc, ResourceDir, ResourceFile, Agents, Other, Invalid };

// The plain name components of a raw path ("/" and "\" separate, repeats count once, "."
// components drop), joined with "/". Refusals, quoting the raw text: "...: empty path",
// "...: absolute paths are not allowed" (a leading separator), "...: hidden paths are not
// allowed (<raw>)", "...: path traversal is not allowed (<raw>)", "...: empty normalized path",
// and "...: control characters are not allowed (<raw escaped>)" for any control character,
// line separator or ill-formed sequence, so no name carries a line break.
Result<std::filesystem::path> check_skill_relative_path(std::string_view raw);

// The layout kind of a normalised path.
SkillPathKind classify_skill_path(const std::filesystem::path& relative);

// The skill folder joined with the path, when the nearest existing ancestor of that path,
// links resolved, lies inside the resolved skill folder: "...: path escapes skill root
// (<path>)", "...: no existing ancestor for <candidate>", or the system's text.
Result<std::filesystem::path> ensure_within_skill_root(const std::filesystem::path& skill_dir,
                                                       const std::filesystem::path& relative);

// The resolved path of an existing file of the skill, to open instead of the joined one:
// ensure_within_skill_root, then the file itself with every link resolved must lie inside
// the resolved skill folder. A dangling link fails with the system's text.
Result<std::filesystem::path> resolve_file_within_skill_root(const std::filesystem::path& skill_dir,
                                                             const std::filesystem::path& relative);

// Normalised, an editable kind (SKILL.md, the manifest, a root document or a resource
// file) and confined.
Result<std::filesystem::path> check_skill_edit_path(const std::filesystem::path& skill_dir, std::string_view raw);

enum class SkillFileMode { package, sidebar_read, write, remove };

// The kind of a normalised path when the mode accepts it, else the mode's refusal
// (SKILL_PACKAGE_PATH_FORBIDDEN, SKILL_FILE_PATH_FORBIDDEN or SKILL_PATH_FORBIDDEN).
Result<SkillPathKind> check_skill_file_target(const std::filesystem::path& relative, SkillFileMode mode);

// Normalised, accepted by the write or remove rule, and confined.
Result<std::filesystem::path> check_skill_target_path(const std::filesystem::path& skill_dir, std::string_view raw,
                                                      bool remove);

// The references/, scripts/ and assets/ paths SKILL.md mentions, with "/" separators,
// each once, ascending.
std::vector<std::string> collect_referenced_skill_paths(std::string_view text);

// Every path SKILL.md mentions must be a valid, writable resource path that exists:
// "SKILL_VALIDATION_ERROR: invalid referenced path '<ref>' in SKILL.md: <error>",
// "...: forbidden referenced path '<ref>' in SKILL.md: <error>", or
// "...: referenced skill files are missing: <paths>".
Status check_referenced_skill_files(const std::filesystem::path& skill_dir, std::string_view text);

// Whether the path lies in the package-repair staging folder (whole components, not
// resolved); false when that folder is unavailable.
bool is_in_repair_staging(const std::filesystem::path& path);

// Trimmed, "\" as "/", no leading or trailing "/", trimmed again; none when empty.
std::optional<std::string> normalize_slash_path(std::string_view text);
// Whether b, normalised, is a or lies below a.
bool same_normalized_path(std::string_view a, std::string_view b);

}  // namespace halvet
