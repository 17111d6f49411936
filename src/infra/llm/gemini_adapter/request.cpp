/*
 * Builds the JSON bodies sent to Gemini, both for a full conversation with tools and for a single
 * prompt. The chat builder walks the messages in order, translates each part according to the role
 * of its message, and remembers tool names by call id along the way. Small helpers give both
 * bodies the same system instruction and output limit. Apart from one log line for a skipped role,
 * the functions only compute values from their arguments.
 */
#include "infra/llm/gemini_adapter/request.h"

#include <string>
#include <unordered_map>

#include "infra/llm/tool_schema.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

Json system_instruction(std::string_view text) { return Json{{"parts", Json::array({gemini_text_part(text)})}}; }

Json generation_config(std::uint32_t max_tokens) { return Json{{"maxOutputTokens", max_tokens}}; }

// The part with the signature the model gave it, sent back beside it as it came.
Json with_signature(Json part, const std::string& signature) {
  // An empty signature means none was given, so the member is left out altogether and not sent as
  // an empty string.
  if (!signature.empty()) part["thoughtSignature"] = signature;
  return part;
}

}  // namespace

Json gemini_tool_declarations(std::span<const ToolDefinition> tools) {
  // The empty array tells the chat builder to leave out both `tools` and `toolConfig`.
  if (tools.empty()) return Json::array();
  return Json::array({Json{{"functionDeclarations", gemini_function_declarations(tools)}}});
}

Json gemini_text_part(std::string_view text) { return Json{{"text", std::string(text)}}; }

Json build_gemini_chat_request(std::string_view system_prompt, const std::vector<LlmMessage>& messages,
                               std::span<const ToolDefinition> tools, std::uint32_t max_tokens) {
  Json body = Json::object();
  body["systemInstruction"] = system_instruction(system_prompt);

  // Gemini matches a function response to its call by name; ids only live here.
  std::unordered_map<std::string, std::string> call_names;
  Json contents = Json::array();
  for (const LlmMessage& message : messages) {
    const bool user = message.role == "user";
    if (!user && message.role != "assistant") {
      write_log_line(kLogInfo, concat("[llm] Skip unsupported message role in Gemini conversion: ", message.role));
      continue;
    }
    Json parts = Json::array();
    // Each branch also tests the role: a tool use in a user message, or a tool result or context
    // part in an assistant message, matches no branch and is dropped without a log line.
    for (const LlmContentPart& part : message.parts) {
      if (const auto* text = part.get<LlmTextPart>()) {
        // Signatures go back only on assistant text, since they came from the model's own output.
        parts.push_back(user ? gemini_text_part(text->text) : with_signature(gemini_text_part(text->text),
                                                                               text->thought_signature));
      } else if (const auto* use = part.get<LlmToolUsePart>(); use && !user) {
        // Names are recorded as the walk goes, so message order matters. After a use with id "a"
        // and name "read", a result for "a" is sent as "read"; a result that comes before its
        // call, or whose call is absent, is sent as "tool". A reused id takes the latest name.
        call_names[use->id] = use->name;
        parts.push_back(with_signature(Json{{"functionCall", Json{{"name", use->name}, {"args", use->input}}}},
                                       use->thought_signature));
      } else if (const auto* result = part.get<LlmToolResultPart>(); result && user) {
        auto name = call_names.find(result->tool_use_id);
        Json response{{"content", json_value_text(result->content)}};
        // The flag is written whenever it is set, so an explicit false is sent too; only an unset
        // one is left out.
        if (result->is_error) response["is_error"] = *result->is_error;
        parts.push_back(Json{{"functionResponse", Json{{"name", name == call_names.end() ? std::string("tool")
                                                                                         : name->second},
                                                       {"response", std::move(response)}}}});
      } else if (const auto* context = part.get<LlmContextPart>(); context && user) {
        parts.push_back(gemini_text_part(json_value_text(context->payload)));
      }
    }
    // A message whose parts were all dropped would otherwise become an entry with an empty `parts`
    // array.
    if (parts.empty()) continue;
    contents.push_back(Json{{"role", user ? "user" : "model"}, {"parts", std::move(parts)}});
  }
  body["contents"] = std::move(contents);
  body["generationConfig"] = generation_config(max_tokens);

  Json declared = gemini_tool_declarations(tools);
  if (!declared.empty()) {
    body["tools"] = std::move(declared);
    body["toolConfig"] = Json{{"functionCallingConfig", Json{{"mode", "AUTO"}}}};
  }
  return body;
}

// The system text always gets its own member, even when empty, and the user text becomes the only
// entry in `contents`.
Json build_gemini_request(std::string_view system_text, std::string_view user_text, std::uint32_t max_tokens) {
  Json user{{"role", "user"}, {"parts", Json::array({gemini_text_part(user_text)})}};
  return Json{{"systemInstruction", system_instruction(system_text)},
              {"contents", Json::array({std::move(user)})},
              {"generationConfig", generation_config(max_tokens)}};
}

}  // namespace halvet
