#pragma once
// A skill's context policy, read from the `context_policy` key of its SKILL.md front matter.
#include <optional>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "runtime/session/runtime_records.h"

namespace halvet {

// The parsed front matter of a markdown text (see front_matter_block: an unclosed block
// runs to the end of the text); none when the text has no fence or the block is not valid
// YAML.
std::optional<YAML::Node> split_frontmatter(std::string_view markdown);

// The policy under the front matter's `context_policy` key, normalised by
// parse_context_policy. Never fails: no front matter, no key, a value without a JSON form
// or one that does not read as a policy (wrong types, null members, a repeated field,
// more than six positional elements) give the normalised default policy.
ContextPolicy read_skill_context_policy(std::string_view skill_md);

}  // namespace halvet
