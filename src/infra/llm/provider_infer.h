#pragma once
// The provider protocol a role speaks when nothing names one, derived from its model name.
#include <string_view>

#include "infra/llm/llm_config.h"

namespace halvet {

// openai for the embedding role; otherwise, with ASCII letters lower-cased, a name holding
// "claude" gives anthropic, else one holding "gemini" gives gemini, else openai.
LlmProvider infer_llm_provider(LlmRole role, std::string_view model);

}  // namespace halvet
