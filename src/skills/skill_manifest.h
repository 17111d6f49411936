#pragma once
// skill.manifest.json: the record, its reader and writer, and its validation against the
// skill's name.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kSkillManifestFileName = "skill.manifest.json";

// The `runtime` block: the Python a skill asks for. Read from an object (unknown keys
// dropped) or from an array by position; null and other types fail as
// "struct SkillRuntimeManifest".
struct SkillRuntimeManifest {
  std::optional<std::string> python_version;
  std::vector<std::string> dependencies;  // Python requirement entries
  bool isolated_env = false;              // a separate environment instead of the session's
  // No python_version, no dependencies and isolated_env false: no Python runtime declared.
  bool empty() const { return !python_version && dependencies.empty() && !isolated_env; }
  static Result<SkillRuntimeManifest> from_json(const Json& value);
  bool operator==(const SkillRuntimeManifest&) const = default;
};

struct SkillManifestOutputDescriptor {
  std::optional<std::string> name;
  std::optional<std::string> format;
  std::optional<std::string> description;
  bool operator==(const SkillManifestOutputDescriptor&) const = default;
};

// A declared output: a plain name (a JSON string) or a descriptor, told apart by shape.
using SkillManifestOutput = std::variant<std::string, SkillManifestOutputDescriptor>;

// A name as a JSON string, a descriptor as {name, format, description} with null for an
// absent member.
OrderedJson skill_manifest_output_json(const SkillManifestOutput& output);

struct SkillManifestDocument {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> alias;
  SkillRuntimeManifest runtime;
  std::vector<std::string> credentials;
  std::vector<std::string> mcp_dependencies;
  std::vector<std::string> tests;
  std::vector<SkillManifestOutput> outputs;
  // Every other top-level key with its value as read (a repeated one keeps its last value).
  std::map<std::string, Json> extra;

  // From a parsed value: an object whose known keys occur once ("duplicate field `k`"),
  // texts as strings or null, lists as arrays of strings (null fails), outputs as
  // strings or descriptors ("data did not match any variant of untagged enum
  // SkillManifestOutput"); anything but an object fails as "struct SkillManifestDocument".
  static Result<SkillManifestDocument> from_json(const Json& value);
  // From text by the same rules; nothing but white space may follow the object, and a
  // byte order mark is refused. Errors carry the parser's line and column.
  static Result<SkillManifestDocument> deserialize(std::string_view text);
  bool operator==(const SkillManifestDocument&) const = default;
};

// The document a skill without the file starts from: everything absent or empty.
SkillManifestDocument empty_skill_manifest();

// The manifest of a skill folder: none when <folder>/skill.manifest.json is not a regular
// file; the system's or decoder's text when it cannot be read as UTF-8; "SKILL_MANIFEST_INVALID:
// invalid JSON in <full path>: <parser message>" when it does not parse. Not validated.
Result<std::optional<SkillManifestDocument>> read_skill_manifest_document(const std::filesystem::path& skill_dir);
// The manifest file at `path` read and parsed, with the texts above.
Result<SkillManifestDocument> read_skill_manifest_file(const std::filesystem::path& path);

// The file's text: two-space indentation, no final line break; keys name, version,
// description, author, alias, runtime (left out when empty), credentials,
// mcp_dependencies, tests, outputs, then the keys of `extra` (in byte order). Absent texts
// are null. Fails only when the JSON writer does.
Result<std::string> write_skill_manifest_json(const SkillManifestDocument& document);

// The one view of a manifest shown to the model and the front end (keys sorted): name,
// description, runtime {python_version, dependencies, isolated_env} (always present),
// credentials, mcp_dependencies, tests and outputs (names as strings, descriptors as
// {name, format, description}). Absent texts are null; texts are copied as stored, with no
// trimming or defaults; other fields (version, author, alias, extra keys) are left out.
// Never fails.
Json skill_manifest_to_json(const SkillManifestDocument& document);

// ---- Validation ------------------------------------------------------------------------

// The trimmed text; absent when absent or blank.
std::optional<std::string> trim_optional_string(const std::optional<std::string>& text);
// The trimmed text; empty when absent or blank.
std::string trimmed_or_empty(const std::optional<std::string>& text);
// Each entry trimmed, blank ones dropped, sorted by bytes, each text once.
std::vector<std::string> normalize_string_list(const std::vector<std::string>& items);
// A trimmed output with its sort key (a name's JSON text, a descriptor's compact JSON with
// null members); none for a blank name or a descriptor with nothing left.
std::optional<std::pair<SkillManifestOutput, std::string>> normalize_manifest_output(const SkillManifestOutput& output);
std::vector<std::pair<SkillManifestOutput, std::string>> normalize_manifest_outputs(
    const std::vector<SkillManifestOutput>& outputs);
// Empty passes; "SKILL_MANIFEST_INVALID: alias must be at most 64 characters";
// "SKILL_MANIFEST_INVALID: alias must not contain control characters, path separators, or
// start with @".
std::optional<std::string> check_manifest_aliases(std::string_view alias);

// A normalised copy of the document for the skill `skill_name`, or the first of the six
// SKILL_MANIFEST_INVALID texts (the name, two alias texts, three requirement-entry texts).
Result<SkillManifestDocument> validate_skill_manifest(std::string_view skill_name, const SkillManifestDocument& document);

// Whether a requirement entry, split at white space, rejoined with single blanks and ASCII
// lower-cased, is one of the pip command forms or begins with one and a blank.
bool is_pip_command_entry(std::string_view entry);

}  // namespace halvet
