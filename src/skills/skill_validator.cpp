/*
 * Checks one skill folder against the rules for SKILL.md, the manifest and the folder's top level,
 * and reports the first broken rule as a code with a message. The SKILL.md checks come first and
 * build on each other: bytes, UTF-8, front matter block, YAML fields, then name and description.
 * The manifest and layout checks follow; they answer an optional message, where none means the
 * rules hold, and the validator wraps a message in its report code.
 */
#include "skills/skill_validator.h"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json.h"
#include "infra/llm/stream/sse.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "infra/yaml_reader.h"
#include "skills/skill_documents.h"
#include "skills/skill_manifest.h"
#include "skills/skill_package_check.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifest = "skill.manifest.json";
// The unexpected-key message prints this list, sorted, so a key added here shows up there as well.
constexpr std::array<std::string_view, 7> kAllowedKeys = {"name",          "description", "license", "compatibility",
                                                           "allowed-tools", "metadata",    "context_policy"};

// The front matter read as YAML: each top-level key with its text; a null value reads as
// an empty text. The reason when the block is no YAML, no mapping, or `name` or
// `description` is not a text.
Result<std::map<std::string, std::string>> front_matter_fields(const std::string& block) {
  Result<YAML::Node> document = parse_yaml_document(block);
  if (!document) return fail(std::move(document.error()));
  if (!document->IsMap()) return fail(std::string("frontmatter must be a YAML mapping"));
  std::map<std::string, std::string> out;
  for (const auto& entry : *document) {
    // A key that is a sequence or a mapping becomes a null Json, so it fails the same text check
    // as a scalar of another type.
    const Json key = entry.first.IsScalar() ? yaml_scalar_json(entry.first) : Json();
    if (!key.is_string()) return fail(std::string("keys must be texts"));
    const std::string& name = key.get_ref<const std::string&>();
    // The entry is made before the value is looked at, so a key with a null value still counts as
    // present: `name:` alone ends as SKILL_MD_NAME_EMPTY, not SKILL_MD_NAME_MISSING. Keys other
    // than name and description keep an empty text, since the caller only asks whether they are
    // allowed.
    std::string& text = out[name];
    if (name != "name" && name != "description") continue;  // other values are checked by their readers
    if (entry.second.IsNull()) continue;
    const Json value = entry.second.IsScalar() ? yaml_scalar_json(entry.second) : Json();
    if (!value.is_string()) return fail(concat("'", name, "' must be a text"));
    text = value.get_ref<const std::string&>();
  }
  return out;
}

SkillStructureReport failed(std::string_view code, std::string message) {
  SkillStructureReport r;
  r.errors.push_back(SkillStructureIssue{std::string(code), std::move(message)});
  r.valid = false;
  return r;
}

// A path with a trailing separator has no filename, so its parent is taken: `skills/foo/` gives
// `foo`. A name that is not UTF-8 gives an empty text, which no non-empty skill name equals, so
// the name check then fails.
std::string folder_name(const fs::path& dir) {
  fs::path p = dir;
  if (!p.has_filename()) p = p.parent_path();
  std::string name = p.filename().string();
  return is_valid_utf8(name) ? name : std::string();
}

// Follows links, so a link is judged by its target. The kind of entry is not looked at: a
// directory passes as well as a file.
bool path_queried(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::string joined(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Besides the types, this tracks what is really declared, because a block that declares nothing is
// an error too. With a blank python_version, an empty dependencies array and isolated_env false,
// each type is right, yet has_python, declared and isolated all stay false and the runtime is
// reported as empty.
std::optional<std::string> check_runtime(const Json& runtime) {
  const std::string p = "skill.manifest.json runtime.";
  const Json* python = json_member(runtime, "python_version");
  if (python != nullptr && !python->is_string()) return p + "python_version must be a string";
  bool declared = false;
  if (const Json* deps = json_member(runtime, "dependencies")) {
    if (!deps->is_array()) return p + "dependencies must be an array of strings";
    for (const Json& dep : *deps) {
      if (!dep.is_string()) return p + "dependencies must be an array of strings";
      const std::string_view entry = trim(dep.get_ref<const std::string&>());
      // Tested here because check_requirement_entry() expects a trimmed, non-empty entry.
      if (entry.empty()) return p + "dependencies must contain non-empty single-line Python requirement entries";
      if (std::optional<std::string> error = check_requirement_entry(entry)) return error;
      declared = true;
    }
  }
  bool isolated = false;
  if (const Json* iso = json_member(runtime, "isolated_env")) {
    if (!iso->is_boolean()) return p + "isolated_env must be a boolean";
    isolated = iso->get<bool>();
    // Relies on `declared`, so the dependencies have to be read before isolated_env.
    if (isolated && !declared) return p + "isolated_env should only be true when runtime.dependencies is non-empty";
  }
  const bool has_python = python != nullptr && !trim(python->get_ref<const std::string&>()).empty();
  if (!has_python && !declared && !isolated)
    return std::string(
        "skill.manifest.json runtime is empty. Omit the runtime block or declare actual python_version/dependencies.");
  return std::nullopt;
}

}  // namespace

// An entry such as "a\nb" would be two requirement lines in one, so line breaks are refused first.
// The leading dash catches options such as `-r file`; whole pip command lines are left to
// is_pip_command_entry().
std::optional<std::string> check_requirement_entry(std::string_view entry) {
  const std::string p = "skill.manifest.json runtime.dependencies must contain ";
  if (entry.find_first_of("\r\n") != std::string_view::npos) return p + "single-line Python requirement entries";
  if (!entry.empty() && entry.front() == '-') return p + "Python requirement entries, not pip options";
  if (is_pip_command_entry(entry)) return p + "Python requirement entries, not pip commands";
  return std::nullopt;
}

std::optional<std::string> check_skill_manifest_rules(const fs::path& skill_dir) {
  const fs::path path = skill_dir / kManifest;
  // The manifest is optional: a folder without one passes all of these rules.
  if (!path_queried(path)) return std::nullopt;
  Result<std::string> text = read_file_text(path);
  if (!text) return concat("Could not read ", kManifest, ": ", text.error());
  Result<Json> value = parse_json_strict(*text);
  if (!value) return concat("Invalid JSON in ", kManifest, ": ", value.error());
  if (!value->is_object()) return concat(kManifest, " must contain a JSON object");
  if (const Json* name = json_member(*value, "name")) {
    if (!name->is_string()) return std::string("skill.manifest.json field 'name' must be a string");
    const std::string_view trimmed = trim(name->get_ref<const std::string&>());
    const std::string folder = folder_name(skill_dir);
    // A blank name is let through like a missing one; only a name with some text in it has to
    // equal the folder.
    if (!trimmed.empty() && trimmed != folder)
      return concat("skill.manifest.json name '", trimmed, "' must match skill directory '", folder, "'");
  }
  if (const Json* runtime = json_member(*value, "runtime")) {
    if (!runtime->is_object()) return std::string("skill.manifest.json field 'runtime' must be an object");
    if (std::optional<std::string> error = check_runtime(*runtime)) return error;
  }
  // An absent field passes, and so does an empty array, as all_of is true over no items. The order
  // here decides which field is reported when several are wrong.
  for (std::string_view field : {"credentials", "mcp_dependencies", "tests", "outputs"}) {
    const Json* list = json_member(*value, field);
    if (list == nullptr) continue;
    const bool strings = list->is_array() && std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); });
    if (!strings) return concat("skill.manifest.json field '", field, "' must be an array of strings");
  }
  return std::nullopt;
}

std::optional<std::string> check_skill_layout(const fs::path& skill_dir) {
  // Looked up before the walk because the legacy alias message depends on it: beside a real
  // manifest the alias has to be merged, without one it can be renamed.
  const bool manifest_present = is_regular_file_followed(skill_dir / kManifest);
  std::error_code ec;
  fs::directory_iterator it(skill_dir, ec);
  if (ec) return concat("Could not read skill directory: ", os_error_text(ec));
  struct Entry {
    std::string name;
    std::string lower;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = sanitize_utf8(it->path().filename().string());
    std::string lower = ascii_lower(name);
    entries.push_back(Entry{std::move(name), std::move(lower), it->path()});
  }
  // Directory order is unspecified and only the first offender is reported, so sorting keeps the
  // message steady between runs. Comparing lowered names puts `b.txt` before `C.txt`.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.lower < b.lower; });
  for (const Entry& e : entries) {
    if (starts_with(e.lower, ".") || e.name == "SKILL.md" || e.name == kManifest) continue;
    const fs::file_type type = followed_file_type(e.path);
    if (type == fs::file_type::directory) {
      // Matched with case: `scripts` passes, `Scripts` is refused.
      if (e.name == "assets" || e.name == "scripts" || e.name == "references") continue;
      return concat("Unsupported root directory '", e.name,
                    "/'. Halvet skills should use references/, scripts/, and assets/ instead.");
    }
    if (type != fs::file_type::regular) continue;
    // The lowered name is tested, so `NOTES.MD` passes like `notes.md`.
    if (ends_with(e.lower, ".md")) continue;
    bool legal = false;
    // `LICENSE` and `License.txt` pass; `license-mit` matches neither form and goes on to the
    // checks below.
    for (std::string_view base : {"license", "notice", "copying"})
      legal = legal || e.lower == base || e.lower == concat(base, ".txt");
    if (legal) continue;
    if (e.lower == "manifest.json" || e.lower == "_meta.json") {
      Result<std::string> text = read_file_text(e.path);
      // Only a text recognised as a legacy manifest gets the alias advice; any other file of that
      // name, or one that cannot be read, falls through to the unsupported file message.
      if (text && is_legacy_manifest_text(*text)) {
        if (manifest_present)
          return concat("Legacy manifest alias '", e.name, "' conflicts with '", kManifest, "'. Merge it into '",
                        kManifest, "' and remove the alias.");
        return concat("Legacy manifest alias '", e.name, "' detected. Rename it to '", kManifest,
                      "' and rerun validation.");
      }
    }
    return concat("Unsupported root file '", e.name,
                  "'. Use Markdown for auxiliary docs, or put runtime materials under references/, scripts/, and assets/.");
  }
  return std::nullopt;
}

SkillStructureReport validate_skill_structure(const fs::path& skill_dir) {
  // One leading character plus 1 to 63 more, so a name has 2 to 64 characters: `a` fails, `a1`
  // passes.
  static const LazyRegex kName{R"(^[a-z0-9][a-z0-9_-]{1,63}\z)"};
  const fs::path md = skill_dir / "SKILL.md";
  if (!path_queried(md)) return failed("SKILL_MD_MISSING", "SKILL.md not found");
  Result<std::string> bytes = read_file_bytes(md);
  if (!bytes) return failed("SKILL_MD_UNREADABLE", concat("Could not read SKILL.md: ", bytes.error()));
  // The file is read as raw bytes so that bad UTF-8 is reported with its own description before
  // the front matter is parsed as text.
  if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes))
    return failed("SKILL_MD_UNREADABLE", concat("Could not read SKILL.md: ", fault->description));
  const std::optional<FrontMatterMatch> block = match_skill_front_matter(*bytes);
  if (!block) return failed("SKILL_MD_FRONTMATTER_MISSING", "Invalid frontmatter format");
  const Result<std::map<std::string, std::string>> fields = front_matter_fields(block->block);
  if (!fields) return failed("SKILL_MD_FRONTMATTER_INVALID", concat("Invalid YAML in frontmatter: ", fields.error()));
  std::vector<std::string> unexpected;
  // Gathers every unexpected key before failing, so one message names them all.
  for (const auto& [key, value] : *fields)
    if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) unexpected.push_back(key);
  if (!unexpected.empty())
    return failed("SKILL_MD_UNEXPECTED_KEYS",
                  concat("Unexpected key(s) in SKILL.md frontmatter: ", joined(unexpected), ". Allowed properties are: ",
                         joined(std::vector<std::string>(kAllowedKeys.begin(), kAllowedKeys.end()))));
  const auto name_it = fields->find("name");
  if (name_it == fields->end()) return failed("SKILL_MD_NAME_MISSING", "Missing 'name' in frontmatter");
  const auto description_it = fields->find("description");
  if (description_it == fields->end())
    return failed("SKILL_MD_DESCRIPTION_MISSING", "Missing 'description' in frontmatter");
  const std::string name(trim(name_it->second));
  if (name.empty()) return failed("SKILL_MD_NAME_EMPTY", "Frontmatter 'name' cannot be empty");
  const auto matched = kName->is_match(name);
  // A match that itself fails counts as a mismatch, so a name that could not be tested does not
  // pass.
  if (!matched || !*matched)
    return failed("SKILL_MD_NAME_FORMAT", concat("Name '", name, "' must match ^[a-z0-9][a-z0-9_-]{1,63}$"));
  const std::string folder = folder_name(skill_dir);
  if (name != folder)
    return failed("SKILL_MD_NAME_MISMATCH",
                  concat("Frontmatter name '", name, "' must match skill directory '", folder, "'"));
  const std::string description(trim(description_it->second));
  if (description.empty()) return failed("SKILL_MD_DESCRIPTION_EMPTY", "Frontmatter 'description' cannot be empty");
  if (description.find_first_of("<>") != std::string::npos)
    return failed("SKILL_MD_DESCRIPTION_ANGLE_BRACKETS", "Description cannot contain angle brackets (< or >)");
  // Counts scalars, not bytes, so text outside ASCII is not charged extra: 1024 passes, 1025 is
  // refused.
  if (const std::size_t chars = scalar_count(description); chars > 1024)
    return failed("SKILL_MD_DESCRIPTION_TOO_LONG",
                  concat("Description is too long (", chars, " characters). Maximum is 1024 characters."));
  // Comes before the layout check, which would refuse an `agents` directory too, but as
  // SKILL_LAYOUT_INVALID; this order gives it its own code.
  if (path_queried(skill_dir / "agents"))
    return failed("SKILL_FORBIDDEN_ROOT",
                  "Forbidden root 'agents/'. Halvet skills should use references/, scripts/, and assets/ instead.");
  if (std::optional<std::string> error = check_skill_manifest_rules(skill_dir))
    return failed("SKILL_MANIFEST_INVALID", std::move(*error));
  if (std::optional<std::string> error = check_skill_layout(skill_dir))
    return failed("SKILL_LAYOUT_INVALID", std::move(*error));
  return SkillStructureReport{};
}

}  // namespace halvet
