/*
 * Turns a scan of the skill roots into two shapes: records kept by name for lookup, and a plain
 * list of folders for the prompt. The record builder reads SKILL.md and the manifest to add
 * visibility and author; the prompt's builder copies only what the scan found.
 */
#include "skills/skill_store_view.h"

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/text.h"
#include "skills/skill_documents.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The metadata visibility of SKILL.md's front matter, trimmed.
std::optional<std::string> front_matter_visibility(const fs::path& dir) {
  // A SKILL.md that cannot be read, or has no metadata mapping, leaves the visibility unset and
  // does not drop the skill.
  Result<std::string> text = read_file_text(dir / kSkillMdFileName);
  if (!text) return std::nullopt;
  std::optional<YAML::Node> mapping = parse_frontmatter_mapping(*text);
  if (!mapping) return std::nullopt;
  const YAML::Node metadata = (*mapping)["metadata"];
  if (!metadata || !metadata.IsMap()) return std::nullopt;
  return frontmatter_string(metadata, "visibility");
}

}  // namespace

bool is_system_skill_record(const SkillStoreRecord& record) {
  return record.origin == SkillOrigin::official && record.visibility &&
         ascii_iequals(trim(*record.visibility), "system");
}

const SkillStoreRecord* SkillStoreView::find(std::string_view name) const {
  // The map has no transparent comparator, so the name is copied for the lookup. The pointer
  // answered is good only while this view keeps the entry.
  const auto found = skills.find(std::string(name));
  return found == skills.end() ? nullptr : &found->second;
}

SkillStoreView open_skill_store_view() {
  SkillStoreView view;
  for (const auto& [name, record] : scan_skills(new_skill_manager())) {
    Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(record.dir, name);
    // Null when the manifest is absent or failed to load; the header is then read without one. It
    // points into `manifest`, which must outlive the header call.
    const SkillManifestDocument* loaded = manifest && *manifest ? &**manifest : nullptr;
    const SkillMdHeader header = read_skill_md_header(record.dir, name, loaded);
    SkillStoreRecord out{.name = name,
                         .origin = record.user  ? SkillOrigin::user
                                   : record.hub ? SkillOrigin::hub
                                                : SkillOrigin::official,
                         .visibility = front_matter_visibility(record.dir),
                         .disabled = record.disabled,
                         .author = header.author.empty() ? std::nullopt : std::optional<std::string>(header.author)};
    view.skills.emplace(name, std::move(out));
  }
  return view;
}

PromptSkillService open_prompt_skill_service() {
  PromptSkillService service;
  for (const auto& [name, record] : scan_skills(new_skill_manager()))
    service.skills.push_back(PromptSkillSource{name, record.dir, record.disabled});
  return service;
}

}  // namespace halvet
