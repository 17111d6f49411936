#include "tools/tool_context/result_payload.h"

namespace halvet {

bool result_reports_error(const ResultPayload& view) {
  // The error test reads only the result's isError and error and the payload's isError,
  // error and status members: run it on a result made of those, so that the payload is
  // not extracted a second time.
  Json probe = Json::object();
  const Json& result = view.result();
  for (const char* key : {"isError", "error"}) {
    if (const Json* member = json_member(result, key)) probe[key] = *member;
  }
  if (view.has_primary() && view.payload().is_object()) {
    Json status = Json::object();
    for (const char* key : {"isError", "error", "status"}) {
      if (const Json* member = json_member(view.payload(), key)) status[key] = *member;
    }
    probe["structuredContent"] = std::move(status);
  }
  return mcp_result_is_error(probe);
}

}  // namespace halvet
