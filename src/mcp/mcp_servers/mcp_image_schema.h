#pragma once
// The model names images by reference (@image:, @upload:, @session/...) and never writes
// image bytes into a tool call. So the copies of MCP tool schemas that the model and the
// schema index see take a reference property `target_image_ref` in place of a base64 image
// property (target_image_base64 or a spelling of it); the stored snapshots keep the
// server's own schema, which the call path uses to send the image under its real name.
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

inline constexpr std::string_view kMcpImageRefProperty = "target_image_ref";
inline constexpr std::string_view kMcpImageRefDescription =
    "Attached/session image reference such as @image:..., @upload:..., or @session/.... Do not inline base64; "
    "the Desktop runtime converts this reference to the MCP server's target_image_base64 during execution.";

// True when `name`, trimmed of Unicode white space, with A-Z lower-cased and every '-' and
// '_' turned into a blank, reads "target image base64".
bool is_base64_image_property_name(std::string_view name);

// A copy of `schema` in which the first property (in byte order of the names) of
// `properties` whose name marks a base64 image is replaced by `target_image_ref`; `required`
// names the reference instead when it named the replaced property; the elements of allOf,
// anyOf and oneOf are rewritten the same way, each on its own. Nothing else is looked into:
// not property schemas, not `items`. A value that is not an object comes back unchanged.
// Never fails.
Json rewrite_image_schema_inputs(const Json& schema);

// True when rewrite_image_schema_inputs would change `schema`: a base64 image property in its
// `properties` or in those of an allOf, anyOf or oneOf element, at any depth of these. A
// schema without one can be offered as it is stored.
bool has_base64_image_input(const Json& schema);

}  // namespace halvet
