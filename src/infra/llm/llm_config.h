#pragma once
// Per-role model configuration: provider, model, base URL, key and route of each of the
// four roles, plus the token limits, budgets and switches the request code reads.
//
// Built fresh at every load from the user's own endpoint, the process environment (read
// through read_env_trimmed each time), the selected service region and the search-service
// credentials; nothing is cached. Neither record has a JSON writer or stream operator:
// a key reaches text only through mask_api_key (llm_summary.h).
//
// The region, the credentials and the user's preferences belong to higher layers; they
// reach the loader through the sources below, which src/main installs at start-up
// (install_llm_config_sources in runtime/llm_sources.h).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/remote_config.h"
#include "infra/result.h"

namespace halvet {

// Wire family of a role. The names "openai", "anthropic", "gemini" appear in logs and
// error texts.
enum class LlmProvider : std::uint8_t { openai, anthropic, gemini };

// The four roles in their fixed order.
enum class LlmRole : std::uint8_t { chat, memory, multimodal, embedding };

inline constexpr std::array<LlmRole, 4> kAllLlmRoles = {LlmRole::chat, LlmRole::memory, LlmRole::multimodal,
                                                        LlmRole::embedding};

// ai_trellis_domain: the selected region's model gateway; custom_endpoint: the user's
// own OpenAI-compatible endpoint. One route serves all four roles.
enum class LlmRoute : std::uint8_t { ai_trellis_domain, custom_endpoint };

std::string_view llm_provider_name(LlmProvider provider);  // "openai", "anthropic", "gemini"
std::string_view llm_role_name(LlmRole role);              // "chat", "memory", ...
std::string_view llm_role_env_name(LlmRole role);          // "CHAT", "MEMORY", ...
std::string_view llm_route_name(LlmRoute route);           // "ai_trellis_domain", "custom_endpoint"

struct LlmRoleConfig {
  LlmProvider provider = LlmProvider::openai;
  std::string model;
  std::string base_url;  // endpoint prefix; adapters append their own paths
  std::string api_key;   // never printed unmasked
  LlmRoute route = LlmRoute::ai_trellis_domain;

  bool is_custom_endpoint() const { return route == LlmRoute::custom_endpoint; }
  bool operator==(const LlmRoleConfig&) const = default;
};

// The input budgets when nothing sets them (environment, .env file, request profile or a
// remote chat model). The program's own system prompt and tool definitions already take
// about 15,600 estimated tokens, so a smaller default would leave no room for the chat.
inline constexpr std::uint32_t kDefaultInputTokenBudget = 64000;
inline constexpr std::uint32_t kDefaultInputTokenBudgetRetry = 32000;

struct LlmConfig {
  LlmRoleConfig chat;
  LlmRoleConfig memory;
  LlmRoleConfig multimodal;
  LlmRoleConfig embedding;
  std::uint32_t max_tokens = 16000;               // output limit of chat calls
  std::uint32_t agent_max_steps = 20;             // step limit when the request gives none
  std::uint32_t input_token_budget = kDefaultInputTokenBudget;             // budget of the assembled prompt
  std::uint32_t input_token_budget_retry = kDefaultInputTokenBudgetRetry;  // after an input-too-long refusal
  std::uint32_t context_autocompact_pct = 90;     // held to 75..100 by the loader
  std::uint32_t memory_max_tokens = 1200;
  std::uint32_t multimodal_max_tokens = 3200;
  std::uint32_t export_report_max_tokens = 5000;
  bool openai_tool_strict = false;
  bool openai_tool_strict_fallback = true;
  bool compact_mode = false;  // always false as loaded

  const LlmRoleConfig& role(LlmRole which) const;
  LlmRoleConfig& role(LlmRole which);
  bool operator==(const LlmConfig&) const = default;
};

// The user's own OpenAI-compatible endpoint as the preferences hold it, with its key.
struct LlmUserEndpoint {
  std::string base_url;
  std::optional<std::string> chat_model;
  std::optional<std::string> multimodal_model;
  std::optional<std::string> embedding_model;
  std::optional<std::string> api_key;
};

// The selected service region and the search-service credentials, as they are at the
// moment of reading (a region switch or a sign-in applies to the next load).
struct LlmServiceValues {
  std::string auth_env;                           // the region's short name, e.g. "us"
  std::string llm_base_url;                       // the region's gateway base URL
  std::string builtin_api_key;                    // the region's gateway key; blank = none
  std::optional<std::string> lumetra_api_key;     // the search-service API key
  std::optional<std::string> lumetra_access_key;  // the signed-in user's access key
};

// Readers of what the loader needs from above; an empty reader gives empty values
// (no region, no credential, no user endpoint).
struct LlmConfigSources {
  std::function<LlmServiceValues()> service;
  std::function<std::optional<LlmUserEndpoint>()> user_endpoint;  // a load failure counts as none
};

// Installs the readers (process-wide; replaces earlier ones).
void set_llm_config_sources(LlmConfigSources sources);
// The service values read now through the installed reader.
LlmServiceValues current_llm_service_values();

// The text trimmed and ASCII lower-cased must be exactly "openai", "anthropic" or
// "gemini"; anything else gives nothing.
std::optional<LlmProvider> parse_llm_provider(std::string_view text);

// A variable as an unsigned 32-bit decimal (optional leading "+", digits only, at most
// 4294967295); the default when unset or blank; else
// "Invalid {label} value in {name}: {trimmed value}".
Result<std::uint32_t> read_env_u32(std::string_view name, std::uint32_t fallback, std::string_view label);

// As read_env_u32; the alias is read only when the primary is unset or blank, and an
// error names the variable whose value was used.
Result<std::uint32_t> read_env_u32_with_alias(std::string_view primary, std::string_view alias,
                                              std::uint32_t fallback, std::string_view label);

// "1", "true", "yes", "on" / "0", "false", "no", "off" (trimmed, ASCII case ignored);
// the default when unset or blank; else "Invalid {label} value in {name}: {trimmed value}".
Result<bool> read_env_bool(std::string_view name, bool fallback, std::string_view label);

// The provider of one role on the gateway route: the role's variable when set (error
// "Invalid {variable} value for {role} role: {value}"); else openai for the embedding
// role; else the default provider (LLM_PROVIDER) when given; else inferred from the model.
Result<LlmProvider> read_role_provider(std::string_view variable, std::optional<LlmProvider> default_provider,
                                       std::string_view model, LlmRole role);

// Builds the configuration. The custom route is taken when the user's endpoint names all
// three models and has a non-blank key; then every role is openai on
// that endpoint, and a remote chat model fails the load. Otherwise every role goes to
// the region gateway. A remote chat model sets the chat model, its provider (inferred
// from the id), max_tokens and both input budgets; a remote multimodal model, taken only
// together with a remote chat model, sets the multimodal model, its provider and
// multimodal_max_tokens. Fails whole with the first error met.
Result<LlmConfig> load_llm_config(const std::optional<LlmUserEndpoint>& user_endpoint,
                                  const std::optional<RemoteConfigModel>& remote_chat_model,
                                  const std::optional<RemoteConfigModel>& remote_multimodal_model);

// The remote models a chat turn selected by its model id.
struct LlmModelSelection {
  RemoteConfigModel chat_model;
  std::optional<RemoteConfigModel> multimodal_model;
};

// Reads the user's endpoint through the installed source and calls load_llm_config with
// the selection's models (none without a selection).
Result<LlmConfig> load_llm_config_for_request(const std::optional<LlmModelSelection>& selection);

}  // namespace halvet
