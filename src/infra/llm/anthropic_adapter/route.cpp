/*
 * Builds the streamed Anthropic chat call and hands it to run_single_attempt_stream.
 * anthropic_stream_chat sets the route's labels and passes a callback that prepares the attempt:
 * tools, URL, headers and two further callbacks, one building the body from a ContextCompaction's
 * messages and one making the parser. These callbacks refer to the call by reference, so it has to
 * outlive them.
 */
#include "infra/llm/anthropic_adapter/route.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/llm/anthropic_adapter/cache_blocks.h"
#include "infra/llm/anthropic_adapter/messages.h"
#include "infra/llm/anthropic_adapter/stream_events.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/text.h"

namespace halvet {

std::string anthropic_messages_endpoint(std::string_view base_url) {
  return concat(without_trailing_slashes(base_url), "/messages");
}

Json anthropic_tools_json(const std::vector<ToolDefinition>& tools) {
  Json out = Json::array();
  for (const ToolDefinition& tool : tools) {
    out.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", *tool.input_schema}});
  }
  // Marking the last tool puts the whole list in the reusable prefix. The check is needed because
  // back() must not be called on an empty array.
  if (!out.empty()) mark_cache_breakpoint(out.back());
  return out;
}

Json build_anthropic_chat_body(const StreamChatRequest& call, const std::vector<LlmMessage>& messages,
                               const Json& tools) {
  std::vector<Json> converted = anthropic_messages_json(messages);
  // With three messages of which the second gives no block, converted[2] still belongs to
  // messages[2] here. Dropping the empty one first would leave messages[2] without a partner.
  mark_history_cache_breakpoint(messages, converted);
  Json system = Json::array();
  for (Json& block : anthropic_system_blocks(call.system_prompt)) system.push_back(std::move(block));
  return Json{{"model", call.config.chat.model},
              {"max_tokens", call.config.max_tokens},
              {"stream", true},
              {"system", std::move(system)},
              {"messages", drop_empty_messages(std::move(converted))},
              {"tools", tools},
              {"tool_choice", Json{{"type", "auto"}}}};
}

Result<LlmChatResponse> anthropic_stream_chat(const StreamChatRequest& call) {
  StreamRoute route;
  route.provider = "anthropic";
  route.route_name = std::string(kAnthropicRouteName);
  route.error_title = "Anthropic";
  route.keeps_event_names = true;

  return run_single_attempt_stream(call, route, [&call](const ContextCompaction&) {
    StreamAttempt attempt;
    attempt.attempt = 1;
    attempt.tools = anthropic_tools_json(call.tools);
    // The tool list is captured by value, since a reference to attempt.tools would point into a
    // local of this callback.
    attempt.body = [&call, tools = attempt.tools](const ContextCompaction& c) -> Result<Json> {
      return build_anthropic_chat_body(call, c.messages, tools);
    };
    const LlmRoleConfig& role = call.config.chat;
    attempt.request.url = anthropic_messages_endpoint(role.base_url);
    attempt.request = build_llm_headers(std::move(attempt.request), role.api_key, role.is_custom_endpoint(),
                                        LlmProvider::anthropic, call.session_id);
    attempt.parser = [&call] { return make_anthropic_stream_parser(call); };
    return attempt;  // no replay: the driver finishes an empty answer as it is
  });
}

}  // namespace halvet
