// Commands of the preferences and credentials. Each preference write loads, changes one
// field and saves the whole record (runtime/prefs.h); an unreadable config.json fails the
// write with its load error and is left as it is. A command that changes what the model
// configuration is built from empties the session titles' cached configuration once it
// has succeeded.
#include "main/commands/preferences_commands.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "chat/session_title_service.h"
#include "infra/json.h"
#include "infra/llm/llm_http/llm_http.h"
#include "main/commands/chat_state.h"
#include "runtime/prefs.h"
#include "runtime/service_env.h"

namespace halvet::commands {

namespace {

Result<std::string> null_or_error(Status status) {
  if (!status) return fail(std::move(status.error()));
  return std::string("null");
}

// The credential twins: take `state`, then the optional key; store it (the store trims,
// drops a blank and tells the MCP credential hook only of a change), then reset the title
// configuration.
CommandBody credential_sync_body(std::string key, void (*store)(std::optional<std::string_view>)) {
  return [key = std::move(key), store](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto value = args.optional<std::string>(key);
    if (!value) return fail(std::move(value.error()));
    store(*value ? std::optional<std::string_view>(**value) : std::nullopt);
    reset_session_title_service(**manager);
    return std::string("null");
  };
}

}  // namespace

Result<std::string> fetch_custom_llm_models(std::string_view base_url, std::string_view api_key,
                                            std::stop_token stop) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  http::Request request;
  request.url = std::string(base_url) + "/models";
  request.options.total_timeout = std::chrono::seconds(30);
  request = build_llm_headers(std::move(request), api_key, true, LlmProvider::openai);
  auto response = http::fetch(request, std::move(stop));
  if (!response) return fail("Failed to fetch models: " + response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("Endpoint returned status " + std::to_string(response->status));
  }
  auto body = parse_json_strict(response->body);
  if (!body) return fail("Failed to parse response: " + body.error());
  const Json* data = json_member(*body, "data");
  if (data == nullptr || !data->is_array()) return fail("Response missing 'data' array");
  OrderedJson rows = OrderedJson::array();
  for (const Json& element : *data) {
    const Json* id = json_member(element, "id");
    if (id == nullptr || !id->is_string()) continue;
    const Json* owner = json_member(element, "owned_by");
    OrderedJson row;
    row["id"] = id->get<std::string>();
    row["owned_by"] = owner != nullptr && owner->is_string() ? OrderedJson(owner->get<std::string>()) : OrderedJson();
    rows.push_back(std::move(row));
  }
  return to_json_text(rows);
}

void register_preferences_commands(CommandRegistry& registry) {
  registry.add("get_user_preferences", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    auto prefs = load_user_preferences();
    if (!prefs) return fail(std::move(prefs.error()));
    return user_preferences_frontend_json(*prefs);
  });

  registry.add("set_ui_language", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto language = args.required<std::string>("language");
    if (!language) return fail(std::move(language.error()));
    return null_or_error(save_ui_language(*language));
  });

  registry.add("set_user_name", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto name = args.required<std::string>("name");
    if (!name) return fail(std::move(name.error()));
    return null_or_error(save_user_name(*name));
  });

  registry.add("save_global_shortcut", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto shortcut = args.optional<std::string>("shortcut");
    if (!shortcut) return fail(std::move(shortcut.error()));
    return null_or_error(save_global_shortcut_pref(std::move(*shortcut)));
  });

  registry.add("get_current_auth_env", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    return to_json_text(Json(current_auth_env()));
  });

  registry.add("get_env_config", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto env = args.required<std::string>("env");
    if (!env) return fail(std::move(env.error()));
    auto config = get_env_config(*env);
    if (!config) return fail(std::move(config.error()));
    OrderedJson out;
    to_json(out, *config);
    return to_json_text(out);
  });

  registry.add("sync_lumetra_api_key", CommandKind::sync,
               credential_sync_body("lumetraApiKey", &store_lumetra_api_key));
  registry.add("sync_lumetra_access_key", CommandKind::sync,
               credential_sync_body("lumetraAccessKey", &store_lumetra_access_key));

  registry.add("save_custom_llm_endpoint", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto endpoint = args.optional<CustomLlmEndpoint>("endpoint");
    if (!endpoint) return fail(std::move(endpoint.error()));
    auto key = args.optional<std::string>("customLlmApikey");
    if (!key) return fail(std::move(key.error()));
    if (Status saved = save_custom_llm_endpoint_pref(std::move(*endpoint), std::move(*key)); !saved) {
      return fail(std::move(saved.error()));
    }
    reset_session_title_service(**manager);
    return std::string("null");
  });

  registry.add("fetch_custom_llm_models", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto base_url = args.required<std::string>("baseUrl");
    if (!base_url) return fail(std::move(base_url.error()));
    auto api_key = args.required<std::string>("apiKey");
    if (!api_key) return fail(std::move(api_key.error()));
    return fetch_custom_llm_models(*base_url, *api_key, args.stop_token());
  });

  registry.add("generate_chat_session_title", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto request = args.required<GenerateSessionTitleRequest>("request");
    if (!request) return fail(std::move(request.error()));
    auto title = generate_chat_session_title(**manager, *request, args.stop_token());
    if (!title) return fail(std::move(title.error()));
    return serialize_session_title(*title);
  });
}

}  // namespace halvet::commands
