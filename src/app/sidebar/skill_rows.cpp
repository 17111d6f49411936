#include "app/sidebar/skill_rows.h"

#include <nlohmann/json.hpp>

#include "runtime/session/loaded_skills.h"
#include "skills/skill_documents.h"
#include "skills/skill_listing.h"

namespace halvet {

namespace {

constexpr std::string_view kNoSkillDescription = "No description available";

SkillListEntry skill_row_from_summary(const SkillSummary& summary) {
  return SkillListEntry{.name = summary.display_name,
                        .alias = summary.alias,
                        .author = summary.author,
                        .version = summary.version,
                        .source = summary.entry.user ? "user" : "official",
                        .status = summary.entry.disabled ? "disabled" : "active",
                        .description = summary.description.empty() ? std::string(kNoSkillDescription)
                                                                   : summary.description,
                        .can_disable = summary.entry.can_disable,
                        .can_delete = summary.entry.can_delete,
                        .can_export = summary.entry.can_export};
}

}  // namespace

OrderedJson skill_list_entry_json(const SkillListEntry& entry) {
  OrderedJson out;
  out["name"] = entry.name;
  out["alias"] = entry.alias;
  out["author"] = entry.author;
  out["version"] = entry.version;
  out["source"] = entry.source;
  out["status"] = entry.status;
  out["description"] = entry.description;
  out["can_disable"] = entry.can_disable;
  out["can_delete"] = entry.can_delete;
  out["can_export"] = entry.can_export;
  out["loaded_session_count"] = entry.loaded_session_count;
  return out;
}

SkillListEntry build_skill_list_entry(SessionTable& sessions, const SkillRecord& record) {
  // The summary the service caches is built by the same rules: the loaded manifest (a
  // load error counting as none) and SKILL.md's header over it.
  SkillListEntry row = skill_row_from_summary(build_skill_summary(record));
  row.loaded_session_count = count_sessions_using_skill(sessions, record.name);
  return row;
}

SkillListWithCounts list_skills_with_counts(const SkillService& service, SessionTable& sessions) {
  SkillListWithCounts out;
  // The cache is kept sorted by name.
  for (const SkillSummary& summary : service.summaries()) {
    SkillListEntry row = skill_row_from_summary(summary);
    row.loaded_session_count = count_sessions_using_skill(sessions, summary.name);
    (row.status == "active" ? out.active_count : out.disabled_count) += 1;
    out.skills.push_back(std::move(row));
  }
  return out;
}

}  // namespace halvet
