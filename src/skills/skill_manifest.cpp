/*
 * Reads skill.manifest.json into a document, writes it back, renders it for display and normalises
 * it for a given skill. Reading checks only JSON shape and types; the rules on names, aliases and
 * dependencies are applied when validate_skill_manifest is called on the parsed document, and it
 * returns a changed copy and leaves its input alone. Top-level keys the reader does not know are
 * kept in `extra` and written out again, so a read followed by a write does not lose them.
 * Failures travel as text in Result, and the first one found ends the work.
 */
#include "skills/skill_manifest.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/runtime_manager.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// build_skill_summary uses the text before the first colon as the diagnostic code, so an error
// reaching it with this prefix is coded SKILL_MANIFEST_INVALID.
constexpr std::string_view kInvalid = "SKILL_MANIFEST_INVALID: ";
constexpr std::string_view kUntaggedOutput = "data did not match any variant of untagged enum SkillManifestOutput";
// Has to list exactly the keys SkillManifestDocument::from_json reads. A key read there but left
// out here would also land in `extra`, and the writer would then put that raw value over the
// field's own.
constexpr std::array<std::string_view, 10> kKnownKeys = {
    "name", "version", "description", "author", "alias", "runtime", "credentials", "mcp_dependencies", "tests",
    "outputs"};

Result<SkillManifestOutputDescriptor> read_descriptor(const Json& value) {
  SkillManifestOutputDescriptor d;
  JsonObjectReader in(value, "struct SkillManifestOutputDescriptor", kPositional);
  in.optional("name", d.name).optional("format", d.format).optional("description", d.description);
  return in.finish(std::move(d));
}

}  // namespace

// An explicit specialization must be declared before the first use that would instantiate the
// template, so this stands ahead of SkillManifestDocument::from_json, which reads `outputs`.
template <>
struct JsonRead<SkillManifestOutput> {
  static Status read(const Json& value, SkillManifestOutput& out) {
    if (value.is_string()) {
      out = value.get<std::string>();
      return ok();
    }
    if (value.is_object() || value.is_array()) {
      // The descriptor's own error is dropped: a member of the wrong type is reported with the
      // same general text as a number or null in place of the output.
      if (Result<SkillManifestOutputDescriptor> d = read_descriptor(value)) {
        out = std::move(*d);
        return ok();
      }
    }
    return fail(std::string(kUntaggedOutput));
  }
};

Result<SkillRuntimeManifest> SkillRuntimeManifest::from_json(const Json& value) {
  SkillRuntimeManifest r;
  JsonObjectReader in(value, "struct SkillRuntimeManifest", kPositional);
  // Only python_version may be null; a null for either of the other two keys is an error, though
  // both may be left out.
  in.optional("python_version", r.python_version)
      .optional_not_null("dependencies", r.dependencies)
      .optional_not_null("isolated_env", r.isolated_env);
  return in.finish(std::move(r));
}

Result<SkillManifestDocument> SkillManifestDocument::from_json(const Json& value) {
  SkillManifestDocument d;
  JsonObjectReader in(value, "struct SkillManifestDocument");
  in.optional("name", d.name)
      .optional("version", d.version)
      .optional("description", d.description)
      .optional("author", d.author)
      .optional("alias", d.alias)
      .optional_not_null("runtime", d.runtime)
      .optional_not_null("credentials", d.credentials)
      .optional_not_null("mcp_dependencies", d.mcp_dependencies)
      .optional_not_null("tests", d.tests)
      .optional_not_null("outputs", d.outputs);
  // Must come before the loop: once finish succeeds the value is known to be an object, and
  // it.key() is valid only on an object's iterator.
  if (Status s = in.finish(); !s) return fail(std::move(s.error()));
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(kKnownKeys.begin(), kKnownKeys.end(), it.key()) == kKnownKeys.end()) d.extra[it.key()] = it.value();
  }
  return d;
}

Result<SkillManifestDocument> SkillManifestDocument::deserialize(std::string_view text) {
  return parse_json_as<SkillManifestDocument>(text, JsonParseOptions{.position_in_errors = true});
}

SkillManifestDocument empty_skill_manifest() { return SkillManifestDocument{}; }

Result<std::optional<SkillManifestDocument>> read_skill_manifest_document(const fs::path& skill_dir) {
  const fs::path path = skill_dir / kSkillManifestFileName;
  // A missing file is a success holding no document, so callers can tell a skill without a
  // manifest from one whose manifest is broken.
  if (!is_regular_file_followed(path)) return std::optional<SkillManifestDocument>{};
  Result<SkillManifestDocument> doc = read_skill_manifest_file(path);
  if (!doc) return fail(std::move(doc.error()));
  return std::optional<SkillManifestDocument>(std::move(*doc));
}

Result<SkillManifestDocument> read_skill_manifest_file(const fs::path& path) {
  Result<std::string> text = read_file_text(path);
  // A read failure is passed on without the kInvalid prefix; only text that was read but did not
  // parse gets it.
  if (!text) return fail(std::move(text.error()));
  Result<SkillManifestDocument> doc = SkillManifestDocument::deserialize(*text);
  if (!doc) return fail(concat(kInvalid, "invalid JSON in ", path.string(), ": ", doc.error()));
  return doc;
}

OrderedJson skill_manifest_output_json(const SkillManifestOutput& output) {
  if (const auto* name = std::get_if<std::string>(&output)) return OrderedJson(*name);
  const auto& d = std::get<SkillManifestOutputDescriptor>(output);
  OrderedJson out = OrderedJson::object();
  // normalize_manifest_output builds its sort and duplicate key from this object, so a change to
  // the members or their order also changes how validated outputs are sorted.
  out["name"] = optional_text(d.name);
  out["format"] = optional_text(d.format);
  out["description"] = optional_text(d.description);
  return out;
}

Result<std::string> write_skill_manifest_json(const SkillManifestDocument& d) {
  OrderedJson out = OrderedJson::object();
  out["name"] = optional_text(d.name);
  out["version"] = optional_text(d.version);
  out["description"] = optional_text(d.description);
  out["author"] = optional_text(d.author);
  out["alias"] = optional_text(d.alias);
  if (!d.runtime.empty()) {
    OrderedJson runtime = OrderedJson::object();
    runtime["python_version"] = optional_text(d.runtime.python_version);
    runtime["dependencies"] = d.runtime.dependencies;
    runtime["isolated_env"] = d.runtime.isolated_env;
    out["runtime"] = std::move(runtime);
  }
  out["credentials"] = d.credentials;
  out["mcp_dependencies"] = d.mcp_dependencies;
  out["tests"] = d.tests;
  OrderedJson outputs = OrderedJson::array();
  for (const SkillManifestOutput& o : d.outputs) outputs.push_back(skill_manifest_output_json(o));
  out["outputs"] = std::move(outputs);
  // Runs last so that the extra keys follow the known ones. Assignment replaces an existing key,
  // so `extra` must not hold a known name; from_json keeps to this.
  for (const auto& [key, value] : d.extra) out[key] = to_ordered_json(value);
  return checked_json_text(out, 2);
}

Json skill_manifest_to_json(const SkillManifestDocument& d) {
  Json outputs = Json::array();
  for (const SkillManifestOutput& o : d.outputs) outputs.push_back(Json(skill_manifest_output_json(o)));
  // The JSON library makes an object from a braced list when each element is a pair that starts
  // with a string, so each entry here has to stay a key and a value.
  return Json{{"name", Json(optional_text(d.name))},
              {"description", Json(optional_text(d.description))},
              {"runtime", Json{{"python_version", Json(optional_text(d.runtime.python_version))},
                               {"dependencies", d.runtime.dependencies},
                               {"isolated_env", d.runtime.isolated_env}}},
              {"credentials", d.credentials},
              {"mcp_dependencies", d.mcp_dependencies},
              {"tests", d.tests},
              {"outputs", std::move(outputs)}};
}

// ---- Validation ------------------------------------------------------------------------

std::optional<std::string> trim_optional_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string trimmed_or_empty(const std::optional<std::string>& text) {
  return trim_optional_string(text).value_or(std::string());
}

std::vector<std::string> normalize_string_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) {
    const std::string_view t = trim(item);
    if (!t.empty()) out.emplace_back(t);
  }
  // std::unique removes only neighbouring repeats, so the sort must come first: " b", "a", "b ",
  // "" becomes "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::pair<SkillManifestOutput, std::string>> normalize_manifest_output(const SkillManifestOutput& output) {
  if (const auto* name = std::get_if<std::string>(&output)) {
    const std::string_view t = trim(*name);
    if (t.empty()) return std::nullopt;
    std::string trimmed(t);
    // The key is made before `trimmed` is moved away. It keeps the JSON quotes, so a name's key
    // starts with a quote and a descriptor's with a brace: the two never compare equal, and names
    // sort first.
    std::string key = to_json_text(Json(trimmed));
    return std::pair<SkillManifestOutput, std::string>(std::move(trimmed), std::move(key));
  }
  const auto& d = std::get<SkillManifestOutputDescriptor>(output);
  SkillManifestOutputDescriptor n{trim_optional_string(d.name), trim_optional_string(d.format),
                                  trim_optional_string(d.description)};
  if (!n.name && !n.format && !n.description) return std::nullopt;
  SkillManifestOutput normalized = n;
  // Built from the trimmed copy, so descriptors that differ only in outer blanks, or in a blank
  // against an absent member, share one key, such as
  // {"name":"a","format":null,"description":null}.
  std::string key = to_json_text(skill_manifest_output_json(normalized));
  return std::pair<SkillManifestOutput, std::string>(std::move(normalized), std::move(key));
}

std::vector<std::pair<SkillManifestOutput, std::string>> normalize_manifest_outputs(
    const std::vector<SkillManifestOutput>& outputs) {
  std::vector<std::pair<SkillManifestOutput, std::string>> out;
  for (const SkillManifestOutput& o : outputs)
    if (auto n = normalize_manifest_output(o)) out.push_back(std::move(*n));
  return out;
}

std::optional<std::string> check_manifest_aliases(std::string_view alias) {
  // Also guards front() below, which needs a non-empty text.
  if (alias.empty()) return std::nullopt;
  // Counts characters, not bytes: 64 letters "é" take 128 bytes in UTF-8 and still pass.
  if (scalar_count(alias) > 64) return concat(kInvalid, "alias must be at most 64 characters");
  bool bad = alias.front() == '@';
  std::size_t pos = 0;
  while (!bad && pos < alias.size()) {
    const char32_t c = next_scalar(alias, pos);
    // Refuses both slashes and the control ranges 0 to 31 and 127 to 159. A blank (32) inside an
    // alias is allowed.
    bad = c == '/' || c == '\\' || c <= 31 || (c >= 127 && c <= 159);
  }
  if (bad) return concat(kInvalid, "alias must not contain control characters, path separators, or start with @");
  return std::nullopt;
}

bool is_pip_command_entry(std::string_view entry) {
  static constexpr std::array<std::string_view, 7> kForms = {"pip",       "pip3",   "python -m pip", "python3 -m pip",
                                                             "py -m pip", "uv pip", "uvx pip"};
  std::string form;
  std::string word;
  std::size_t pos = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!form.empty()) form += ' ';
    form += word;
    word.clear();
  };
  while (pos < entry.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(entry, pos);
    if (is_unicode_whitespace(c))
      flush();
    else
      word.append(entry.substr(start, pos - start));
  }
  // The last word has no white space after it to trigger a flush, so it is added here.
  flush();
  form = ascii_lower(form);
  // The blank after the form keeps package names apart from commands: " PIP3  install x" becomes
  // "pip3 install x" and matches "pip3", while "pip-tools" has "-" after "pip" and passes. A bare
  // "pip" is refused.
  for (std::string_view f : kForms)
    if (form == f || (form.size() > f.size() && starts_with(form, f) && form[f.size()] == ' ')) return true;
  return false;
}

Result<SkillManifestDocument> validate_skill_manifest(std::string_view skill_name, const SkillManifestDocument& document) {
  // An absent or blank name is accepted and filled in from skill_name below. Any other name must
  // equal it after trimming, case included.
  if (std::optional<std::string> name = trim_optional_string(document.name); name && *name != skill_name)
    return fail(concat(kInvalid, "manifest.name '", *name, "' must match skill name '", skill_name, "'"));
  SkillManifestDocument out = document;
  out.name = std::string(skill_name);
  // Version, author and alias end up present but empty when blank, whereas description goes back
  // to absent, so the writer gives "" for the first three and null for description.
  out.version = trimmed_or_empty(document.version);
  out.description = trim_optional_string(document.description);
  out.author = trimmed_or_empty(document.author);
  out.alias = trimmed_or_empty(document.alias);
  if (std::optional<std::string> error = check_manifest_aliases(*out.alias)) return fail(std::move(*error));
  out.runtime.python_version = trim_optional_string(document.runtime.python_version);
  out.runtime.dependencies = normalize_string_list(document.runtime.dependencies);
  // With no dependencies left the flag is cleared, so a block holding only isolated_env true and a
  // blank dependency becomes empty() and the writer leaves it out.
  if (out.runtime.dependencies.empty()) out.runtime.isolated_env = false;
  // Works on the normalised list: no entry is empty, so front() is valid, and the error comes from
  // the first bad entry in byte order rather than in file order.
  for (const std::string& entry : out.runtime.dependencies) {
    if (has_control_chars(entry))
      return fail(concat(kInvalid, "runtime.dependencies entries must be single-line Python requirement entries"));
    if (entry.front() == '-')
      return fail(concat(kInvalid, "runtime.dependencies entries must be Python requirement entries, not pip options"));
    // Tested before the multi-part check, so "pip install -U x" is reported as a pip command and
    // not as a pip option.
    if (is_pip_command_entry(entry))
      return fail(concat(kInvalid, "runtime.dependencies entries must be Python requirement entries, not pip commands"));
    if (is_multi_part_requirement(entry))  // an option after the name
      return fail(concat(kInvalid, "runtime.dependencies entries must be Python requirement entries, not pip options"));
  }
  out.credentials = normalize_string_list(document.credentials);
  out.mcp_dependencies = normalize_string_list(document.mcp_dependencies);
  out.tests = normalize_string_list(document.tests);
  std::vector<std::pair<SkillManifestOutput, std::string>> outputs = normalize_manifest_outputs(document.outputs);
  // Brings equal keys together, which the duplicate test below relies on as it compares only
  // neighbours.
  std::stable_sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  out.outputs.clear();
  // Only `first` is moved out, so the previous element's key is still intact for the comparison.
  // Outputs " b", {name: "a"} and "b" end as "b" followed by the descriptor.
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (i == 0 || outputs[i].second != outputs[i - 1].second) out.outputs.push_back(std::move(outputs[i].first));
  return out;
}

}  // namespace halvet
