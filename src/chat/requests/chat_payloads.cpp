/*
 * Writes the request id first, then the answer or error text, keeping both keys even when a text
 * is empty.
 */
#include "chat/requests/chat_payloads.h"

namespace halvet {

OrderedJson ChatDonePayload::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["request_id"] = request_id;
  out["content"] = content;
  return out;
}

OrderedJson ChatErrorPayload::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["request_id"] = request_id;
  out["error"] = error;
  return out;
}

}  // namespace halvet
