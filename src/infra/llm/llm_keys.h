#pragma once
// The gateway route of one role: the selected region's gateway base URL and the first key
// found in the fixed search order (process credentials, region key, environment).
#include <string>
#include <string_view>

#include "infra/llm/llm_config.h"
#include "infra/result.h"

namespace halvet {

// The region's base URL trimmed, trailing "/" removed, and "/desktop/llm/v1" appended
// unless it already ends with it.
std::string gateway_llm_base_url(std::string_view region_base_url);

// The role on the gateway route. Key search, first hit wins: the search-service API key,
// the access key, the region's gateway key, LLM_{ROLE}_API_KEY, then the provider's
// variables. Without a key: "Missing Lumetra/AI Trellis API key for {role} role
// (provider={provider}). Checked: {every source tried, joined by ", "}".
Result<LlmRoleConfig> build_gateway_role_config(LlmRole role, LlmProvider provider, std::string model);

}  // namespace halvet
