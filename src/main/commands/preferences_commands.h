#pragma once
// The front end's commands of the user's preferences, the service environment's records,
// the search-service credentials, the custom model endpoint and the session title.
#include <stop_token>
#include <string>
#include <string_view>

#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_preferences_commands(CommandRegistry& registry);

// The models a custom OpenAI-compatible endpoint offers: GET <base_url without trailing
// "/">/models with the direct-call headers, 30 seconds at most; each element of `data`
// whose `id` is a string becomes {id, owned_by (string or null)}, in response order.
// Errors: "Failed to fetch models: <error>", "Endpoint returned status <status>", "Failed
// to parse response: <error>", "Response missing 'data' array". Logs nothing.
Result<std::string> fetch_custom_llm_models(std::string_view base_url, std::string_view api_key,
                                            std::stop_token stop = {});

}  // namespace halvet::commands
