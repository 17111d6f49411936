/*
 * Gives the model configuration loader two callbacks that read the region, credentials and
 * preferences when called, so a later change needs no new install.
 */
#include "runtime/llm_sources.h"

#include <string>
#include <utility>

#include "runtime/service_env.h"

namespace halvet {

std::optional<LlmUserEndpoint> llm_user_endpoint(const std::optional<UserPreferences>& prefs) {
  if (!prefs || !prefs->custom_llm_endpoint) return std::nullopt;
  const CustomLlmEndpoint& endpoint = *prefs->custom_llm_endpoint;
  // The key is stored beside the endpoint in the preferences, so a key without an endpoint is
  // dropped by the check above.
  return LlmUserEndpoint{.base_url = endpoint.base_url,
                         .chat_model = endpoint.chat_model,
                         .multimodal_model = endpoint.multimodal_model,
                         .embedding_model = endpoint.embedding_model,
                         .api_key = prefs->custom_llm_apikey};
}

void install_llm_config_sources() {
  LlmConfigSources sources;
  sources.service = [] {
    // Read once, so the name and the region's values belong to the same selection even if it
    // changes meanwhile.
    const AuthEnv env = selected_environment_index();
    const ServiceEnvironment& region = service_environment(env);
    return LlmServiceValues{.auth_env = std::string(auth_env_name(env)),
                            .llm_base_url = std::string(region.llm_base_url),
                            .builtin_api_key = std::string(region.builtin_api_key),
                            .lumetra_api_key = current_lumetra_api_key(),
                            .lumetra_access_key = current_lumetra_access_key()};
  };
  sources.user_endpoint = [] {
    std::optional<UserPreferences> prefs;
    // A failed load leaves prefs empty, which then gives no endpoint.
    if (auto loaded = load_user_preferences()) prefs = std::move(*loaded);
    return llm_user_endpoint(prefs);
  };
  set_llm_config_sources(std::move(sources));
}

}  // namespace halvet
