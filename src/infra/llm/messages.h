#pragma once
// The provider-neutral conversation that every model route converts into its own request
// format: a message is a role and an ordered list of content parts of five kinds.
//
// Json members need the complete nlohmann::json type where these records are built or
// copied; the core library's precompiled header provides it, other translation units
// include <nlohmann/json.hpp> before this header.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

// Plain text. `thought_signature` is the opaque signature a Gemini model attached to the
// text (empty when none); only the Gemini route sends it back, beside the same text.
struct LlmTextPart {
  std::string text;
  std::string thought_signature;
};

// Reasoning kept with an assistant message that has tool calls, so that routes which
// require it can send it back.
struct LlmReasoningPart {
  std::string text;
};

// A tool call made by the assistant. `thought_signature` as for text: Gemini 3 refuses the
// next step when a call it signed comes back without its signature.
struct LlmToolUsePart {
  std::string id;
  std::string name;
  Json input;
  std::string thought_signature;
};

// The result of a tool call, sent in a user message. `is_error` is absent unless the
// result states it.
struct LlmToolResultPart {
  std::string tool_use_id;
  Json content;
  std::optional<bool> is_error;
};

// A labelled structured block of the context pack ("registry_v1", "progress_v1", ...).
// The payload keeps its members in the order they were written, which is the order the
// request carries them in.
struct LlmContextPart {
  std::string label;
  OrderedJson payload;
};

struct LlmContentPart {
  using Value = std::variant<LlmTextPart, LlmReasoningPart, LlmToolUsePart, LlmToolResultPart, LlmContextPart>;
  Value value;

  static LlmContentPart text(std::string text, std::string thought_signature = {});
  static LlmContentPart reasoning(std::string text);
  static LlmContentPart tool_use(std::string id, std::string name, Json input, std::string thought_signature = {});
  static LlmContentPart tool_result(std::string tool_use_id, Json content,
                                    std::optional<bool> is_error = std::nullopt);
  static LlmContentPart context(std::string label, OrderedJson payload);
  // A payload built as plain JSON carries its members in name order.
  static LlmContentPart context(std::string label, const Json& payload);

  // The part as one kind, or null when it is another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

struct LlmMessage {
  std::string role;  // "system", "user", "assistant" or another role name; compared exactly
  std::vector<LlmContentPart> parts;

  bool has_tool_use() const;
  bool has_tool_result() const;
};

// A tool call assembled from a model's answer. A call whose name or arguments could not
// be made out keeps its trimmed name ("tool" when blank); its arguments are a marker object
// holding "__malformed_tool_call": true with the reason.
struct LlmToolCall {
  std::string id;
  std::string name;
  Json arguments;
};

// Builds a message from a role and parts.
LlmMessage make_llm_message(std::string role, std::vector<LlmContentPart> parts);
// A message with one text part.
LlmMessage make_text_message(std::string role, std::string text);

// The text of the message's first text part; none when it has none.
std::optional<std::string_view> first_text_part(const LlmMessage& message);

// An independent copy of the list: roles and parts, in order.
std::vector<LlmMessage> clone_messages(const std::vector<LlmMessage>& messages);

// The text of a JSON value as a provider request carries it: a JSON string gives its own
// content (no quotes, no escapes); any other value its compact JSON text. Never fails.
std::string json_value_text(const Json& value);
std::string json_value_text(const OrderedJson& value);

// True exactly when `first` has role "assistant" and a tool-use part, `second` has role
// "user" and a tool-result part, and some tool-result id of `second` equals some tool-use
// id of `first` (exact texts). A tool call and its result are kept or dropped together
// on this test.
bool is_tool_exchange_pair(const LlmMessage& first, const LlmMessage& second);

}  // namespace halvet
