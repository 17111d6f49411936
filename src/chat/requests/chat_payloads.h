#pragma once
// The payloads of the two events that end a chat request: `chat:done` carries the final
// answer, `chat:error` the error text.
#include <string>

#include "infra/json.h"

namespace halvet {

struct ChatDonePayload {
  std::string request_id;
  std::string content;  // the assistant's final text, or "[Stopped by user]"

  OrderedJson to_json() const;
  bool operator==(const ChatDonePayload&) const = default;
};

struct ChatErrorPayload {
  std::string request_id;
  std::string error;

  OrderedJson to_json() const;
  bool operator==(const ChatErrorPayload&) const = default;
};

}  // namespace halvet
