/*
 * Chains the three preparation steps: each works on the arguments the step before returned, and a
 * failed step's error text is handed up unchanged, so the later steps do not run.
 */
#include "tools/mcp/mcp_mediation.h"

namespace halvet {

// ---- The whole preparation ----------------------------------------------------------------------

Result<McpPreparedArguments> prepare_mcp_call_arguments(LiveSessionRuntime& runtime, const McpTurnTool& tool,
                                                        std::string_view called_name, const Json& arguments) {
  auto mediated = mediate_broker_call(runtime, tool, arguments);
  if (!mediated) return fail(std::move(mediated.error()));
  auto with_images = resolve_mcp_image_arguments(runtime, tool, *mediated);
  if (!with_images) return fail(std::move(with_images.error()));
  return validate_mcp_arguments(tool, called_name, *with_images);
}

}  // namespace halvet
