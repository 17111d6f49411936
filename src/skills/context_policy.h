#pragma once
// Every context policy passes here before use: texts trimmed and lower-cased, spellings
// outside the accepted ones and zero numbers replaced by their defaults.
#include <string_view>

#include "runtime/session/runtime_records.h"

namespace halvet {

// Phases trimmed, ASCII-lower-cased, blanks dropped, equal neighbours merged (the six
// defaults when none is left); evidence mode "relaxed", "strict" or else "balanced";
// visibility "user_appendix" or "internal_only"; zero numbers and lanes to defaults.
ContextPolicy parse_context_policy(ContextPolicy policy);

// "user_appendix" or "answer_appendix", trimmed, ASCII case ignored.
bool is_appendix_visibility(std::string_view text);

}  // namespace halvet
