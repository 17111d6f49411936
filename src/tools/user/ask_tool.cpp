#include "tools/user/ask_tool.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/text.h"
#include "tools/tool_session.h"

namespace halvet {
namespace {

std::optional<std::vector<AskOption>> read_ask_options(const Json& arguments) {
  const Json* options = json_member(arguments, "options");
  if (!options || !options->is_array()) return std::nullopt;
  std::vector<AskOption> out;
  for (const Json& element : *options) {
    if (element.is_string()) {
      const std::string_view t = trim(element.get_ref<const std::string&>());
      if (!t.empty()) out.push_back({std::string(t), std::string(t)});
    } else if (element.is_object()) {
      const Json* id = json_member(element, "id");
      const Json* label = json_member(element, "label");
      if (!id || !label || !id->is_string() || !label->is_string()) continue;
      const std::string_view i = trim(id->get_ref<const std::string&>());
      const std::string_view l = trim(label->get_ref<const std::string&>());
      if (!i.empty() && !l.empty()) out.push_back({std::string(i), std::string(l)});
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

ToolOutcome run_ask_tool(const ToolDispatchRequest& request, std::stop_token stop) {
  const Json& arguments = request.tool_call.arguments;
  AskRequest ask;
  ask.app = request.app;
  ask.chat_manager = request.chat_manager;
  ask.request_id = request.request_id;
  ask.tool_call_id = request.tool_call.id;
  const Json* question = json_member(arguments, "question");
  ask.question = question && question->is_string() ? question->get<std::string>() : "Please clarify";
  ask.options = read_ask_options(arguments);
  ask.kind = "general";
  const AwaitUserAnswer wait = user_answer_wait();
  if (!wait) return fail("TOOL_NOT_AVAILABLE: ask is not available yet");
  Result<AskAnswer> answer = wait(ask, stop);
  if (!answer) return fail(std::move(answer.error()));
  if (std::holds_alternative<AskCancelled>(*answer)) return fail(std::string(kRequestCancelled));
  std::string response;
  if (auto* text = std::get_if<std::string>(&*answer)) {
    response = std::move(*text);
  } else {
    const auto& chosen = std::get<std::vector<std::string>>(*answer);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (i) response += ", ";
      response += chosen[i];
    }
  }
  return Json{{"response", std::move(response)}};
}

}  // namespace halvet
