/*
 * Gets a skill's context policy out of its markdown text: the front matter is cut out and parsed
 * as YAML, one member is turned into JSON, and that JSON is read as a policy. A failure at one of
 * these steps ends in the default policy. Found or default, the policy passes through
 * parse_context_policy before it is returned.
 */
#include "skills/skill_context_policy.h"

#include "infra/yaml_reader.h"
#include "skills/context_policy.h"

namespace halvet {

std::optional<YAML::Node> split_frontmatter(std::string_view markdown) {
  auto block = front_matter_block(markdown);
  if (!block) return std::nullopt;
  auto document = parse_yaml_document(block->yaml);
  if (!document) return std::nullopt;
  return std::move(*document);
}

ContextPolicy read_skill_context_policy(std::string_view skill_md) {
  const auto read = [&]() -> std::optional<ContextPolicy> {
    const auto front_matter = split_frontmatter(skill_md);
    if (!front_matter) return std::nullopt;
    const auto value = yaml_member(*front_matter, "context_policy");
    if (!value) return std::nullopt;
    // Declared outside the try block because it is used after it; the starting failure is
    // overwritten once the conversion returns. An exception from the conversion counts as having
    // no policy.
    Result<Json> json = fail("");
    try {
      json = yaml_to_json(*value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!json) return std::nullopt;
    auto policy = ContextPolicy::from_json(*json);
    if (!policy) return std::nullopt;
    return std::move(*policy);
  };
  return parse_context_policy(read().value_or(default_context_policy()));
}

}  // namespace halvet
