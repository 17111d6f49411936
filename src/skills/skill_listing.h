#pragma once
// The cached view of one installed skill, the rows and details the front end lists, and
// the lookups by name, display name, alias and text.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_store.h"

namespace halvet {

struct SkillDiagnostic {
  std::string code;
  std::string message;
  bool operator==(const SkillDiagnostic&) const = default;
};

// One skill as the service caches it.
struct SkillSummary {
  std::string name;  // the record's name
  SkillEntry entry;
  std::string display_name;  // SKILL.md's name
  std::string author;
  std::string description;
  std::string version;
  std::string alias;  // the loaded manifest's
  bool manifest_present = false;
  std::string source;      // "user" or "official"
  std::string status;      // "active" or "disabled"
  std::string visibility;  // "system" or "public"
  bool can_disable = false;
  bool can_delete = false;
  bool can_export = false;
  std::vector<SkillDiagnostic> diagnostics;  // one when the manifest failed to load
};

struct SkillListItem {
  std::string name;  // the display name
  std::string alias;
  std::string author;
  std::string description;
  std::string version;
  std::string source;
  std::string status;
  std::string visibility;
  bool can_disable = false;
  bool can_delete = false;
  bool can_export = false;
  bool operator==(const SkillListItem&) const = default;
};

enum class SkillSourceFilter { official, user, any };

struct SkillListFilter {
  std::optional<std::string> query;
  bool include_disabled = false;
  SkillSourceFilter source = SkillSourceFilter::any;
};

struct SkillInfo {
  std::string name;
  std::string alias;
  std::string author;
  std::string description;
  std::string version;
  std::string source;
  std::string status;
  std::string visibility;
  bool manifest_present = false;
  std::vector<std::string> diagnostics;  // "<code>: <message>"
};

// The summary of a scanned skill: its validated manifest (a load error becomes a
// diagnostic whose code is the text before the first ":", trimmed, or SKILL_DIAGNOSTIC)
// and its SKILL.md header. Never fails.
SkillSummary build_skill_summary(const SkillEntry& entry);
SkillListItem skill_list_item(const SkillSummary& summary);
// The rows that pass the status, source and query tests, in cache order.
std::vector<SkillListItem> filter_skill_list(const std::vector<SkillSummary>& summaries, const SkillListFilter& filter);
// The rows sorted by display name (bytes, stable).
void sort_skill_list(std::vector<SkillListItem>& rows);
SkillInfo skill_info_from_summary(const SkillSummary& summary);
// {name, alias, author, description, version, source, status, visibility,
// manifest_present, diagnostics}.
OrderedJson skill_info_json(const SkillInfo& info);

// Whether the lower-cased query occurs in the entry name, display name, alias,
// description, author or version (each trimmed, ASCII lower-cased); false for an empty
// query.
bool skill_matches_lookup_text(std::string_view lower_query, const SkillSummary& summary);
// Whether a listing query (absent or blank accepts all) occurs in the row's name, alias,
// description, author or version, ASCII letters compared without case.
bool skill_summary_matches_query(const std::optional<std::string>& query, const SkillListItem& row);

// The summary named exactly by entry name, else the only one with that display name, else
// the only active one with that alias; "SKILL_ALIAS_AMBIGUOUS: '<name>'" for several; none
// for no match.
Result<const SkillSummary*> find_cached_skill(const std::vector<SkillSummary>& cache, std::string_view name);
// find_cached_skill with the trimmed name: "SKILL_NOT_FOUND: empty skill name",
// "SKILL_NOT_FOUND: '<name>'".
Result<const SkillSummary*> find_skill_by_name_or_alias(const std::vector<SkillSummary>& cache, std::string_view name);
// One match, or "SKILL_NOT_FOUND: '<name>'" for none and "SKILL_ALIAS_AMBIGUOUS: '<name>'" for several.
Result<const SkillSummary*> resolve_unique_skill_match(std::string_view name,
                                                       const std::vector<const SkillSummary*>& matches);

struct SkillHandles {
  std::string name;
  std::string source_handle;     // @skillfs:<name>
  std::string workspace_handle;  // @skillws:<name>
};
OrderedJson serialize_skill_handles(const SkillHandles& handles);

}  // namespace halvet
