#pragma once
// The rules the skill commands apply before they touch a skill: the skill-name rule, the
// relative-path rule of the skill file browser, the browser's file tree, where a named file
// lies inside its skill, and the pieces of a file's preview (kind, MIME type, data URL,
// front-matter summary).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// The name trimmed of Unicode white space. "skill name must not be empty", or
// "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'" unless it matches
// ^[a-z0-9][a-z0-9_-]{1,63}$.
Result<std::string> validate_skill_name(std::string_view name);

// The plain name components of a path inside a skill. The text is trimmed; "/" and "\"
// both separate; "." components drop; the first offending component decides. Texts
// (quoting the path as sent): "SKILL_FILE_PATH_FORBIDDEN: empty path", "...: absolute paths
// are not allowed" (a drive letter, colon and separator, or a leading "\\"), "...: hidden
// paths are not allowed (<path>)", "...: path traversal is not allowed (<path>)" (".." , a
// root, or a drive letter and colon without separator), "...: empty normalized path".
Result<std::filesystem::path> validate_skill_relative_path(std::string_view path);

// One entry of the browser's tree.
struct SkillFileNode {
  std::string name;
  std::string relative_path;  // components joined by "/"
  bool directory = false;
  std::vector<SkillFileNode> children;
};
// {name, relative_path, kind "file"|"directory", children}, in that order.
OrderedJson skill_file_nodes_json(const std::vector<SkillFileNode>& nodes);

// The entries below `absolute_dir` (which is `skill_dir` joined with `relative_dir`):
// folders first, then the rest, each group by ASCII-lower-cased name (stable); names
// beginning with "." and links are skipped; folders are walked to any depth. Unreadable
// entries are skipped; a folder that cannot be listed fails with the system's text.
Result<std::vector<SkillFileNode>> walk_skill_dir(const std::filesystem::path& skill_dir,
                                                  const std::filesystem::path& absolute_dir,
                                                  const std::filesystem::path& relative_dir);

// Where a validated relative path lies: `skill_dir` joined with it, which must exist
// ("SKILL_FILE_NOT_FOUND: '<path>'"), be a file ("SKILL_FILE_NOT_READABLE: '<path>' is not
// a file") and, links resolved, stay inside the resolved skill folder by whole components
// ("SKILL_FILE_PATH_FORBIDDEN: '<absolute path>' escapes skill root"). <path> is the
// relative path with "/". Answers the joined (not resolved) path.
Result<std::filesystem::path> locate_skill_file(const std::filesystem::path& skill_dir,
                                                const std::filesystem::path& relative);

// ---- Preview pieces ------------------------------------------------------------------------

inline constexpr std::size_t kSkillPreviewSampleBytes = 8192;
inline constexpr std::uint64_t kSkillPreviewMaxTextBytes = 1'000'000;
inline constexpr std::uint64_t kSkillPreviewMaxImageBytes = 8'000'000;

// The file name's part after its last "." (none for a name whose only "." leads, or an
// extension that is not UTF-8), ASCII lower-cased; empty when none.
std::string skill_file_extension(const std::filesystem::path& path);
// png, jpg, jpeg, gif, bmp, webp, svg.
bool is_preview_image_extension(std::string_view lower_extension);
// The MIME type by extension; "application/octet-stream" for any other.
std::string mime_hint_for_path(const std::filesystem::path& path);
// "data:<mime_hint_for_path>;base64,<bytes in padded standard Base64>".
std::string image_data_url(const std::filesystem::path& path, std::string_view bytes);

// "markdown", "text", "image" or "binary", decided from the extension and the first
// bytes of the file: an image extension, then the archive and office extensions, then a
// zero byte, then ill-formed UTF-8 (a multi-byte sequence cut by the sample's end is not a
// fault), then md/markdown.
std::string_view skill_preview_kind(std::string_view lower_extension, std::string_view sample);

struct SkillFrontmatterExtra {
  std::string key;
  std::string value;
  bool operator==(const SkillFrontmatterExtra&) const = default;
};
struct SkillFrontmatterSummary {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<SkillFrontmatterExtra> extras;
  bool operator==(const SkillFrontmatterSummary&) const = default;
};
// The front matter's name, description and every other entry flattened to dotted keys
// with text values; none without front matter, for one that is not a mapping, or when
// nothing is found.
std::optional<SkillFrontmatterSummary> summarize_frontmatter(std::string_view markdown);
// {name?, description?, extras: [{key, value}]}.
OrderedJson skill_frontmatter_json(const SkillFrontmatterSummary& summary);
// Appends the `frontmatter` key of a skill file view: the view's writer calls it after
// `content` and before `size_bytes`. A file without front matter gets no key at all (not
// null), so nothing is written then.
void serialize_frontmatter_field(OrderedJson& view, const std::optional<SkillFrontmatterSummary>& frontmatter);

class SkillService;
struct SkillRecord;

// The file a skill file command names: validate_skill_relative_path, the sidebar-read rule
// of check_skill_file_target, then locate_skill_file. The joined absolute path and the
// normalised relative path, or the first refusal.
struct ResolvedSkillFile {
  std::filesystem::path absolute;
  std::filesystem::path relative;
};
Result<ResolvedSkillFile> resolve_skill_file(const std::filesystem::path& skill_dir, std::string_view path_text);

// One file of a skill as the skill panel previews it.
struct SkillFilePreview {
  std::string skill;
  std::string relative_path;  // "/"-joined
  std::string file_ref;       // @skillfs:<skill>/<relative_path>
  std::string preview_kind;   // markdown, text, image or binary
  std::optional<std::string> content;
  std::optional<SkillFrontmatterSummary> frontmatter;  // markdown only
  std::uint64_t size_bytes = 0;
  std::string mime_hint;
  bool can_open_in_system_app = false;
};
// {skill, relative_path, file_ref, preview_kind, content, frontmatter?, size_bytes,
// mime_hint, can_open_in_system_app}.
OrderedJson skill_file_preview_json(const SkillFilePreview& preview);

// The preview of a resolved file: the kind from the extension and the first 8,192 bytes;
// "SKILL_FILE_TOO_LARGE_FOR_PREVIEW: '<relative path as sent>' exceeds 1000000 bytes" for
// larger text; text and images (up to 8,000,000 bytes) read through the service, a failed
// read turning the file into "binary" without content. The system's text when the file's
// metadata or first bytes cannot be read.
Result<SkillFilePreview> build_skill_file_preview(const SkillService& service, const SkillRecord& record,
                                                  const std::filesystem::path& absolute,
                                                  const std::filesystem::path& relative, std::string_view sent_path);

}  // namespace halvet
