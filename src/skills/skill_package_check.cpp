/*
 * Checks an extracted skill package and describes what installing it would do. The main check runs
 * in a fixed order and returns the first failure: SKILL.md and the manifest, then legacy manifest
 * files at the root, then each file's path, then the name to install under. Only when these pass
 * are the warnings, conflicts and file counts gathered into a preview, in which a blocking
 * conflict clears the install flag but is not an error. The folder walks are shared helpers that
 * read the disk anew on each call, so the package must stay unchanged while it is being checked.
 */
#include "skills/skill_package_check.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/llm/stream/sse.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "skills/skill_documents.h"
#include "skills/skill_names.h"
#include "skills/skill_paths.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// One body serves both JSON types, so their keys and values cannot drift apart. In the ordered
// form the order of these assignments is the order of the keys, so moving a line changes that
// output.
template <class J>
J summary_json(const SkillPackageFileSummary& s) {
  J out = J::object();
  out["file_count"] = s.file_count;
  out["has_manifest"] = s.has_manifest;
  out["script_count"] = s.script_count;
  out["reference_count"] = s.reference_count;
  out["asset_count"] = s.asset_count;
  out["has_scripts"] = s.has_scripts;
  out["has_references"] = s.has_references;
  out["has_assets"] = s.has_assets;
  return out;
}

template <class J>
J package_preview_json(const SkillPackagePreview& p) {
  // Starting from an explicit array makes a package without warnings give [] and not null.
  J warnings = J::array();
  for (const SkillPackageWarning& w : p.warnings) {
    J item = J::object();
    item["kind"] = w.kind;
    item["message"] = w.message;
    item["entries"] = w.entries;
    warnings.push_back(std::move(item));
  }
  J conflicts = J::array();
  for (const SkillPackageConflict& c : p.conflicts) {
    J item = J::object();
    item["kind"] = c.kind;
    item["message"] = c.message;
    item["blocking"] = c.blocking;
    item["existing_source"] = c.existing_source ? J(*c.existing_source) : J(nullptr);
    conflicts.push_back(std::move(item));
  }
  J out = J::object();
  out["package_path"] = p.package_path;
  out["package_format"] = p.package_format;
  out["detected_name"] = p.detected_name;
  out["effective_target_name"] = p.effective_target_name;
  out["author"] = p.author;
  out["description"] = p.description;
  out["file_summary"] = summary_json<J>(p.file_summary);
  out["warnings"] = std::move(warnings);
  out["conflicts"] = std::move(conflicts);
  out["can_install"] = p.can_install;
  return out;
}

// Names are compared by exact case, so "Scripts" or "skill.md" does not match.
bool is_canonical_root_entry(std::string_view name) {
  return name == "assets" || name == "agents" || name == "scripts" || name == "SKILL.md" || name == "references" ||
         name == "skill.manifest.json";
}

}  // namespace

// Sorting by name bytes makes the results built on this list repeatable: the order of roots in a
// warning, and which legacy manifest is found first.
Result<std::vector<fs::directory_entry>> sorted_root_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec));
  std::vector<fs::directory_entry> entries;
  // A read error part of the way ends the loop and keeps the entries read so far; only a folder
  // that cannot be opened makes the call fail.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return entries;
}

namespace {

// Unlike the walk used for packaging, this one skips no names, so hidden files are listed and
// counted too. Links are refused by their own type, before the folder test, so the recursion never
// follows one out of the package.
Status collect_package_into(const fs::path& dir, const fs::path& root, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    if (fs::is_symlink(status))
      return fail(concat("SKILL_PACKAGE_PATH_FORBIDDEN: unsupported file type in extracted package (",
                         it->path().string(), ")"));
    if (fs::is_directory(status)) {
      if (Status s = collect_package_into(it->path(), root, out); !s) return s;
    } else {
      out.push_back(it->path().lexically_relative(root));
    }
  }
  // The iterator equals the end iterator after a failed increment, so a listing error leaves the
  // loop and is caught here.
  if (ec) return fail(os_error_text(ec));
  return ok();
}

// The whole component is compared, so "scripts_old/a.py" does not count as being under "scripts".
bool first_component_is(const fs::path& relative, std::string_view name) {
  return !relative.empty() && *relative.begin() == name;
}

constexpr std::string_view kLegacyManifestKeys[] = {"name",    "description", "credentials",      "version", "alias",
                                              "author",  "runtime",     "mcp_dependencies", "tests",   "outputs"};

}  // namespace

OrderedJson to_ordered_json(const SkillPackageFileSummary& summary) { return summary_json<OrderedJson>(summary); }
OrderedJson to_ordered_json(const SkillPackagePreview& preview) { return package_preview_json<OrderedJson>(preview); }
Json to_json(const SkillPackageFileSummary& summary) { return summary_json<Json>(summary); }
Json to_json(const SkillPackagePreview& preview) { return package_preview_json<Json>(preview); }

std::string join_choice_list(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items.front();
  if (items.size() == 2) return concat(items[0], " or ", items[1]);
  std::string out;
  // The loop stops before the last item, which gets its "or" below: for a, b and c it builds "a,
  // b, " and the result is "a, b, or c".
  for (std::size_t i = 0; i + 1 < items.size(); ++i) out += concat(items[i], ", ");
  return concat(out, "or ", items.back());
}

Result<std::vector<fs::path>> collect_package_files(const fs::path& skill_dir) {
  std::vector<fs::path> out;
  if (Status s = collect_package_into(skill_dir, skill_dir, out); !s) return fail(std::move(s.error()));
  return out;
}

// The counts come from a walk of the whole tree, and a file at any depth counts for its first
// folder. With SKILL.md, scripts/a.py, scripts/b/c.sh and assets/x.png, file_count is 4,
// script_count 2, asset_count 1 and reference_count 0.
Result<SkillPackageFileSummary> summarize_package_files(const fs::path& skill_dir) {
  Result<std::vector<fs::path>> files = collect_package_files(skill_dir);
  if (!files) return fail(std::move(files.error()));
  SkillPackageFileSummary s;
  s.file_count = files->size();
  for (const fs::path& file : *files) {
    if (first_component_is(file, "scripts")) ++s.script_count;
    if (first_component_is(file, "references")) ++s.reference_count;
    if (first_component_is(file, "assets")) ++s.asset_count;
  }
  s.has_manifest = path_exists(skill_dir / kSkillManifestFileName);
  // The flags follow the counts, so a scripts folder without files gives false.
  s.has_scripts = s.script_count > 0;
  s.has_references = s.reference_count > 0;
  s.has_assets = s.asset_count > 0;
  return s;
}

// The two tests are independent, so one name can yield both conflicts. Only the official one
// blocks; an existing user skill is reported as replaceable, and without a user root that test is
// skipped.
std::vector<SkillPackageConflict> package_install_conflicts(const SkillManager& manager, std::string_view name) {
  std::vector<SkillPackageConflict> out;
  if (is_skill_name_taken(manager, name))
    out.push_back(SkillPackageConflict{
        .kind = "OFFICIAL_NAME_RESERVED",
        .message = concat("Official skill '", name, "' already exists and cannot be replaced by an imported package"),
        .blocking = true,
        .existing_source = "official"});
  if (manager.user_dir && path_entry_exists(*manager.user_dir / std::string(name)))
    out.push_back(SkillPackageConflict{
        .kind = "USER_SKILL_EXISTS",
        .message = concat("User skill '", name, "' already exists and can be replaced during install"),
        .blocking = false,
        .existing_source = "user"});
  return out;
}

Result<std::vector<SkillPackageWarning>> package_layout_notes(const fs::path& skill_dir) {
  Result<std::vector<fs::directory_entry>> entries = sorted_root_entries(skill_dir);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<std::string> non_canonical;
  std::vector<std::string> script_like;
  for (const fs::directory_entry& entry : *entries) {
    const std::string name = sanitize_utf8(entry.path().filename().string());
    // Expected roots and auxiliary documents leave the loop before the script search, so files
    // under scripts/ never raise the second warning.
    if (is_canonical_root_entry(name) || is_root_aux_doc(name)) continue;
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    // An entry whose type cannot be read, or a link, gets no note. The package check has already
    // refused links in its file walk before it asks for these notes.
    if (ec || fs::is_symlink(status)) continue;
    const std::string display = fs::is_directory(status) ? name + "/" : name;
    Result<bool> scripts = contains_script_like_file(entry.path());
    if (!scripts) return fail(std::move(scripts.error()));
    if (*scripts) script_like.push_back(display);
    // Each entry in the script list is added here as well, so the second warning always names a
    // subset of the first. If the extra roots are data.bin and tools/, and only tools/ holds a
    // script-like file, the first lists "data.bin or tools/" and the second "tools/".
    non_canonical.push_back(display);
  }
  std::vector<SkillPackageWarning> out;
  if (!non_canonical.empty())
    out.push_back(SkillPackageWarning{
        .kind = "NON_CANONICAL_PACKAGE_ROOTS",
        .message = concat("Compatibility note: preserved non-canonical package content at ", join_choice_list(non_canonical),
                          ". Halvet allows these extra roots during import instead of rejecting the package, but only "
                          "SKILL.md, skill.manifest.json, references/, scripts/, and assets/ are first-class managed roots."),
        .entries = non_canonical});
  if (!script_like.empty())
    out.push_back(SkillPackageWarning{
        .kind = "SCRIPT_LIKE_FILES_OUTSIDE_SCRIPTS",
        .message = concat("Safety note: detected script-like files outside scripts/ under ", join_choice_list(script_like),
                          ". They were kept for compatibility, but Halvet does not treat those locations as canonical "
                          "helper-script roots."),
        .entries = script_like});
  return out;
}

Result<CheckedSkillPackage> check_skill_package(const SkillManager& manager, const ImportedSkillPackage& package,
                                                std::string_view package_path,
                                                const std::optional<std::string>& target_name) {
  const fs::path& dir = package.skill_dir;
  // Testing for the file first gives a missing SKILL.md its own message in place of a general read
  // error.
  if (!path_entry_exists(dir / kSkillMdFileName)) return fail(std::string("SKILL_VALIDATION_ERROR: SKILL.md is required"));
  Result<std::string> bytes = read_file_bytes(dir / kSkillMdFileName);
  if (!bytes) return fail(std::move(bytes.error()));
  // This parse is made only for its error, so a broken manifest is reported before faults in the
  // text of SKILL.md. The manifest is loaded again below, once the skill's name is known.
  if (path_entry_exists(dir / kSkillManifestFileName)) {
    Result<SkillManifestDocument> parsed = read_skill_manifest_file(dir / kSkillManifestFileName);
    if (!parsed) return fail(std::move(parsed.error()));
  }
  if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes)) return fail(std::move(fault->description));
  Result<SkillNameAndDescription> front = read_frontmatter_name_and_description(*bytes);
  if (!front) return fail(std::move(front.error()));
  // The name must pass here before it is handed to the front-matter and manifest readers below.
  if (!is_valid_skill_name(front->name))
    return fail(std::string("INVALID_SKILL_NAME: imported SKILL.md frontmatter.name must use lowercase letters, "
                            "numbers, '-' or '_'"));
  // Only a failure matters here; the name and description used later come from the earlier read.
  if (Result<SkillFrontmatterCheck> checked = parse_skill_frontmatter(front->name, *bytes); !checked)
    return fail(std::move(checked.error()));
  Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(dir, front->name);
  if (!manifest) return fail(std::move(manifest.error()));
  // The header is read with the manifest when there is one and a null pointer otherwise. The
  // preview takes its author from this header, but its description straight from the front matter.
  const SkillMdHeader header = read_skill_md_header(dir, front->name, *manifest ? &**manifest : nullptr);
  Result<std::optional<SkillPackageIssue>> legacy = find_legacy_manifest_alias(dir);
  if (!legacy) return fail(std::move(legacy.error()));
  // A legacy manifest stops the check with a message that carries the repair hint as JSON, before
  // any file path is examined.
  if (*legacy) return fail(package_issue_error_message(package_issue_error_code(**legacy), **legacy));
  Result<std::vector<fs::path>> files = collect_package_files(dir);
  if (!files) return fail(std::move(files.error()));
  for (const fs::path& file : *files)
    if (Result<SkillPathKind> kind = check_skill_file_target(file, SkillFileMode::package); !kind)
      return fail(std::move(kind.error()));
  Result<std::vector<SkillPackageWarning>> warnings = package_layout_notes(dir);
  if (!warnings) return fail(std::move(warnings.error()));
  const std::string_view wanted = target_name ? trim(*target_name) : std::string_view();
  // A missing or blank target falls back to the front-matter name: " my-skill " installs as
  // "my-skill", and "  " keeps the package's own name.
  std::string effective = wanted.empty() ? front->name : std::string(wanted);
  // The front-matter name has already passed the same rule, so a failure here can only come from
  // target_name, as the message says.
  if (!is_valid_skill_name(effective))
    return fail(std::string("INVALID_SKILL_NAME: target_name must use lowercase letters, numbers, '-' or '_'"));
  // Conflicts are looked up for the name to install under, so choosing another target name can
  // avoid a clash of the package's own name.
  std::vector<SkillPackageConflict> conflicts = package_install_conflicts(manager, effective);
  Result<SkillPackageFileSummary> summary = summarize_package_files(dir);
  if (!summary) return fail(std::move(summary.error()));
  // This must be worked out before the conflicts are moved into the preview below. A list holding
  // only USER_SKILL_EXISTS still gives true.
  const bool can_install = std::none_of(conflicts.begin(), conflicts.end(), [](const auto& c) { return c.blocking; });
  CheckedSkillPackage out{.preview = SkillPackagePreview{.package_path = sanitize_utf8(package_path),
                                                         .package_format = package.package_format,
                                                         .detected_name = front->name,
                                                         .effective_target_name = std::move(effective),
                                                         .author = header.author,
                                                         .description = front->description,
                                                         .file_summary = *summary,
                                                         .warnings = std::move(*warnings),
                                                         .conflicts = std::move(conflicts),
                                                         .can_install = can_install},
                          .skill_dir = package.skill_dir,
                          .temp_dir = package.temp_dir,
                          .skill_name = front->name};
  return out;
}

// The repair_kind text is what package_issue_error_code compares, so the spelling here and there
// must stay in step.
SkillPackageIssue legacy_manifest_alias_issue(std::string_view file_name) {
  return SkillPackageIssue{.repair_kind = "legacy_manifest_alias",
                           .failing_path = std::string(file_name),
                           .suggested_path = "skill.manifest.json",
                           .hint = concat("Rename '", file_name, "' to 'skill.manifest.json' and rerun preview."),
                           .reason = "Known legacy manifest alias detected at the skill root."};
}

// This is used when the proper manifest exists too: a rename would then overwrite it, so the hint
// asks for a merge.
SkillPackageIssue legacy_manifest_alias_conflict_issue(std::string_view file_name) {
  return SkillPackageIssue{
      .repair_kind = "legacy_manifest_alias_conflict",
      .failing_path = std::string(file_name),
      .suggested_path = "skill.manifest.json",
      .hint = concat("Merge '", file_name,
                     "' into 'skill.manifest.json' deliberately, then remove the legacy alias before retrying install."),
      .reason = concat("Both '", file_name, "' and 'skill.manifest.json' exist at the skill root.")};
}

// One known key at the top level is enough: {"name":"x"} is a legacy manifest, while {"foo":1},
// {}, an array and text that does not parse are not.
bool is_legacy_manifest_text(std::string_view text) {
  Result<Json> value = parse_json_strict(text);
  if (!value || !value->is_object() || value->empty()) return false;
  for (std::string_view key : kLegacyManifestKeys)
    if (value->contains(std::string(key))) return true;
  return false;
}

Result<std::optional<SkillPackageIssue>> find_legacy_manifest_alias(const fs::path& skill_dir) {
  // A proper manifest does not end the search; it only decides which of the two issues is
  // reported.
  const bool has_manifest = is_regular_file_followed(skill_dir / kSkillManifestFileName);
  Result<std::vector<fs::directory_entry>> entries = sorted_root_entries(skill_dir);
  if (!entries) return fail(std::move(entries.error()));
  for (const fs::directory_entry& entry : *entries) {
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const std::string name = sanitize_utf8(entry.path().filename().string());
    // The lower-case copy is used only for matching, so "Manifest.JSON" is found and the issue
    // still shows the name as it is on disk.
    const std::string lower = ascii_lower(name);
    if (lower != "manifest.json" && lower != "_meta.json") continue;
    Result<std::string> text = read_file_text(entry.path());
    // A file that cannot be read, or that has the name but not the content of a manifest, is
    // passed over, and the search goes on to the next entry.
    if (!text || !is_legacy_manifest_text(*text)) continue;
    // The first match in byte order wins: "_meta.json" (0x5F) comes before "manifest.json" (0x6D),
    // but "Manifest.json" (0x4D) comes before both.
    return std::optional<SkillPackageIssue>(has_manifest ? legacy_manifest_alias_conflict_issue(name)
                                                         : legacy_manifest_alias_issue(name));
  }
  return std::optional<SkillPackageIssue>();
}

std::string package_issue_error_code(const SkillPackageIssue& issue) {
  if (issue.repair_kind == "unsupported_root_file") return "SKILL_PACKAGE_UNSUPPORTED_ROOT_FILE";
  if (issue.repair_kind == "legacy_manifest_alias_conflict") return "SKILL_PACKAGE_LEGACY_MANIFEST_ALIAS_CONFLICT";
  // Any other repair_kind ends up here too, so a new kind needs its own test above to get its own
  // code.
  return "SKILL_PACKAGE_LEGACY_MANIFEST_ALIAS";
}

std::string package_issue_error_message(std::string_view error_code, const SkillPackageIssue& issue) {
  // Absent fields are written as null and not left out, so a reader of the message finds the same
  // seven keys each time.
  auto optional = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  const Json body = {{"error_code", error_code},       {"failing_path", issue.failing_path},
                     {"hint", issue.hint},             {"kind", issue.kind},
                     {"reason", optional(issue.reason)}, {"repair_kind", optional(issue.repair_kind)},
                     {"suggested_path", optional(issue.suggested_path)}};
  return concat("SKILL_PACKAGE_PATH_FORBIDDEN: ", to_json_text(body));
}

}  // namespace halvet
