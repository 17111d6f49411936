/*
 * Hands the view's stored payload to the MCP error check.
 */
#include "tools/results/result_payload.h"

namespace halvet {

bool result_reports_error(const ResultPayload& view) { return mcp_result_is_error(view.result(), view.primary()); }

}  // namespace halvet
