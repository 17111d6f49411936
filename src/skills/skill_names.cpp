#include "skills/skill_names.h"

#include "infra/regex.h"

namespace halvet {

bool is_valid_skill_name(std::string_view name) {
  const auto matched = HALVET_REGEX(R"(^[a-z0-9][a-z0-9_-]{1,63}\z)").is_match(name);
  return matched && *matched;
}

}  // namespace halvet
