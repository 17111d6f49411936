#pragma once
// A tool result with its MCP primary payload extracted once, for readers that look at the
// payload many times.
#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "mcp/mcp_result.h"

namespace halvet {

// A tool result with its MCP primary payload extracted once. Readers that look at the
// payload take it, so that a caller reading one result many times (the envelope, the
// summaries) parses and normalises the payload once; the result must outlive the view.
class ResultPayload {
 public:
  explicit ResultPayload(const Json& result) : result_(&result), primary_(extract_mcp_result_payload(result)) {}
  const Json& result() const { return *result_; }
  // The MCP primary payload, else the result itself.
  const Json& payload() const { return primary_.value ? *primary_.value : *result_; }
  bool has_primary() const { return primary_.value.has_value(); }
  const McpPrimaryPayload& primary() const { return primary_; }

 private:
  const Json* result_;
  McpPrimaryPayload primary_;
};

// mcp_result_is_error of the result, reading the extracted payload instead of extracting
// it again.
bool result_reports_error(const ResultPayload& view);

}  // namespace halvet
