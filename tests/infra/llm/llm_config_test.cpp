#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/files.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/llm_keys.h"
#include "infra/llm/llm_summary.h"
#include "infra/llm/provider_infer.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/llm_sources.h"
#include "runtime/prefs.h"
#include "runtime/service_env.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {

// Readable failure messages; static so no other test file sees them. Test keys only.
[[maybe_unused]] static void PrintTo(const LlmRoleConfig& r, std::ostream* os) {
  *os << "{" << llm_provider_name(r.provider) << ", model=" << r.model << ", base_url=" << r.base_url
      << ", key=" << r.api_key << ", " << llm_route_name(r.route) << "}";
}
[[maybe_unused]] static void PrintTo(const LlmConfig& c, std::ostream* os) {
  for (const LlmRole role : kAllLlmRoles) {
    *os << llm_role_name(role) << "=";
    PrintTo(c.role(role), os);
    *os << " ";
  }
  *os << "max_tokens=" << c.max_tokens << " steps=" << c.agent_max_steps << " budget=" << c.input_token_budget
      << " retry=" << c.input_token_budget_retry << " pct=" << c.context_autocompact_pct
      << " memory=" << c.memory_max_tokens << " multimodal=" << c.multimodal_max_tokens
      << " export=" << c.export_report_max_tokens << " strict=" << c.openai_tool_strict
      << " fallback=" << c.openai_tool_strict_fallback << " compact=" << c.compact_mode;
}

namespace {


// Every variable the loader reads, plus the region settings the tests change.
constexpr std::string_view kIsolatedVariables[] = {
    "LLM_PROVIDER", "LLM_CHAT_MODEL", "MODEL_NAME", "ANTHROPIC_MODEL", "LLM_MEMORY_MODEL", "MEMORY_MODEL_NAME",
    "LLM_MULTIMODAL_MODEL", "MULTIMODAL_MODEL_NAME", "LLM_EMBEDDING_MODEL", "LLM_CHAT_PROVIDER",
    "LLM_MEMORY_PROVIDER", "LLM_MULTIMODAL_PROVIDER", "LLM_EMBEDDING_PROVIDER", "LLM_MAX_TOKENS", "MAX_TOKENS",
    "AGENT_MAX_STEPS", "MAX_STEPS", "LLM_INPUT_TOKEN_BUDGET", "INPUT_TOKEN_BUDGET", "LLM_INPUT_TOKEN_BUDGET_RETRY",
    "INPUT_TOKEN_BUDGET_RETRY", "CONTEXT_AUTOCOMPACT_PCT", "LLM_MEMORY_MAX_TOKENS", "MEMORY_MAX_TOKENS",
    "LLM_MULTIMODAL_MAX_TOKENS", "MULTIMODAL_MAX_TOKENS", "LLM_EXPORT_REPORT_MAX_TOKENS",
    "EXPORT_REPORT_MAX_TOKENS", "LLM_OPENAI_TOOL_STRICT", "LLM_OPENAI_TOOL_STRICT_FALLBACK", "LLM_CHAT_API_KEY",
    "LLM_MEMORY_API_KEY", "LLM_MULTIMODAL_API_KEY", "LLM_EMBEDDING_API_KEY", "LLM_OPENAI_API_KEY",
    "LLM_ANTHROPIC_API_KEY", "LLM_GEMINI_API_KEY", "LLM_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
    "GEMINI_API_KEY", "HALVET_DESKTOP_REGION", "HALVET_ENV_US_LLM_BASE_URL", "HALVET_ENV_US_TRELLIS_DOMAIN",
    "HALVET_ENV_US_BUILTIN_API_KEY", "HALVET_ENV_EU_LLM_BASE_URL", "HALVET_ENV_EU_TRELLIS_DOMAIN",
    "HALVET_ENV_EU_BUILTIN_API_KEY",
};

constexpr std::string_view kUsGateway = "https://gateway.halvet.com/desktop/llm/v1";
constexpr std::string_view kProcessKey = "process-key";

using EnvList = std::vector<std::pair<std::string_view, std::string>>;

// Sets variables for one scope; the previous values come back on destruction.
class EnvScope {
 public:
  explicit EnvScope(const EnvList& values) {
    for (const auto& [name, value] : values) vars_.push_back(std::make_unique<ScopedEnv>(std::string(name), value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// A private HOME with INFO lines kept, every loader variable unset, empty credential slots
// and the "us" region with its built-in row; all restored afterwards.
class LlmConfigTest : public testing::IsolatedHomeTest {
 protected:
  LlmConfigTest() : IsolatedHomeTest({.log_profile = "support"}) {
    for (const std::string_view name : kIsolatedVariables) {
      cleared_.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
    }
    reset_log_state_for_tests();
    reload_service_environments_for_tests();
    install_llm_config_sources();
    saved_api_key_ = current_lumetra_api_key();
    saved_access_key_ = current_lumetra_access_key();
    saved_region_ = selected_environment_index();
    set_lumetra_credential_change_hook(nullptr);
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
    select_environment(AuthEnv::us);
  }
  ~LlmConfigTest() override {
    store_lumetra_api_key(saved_api_key_);
    store_lumetra_access_key(saved_access_key_);
    select_environment(saved_region_);
    cleared_.clear();
    reload_service_environments_for_tests();
    reset_log_state_for_tests();
  }

  std::string log_text() const { return home_.log_text(); }

  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::optional<std::string> saved_api_key_;
  std::optional<std::string> saved_access_key_;
  AuthEnv saved_region_ = AuthEnv::us;
};

LlmRoleConfig gateway_role(LlmProvider provider, std::string model, std::string key = std::string(kProcessKey)) {
  return LlmRoleConfig{.provider = provider,
                       .model = std::move(model),
                       .base_url = std::string(kUsGateway),
                       .api_key = std::move(key),
                       .route = LlmRoute::ai_trellis_domain};
}

// The configuration of an empty environment with a search-service key in process state,
// every field written out.
LlmConfig default_expected() {
  LlmConfig c;
  c.chat = gateway_role(LlmProvider::anthropic, "claude-4.5-sonnet");
  c.memory = gateway_role(LlmProvider::anthropic, "claude-4.5-sonnet");
  c.multimodal = gateway_role(LlmProvider::anthropic, "claude-4.5-sonnet");
  c.embedding = gateway_role(LlmProvider::openai, "qwen3-embedding-0.6b");
  c.max_tokens = 16000;
  c.agent_max_steps = 20;
  // Not the 12000 and 7000 of old: the program's own system prompt and tool definitions
  // need about 15,600 tokens, more than a 12000 budget holds.
  c.input_token_budget = 64000;
  c.input_token_budget_retry = 32000;
  c.context_autocompact_pct = 90;
  c.memory_max_tokens = 1200;
  c.multimodal_max_tokens = 3200;
  c.export_report_max_tokens = 5000;
  c.openai_tool_strict = false;
  c.openai_tool_strict_fallback = true;
  c.compact_mode = false;
  return c;
}

RemoteConfigModel remote(std::string id, std::uint32_t max_tokens, std::uint32_t budget_tokens) {
  return RemoteConfigModel{
      .id = std::move(id), .name = "Remote", .max_tokens = max_tokens, .budget_tokens = budget_tokens};
}

void set_providers(LlmConfig& c, LlmProvider chat, LlmProvider memory, LlmProvider multimodal, LlmProvider embedding) {
  c.chat.provider = chat;
  c.memory.provider = memory;
  c.multimodal.provider = multimodal;
  c.embedding.provider = embedding;
}

// ---- Loading on the gateway route ----------------------------------------------------------

struct LoadCase {
  std::string name;
  EnvList env;
  std::optional<RemoteConfigModel> remote_chat;
  std::optional<RemoteConfigModel> remote_multimodal;
  // Changes default_expected() into the expected result; unused when `error` is set.
  std::function<void(LlmConfig&)> expect;
  std::string error;
};

TEST_F(LlmConfigTest, GatewayLoadTable) {
  using P = LlmProvider;
  const std::vector<LoadCase> cases = {
      {.name = "defaults", .expect = [](LlmConfig&) {}},
      {.name = "LLM_PROVIDER applies to chat, memory and multimodal even for a claude model",
       .env = {{"LLM_PROVIDER", "OpenAI"}},
       .expect = [](LlmConfig& c) { set_providers(c, P::openai, P::openai, P::openai, P::openai); }},
      {.name = "embedding stays openai under LLM_PROVIDER",
       .env = {{"LLM_PROVIDER", " gemini "}},
       .expect = [](LlmConfig& c) { set_providers(c, P::gemini, P::gemini, P::gemini, P::openai); }},
      {.name = "blank LLM_PROVIDER counts as unset", .env = {{"LLM_PROVIDER", "  \t"}}, .expect = [](LlmConfig&) {}},
      {.name = "unknown LLM_PROVIDER", .env = {{"LLM_PROVIDER", " bedrock "}},
       .error = "Invalid LLM_PROVIDER value: bedrock"},
      {.name = "role variables beat LLM_PROVIDER",
       .env = {{"LLM_PROVIDER", "openai"}, {"LLM_CHAT_PROVIDER", "gemini"}, {"LLM_EMBEDDING_PROVIDER", "ANTHROPIC"}},
       .expect = [](LlmConfig& c) { set_providers(c, P::gemini, P::openai, P::openai, P::anthropic); }},
      {.name = "unknown role provider", .env = {{"LLM_MEMORY_PROVIDER", " foo "}},
       .error = "Invalid LLM_MEMORY_PROVIDER value for memory role: foo"},
      {.name = "chat provider is checked before multimodal, multimodal before memory",
       .env = {{"LLM_CHAT_PROVIDER", "a"}, {"LLM_MULTIMODAL_PROVIDER", "b"}, {"LLM_MEMORY_PROVIDER", "c"}},
       .error = "Invalid LLM_CHAT_PROVIDER value for chat role: a"},
      {.name = "multimodal provider is checked before memory",
       .env = {{"LLM_MULTIMODAL_PROVIDER", "b"}, {"LLM_MEMORY_PROVIDER", "c"}, {"LLM_EMBEDDING_PROVIDER", "d"}},
       .error = "Invalid LLM_MULTIMODAL_PROVIDER value for multimodal role: b"},
      {.name = "chat model falls to MODEL_NAME past a blank primary and sets the other defaults",
       .env = {{"LLM_CHAT_MODEL", " "}, {"MODEL_NAME", " gpt-4o "}, {"ANTHROPIC_MODEL", "claude-x"}},
       .expect =
           [](LlmConfig& c) {
             c.chat = c.memory = c.multimodal = gateway_role(P::openai, "gpt-4o");
           }},
      {.name = "ANTHROPIC_MODEL is the last chat model fallback",
       .env = {{"ANTHROPIC_MODEL", "Gemini-Flash"}},
       .expect = [](LlmConfig& c) { c.chat = c.memory = c.multimodal = gateway_role(P::gemini, "Gemini-Flash"); }},
      {.name = "blank LLM_MEMORY_MODEL passes to MEMORY_MODEL_NAME",
       .env = {{"LLM_MEMORY_MODEL", ""}, {"MEMORY_MODEL_NAME", "foo"}},
       .expect = [](LlmConfig& c) { c.memory = gateway_role(P::openai, "foo"); }},
      {.name = "multimodal and embedding models",
       .env = {{"MULTIMODAL_MODEL_NAME", "gemini-2.5-pro"}, {"LLM_EMBEDDING_MODEL", " claude-embed "}},
       .expect =
           [](LlmConfig& c) {
             c.multimodal = gateway_role(P::gemini, "gemini-2.5-pro");
             c.embedding = gateway_role(P::openai, "claude-embed");
           }},
      {.name = "remote chat model: id, inferred provider, limits and budgets",
       .env = {{"LLM_CHAT_PROVIDER", "openai"}, {"LLM_MAX_TOKENS", "9"}, {"LLM_INPUT_TOKEN_BUDGET", "9"}},
       .remote_chat = remote("gemini-3-pro", 8000, 30001),
       .expect =
           [](LlmConfig& c) {
             c.chat = gateway_role(P::gemini, "gemini-3-pro");
             c.max_tokens = 8000;
             c.input_token_budget = 30001;
             c.input_token_budget_retry = 15000;
           }},
      {.name = "remote chat model ignores an invalid LLM_CHAT_PROVIDER and LLM_PROVIDER for chat",
       .env = {{"LLM_CHAT_PROVIDER", "bogus"}, {"LLM_PROVIDER", "openai"}},
       .remote_chat = remote("Claude-Opus", 3000, 1),
       .expect =
           [](LlmConfig& c) {
             set_providers(c, P::anthropic, P::openai, P::openai, P::openai);
             c.chat.model = "Claude-Opus";
             c.max_tokens = 3000;
             c.input_token_budget = 1;
             c.input_token_budget_retry = 1;
             c.export_report_max_tokens = 3000;
           }},
      {.name = "remote budget 0 still gives a retry budget of 1",
       .remote_chat = remote("gpt-5", 100000, 0),
       .expect =
           [](LlmConfig& c) {
             c.chat = gateway_role(P::openai, "gpt-5");
             c.max_tokens = 100000;
             c.input_token_budget = 0;
             c.input_token_budget_retry = 1;
           }},
      {.name = "remote multimodal model with a remote chat model",
       .env = {{"LLM_MULTIMODAL_PROVIDER", "bogus"}, {"LLM_MULTIMODAL_MAX_TOKENS", "9"}},
       .remote_chat = remote("gpt-5", 16000, 12000),
       .remote_multimodal = remote("gemini-vision", 2048, 5),
       .expect =
           [](LlmConfig& c) {
             c.chat = gateway_role(P::openai, "gpt-5");
             c.multimodal = gateway_role(P::gemini, "gemini-vision");
             c.input_token_budget = 12000;
             c.input_token_budget_retry = 6000;
             c.multimodal_max_tokens = 2048;
           }},
      {.name = "remote chat model without multimodal reads LLM_MULTIMODAL_PROVIDER",
       .env = {{"LLM_MULTIMODAL_PROVIDER", "bogus"}},
       .remote_chat = remote("gpt-5", 16000, 12000),
       .error = "Invalid LLM_MULTIMODAL_PROVIDER value for multimodal role: bogus"},
      {.name = "remote multimodal model alone is not used",
       .remote_multimodal = remote("gemini-vision", 2048, 5),
       .expect = [](LlmConfig&) {}},
      {.name = "memory and multimodal defaults follow the environment's chat model, not the remote id",
       .env = {{"LLM_CHAT_MODEL", "gpt-4o"}},
       .remote_chat = remote("claude-remote", 16000, 12000),
       .expect =
           [](LlmConfig& c) {
             c.chat = gateway_role(P::anthropic, "claude-remote");
             c.memory = c.multimodal = gateway_role(P::openai, "gpt-4o");
             c.input_token_budget = 12000;
             c.input_token_budget_retry = 6000;
           }},
      {.name = "environment numbers are still read and fail under a remote model",
       .env = {{"LLM_MAX_TOKENS", "abc"}},
       .remote_chat = remote("gpt-5", 16000, 12000),
       .error = "Invalid max tokens value in LLM_MAX_TOKENS: abc"},
      {.name = "invalid primary number: the alias is not consulted",
       .env = {{"LLM_MAX_TOKENS", "abc"}, {"MAX_TOKENS", "100"}},
       .error = "Invalid max tokens value in LLM_MAX_TOKENS: abc"},
      {.name = "blank primary number passes to the alias",
       .env = {{"LLM_MAX_TOKENS", "  "}, {"MAX_TOKENS", "+100"}},
       .expect =
           [](LlmConfig& c) {
             c.max_tokens = 100;
             c.export_report_max_tokens = 100;
           }},
      {.name = "numbers are used as read, zero included",
       .env = {{"MAX_STEPS", "0"}, {"INPUT_TOKEN_BUDGET", "5"}, {"LLM_INPUT_TOKEN_BUDGET_RETRY", "4"},
               {"MULTIMODAL_MAX_TOKENS", "4294967295"}},
       .expect =
           [](LlmConfig& c) {
             c.agent_max_steps = 0;
             c.input_token_budget = 5;
             c.input_token_budget_retry = 4;
             c.multimodal_max_tokens = 4294967295u;
           }},
      {.name = "a budget that is set keeps its value, 12000 included; the unset retry is half of it",
       .env = {{"LLM_INPUT_TOKEN_BUDGET", "12000"}},
       .expect =
           [](LlmConfig& c) {
             c.input_token_budget = 12000;
             c.input_token_budget_retry = 6000;
           }},
      {.name = "a large budget leaves the unset retry at its default",
       .env = {{"LLM_INPUT_TOKEN_BUDGET", "200000"}},
       .expect =
           [](LlmConfig& c) {
             c.input_token_budget = 200000;
             c.input_token_budget_retry = 32000;
           }},
      {.name = "both budgets set", .env = {{"INPUT_TOKEN_BUDGET", "12000"}, {"INPUT_TOKEN_BUDGET_RETRY", "7000"}},
       .expect =
           [](LlmConfig& c) {
             c.input_token_budget = 12000;
             c.input_token_budget_retry = 7000;
           }},
      {.name = "autocompact 50 is raised to 75", .env = {{"CONTEXT_AUTOCOMPACT_PCT", "50"}},
       .expect = [](LlmConfig& c) { c.context_autocompact_pct = 75; }},
      {.name = "autocompact 120 is lowered to 100", .env = {{"CONTEXT_AUTOCOMPACT_PCT", "120"}},
       .expect = [](LlmConfig& c) { c.context_autocompact_pct = 100; }},
      {.name = "autocompact 80 is kept", .env = {{"CONTEXT_AUTOCOMPACT_PCT", "80"}},
       .expect = [](LlmConfig& c) { c.context_autocompact_pct = 80; }},
      {.name = "export default is max_tokens when that is smaller",
       .env = {{"LLM_MEMORY_MAX_TOKENS", "4000"}, {"LLM_MAX_TOKENS", "6000"}},
       .expect =
           [](LlmConfig& c) {
             c.memory_max_tokens = 4000;
             c.max_tokens = 6000;
             c.export_report_max_tokens = 6000;
           }},
      {.name = "export default is twice the memory limit",
       .env = {{"MEMORY_MAX_TOKENS", "4000"}, {"LLM_MAX_TOKENS", "16000"}},
       .expect =
           [](LlmConfig& c) {
             c.memory_max_tokens = 4000;
             c.export_report_max_tokens = 8000;
           }},
      {.name = "export default: twice the memory limit saturates",
       .env = {{"LLM_MEMORY_MAX_TOKENS", "4294967295"}, {"LLM_MAX_TOKENS", "4294967295"}},
       .expect =
           [](LlmConfig& c) {
             c.memory_max_tokens = c.max_tokens = c.export_report_max_tokens = 4294967295u;
           }},
      {.name = "export default uses the remote max_tokens",
       .env = {{"LLM_MAX_TOKENS", "50000"}, {"LLM_MEMORY_MAX_TOKENS", "10000"}},
       .remote_chat = remote("gpt-5", 12000, 12000),
       .expect =
           [](LlmConfig& c) {
             c.chat = gateway_role(P::openai, "gpt-5");
             c.max_tokens = 12000;
             c.memory_max_tokens = 10000;
             c.input_token_budget = 12000;
             c.input_token_budget_retry = 6000;
             c.export_report_max_tokens = 12000;
           }},
      {.name = "export setting is used as read", .env = {{"EXPORT_REPORT_MAX_TOKENS", "0"}},
       .expect = [](LlmConfig& c) { c.export_report_max_tokens = 0; }},
      {.name = "flags", .env = {{"LLM_OPENAI_TOOL_STRICT", " Yes "}, {"LLM_OPENAI_TOOL_STRICT_FALLBACK", "OFF"}},
       .expect =
           [](LlmConfig& c) {
             c.openai_tool_strict = true;
             c.openai_tool_strict_fallback = false;
           }},
      {.name = "invalid strict flag", .env = {{"LLM_OPENAI_TOOL_STRICT", "maybe"}},
       .error = "Invalid openai tool strict mode value in LLM_OPENAI_TOOL_STRICT: maybe"},
      {.name = "invalid strict fallback flag", .env = {{"LLM_OPENAI_TOOL_STRICT_FALLBACK", "2"}},
       .error = "Invalid openai tool strict fallback value in LLM_OPENAI_TOOL_STRICT_FALLBACK: 2"},
      {.name = "numbers are read in table order",
       .env = {{"LLM_OPENAI_TOOL_STRICT", "maybe"}, {"EXPORT_REPORT_MAX_TOKENS", "x"}, {"MEMORY_MAX_TOKENS", "y"},
               {"CONTEXT_AUTOCOMPACT_PCT", "z"}},
       .error = "Invalid context autocompact pct value in CONTEXT_AUTOCOMPACT_PCT: z"},
      {.name = "provider errors come before number errors",
       .env = {{"LLM_MAX_TOKENS", "x"}, {"LLM_EMBEDDING_PROVIDER", "y"}},
       .error = "Invalid LLM_EMBEDDING_PROVIDER value for embedding role: y"},
  };

  store_lumetra_api_key(kProcessKey);
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env(c.env);
    const Result<LlmConfig> loaded = load_llm_config(std::nullopt, c.remote_chat, c.remote_multimodal);
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    LlmConfig expected = default_expected();
    c.expect(expected);
    EXPECT_EQ(*loaded, expected);
  }
  EXPECT_EQ(log_text().find("custom LLM endpoint"), std::string::npos);
}

TEST_F(LlmConfigTest, EveryNumberAndFlagNamesItsLabelAndTheVariableUsed) {
  const struct {
    std::string_view variable;
    std::string_view label;
  } settings[] = {
      {"LLM_MAX_TOKENS", "max tokens"},
      {"MAX_TOKENS", "max tokens"},
      {"AGENT_MAX_STEPS", "max steps"},
      {"MAX_STEPS", "max steps"},
      {"LLM_INPUT_TOKEN_BUDGET", "input token budget"},
      {"INPUT_TOKEN_BUDGET", "input token budget"},
      {"LLM_INPUT_TOKEN_BUDGET_RETRY", "input token budget retry"},
      {"INPUT_TOKEN_BUDGET_RETRY", "input token budget retry"},
      {"CONTEXT_AUTOCOMPACT_PCT", "context autocompact pct"},
      {"LLM_MEMORY_MAX_TOKENS", "memory max tokens"},
      {"MEMORY_MAX_TOKENS", "memory max tokens"},
      {"LLM_MULTIMODAL_MAX_TOKENS", "multimodal max tokens"},
      {"MULTIMODAL_MAX_TOKENS", "multimodal max tokens"},
      {"LLM_EXPORT_REPORT_MAX_TOKENS", "export report max tokens"},
      {"EXPORT_REPORT_MAX_TOKENS", "export report max tokens"},
      {"LLM_OPENAI_TOOL_STRICT", "openai tool strict mode"},
      {"LLM_OPENAI_TOOL_STRICT_FALLBACK", "openai tool strict fallback"},
  };
  store_lumetra_api_key(kProcessKey);
  for (const auto& s : settings) {
    SCOPED_TRACE(s.variable);
    ScopedEnv bad(std::string(s.variable), "  -1 ");
    const auto loaded = load_llm_config(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "Invalid " + std::string(s.label) + " value in " + std::string(s.variable) + ": -1");
  }
}

TEST_F(LlmConfigTest, NumberAndFlagReaders) {
  const struct {
    std::string_view raw;
    std::optional<std::uint32_t> number;  // nothing: invalid
  } numbers[] = {
      {"0", 0u},          {"+7", 7u},         {"007", 7u},       {" 42\t", 42u},
      {"4294967295", 4294967295u},            {"+4294967295", 4294967295u},
      {"4294967296", std::nullopt},           {"99999999999999999999", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt},
      {"1 2", std::nullopt}, {"++1", std::nullopt}, {"+-1", std::nullopt}, {"12a", std::nullopt},
      {"abc", std::nullopt}, {"0x10", std::nullopt}, {"1.5", std::nullopt}, {"１", std::nullopt},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.raw);
    ScopedEnv value("MAX_STEPS", std::string(n.raw));
    const auto read = read_env_u32("MAX_STEPS", 11, "max steps");
    if (n.number) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *n.number);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), "Invalid max steps value in MAX_STEPS: " + std::string(trim(n.raw)));
    }
  }

  // Unset and blank give the default; the alias only stands in for an unset or blank primary.
  EXPECT_EQ(read_env_u32("MAX_STEPS", 11, "max steps"), 11u);
  {
    ScopedEnv blank("AGENT_MAX_STEPS", " ");
    EXPECT_EQ(read_env_u32("AGENT_MAX_STEPS", 11, "max steps"), 11u);
    EXPECT_EQ(read_env_u32_with_alias("AGENT_MAX_STEPS", "MAX_STEPS", 11, "max steps"), 11u);
    ScopedEnv alias("MAX_STEPS", "x");
    EXPECT_EQ(read_env_u32_with_alias("AGENT_MAX_STEPS", "MAX_STEPS", 11, "max steps"),
              Result<std::uint32_t>(fail("Invalid max steps value in MAX_STEPS: x")));
    ScopedEnv primary("AGENT_MAX_STEPS", "3");
    EXPECT_EQ(read_env_u32_with_alias("AGENT_MAX_STEPS", "MAX_STEPS", 11, "max steps"), 3u);
  }

  const struct {
    std::string_view raw;
    std::optional<bool> flag;
  } flags[] = {
      {"1", true},   {"TRUE", true},  {" yes ", true}, {"On", true},     {"0", false},
      {"False", false}, {"no", false}, {"OFF", false}, {"maybe", std::nullopt}, {"2", std::nullopt},
      {"y", std::nullopt}, {"enabled", std::nullopt},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.raw);
    ScopedEnv value("LLM_OPENAI_TOOL_STRICT", std::string(f.raw));
    for (const bool fallback : {false, true}) {
      const auto read = read_env_bool("LLM_OPENAI_TOOL_STRICT", fallback, "openai tool strict mode");
      if (f.flag) {
        EXPECT_EQ(read, *f.flag);
      } else {
        EXPECT_EQ(read, Result<bool>(fail("Invalid openai tool strict mode value in LLM_OPENAI_TOOL_STRICT: " +
                                          std::string(trim(f.raw)))));
      }
    }
  }
  for (const bool fallback : {false, true}) {
    EXPECT_EQ(read_env_bool("LLM_OPENAI_TOOL_STRICT", fallback, "x"), fallback);
    ScopedEnv blank("LLM_OPENAI_TOOL_STRICT", "  ");
    EXPECT_EQ(read_env_bool("LLM_OPENAI_TOOL_STRICT", fallback, "x"), fallback);
  }
}

TEST_F(LlmConfigTest, ProviderParsingAndRoleProvider) {
  EXPECT_EQ(parse_llm_provider(" OpenAI "), LlmProvider::openai);
  EXPECT_EQ(parse_llm_provider("ANTHROPIC"), LlmProvider::anthropic);
  EXPECT_EQ(parse_llm_provider("gemini\n"), LlmProvider::gemini);
  for (const std::string_view other : {"", "open ai", "claude", "google", "geminis"}) {
    EXPECT_EQ(parse_llm_provider(other), std::nullopt) << other;
  }

  // The embedding role ignores the default provider and the model name.
  EXPECT_EQ(read_role_provider("LLM_EMBEDDING_PROVIDER", LlmProvider::gemini, "claude", LlmRole::embedding),
            LlmProvider::openai);
  EXPECT_EQ(read_role_provider("LLM_CHAT_PROVIDER", LlmProvider::gemini, "claude", LlmRole::chat),
            LlmProvider::gemini);
  EXPECT_EQ(read_role_provider("LLM_CHAT_PROVIDER", std::nullopt, "my-Claude", LlmRole::chat),
            LlmProvider::anthropic);
  ScopedEnv set("LLM_EMBEDDING_PROVIDER", "gemini");
  EXPECT_EQ(read_role_provider("LLM_EMBEDDING_PROVIDER", std::nullopt, "x", LlmRole::embedding),
            LlmProvider::gemini);
}

TEST_F(LlmConfigTest, ProviderInferenceFromModelName) {
  const struct {
    LlmRole role;
    std::string_view model;
    LlmProvider expected;
  } cases[] = {
      {LlmRole::chat, "my-CLAUDE-model", LlmProvider::anthropic},
      {LlmRole::memory, "claude-4.5-sonnet", LlmProvider::anthropic},
      {LlmRole::multimodal, "vision-GEMINI-2", LlmProvider::gemini},
      {LlmRole::chat, "gemini-claude-mix", LlmProvider::anthropic},
      {LlmRole::chat, "", LlmProvider::openai},
      {LlmRole::chat, "gpt-4o", LlmProvider::openai},
      {LlmRole::chat, "clau de", LlmProvider::openai},
      {LlmRole::embedding, "gemini-embedding", LlmProvider::openai},
      {LlmRole::embedding, "claude", LlmProvider::openai},
      // Full-width letters are not folded.
      {LlmRole::chat, "ｃｌａｕｄｅ", LlmProvider::openai},
      {LlmRole::chat, "ＧＥＭＩＮＩ", LlmProvider::openai},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_llm_provider(c.role, c.model), c.expected) << llm_role_name(c.role) << " " << c.model;
  }
}

// ---- Custom endpoint route --------------------------------------------------------------

UserPreferences custom_prefs(std::string base_url, std::optional<std::string> key) {
  UserPreferences prefs;
  prefs.custom_llm_endpoint = CustomLlmEndpoint{.base_url = std::move(base_url),
                                                .chat_model = "my-claude",
                                                .multimodal_model = "my-gemini-vision",
                                                .embedding_model = "my-embed"};
  prefs.custom_llm_apikey = std::move(key);
  return prefs;
}

TEST_F(LlmConfigTest, CustomEndpointServesEveryRoleAsOpenAi) {
  // Provider variables are not read on this route; numbers still are.
  EnvScope env({{"LLM_PROVIDER", "bogus"}, {"LLM_CHAT_PROVIDER", "bogus"}, {"LLM_MAX_TOKENS", "500"}});
  const auto loaded = load_llm_config(llm_user_endpoint(custom_prefs(" http://127.0.0.1:9/v1/ ", "  user-key \n")),
                                      std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();

  const auto role = [](std::string model) {
    return LlmRoleConfig{.provider = LlmProvider::openai,
                         .model = std::move(model),
                         .base_url = " http://127.0.0.1:9/v1/ ",
                         .api_key = "user-key",
                         .route = LlmRoute::custom_endpoint};
  };
  LlmConfig expected = default_expected();
  expected.chat = role("my-claude");
  expected.memory = role("my-claude");
  expected.multimodal = role("my-gemini-vision");
  expected.embedding = role("my-embed");
  expected.max_tokens = 500;
  expected.export_report_max_tokens = 500;
  EXPECT_EQ(*loaded, expected);
  EXPECT_NE(log_text().find("[INFO] [llm] Using custom LLM endpoint override from user preferences"),
            std::string::npos);

  const auto with_remote =
      load_llm_config(llm_user_endpoint(custom_prefs("http://h", "k")), remote("gpt-5", 1, 1), std::nullopt);
  ASSERT_FALSE(with_remote.has_value());
  EXPECT_EQ(with_remote.error(), "Remote chat model override is unavailable when a custom LLM endpoint is configured");
}

TEST_F(LlmConfigTest, IncompleteCustomEndpointFallsBackToTheGatewaySilently) {
  store_lumetra_api_key(kProcessKey);
  std::vector<std::pair<std::string, UserPreferences>> cases;
  cases.emplace_back("blank key", custom_prefs("http://h", " \t "));
  cases.emplace_back("no key", custom_prefs("http://h", std::nullopt));
  for (auto CustomLlmEndpoint::*model :
       {&CustomLlmEndpoint::chat_model, &CustomLlmEndpoint::multimodal_model, &CustomLlmEndpoint::embedding_model}) {
    UserPreferences prefs = custom_prefs("http://h", "k");
    (*prefs.custom_llm_endpoint).*model = std::nullopt;
    cases.emplace_back("a model missing", prefs);
  }
  UserPreferences no_endpoint;
  no_endpoint.custom_llm_apikey = "k";
  cases.emplace_back("no endpoint", no_endpoint);

  for (const auto& [name, prefs] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(load_llm_config(llm_user_endpoint(prefs), std::nullopt, std::nullopt),
              Result<LlmConfig>(default_expected()));
    // The gateway route takes a remote model.
    EXPECT_TRUE(load_llm_config(llm_user_endpoint(prefs), remote("gpt-5", 1, 1), std::nullopt).has_value());
  }
  EXPECT_EQ(log_text().find("custom LLM endpoint"), std::string::npos);
}

TEST_F(LlmConfigTest, RequestLoadReadsPreferencesAndIgnoresAnUnreadableFile) {
  ASSERT_TRUE(save_custom_llm_endpoint_pref(custom_prefs("http://127.0.0.1:9/v1", std::nullopt).custom_llm_endpoint,
                                            "saved-key"));
  const auto loaded = load_llm_config_for_request(std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->chat.route, LlmRoute::custom_endpoint);
  EXPECT_EQ(loaded->embedding.api_key, "saved-key");
  EXPECT_EQ(loaded->embedding.base_url, "http://127.0.0.1:9/v1");

  const auto selected = load_llm_config_for_request(LlmModelSelection{.chat_model = remote("gpt-5", 1, 1)});
  EXPECT_EQ(selected, Result<LlmConfig>(fail(
                          "Remote chat model override is unavailable when a custom LLM endpoint is configured")));

  ASSERT_TRUE(write_file_atomic(home_.config_file(), "{not json", 0600));
  store_lumetra_api_key(kProcessKey);
  const auto fallback = load_llm_config_for_request(
      LlmModelSelection{.chat_model = remote("gpt-5", 900, 800), .multimodal_model = remote("gemini-v", 700, 1)});
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(fallback->chat, gateway_role(LlmProvider::openai, "gpt-5"));
  EXPECT_EQ(fallback->multimodal, gateway_role(LlmProvider::gemini, "gemini-v"));
  EXPECT_EQ(fallback->max_tokens, 900u);
  EXPECT_EQ(fallback->input_token_budget_retry, 400u);
  EXPECT_EQ(fallback->multimodal_max_tokens, 700u);
}

// ---- Keys and the gateway base URL --------------------------------------------------------

TEST_F(LlmConfigTest, KeySearchPrefersProcessCredentials) {
  EnvScope env({{"LLM_CHAT_API_KEY", "env-chat"}, {"LLM_API_KEY", "env-any"}});
  store_lumetra_access_key("access-key");
  store_lumetra_api_key("api-key");
  auto loaded = load_llm_config(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  for (const LlmRole role : kAllLlmRoles) EXPECT_EQ(loaded->role(role).api_key, "api-key") << llm_role_name(role);

  // A sign-out applies from the next load.
  store_lumetra_api_key(std::nullopt);
  loaded = load_llm_config(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  for (const LlmRole role : kAllLlmRoles) EXPECT_EQ(loaded->role(role).api_key, "access-key") << llm_role_name(role);

  store_lumetra_access_key(std::nullopt);
  loaded = load_llm_config(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->chat.api_key, "env-chat");
  EXPECT_EQ(loaded->memory.api_key, "env-any");
  EXPECT_EQ(loaded->multimodal.api_key, "env-any");
  EXPECT_EQ(loaded->embedding.api_key, "env-any");
}

TEST_F(LlmConfigTest, KeySearchThroughTheEnvironmentInOrder) {
  const struct {
    LlmRole role;
    LlmProvider provider;
    std::vector<std::string_view> order;  // the role variable first, then the provider's
  } cases[] = {
      {LlmRole::chat, LlmProvider::openai,
       {"LLM_CHAT_API_KEY", "LLM_OPENAI_API_KEY", "LLM_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}},
      {LlmRole::memory, LlmProvider::anthropic,
       {"LLM_MEMORY_API_KEY", "LLM_ANTHROPIC_API_KEY", "LLM_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}},
      {LlmRole::multimodal, LlmProvider::gemini,
       {"LLM_MULTIMODAL_API_KEY", "LLM_GEMINI_API_KEY", "LLM_API_KEY", "GEMINI_API_KEY", "OPENAI_API_KEY",
        "ANTHROPIC_API_KEY"}},
      {LlmRole::embedding, LlmProvider::openai,
       {"LLM_EMBEDDING_API_KEY", "LLM_OPENAI_API_KEY", "LLM_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}},
  };
  for (const auto& c : cases) {
    for (std::size_t first = 0; first < c.order.size(); ++first) {
      SCOPED_TRACE(std::string(llm_role_name(c.role)) + " from " + std::string(c.order[first]));
      // The variables before `first` are blank, the others hold their own names.
      EnvList env;
      for (std::size_t i = 0; i < c.order.size(); ++i) {
        env.emplace_back(c.order[i], i < first ? std::string(" ") : "  " + std::string(c.order[i]) + "  ");
      }
      EnvScope scope(env);
      const auto built = build_gateway_role_config(c.role, c.provider, "model-x");
      ASSERT_TRUE(built.has_value()) << built.error();
      EXPECT_EQ(*built, (LlmRoleConfig{.provider = c.provider,
                                        .model = "model-x",
                                        .base_url = std::string(kUsGateway),
                                        .api_key = std::string(c.order[first]),
                                        .route = LlmRoute::ai_trellis_domain}));
    }
  }

  // Another role's variable and another provider's own variable are never read.
  EnvScope others({{"LLM_MEMORY_API_KEY", "m"}, {"GEMINI_API_KEY", "g"}, {"LLM_ANTHROPIC_API_KEY", "a"}});
  const auto missing = build_gateway_role_config(LlmRole::chat, LlmProvider::openai, "gpt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Missing Lumetra/AI Trellis API key for chat role (provider=openai). Checked: runtime.lumetra_api_key, "
            "runtime.lumetra_access_key, env_registry.lumetra_api_key, LLM_CHAT_API_KEY, LLM_OPENAI_API_KEY, "
            "LLM_API_KEY, OPENAI_API_KEY, ANTHROPIC_API_KEY");
}

TEST_F(LlmConfigTest, NoKeyAnywhereFailsOnTheChatRoleFirst) {
  EnvScope env({{"LLM_MEMORY_API_KEY", "m"}, {"LLM_EMBEDDING_API_KEY", "e"}, {"LLM_MULTIMODAL_API_KEY", "v"}});
  EXPECT_EQ(load_llm_config(std::nullopt, std::nullopt, std::nullopt),
            Result<LlmConfig>(fail("Missing Lumetra/AI Trellis API key for chat role (provider=anthropic). Checked: "
                                   "runtime.lumetra_api_key, runtime.lumetra_access_key, "
                                   "env_registry.lumetra_api_key, LLM_CHAT_API_KEY, LLM_ANTHROPIC_API_KEY, "
                                   "LLM_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY")));

  EnvScope chat({{"LLM_CHAT_API_KEY", "c"}, {"LLM_MEMORY_API_KEY", ""}, {"LLM_PROVIDER", "gemini"}});
  EXPECT_EQ(build_gateway_role_config(LlmRole::memory, LlmProvider::gemini, "g"),
            Result<LlmRoleConfig>(fail("Missing Lumetra/AI Trellis API key for memory role (provider=gemini). "
                                       "Checked: runtime.lumetra_api_key, runtime.lumetra_access_key, "
                                       "env_registry.lumetra_api_key, LLM_MEMORY_API_KEY, LLM_GEMINI_API_KEY, "
                                       "LLM_API_KEY, GEMINI_API_KEY, OPENAI_API_KEY, ANTHROPIC_API_KEY")));
  EXPECT_EQ(load_llm_config(std::nullopt, std::nullopt, std::nullopt).error(),
            "Missing Lumetra/AI Trellis API key for memory role (provider=gemini). Checked: runtime.lumetra_api_key, "
            "runtime.lumetra_access_key, env_registry.lumetra_api_key, LLM_MEMORY_API_KEY, LLM_GEMINI_API_KEY, "
            "LLM_API_KEY, GEMINI_API_KEY, OPENAI_API_KEY, ANTHROPIC_API_KEY");
}

TEST_F(LlmConfigTest, RegionGivesBaseUrlAndGatewayKey) {
  EnvScope env({{"HALVET_ENV_EU_LLM_BASE_URL", " https://gw.test:8443/api/ "},
                 {"HALVET_ENV_EU_BUILTIN_API_KEY", "  region-key  "},
                 {"LLM_API_KEY", "env-key"}});
  reload_service_environments_for_tests();

  auto loaded = load_llm_config(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->chat.base_url, kUsGateway);
  EXPECT_EQ(loaded->chat.api_key, "env-key");

  // A region switch applies from the next load; the region key comes before the environment.
  select_environment(AuthEnv::eu);
  loaded = load_llm_config(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  for (const LlmRole role : kAllLlmRoles) {
    EXPECT_EQ(loaded->role(role).base_url, "https://gw.test:8443/api/desktop/llm/v1");
    EXPECT_EQ(loaded->role(role).api_key, "region-key");
  }
  // The search-service key still comes first.
  store_lumetra_access_key("access");
  loaded = load_llm_config(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->embedding.api_key, "access");
}

TEST_F(LlmConfigTest, GatewayBaseUrlKeepsOrAppendsThePath) {
  const struct {
    std::string_view region_url;
    std::string_view expected;
  } cases[] = {
      {"https://gw.example/desktop/llm/v1", "https://gw.example/desktop/llm/v1"},
      {"https://gw.example/desktop/llm/v1///", "https://gw.example/desktop/llm/v1"},
      {"  https://gw.example/desktop/llm/v1/ \n", "https://gw.example/desktop/llm/v1"},
      {"https://gw.example/api//", "https://gw.example/api/desktop/llm/v1"},
      {"https://gw.example", "https://gw.example/desktop/llm/v1"},
      {"https://gw.example/desktop/llm/v10", "https://gw.example/desktop/llm/v10/desktop/llm/v1"},
      {"/desktop/llm/v1", "/desktop/llm/v1"},
      {"desktop/llm/v1", "desktop/llm/v1/desktop/llm/v1"},
      {"///", "/desktop/llm/v1"},
      {"", "/desktop/llm/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_llm_base_url(c.region_url), c.expected) << c.region_url;
}

// ---- Summary -----------------------------------------------------------------------------

TEST_F(LlmConfigTest, MaskShowsOnlyTheEndsOfLongKeys) {
  const std::string k31(31, 'k');
  const std::string k32 = "ABCD" + std::string(24, 'x') + "WXYZ";
  const struct {
    std::string key;
    std::string expected;
  } cases[] = {
      {"", "empty"},
      {" \t\n ", "empty"},
      {"a", "*****"},
      {"abcde", "*****"},
      {"abcdefghi", "*****"},
      {k31, "*****"},
      {"  " + k31 + "  ", "*****"},
      {k32, "ABCD*****WXYZ"},
      {" " + k32 + "\t", "ABCD*****WXYZ"},
      {"sk-0123456789abcdefghijklmnopqrstuvwxyz0123", "sk-0*****0123"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.expected) << c.key;

  // Counted and cut by characters: 32 characters of two bytes each.
  std::string wide = "äöüß";
  for (int i = 0; i < 24; ++i) wide += "é";
  wide += "ñçåø";
  EXPECT_EQ(mask_api_key(wide), "äöüß*****ñçåø");
  std::string wide31 = wide.substr(0, wide.size() - 2);  // one character fewer
  EXPECT_EQ(mask_api_key(wide31), "*****");
}

TEST_F(LlmConfigTest, BaseUrlHostLabel) {
  const struct {
    std::string_view url;
    std::string_view expected;
  } cases[] = {
      {"", "unknown"},
      {"   ", "unknown"},
      {"gateway.example/v1", "invalid"},
      {"://host", "invalid"},
      {"1http://host", "invalid"},
      {"https://", "invalid"},
      {"https://:443/v1", "invalid"},
      {"https://gw.example:443/desktop/llm/v1", "gw.example"},
      {"https://gw.example:8443/desktop/llm/v1", "gw.example:8443"},
      {"  HTTPS://User:Secret@GW.Example:08443/x?key=abc#frag  ", "gw.example:8443"},
      {"http://gw.example:80", "gw.example"},
      {"http://gw.example:443", "gw.example:443"},
      {"http://127.0.0.1:28650/v1", "127.0.0.1:28650"},
      {"http://[::1]:9000/v1", "[::1]:9000"},
      {"http://[::1]/v1", "[::1]"},
      {"https://gw.example:", "gw.example"},
      {"https://gw.example:99999", "invalid"},
      {"https://gw.example:8a", "invalid"},
      {"https://gw example", "invalid"},
      {"mailto:someone@example.com", "invalid"},
      {"file:///tmp/x", "invalid"},
      {"file://Share.Example/x", "share.example"},
      {"custom-scheme://Host.Example:1/x", "Host.Example:1"},
      {"wss://stream.example:443", "stream.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_url_host_label(c.url), c.expected) << c.url;
}

TEST_F(LlmConfigTest, SummaryLineFormat) {
  LlmConfig config = default_expected();
  config.chat = LlmRoleConfig{.provider = LlmProvider::anthropic,
                              .model = "claude-4.5-sonnet",
                              .base_url = "https://gw.example:8443/desktop/llm/v1",
                              .api_key = "sk-0123456789abcdefghijklmnopqrstuvwxyz",
                              .route = LlmRoute::ai_trellis_domain};
  config.memory = LlmRoleConfig{.provider = LlmProvider::gemini,
                                .model = "gemini-flash",
                                .base_url = "not a url",
                                .api_key = "short",
                                .route = LlmRoute::ai_trellis_domain};
  config.multimodal = LlmRoleConfig{.provider = LlmProvider::openai,
                                    .model = "gpt-4o",
                                    .base_url = "http://127.0.0.1:9/v1",
                                    .api_key = "",
                                    .route = LlmRoute::custom_endpoint};
  config.embedding.base_url = " ";
  select_environment(AuthEnv::cn);
  EXPECT_EQ(llm_config_summary(config),
            "llm_config_loaded auth_env=cn "
            "chat(provider=anthropic,model=claude-4.5-sonnet,base_url=gw.example:8443,route=ai_trellis_domain,"
            "api_key_mask=sk-0*****wxyz) "
            "memory(provider=gemini,model=gemini-flash,base_url=invalid,route=ai_trellis_domain,api_key_mask=*****) "
            "multimodal(provider=openai,model=gpt-4o,base_url=127.0.0.1:9,route=custom_endpoint,api_key_mask=empty) "
            "embedding(provider=openai,model=qwen3-embedding-0.6b,base_url=unknown,route=ai_trellis_domain,"
            "api_key_mask=*****)");
}

TEST_F(LlmConfigTest, SummaryOfALoadedConfigHoldsNoKey) {
  // Keys of upper-case letters only: nothing else in the line is upper case.
  const std::string k9 = "QWERTYUIO";
  const std::string k31 = "PLMOKNIJBUHVYGCTFXRDZESWAQAZXSW";
  const std::string k40 = "MNBVCXZLKJHGFDSAPOIUYTREWQQAZWSXEDCRFVTG";
  ASSERT_EQ(k9.size(), 9u);
  ASSERT_EQ(k31.size(), 31u);
  ASSERT_EQ(k40.size(), 40u);
  EnvScope env({{"LLM_CHAT_API_KEY", k9}, {"LLM_MEMORY_API_KEY", k31}, {"LLM_MULTIMODAL_API_KEY", k40},
                {"LLM_EMBEDDING_API_KEY", k31}});
  const auto loaded = load_llm_config(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_EQ(loaded->multimodal.api_key, k40);

  const std::string line = llm_config_summary(*loaded);
  std::string upper;
  for (const char c : line) {
    if (std::isupper(static_cast<unsigned char>(c))) upper += c;
  }
  EXPECT_EQ(upper, k40.substr(0, 4) + k40.substr(36)) << line;
  EXPECT_NE(line.find("api_key_mask=MNBV*****FVTG"), std::string::npos) << line;
}

}  // namespace
}  // namespace halvet
