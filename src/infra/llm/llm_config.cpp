/*
 * Assembles the model settings of the four roles and the limits that go with them, reading its
 * inputs again at each load. A complete user endpoint decides all roles at once; otherwise names
 * and providers come from the environment or the remote models, and each role is built for the
 * gateway. The numeric settings follow, then the remote model's limits overwrite some of them, and
 * last come the values derived from the final numbers. That order matters, because later steps
 * read what earlier ones wrote. The only state kept between loads is the slot of installed source
 * readers.
 */
#include "infra/llm/llm_config.h"

#include <algorithm>
#include <initializer_list>
#include <tuple>
#include <limits>
#include <utility>

#include "infra/hook_slot.h"
#include "infra/llm/llm_keys.h"
#include "infra/llm/provider_infer.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

// The switch has no default, so a compiler can warn about an enumerator added without a name. The
// last return covers a value outside the enumerators. The views refer to string literals and stay
// valid for the whole run.
std::string_view llm_provider_name(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::openai: return "openai";
    case LlmProvider::anthropic: return "anthropic";
    case LlmProvider::gemini: return "gemini";
  }
  return "openai";
}

std::string_view llm_role_name(LlmRole role) {
  switch (role) {
    case LlmRole::chat: return "chat";
    case LlmRole::memory: return "memory";
    case LlmRole::multimodal: return "multimodal";
    case LlmRole::embedding: return "embedding";
  }
  return "chat";
}

std::string_view llm_role_env_name(LlmRole role) {
  switch (role) {
    case LlmRole::chat: return "CHAT";
    case LlmRole::memory: return "MEMORY";
    case LlmRole::multimodal: return "MULTIMODAL";
    case LlmRole::embedding: return "EMBEDDING";
  }
  return "CHAT";
}

std::string_view llm_route_name(LlmRoute route) {
  return route == LlmRoute::custom_endpoint ? "custom_endpoint" : "ai_trellis_domain";
}

// Returns a reference into this object, valid only as long as the config lives. An unknown role
// value falls back to chat.
const LlmRoleConfig& LlmConfig::role(LlmRole which) const {
  switch (which) {
    case LlmRole::chat: return chat;
    case LlmRole::memory: return memory;
    case LlmRole::multimodal: return multimodal;
    case LlmRole::embedding: return embedding;
  }
  return chat;
}

// Reuses the const overload so the role mapping exists once. Casting const away is allowed because
// the object is not const in this overload.
LlmRoleConfig& LlmConfig::role(LlmRole which) {
  return const_cast<LlmRoleConfig&>(static_cast<const LlmConfig&>(*this).role(which));
}

namespace {

// A function-local static is created on first use, so installing sources does not depend on the
// order in which files initialise their globals.
HookSlot<LlmConfigSources>& config_sources() {
  static HookSlot<LlmConfigSources> slot;
  return slot;
}

std::optional<LlmUserEndpoint> current_user_endpoint() {
  // The reader is called on a local copy, so replacing the installed sources does not affect a
  // call already running. The test below is needed because calling an empty std::function throws.
  const LlmConfigSources sources = config_sources().get();
  if (!sources.user_endpoint) return std::nullopt;
  return sources.user_endpoint();
}

}  // namespace

void set_llm_config_sources(LlmConfigSources sources) { config_sources().set(std::move(sources)); }

LlmServiceValues current_llm_service_values() {
  const LlmConfigSources sources = config_sources().get();
  if (!sources.service) return {};
  return sources.service();
}

std::optional<LlmProvider> parse_llm_provider(std::string_view text) {
  const std::string word = ascii_lower(trim(text));
  if (word == "openai") return LlmProvider::openai;
  if (word == "anthropic") return LlmProvider::anthropic;
  if (word == "gemini") return LlmProvider::gemini;
  return std::nullopt;
}

namespace {

std::string invalid_value(std::string_view label, std::string_view name, std::string_view value) {
  return "Invalid " + std::string(label) + " value in " + std::string(name) + ": " + std::string(value);
}

// Decimal with an optional leading "+", digits only, at most the largest 32-bit value.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Only one sign is removed: "+5" is 5, "+" alone is refused as empty, and "++5" fails at the
  // second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit value cannot wrap however long the text is. 4294967296 is refused at its last
    // digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The first of the variables that is set and not blank, with its name.
std::optional<std::pair<std::string_view, std::string>> first_set(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (auto value = read_env_trimmed(name)) return std::pair{name, std::move(*value)};
  }
  return std::nullopt;
}

// Nothing when neither variable is set (so a caller can compute a default late).
Result<std::optional<std::uint32_t>> read_u32_setting(std::string_view primary, std::string_view alias,
                                                      std::string_view label) {
  // An empty alias means the setting has no second name, so it must not be looked up as a
  // variable.
  auto found = alias.empty() ? first_set({primary}) : first_set({primary, alias});
  if (!found) return std::optional<std::uint32_t>{};
  const auto parsed = parse_u32(found->second);
  if (!parsed) return fail(invalid_value(label, found->first, found->second));
  return std::optional<std::uint32_t>{*parsed};
}

// Names listed earlier win, and the fallback applies only when none of them holds a value.
std::string model_from_env(std::initializer_list<std::string_view> names, std::string_view fallback) {
  auto found = first_set(names);
  return found ? std::move(found->second) : std::string(fallback);
}

// Doubles in 64 bits and caps the result: 3000000000 would be 6000000000 and becomes 4294967295
// instead of wrapping to a small limit.
std::uint32_t saturating_double(std::uint32_t value) {
  const std::uint64_t doubled = std::uint64_t{value} * 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, std::numeric_limits<std::uint32_t>::max()));
}

// Nothing returned means "use the gateway", not an error: a missing model or a blank key sends the
// whole load there. The roles are never split between the two routes.
std::optional<LlmConfig> custom_route_config(const std::optional<LlmUserEndpoint>& user_endpoint) {
  if (!user_endpoint || !user_endpoint->api_key) return std::nullopt;
  const LlmUserEndpoint& endpoint = *user_endpoint;
  if (!endpoint.chat_model || !endpoint.multimodal_model || !endpoint.embedding_model) return std::nullopt;
  const std::string key(trim(*endpoint.api_key));
  if (key.empty()) return std::nullopt;
  const auto role = [&](const std::string& model) {
    return LlmRoleConfig{.provider = LlmProvider::openai,
                         .model = model,
                         .base_url = endpoint.base_url,
                         .api_key = key,
                         .route = LlmRoute::custom_endpoint};
  };
  LlmConfig config;
  config.chat = role(*endpoint.chat_model);
  // The user endpoint carries no memory model, so memory shares the chat model.
  config.memory = role(*endpoint.chat_model);
  config.multimodal = role(*endpoint.multimodal_model);
  config.embedding = role(*endpoint.embedding_model);
  return config;
}

// Settles all names and providers first and only then builds the roles into config. A failure
// while building can leave some roles filled in, so the caller must drop config on error, as
// load_llm_config does.
Status load_gateway_roles(LlmConfig& config, const std::optional<RemoteConfigModel>& remote_chat,
                          const std::optional<RemoteConfigModel>& remote_multimodal) {
  std::optional<LlmProvider> default_provider;
  // Checked even if every role has its own provider variable, so a bad LLM_PROVIDER fails the
  // gateway load in any case.
  if (const auto value = read_env_trimmed("LLM_PROVIDER")) {
    default_provider = parse_llm_provider(*value);
    if (!default_provider) return fail("Invalid LLM_PROVIDER value: " + *value);
  }

  // Kept apart from chat_model because memory and multimodal fall back to it. With MODEL_NAME=a
  // and a remote chat model b, chat uses b while memory stays on a, unless its own variable is
  // set.
  const std::string env_chat_model =
      model_from_env({"LLM_CHAT_MODEL", "MODEL_NAME", "ANTHROPIC_MODEL"}, "claude-4.5-sonnet");
  std::string memory_model = model_from_env({"LLM_MEMORY_MODEL", "MEMORY_MODEL_NAME"}, env_chat_model);
  std::string multimodal_model = model_from_env({"LLM_MULTIMODAL_MODEL", "MULTIMODAL_MODEL_NAME"}, env_chat_model);
  std::string embedding_model = model_from_env({"LLM_EMBEDDING_MODEL"}, "qwen3-embedding-0.6b");
  std::string chat_model = env_chat_model;
  const bool remote_multimodal_used = remote_chat && remote_multimodal;
  if (remote_chat) chat_model = remote_chat->id;
  if (remote_multimodal_used) multimodal_model = remote_multimodal->id;

  LlmProvider chat_provider = LlmProvider::openai;
  LlmProvider multimodal_provider = LlmProvider::openai;
  if (remote_chat) {
    // A remote chat model bypasses LLM_CHAT_PROVIDER and LLM_PROVIDER for this role, since those
    // describe the locally configured model and not the remote id.
    chat_provider = infer_llm_provider(LlmRole::chat, chat_model);
    if (remote_multimodal_used) {
      multimodal_provider = infer_llm_provider(LlmRole::multimodal, multimodal_model);
    } else {
      auto provider =
          read_role_provider("LLM_MULTIMODAL_PROVIDER", default_provider, multimodal_model, LlmRole::multimodal);
      if (!provider) return fail(std::move(provider.error()));
      multimodal_provider = *provider;
    }
  } else {
    auto chat = read_role_provider("LLM_CHAT_PROVIDER", default_provider, chat_model, LlmRole::chat);
    if (!chat) return fail(std::move(chat.error()));
    chat_provider = *chat;
    auto multimodal =
        read_role_provider("LLM_MULTIMODAL_PROVIDER", default_provider, multimodal_model, LlmRole::multimodal);
    if (!multimodal) return fail(std::move(multimodal.error()));
    multimodal_provider = *multimodal;
  }
  auto memory_provider = read_role_provider("LLM_MEMORY_PROVIDER", default_provider, memory_model, LlmRole::memory);
  if (!memory_provider) return fail(std::move(memory_provider.error()));
  auto embedding_provider =
      read_role_provider("LLM_EMBEDDING_PROVIDER", default_provider, embedding_model, LlmRole::embedding);
  if (!embedding_provider) return fail(std::move(embedding_provider.error()));

  // The table holds pointers to the strings, so the loop can move each name out although the table
  // is const. Every string appears once and is not read after its move. The order decides which
  // role's error is reported first.
  const std::array<std::tuple<LlmRole, LlmProvider, std::string*>, 4> roles = {{
      {LlmRole::chat, chat_provider, &chat_model},
      {LlmRole::memory, *memory_provider, &memory_model},
      {LlmRole::multimodal, multimodal_provider, &multimodal_model},
      {LlmRole::embedding, *embedding_provider, &embedding_model},
  }};
  for (const auto& [role, provider, model] : roles) {
    auto built = build_gateway_role_config(role, provider, std::move(*model));
    if (!built) return fail(std::move(built.error()));
    config.role(role) = std::move(*built);
  }
  return ok();
}

}  // namespace

Result<std::uint32_t> read_env_u32(std::string_view name, std::uint32_t fallback, std::string_view label) {
  auto value = read_u32_setting(name, {}, label);
  if (!value) return fail(std::move(value.error()));
  return value->value_or(fallback);
}

Result<std::uint32_t> read_env_u32_with_alias(std::string_view primary, std::string_view alias,
                                              std::uint32_t fallback, std::string_view label) {
  auto value = read_u32_setting(primary, alias, label);
  if (!value) return fail(std::move(value.error()));
  return value->value_or(fallback);
}

// The comparison uses the lower-cased word, but the error quotes the value in its original case.
Result<bool> read_env_bool(std::string_view name, bool fallback, std::string_view label) {
  const auto value = read_env_trimmed(name);
  if (!value) return fallback;
  const std::string word = ascii_lower(*value);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return fail(invalid_value(label, name, *value));
}

Result<LlmProvider> read_role_provider(std::string_view variable, std::optional<LlmProvider> default_provider,
                                       std::string_view model, LlmRole role) {
  if (const auto value = read_env_trimmed(variable)) {
    if (const auto provider = parse_llm_provider(*value)) return *provider;
    return fail("Invalid " + std::string(variable) + " value for " + std::string(llm_role_name(role)) +
                " role: " + *value);
  }
  // Stands before the default provider on purpose: LLM_PROVIDER=anthropic leaves embedding on
  // openai, and only the role's own variable can change that.
  if (role == LlmRole::embedding) return LlmProvider::openai;
  if (default_provider) return *default_provider;
  return infer_llm_provider(role, model);
}

// Environment values are parsed even where a remote model will replace them, so a malformed
// LLM_MAX_TOKENS fails the load in both cases.
Result<LlmConfig> load_llm_config(const std::optional<LlmUserEndpoint>& user_endpoint,
                                  const std::optional<RemoteConfigModel>& remote_chat_model,
                                  const std::optional<RemoteConfigModel>& remote_multimodal_model) {
  LlmConfig config;
  if (auto custom = custom_route_config(user_endpoint)) {
    if (remote_chat_model) {
      return fail("Remote chat model override is unavailable when a custom LLM endpoint is configured");
    }
    write_log_line("INFO", "[llm] Using custom LLM endpoint override from user preferences");
    config = std::move(*custom);
  } else if (auto roles = load_gateway_roles(config, remote_chat_model, remote_multimodal_model); !roles) {
    return fail(std::move(roles.error()));
  }

  // One numeric setting: where it is stored, its two variable names, its default and the label
  // used in errors. The field points into the local config, so the table is of use only inside
  // this function.
  struct U32Setting {
    std::uint32_t* field;
    std::string_view primary;
    std::string_view alias;
    std::uint32_t fallback;
    std::string_view label;
  };
  // The loop writes every field listed here, so these fallbacks, not the member initialisers of
  // LlmConfig, decide the loaded defaults. The rows are read in order, and the first bad value is
  // the one reported.
  const std::array<U32Setting, 7> numbers = {{
      {&config.max_tokens, "LLM_MAX_TOKENS", "MAX_TOKENS", 16000, "max tokens"},
      {&config.agent_max_steps, "AGENT_MAX_STEPS", "MAX_STEPS", 20, "max steps"},
      {&config.input_token_budget, "LLM_INPUT_TOKEN_BUDGET", "INPUT_TOKEN_BUDGET", kDefaultInputTokenBudget,
       "input token budget"},
      {&config.input_token_budget_retry, "LLM_INPUT_TOKEN_BUDGET_RETRY", "INPUT_TOKEN_BUDGET_RETRY",
       kDefaultInputTokenBudgetRetry, "input token budget retry"},
      {&config.context_autocompact_pct, "CONTEXT_AUTOCOMPACT_PCT", {}, 90, "context autocompact pct"},
      {&config.memory_max_tokens, "LLM_MEMORY_MAX_TOKENS", "MEMORY_MAX_TOKENS", 1200, "memory max tokens"},
      {&config.multimodal_max_tokens, "LLM_MULTIMODAL_MAX_TOKENS", "MULTIMODAL_MAX_TOKENS", 3200,
       "multimodal max tokens"},
  }};
  bool retry_budget_set = false;
  for (const U32Setting& setting : numbers) {
    auto value = read_u32_setting(setting.primary, setting.alias, setting.label);
    if (!value) return fail(std::move(value.error()));
    *setting.field = value->value_or(setting.fallback);
    // The address identifies the retry row. The number alone could not tell an explicit 32000 from
    // the default, and an explicit value must not be lowered below.
    if (setting.field == &config.input_token_budget_retry) retry_budget_set = value->has_value();
  }
  // A retry after an input-too-long refusal must ask for less than the request that was refused:
  // an unset retry budget is at most half the input budget, as the remote model rule below sets it.
  if (!retry_budget_set) {
    // An input budget of 20000 gives 10000, while 200000 gives 32000 because the default caps it.
    // The lower bound of 1 keeps a budget of 0 or 1 from producing a zero retry budget.
    config.input_token_budget_retry =
        std::min(kDefaultInputTokenBudgetRetry, std::max<std::uint32_t>(config.input_token_budget / 2, 1));
  }
  // Read here but applied at the end, because its default depends on max_tokens, which a remote
  // chat model may still change.
  auto export_report =
      read_u32_setting("LLM_EXPORT_REPORT_MAX_TOKENS", "EXPORT_REPORT_MAX_TOKENS", "export report max tokens");
  if (!export_report) return fail(std::move(export_report.error()));
  auto strict = read_env_bool("LLM_OPENAI_TOOL_STRICT", false, "openai tool strict mode");
  if (!strict) return fail(std::move(strict.error()));
  auto strict_fallback = read_env_bool("LLM_OPENAI_TOOL_STRICT_FALLBACK", true, "openai tool strict fallback");
  if (!strict_fallback) return fail(std::move(strict_fallback.error()));

  // Remote limits win over the environment, including an explicitly set retry budget:
  // budget_tokens of 100000 gives a retry of 50000. The multimodal limit changes only when a
  // remote multimodal model came along.
  if (remote_chat_model) {
    config.max_tokens = remote_chat_model->max_tokens;
    config.input_token_budget = remote_chat_model->budget_tokens;
    config.input_token_budget_retry = std::max<std::uint32_t>(remote_chat_model->budget_tokens / 2, 1);
    if (remote_multimodal_model) config.multimodal_max_tokens = remote_multimodal_model->max_tokens;
  }
  // Out-of-range percentages are pulled in silently and do not fail: 0 becomes 75 and 250 becomes
  // 100.
  config.context_autocompact_pct = std::clamp<std::uint32_t>(config.context_autocompact_pct, 75, 100);
  // With 16000 max tokens and 1200 for memory, the default is 5000, as doubling memory gives only
  // 2400; 4000 for memory gives 8000. A max_tokens of 3000 would cap either at 3000. An explicit
  // value is taken without this cap.
  config.export_report_max_tokens = export_report->value_or(
      std::min(config.max_tokens, std::max<std::uint32_t>(5000, saturating_double(config.memory_max_tokens))));
  config.openai_tool_strict = *strict;
  config.openai_tool_strict_fallback = *strict_fallback;
  config.compact_mode = false;
  return config;
}

// A selection always contains a chat model, so making one while a complete custom endpoint is
// configured ends in the remote override error.
Result<LlmConfig> load_llm_config_for_request(const std::optional<LlmModelSelection>& selection) {
  const std::optional<LlmUserEndpoint> user_endpoint = current_user_endpoint();
  if (!selection) return load_llm_config(user_endpoint, std::nullopt, std::nullopt);
  return load_llm_config(user_endpoint, selection->chat_model, selection->multimodal_model);
}

}  // namespace halvet
