/*
 * Turns a scanned skill entry and its manifest into a cached summary, then derives from that
 * summary both the front end's views and the answers to lookups. Data runs one way:
 * build_skill_summary loads from the skill folder, and the rows, detail records and JSON are
 * copies made from its result. The lookups return pointers into the caller's cache vector, so a
 * result is usable only while that vector stays alive and unmodified. A manifest that fails to
 * load leaves a diagnostic in the summary instead of stopping the build.
 */
#include "skills/skill_listing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "skills/skill_documents.h"

namespace halvet {

SkillSummary build_skill_summary(const SkillEntry& entry) {
  SkillSummary s;
  s.name = entry.name;
  s.entry = entry;
  std::optional<SkillManifestDocument> manifest;
  Result<std::optional<SkillManifestDocument>> loaded = load_skill_manifest(entry.dir, entry.name);
  if (loaded) {
    manifest = std::move(*loaded);
  } else {
    const std::string& text = loaded.error();
    // "SKILL_MANIFEST_INVALID: alias must be ..." gives the code SKILL_MANIFEST_INVALID, while the
    // message keeps the full text. Without a colon, min turns npos into the text's length and the
    // whole text becomes the code.
    std::string code(trim(std::string_view(text).substr(0, std::min(text.find(':'), text.size()))));
    if (code.empty()) code = "SKILL_DIAGNOSTIC";
    s.diagnostics.push_back(SkillDiagnostic{std::move(code), text});
  }
  const SkillMdHeader header = read_skill_md_header(entry.dir, entry.name, manifest ? &*manifest : nullptr);
  s.display_name = header.name;
  s.author = header.author;
  s.description = header.description;
  s.version = header.version;
  // A manifest that failed to load leaves the alias empty, so find_cached_skill cannot reach the
  // skill by alias.
  s.alias = manifest && manifest->alias ? *manifest->alias : std::string();
  s.manifest_present = manifest.has_value();
  s.source = entry.user ? "user" : "official";
  s.status = entry.disabled ? "disabled" : "active";
  s.visibility = entry.system ? "system" : "public";
  s.can_disable = entry.can_disable;
  s.can_delete = entry.can_delete;
  s.can_export = entry.can_export;
  return s;
}

SkillListItem skill_list_item(const SkillSummary& s) {
  // Filled by position: the order must follow SkillListItem's fields, and two swapped strings
  // would still compile.
  return SkillListItem{s.display_name, s.alias,      s.author,      s.description, s.version,   s.source,
                       s.status,       s.visibility, s.can_disable, s.can_delete,  s.can_export};
}

std::vector<SkillListItem> filter_skill_list(const std::vector<SkillSummary>& summaries, const SkillListFilter& filter) {
  std::vector<SkillListItem> rows;
  for (const SkillSummary& s : summaries) {
    if (!filter.include_disabled && s.status != "active") continue;
    if (filter.source == SkillSourceFilter::official && s.source != "official") continue;
    if (filter.source == SkillSourceFilter::user && s.source != "user") continue;
    SkillListItem row = skill_list_item(s);
    // The query is tested on the row, whose name is the display name, so the entry name is not
    // searched here.
    if (skill_summary_matches_query(filter.query, row)) rows.push_back(std::move(row));
  }
  return rows;
}

void sort_skill_list(std::vector<SkillListItem>& rows) {
  // Byte order puts "Zeta" before "alpha"; rows with equal names keep the order they came in.
  std::stable_sort(rows.begin(), rows.end(), [](const SkillListItem& a, const SkillListItem& b) { return a.name < b.name; });
}

SkillInfo skill_info_from_summary(const SkillSummary& s) {
  SkillInfo info{s.display_name, s.alias,  s.author,     s.description,      s.version,
                 s.source,       s.status, s.visibility, s.manifest_present, {}};
  for (const SkillDiagnostic& d : s.diagnostics) info.diagnostics.push_back(concat(d.code, ": ", d.message));
  return info;
}

OrderedJson skill_info_json(const SkillInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["name"] = info.name;
  out["alias"] = info.alias;
  out["author"] = info.author;
  out["description"] = info.description;
  out["version"] = info.version;
  out["source"] = info.source;
  out["status"] = info.status;
  out["visibility"] = info.visibility;
  out["manifest_present"] = info.manifest_present;
  out["diagnostics"] = info.diagnostics;
  return out;
}

namespace {

// Only the field is lower-cased here. The caller must lower the query first, or an ASCII capital
// in it can never match.
bool field_contains(std::string_view field, std::string_view lower_query) {
  return contains_text(ascii_lower(trim(field)), lower_query);
}

}  // namespace

bool skill_matches_lookup_text(std::string_view lower_query, const SkillSummary& s) {
  // The reverse of skill_summary_matches_query, where a blank query accepts every row.
  if (lower_query.empty()) return false;
  for (std::string_view field : {std::string_view(s.entry.name), std::string_view(s.display_name),
                                 std::string_view(s.alias), std::string_view(s.description),
                                 std::string_view(s.author), std::string_view(s.version)})
    if (field_contains(field, lower_query)) return true;
  return false;
}

bool skill_summary_matches_query(const std::optional<std::string>& query, const SkillListItem& row) {
  if (!query || trim(*query).empty()) return true;
  const std::string lower = ascii_lower(trim(*query));
  for (std::string_view field : {std::string_view(row.name), std::string_view(row.alias),
                                 std::string_view(row.description), std::string_view(row.author),
                                 std::string_view(row.version)})
    if (field_contains(field, lower)) return true;
  return false;
}

Result<const SkillSummary*> resolve_unique_skill_match(std::string_view name,
                                                       const std::vector<const SkillSummary*>& matches) {
  if (matches.empty()) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  if (matches.size() > 1) return fail(concat("SKILL_ALIAS_AMBIGUOUS: '", name, "'"));
  return matches.front();
}

Result<const SkillSummary*> find_cached_skill(const std::vector<SkillSummary>& cache, std::string_view name) {
  // An exact entry name wins at once, even if another skill has the same text as its display name
  // or alias.
  for (const SkillSummary& s : cache)
    if (s.entry.name == name) return &s;
  std::vector<const SkillSummary*> matches;
  for (const SkillSummary& s : cache)
    if (!s.display_name.empty() && s.display_name == name) matches.push_back(&s);
  // Display names that match end the search even when there are several: two skills shown as
  // "Report" give the ambiguity error although a third has the alias "Report".
  if (!matches.empty()) return resolve_unique_skill_match(name, matches);
  // Disabled skills are passed over, so they neither answer to an alias nor make one ambiguous.
  // The two earlier steps do find them.
  for (const SkillSummary& s : cache)
    if (s.status == "active" && !s.alias.empty() && s.alias == name) matches.push_back(&s);
  if (!matches.empty()) return resolve_unique_skill_match(name, matches);
  // No match is a success holding null, distinct from the error for several matches, so callers
  // have to test both.
  return static_cast<const SkillSummary*>(nullptr);
}

Result<const SkillSummary*> find_skill_by_name_or_alias(const std::vector<SkillSummary>& cache, std::string_view name) {
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) return fail("SKILL_NOT_FOUND: empty skill name");
  Result<const SkillSummary*> found = find_cached_skill(cache, trimmed);
  if (!found) return found;
  // Null becomes an error here, so a successful result from this function is never null.
  if (*found == nullptr) return fail(concat("SKILL_NOT_FOUND: '", trimmed, "'"));
  return found;
}

OrderedJson serialize_skill_handles(const SkillHandles& h) {
  OrderedJson out = OrderedJson::object();
  out["name"] = h.name;
  out["source_handle"] = h.source_handle;
  out["workspace_handle"] = h.workspace_handle;
  return out;
}

}  // namespace halvet
