/*
 * Builds the gateway configuration of one role: base URL, key, provider and model.
 * build_gateway_role_config reads the current service values once, then walks the key sources in
 * order, each step running just while no key is found. The order of those steps is the priority,
 * and the failure text lists the sources by hand, so the two must be changed together.
 */
#include "infra/llm/llm_keys.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::string_view kGatewayPath = "/desktop/llm/v1";

// The position in each list is the search priority: the provider's own LLM_ variable, the shared
// one, then the vendor names, its own vendor first.
constexpr std::array<std::string_view, 4> kOpenAiKeyVars = {"LLM_OPENAI_API_KEY", "LLM_API_KEY", "OPENAI_API_KEY",
                                                            "ANTHROPIC_API_KEY"};
constexpr std::array<std::string_view, 4> kAnthropicKeyVars = {"LLM_ANTHROPIC_API_KEY", "LLM_API_KEY",
                                                               "ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
constexpr std::array<std::string_view, 5> kGeminiKeyVars = {"LLM_GEMINI_API_KEY", "LLM_API_KEY", "GEMINI_API_KEY",
                                                            "OPENAI_API_KEY", "ANTHROPIC_API_KEY"};

std::span<const std::string_view> provider_key_vars(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::openai: return kOpenAiKeyVars;
    case LlmProvider::anthropic: return kAnthropicKeyVars;
    case LlmProvider::gemini: return kGeminiKeyVars;
  }
  // Reached just for a value outside the three enumerators.
  return kOpenAiKeyVars;
}

}  // namespace

// Slashes are removed before the suffix test, so "b/" and "b/desktop/llm/v1/" both give
// "b/desktop/llm/v1", and a second pass changes nothing.
std::string gateway_llm_base_url(std::string_view region_base_url) {
  std::string_view base = without_trailing_slashes(trim(region_base_url));
  if (ends_with(base, kGatewayPath)) return std::string(base);
  std::string url(base);
  url += kGatewayPath;
  return url;
}

Result<LlmRoleConfig> build_gateway_role_config(LlmRole role, LlmProvider provider, std::string model) {
  LlmServiceValues service = current_llm_service_values();
  std::string base_url = gateway_llm_base_url(service.llm_base_url);

  std::optional<std::string> key = std::move(service.lumetra_api_key);
  if (!key) key = std::move(service.lumetra_access_key);
  if (!key) {
    // The region key is plain text, not an optional, so a blank one has to be skipped here for the
    // search to reach the environment.
    const std::string_view region_key = trim(service.builtin_api_key);
    if (!region_key.empty()) key = std::string(region_key);
  }
  const std::string role_var = "LLM_" + std::string(llm_role_env_name(role)) + "_API_KEY";
  if (!key) key = read_env_trimmed(role_var);
  const auto provider_vars = provider_key_vars(provider);
  for (const std::string_view name : provider_vars) {
    if (key) break;
    key = read_env_trimmed(name);
  }
  // Registered before the configuration leaves this function, so the key is known as a secret
  // before a caller can use it.
  if (key) remember_secret_value(*key);

  if (!key) {
    std::string checked = "runtime.lumetra_api_key, runtime.lumetra_access_key, env_registry.lumetra_api_key, ";
    checked += role_var;
    for (const std::string_view name : provider_vars) {
      checked += ", ";
      checked += name;
    }
    return fail("Missing Lumetra/AI Trellis API key for " + std::string(llm_role_name(role)) +
                " role (provider=" + std::string(llm_provider_name(provider)) + "). Checked: " + checked);
  }

  return LlmRoleConfig{.provider = provider,
                       .model = std::move(model),
                       .base_url = std::move(base_url),
                       .api_key = std::move(*key),
                       .route = LlmRoute::ai_trellis_domain};
}

}  // namespace halvet
