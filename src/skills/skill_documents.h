#pragma once
// SKILL.md: its front matter found, read leniently or strictly, and rewritten; an append
// to one section of its body; the three standard resource folders of a skill.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "infra/result.h"
#include "skills/skill_manifest.h"

namespace halvet {

inline constexpr std::string_view kSkillMdFileName = "SKILL.md";
inline constexpr std::string_view kSkillValidationError = "SKILL_VALIDATION_ERROR: ";

// Where the front matter lies: the text must begin "---" and a line break, the block is
// the shortest text followed by a line break and a "---" line that ends in a line break or
// the text's end. `block` excludes the line break before the closing fence; `end` is the
// offset behind the match, where the body begins.
struct FrontMatterMatch {
  std::string block;
  std::size_t end = 0;
  bool ends_with_line_break = false;
};
// Only the first kFrontMatterMaxBytes are searched: a longer block is none.
inline constexpr std::size_t kFrontMatterMaxBytes = 64u << 10;
std::optional<FrontMatterMatch> match_skill_front_matter(std::string_view text);

// The front matter as a YAML mapping (tags looked through); none without a block, for a
// block that is not YAML or not a mapping.
std::optional<YAML::Node> parse_frontmatter_mapping(std::string_view text);
// A string member, tags looked through, trimmed; none when absent, not a string or blank.
std::optional<std::string> frontmatter_string(const YAML::Node& mapping, std::string_view key);
// The same, or "SKILL_VALIDATION_ERROR: frontmatter.<key> is required".
Result<std::string> require_frontmatter_string(const YAML::Node& mapping, std::string_view key);

struct SkillMdHeader {
  std::string name;
  std::string author;
  std::string description;
  std::string version;
  bool operator==(const SkillMdHeader&) const = default;
};

// Each field from SKILL.md's front matter, else from the manifest (trimmed, blank counts as
// absent), else the fallback name for `name` and empty for the rest. Never fails.
SkillMdHeader read_skill_md_header(const std::filesystem::path& skill_dir, std::string_view fallback_name,
                                   const SkillManifestDocument* manifest);

struct SkillNameAndDescription {
  std::string name;
  std::string description;
};
// The trimmed name and description, or the first of "SKILL_VALIDATION_ERROR: SKILL.md must
// contain YAML frontmatter", "...: frontmatter.name is required", "...: frontmatter.description
// is required".
Result<SkillNameAndDescription> read_frontmatter_name_and_description(std::string_view text);

struct SkillFrontmatterCheck {
  std::string message;  // "SKILL.md validated (name='<name>', description length=<chars>)"
  bool success = true;
};
// The strict check of a SKILL.md against the skill's name; the first failure of: no block,
// invalid YAML (with the reader's message), not a mapping, no name, a name other than
// `expected_name`, no description.
Result<SkillFrontmatterCheck> parse_skill_frontmatter(std::string_view expected_name, std::string_view text);

// Every top-level "name:" line of the block replaced by "name: <name>" (or that line put
// first when there is none); the front matter rewritten with LF, the body unchanged.
Result<std::string> set_frontmatter_name(std::string_view text, std::string_view name);

// `value` as a YAML double-quoted scalar, quotes included: backslash, quote and control
// characters (which would end the line or the scalar) written as escapes.
std::string yaml_double_quoted(std::string_view value);

// Adds `description: "<escaped>"` when the front matter has no description or a blank
// string one; otherwise (no block, not YAML, not a mapping, any other description) the text
// comes back unchanged with false.
std::pair<std::string, bool> fill_frontmatter_description(std::string_view text, std::string_view description);

// The front matter's top-level `key` set to `value` as one double-quoted YAML line: the key's
// line (with the further lines of a value written over several lines) replaced, or the line
// added at the end of the block; every other line and the body unchanged. Fails without a
// block, when the block is not a YAML mapping, or when the result would not read back as
// `value`.
Result<std::string> set_frontmatter_string(std::string_view text, std::string_view key, std::string_view value);

// Whether a line (leading white space already removed) is a Markdown heading: 1 to 6 "#"
// followed by white space; and the count of leading "#".
std::pair<bool, std::size_t> markdown_heading_level(std::string_view line);

// Appends `addition` at the end of the first section whose heading title equals the
// heading argument's title; none when no heading has that title.
std::optional<std::string> append_to_markdown_section(std::string_view text, std::string_view heading,
                                                      std::string_view addition);

// Creates references/, scripts/ and assets/ in the skill folder; the first failure's text.
std::optional<std::string> ensure_skill_resource_dirs(const std::filesystem::path& skill_dir);

// Splits at LF, a CR before the LF dropped; a final line break makes no empty last line.
std::vector<std::string_view> skill_text_lines(std::string_view text);

}  // namespace halvet
