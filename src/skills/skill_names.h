#pragma once
// The skill-name rule shared by the turn, the commands, the store and the skill tools.
#include <string_view>

namespace halvet {

// The whole text matches ^[a-z0-9][a-z0-9_-]{1,63}$: 2 to 64 characters of lower-case ASCII
// letters, digits, "-" and "_", the first a letter or a digit. The text is not trimmed.
bool is_valid_skill_name(std::string_view name);

}  // namespace halvet
