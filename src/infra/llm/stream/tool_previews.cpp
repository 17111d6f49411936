/*
 * Builds previews from argument text that is still incomplete, and holds the action tests and the
 * skill preview shape they rely on. Both partial readers first need a closed action string of the
 * right kind and give nothing until it arrives; other fields join the preview as they become
 * readable. The variants without a scan make a fresh one and so read the text from its start.
 */
#include "infra/llm/stream/tool_previews.h"

#include <nlohmann/json.hpp>

#include "infra/llm/stream/skill_tool_args.h"
#include "infra/text.h"

namespace halvet {

std::optional<Json> partial_files_preview(std::string_view text, ArgumentTextScan& scan) {
  auto action = scan.string_field(text, PreviewKey::action);
  if (!action || !is_write_or_append_action(*action)) return std::nullopt;
  Json preview = Json::object();
  preview["action"] = std::string(*action);
  if (auto ref = scan.string_field(text, PreviewKey::path_ref)) {
    // A path is looked up only while no path_ref can be read, so a preview names one target at
    // most.
    preview["path_ref"] = std::string(*ref);
  } else if (auto path = scan.string_field(text, PreviewKey::path)) {
    preview["path"] = std::string(*path);
  }
  if (auto write_id = scan.string_field(text, PreviewKey::write_id)) preview["write_id"] = std::string(*write_id);
  if (auto sequence = scan.sequence(text)) preview["sequence"] = *sequence;
  preview["content_redacted"] = true;
  preview["content_generating"] = true;
  // Reports only the size of the content. When the scan has no size yet, both counters are left
  // out rather than sent as 0.
  if (auto size = scan.content_size(text)) {
    preview["content_chars"] = size->chars;
    preview["content_bytes_estimate"] = size->bytes;
  }
  return preview;
}

std::optional<Json> partial_skills_preview(std::string_view text, ArgumentTextScan& scan) {
  auto action = scan.string_field(text, PreviewKey::action);
  if (!action || !parse_create_or_update(*action)) return std::nullopt;
  std::optional<std::string_view> name;
  // The first key that has a value wins, in this order. The assignment inside the condition leaves
  // name empty when all three lookups fail.
  for (PreviewKey key : {PreviewKey::name, PreviewKey::target_name, PreviewKey::fork_name}) {
    if ((name = scan.string_field(text, key))) break;
  }
  std::optional<std::string_view> skill = scan.string_field(text, PreviewKey::skill);
  // The fork name is tried before the name found above. With target_name "a", fork_name "b" and no
  // skill, the name is "a" and the skill is "b".
  if (!skill) skill = scan.string_field(text, PreviewKey::fork_name);
  if (!skill) skill = name;
  return skill_call_preview(*action, skill, name);
}

std::optional<Json> partial_files_preview(std::string_view text) {
  ArgumentTextScan scan;
  return partial_files_preview(text, scan);
}

std::optional<Json> partial_skills_preview(std::string_view text) {
  ArgumentTextScan scan;
  return partial_skills_preview(text, scan);
}

std::optional<std::string> partial_json_string_field(std::string_view text, std::string_view key) {
  auto value = StringFieldScan(key).value(text);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Looser than the skill test below: " Write " passes here, while "Create" fails there because only
// blanks are forgiven.
bool is_write_or_append_action(std::string_view action) {
  const std::string lower = ascii_lower(trim(action));
  return lower == "write" || lower == "append";
}

std::optional<SkillMutationKind> parse_create_or_update(std::string_view action) {
  const std::string_view t = trim(action);
  if (t == "create") return SkillMutationKind::create;
  if (t == "update") return SkillMutationKind::update;
  return std::nullopt;
}

Json skill_call_preview(std::string_view action, std::optional<std::string_view> skill,
                        std::optional<std::string_view> name) {
  // Blank candidates become absent before the fallbacks run, so a name of spaces can't hide a
  // usable skill: a blank name with skill "pdf" gives "pdf" for both. If both are blank, neither
  // key is written.
  auto present = [](std::optional<std::string_view> s) -> std::optional<std::string> {
    if (!s || trim(*s).empty()) return std::nullopt;
    return std::string(trim(*s));
  };
  const auto skill_text = present(skill);
  const auto name_text = present(name);
  Json preview = Json::object();
  preview["action"] = std::string(trim(action));
  if (auto n = name_text ? name_text : skill_text) preview["name"] = *n;
  if (auto s = skill_text ? skill_text : name_text) preview["skill"] = *s;
  skill_progress_origin(preview, "mutation");
  return preview;
}

}  // namespace halvet
