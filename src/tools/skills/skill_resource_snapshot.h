#pragma once
// The resources one skill offers the model, computed from its folder on every call: each
// file of SKILL.md, the manifest, references/, assets/ and scripts/ with its resource id,
// handle, kind, MIME type, size, SHA-256 and the skills actions it allows, and for
// references and assets the use policy that SKILL.md's wording attaches to them. Keeps no
// state, writes nothing, reports no error.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"

namespace halvet {

// ---- Phrase tests of SKILL.md wording (callers pass ASCII-lower-cased text) --------------

// "- x" / "* x" (at least two bytes after leading blanks), or digits then ". ".
bool is_skill_doc_list_item(std::string_view line);
bool starts_with_optional_marker(std::string_view lower);
// A leading marker, the word "optional" standing alone (unless "not optional" or
// "non-optional" occurs), or 可选 not negated by 不, 非, 不是, 并非 or 并不是 before it.
bool has_optional_marker(std::string_view lower);
bool has_must_read_phrase(std::string_view lower);
// A must-read or a required-template phrase.
bool has_required_phrase(std::string_view lower);
bool mentions_reference_words(std::string_view lower);
bool mentions_asset_words(std::string_view lower);
bool has_timing_cue(std::string_view lower);
// The mention's file stem (and its spaced form), the context's ASCII word tokens that are
// no stop words, then the domain terms the context holds; distinct, lower case.
std::vector<std::string> collect_activation_terms(std::string_view context, std::string_view mention);

// ---- Requirements stated in SKILL.md ----------------------------------------------------

struct SkillResourceUsePolicy {
  std::string requirement;  // "required", "conditional" or "alternative"
  std::vector<std::string> enforce_before{"pre_step"};
  std::vector<std::string> activation_terms;
  std::string source = "skill_md";
  std::uint64_t source_line = 0;  // from 1
  std::optional<std::string> group;
  bool operator==(const SkillResourceUsePolicy&) const = default;
};
// {requirement, enforce_before, activation_terms (when not empty), source, source_line,
// group (when set)}.
OrderedJson skill_resource_use_policy_json(const SkillResourceUsePolicy& policy);

// The distinct "references/..." and "assets/..." runs of the text, in order (trailing dots
// dropped, runs holding ".." rejected; the search restarts right after each folder prefix).
std::vector<std::string> extract_path_mentions(std::string_view text);
// Every mention replaced by one blank.
std::string strip_path_mentions(std::string_view text);
// Relative path as written to its policy, for existing files under references/ and
// assets/; empty for an unreadable manifest or SKILL.md.
std::map<std::string, SkillResourceUsePolicy> parse_skill_md_requirements(const std::filesystem::path& skill_dir);

// ---- The snapshot ------------------------------------------------------------------------

struct SkillResourceAction {
  std::string tool = "skills";
  std::string action;
  std::string resource_id;
  std::optional<std::string> name;
  std::optional<std::string> script_id;
  bool operator==(const SkillResourceAction&) const = default;
};

struct SkillResourceActionsSnapshot {
  std::optional<SkillResourceAction> read_resource;
  std::optional<SkillResourceAction> materialize_resource;
  std::optional<SkillResourceAction> run_script;
  bool operator==(const SkillResourceActionsSnapshot&) const = default;
};

struct SkillResourceDescriptor {
  std::string resource_id;
  std::string kind;  // skill_md, manifest, reference, asset, script
  std::string relative_path;
  std::string path_ref;
  std::string content_sha256;  // "" when the file could not be read
  std::uint64_t size_bytes = 0;
  std::string mime;
  std::optional<std::string> script_id;
  std::optional<std::string> runner;
  SkillResourceActionsSnapshot actions;
  std::optional<SkillResourceUsePolicy> use_policy;
  bool operator==(const SkillResourceDescriptor&) const = default;
};
// Keys in the record's order; absent optional members left out.
OrderedJson skill_resource_descriptor_json(const SkillResourceDescriptor& descriptor);
OrderedJson skill_resource_snapshot_json(const std::vector<SkillResourceDescriptor>& descriptors);

// By the ASCII-lower-cased extension; application/octet-stream for any other or none.
std::string skill_resource_mime(std::string_view file_name);

// The skill's files, sorted by kind (skill_md, manifest, reference, asset, script) then by
// relative path. Every file is read whole to hash it; nothing is cached.
std::vector<SkillResourceDescriptor> load_skill_resource_snapshot(std::string_view skill_name,
                                                                  const std::filesystem::path& skill_dir,
                                                                  std::string_view handle_root);

// The regular files below <skill_dir>/<folder> (links neither listed nor entered, unreadable
// entries skipped), as skill-relative "/" paths without __pycache__ and .pyc files, byte
// order, each once. With `require_utf8`, a path that is not valid UTF-8 is left out;
// otherwise it is written lossily.
std::vector<std::string> list_skill_folder_files(const std::filesystem::path& skill_dir, std::string_view folder,
                                                 bool require_utf8);

}  // namespace halvet
