#pragma once
// What stands between the model and an MCP server's tool before the call goes out, in the
// order the call path runs it: the broker rules (a broker server's inspect and execute
// calls), the image references (an image named by reference becomes the server's base64 or
// URL argument) and the argument check against the tool's schema exactly as the server
// published it (repair of the arguments' form, the search strategy of document search tools,
// validation, the schema fingerprint). Each step either gives the arguments to go on with or
// a tool error text that ends the call before the server is contacted.
//
// The schema helpers below (type verdicts, the validator, the coercion of one field and the
// normalisation of a whole argument value) share one reading of a schema node: keywords are
// read only from an object node, and anything of the wrong JSON kind is ignored. Every value
// these walks see comes from a reader capped at 256 levels, which bounds their recursion.
//
// Everything here is a pure function of its inputs except the image step, which reads files.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_tool_call.h"
#include "runtime/session/live_session.h"

namespace halvet {

// ---- Schema inspection ------------------------------------------------------------------

enum class TypeVerdict { Yes, No, Undecided };

// JSON equality where numbers keep their form: integers equal integers of the same value
// (signed or unsigned), floating numbers equal floating numbers, and 1 differs from 1.0.
bool json_values_equal(const Json& a, const Json& b);

// The verdict of a node for one of "null", "boolean", "integer", "number", "string", "array",
// "object": its own "type" (ASCII case ignored, no trimming; without one, array or object
// keywords say Yes for those two), combined with the verdicts of anyOf / oneOf (any Yes) and
// allOf (any No). "integer" and "number" are distinct names.
TypeVerdict schema_allows_type(const Json& schema, std::string_view type);
// The node has one of the array (object) keywords, whatever its value.
bool has_array_keywords(const Json& schema);
bool has_object_keywords(const Json& schema);
// Keywords of the kind, or a Yes verdict for it.
bool is_array_schema(const Json& schema);
bool is_object_schema(const Json& schema);
// The trimmed non-blank text elements of "required" when it is an array.
std::unordered_set<std::string> required_names(const Json& schema);

// ---- The validator ------------------------------------------------------------------------

inline constexpr std::size_t kMaxSchemaIssues = 25;

struct SchemaIssue {
  std::string path;    // "/" or "/a/0/b", segments unescaped
  std::string reason;  // never holds the path
  bool operator==(const SchemaIssue&) const = default;
};
using SchemaPath = std::vector<std::string>;

std::string format_issue_path(const SchemaPath& path);
// Appends while fewer than kMaxSchemaIssues are held; later issues are dropped.
void push_issue(std::vector<SchemaIssue>& issues, const SchemaPath& path, std::string reason);
// A bound as messages write it: the shortest text that reads back as the same double, never
// with an exponent, integral values without a fraction (1.0 is "1", 1e21 has 22 digits).
std::string format_schema_bound(double bound);
// minimum, maximum, exclusiveMinimum, exclusiveMaximum (numbers only), in that order.
void check_numeric_bounds(const Json& schema, double x, const SchemaPath& path, std::vector<SchemaIssue>& issues);
// Walks `value` against `schema`, appending what does not conform. `path` is the current
// path; the walk leaves it as it found it.
void validate_tool_schema(const Json& schema, const Json& value, SchemaPath& path, std::vector<SchemaIssue>& issues);

// ---- Coercion of one field ------------------------------------------------------------------

// The value in the form the schema asks for, or a message beginning "Field '<field>'":
// one-element arrays unwrapped, numbers, booleans, objects and arrays read from text, text
// trimmed; strict where the form cannot be repaired.
Result<Json> coerce_value_to_schema(std::string_view field, const Json& value, const Json& schema);
// coerce_value_to_schema with {"type": "string"}.
Result<Json> coerce_to_string_value(std::string_view field, const Json& value);
// The type names of collect_schema_type_names joined with "|", else "schema-compatible value".
std::string describe_schema_types(const Json& schema);
// The trimmed "type" names (text or array), then those of anyOf, oneOf and allOf branches.
void collect_schema_type_names(const Json& schema, std::vector<std::string>& names);

// ---- Normalisation of an argument value -----------------------------------------------------

// A new value in the schema's form wherever that is safe (numbers and booleans from text,
// serialised objects and arrays parsed, the same inside items, properties and
// additionalProperties); never fails, never adds, drops or renames a key.
Json normalize_arguments_for_schema(const Json& value, const Json& schema);
// The property schemas of a key: "properties" of the node, then of each allOf branch.
void property_schemas_for_key(const Json& schema, std::string_view key, std::vector<const Json*>& out);
// Object "additionalProperties" of the node, then of each allOf branch.
void additional_property_schemas(const Json& schema, std::vector<const Json*>& out);

// ---- The argument check ------------------------------------------------------------------------

// The first 16 hexadecimal digits of the SHA-256 of the schema's canonical compact text.
std::string mcp_schema_fingerprint(const Json& schema);

struct SchemaProperty {
  std::string key;              // as written in the schema
  const Json* schema = nullptr;  // the property's schema, inside the given node
};
// The first property (key order) whose normalised key is `wanted` (already normalised),
// else the same search in each allOf, then anyOf, then oneOf branch.
std::optional<SchemaProperty> find_schema_property(const Json& schema, std::string_view wanted);
// Null never; a text when not blank; booleans and numbers always; a container when one of
// its elements or member values is.
bool is_meaningful_value(const Json& value);
// The texts of a value or of an array's elements, trimmed, ASCII lower-cased, unique, in
// order of first appearance. Null pointer: empty.
std::vector<std::string> collect_strategy_names(const Json* value);
// Appends the trimmed, lower-cased text unless empty or present; whether it appended.
bool push_unique_lowercase(std::vector<std::string>& list, std::string_view text);
// The enum of the node (of its items for an array schema) holds the text, trimmed and ASCII
// case ignored; true without an enum array.
bool enum_allows_text(const Json& schema, std::string_view text);

inline constexpr std::string_view kMcpInputSchemaValidationCode = "MCP_INPUT_SCHEMA_VALIDATION_ERROR";

// The arguments to send and the fingerprint, or the MCP_INPUT_SCHEMA_VALIDATION_ERROR text.
// A broker-like server's tools pass unchanged.
Result<McpPreparedArguments> validate_mcp_arguments(const McpTurnTool& tool, std::string_view called_name,
                                                    const Json& arguments);

// ---- Broker mediation ------------------------------------------------------------------------

inline constexpr std::string_view kMcpBrokerArgumentMismatchCode = "MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH";
inline constexpr std::string_view kMcpBrokerInspectRequiredCode = "MCP_BROKER_INSPECT_REQUIRED";
inline constexpr std::string_view kMcpBrokerMissingArgumentsCode = "MCP_BROKER_MISSING_REQUIRED_ARGUMENTS";

// For an inspect or execute tool of a broker-like server: the outer arguments checked (and
// coerced) against the tool's schema, an execute refused until its inner tool was inspected
// in the session, and the inner arguments checked against the inspected parameters. Every
// other call: the arguments unchanged.
Result<Json> mediate_broker_call(const LiveSessionRuntime& runtime, const McpTurnTool& tool, const Json& arguments);
// The arguments with each member that has a property schema coerced to it; the message
// "<label> expects object arguments, but received <kind>" or "<label> is missing required
// fields: <names>". Members the schema does not know are kept.
Result<Json> check_broker_outer_arguments(const Json& arguments, const Json& schema, std::string_view label);
// Each inner member named by a typed parameter coerced to {"type": <its type>}; the first
// failure is the MCP_BROKER_ARGUMENT_SCHEMA_MISMATCH text for field "arguments.<key>".
Result<Json> check_broker_inner_arguments(const McpTurnTool& tool, std::string_view inner_tool, const Json& inner,
                                          const std::vector<McpInspectedParameter>& parameters);
// The record's required names, then the required parameters, that are absent or null.
std::vector<std::string> missing_inner_required(const McpInspectedTool& record, const Json& inner);
std::string broker_argument_error(const McpTurnTool& tool, const std::optional<std::string>& inner_tool,
                                  std::string_view field, std::string reason, std::string_view hint);
std::string broker_missing_arguments_error(const McpTurnTool& tool, std::string_view inner_tool,
                                           const std::vector<std::string>& missing);

// ---- Image references ------------------------------------------------------------------------

inline constexpr std::size_t kMaxInlineImageBase64Chars = 4096;

// For a tool whose schema has a "target image base64" property: the image reference
// arguments removed, and the reference (a session image, a path handle, or an https address
// when the schema has a "url" property) turned into the server's base64 or URL argument.
// Inline base64 over 4096 characters is refused. A broker-like server's tools pass unchanged.
Result<Json> resolve_mcp_image_arguments(const LiveSessionRuntime& runtime, const McpTurnTool& tool,
                                         const Json& arguments);
// The base64 text of a regular, non-empty image file of a supported type, or the
// MCP_IMAGE_REF_* tool error text.
Result<std::string> read_image_base64(const std::filesystem::path& path, const std::optional<std::string>& mime);
// The local preview's path for an asset local on both counts, else its original source.
std::string asset_image_path(const SessionImageAsset& asset);
// The keys (ascending) that name an image reference: image ref, image path ref, target
// image ref, target image path ref, once normalised.
std::vector<std::string> image_ref_keys(const Json& object);
bool is_image_ref_key(std::string_view name);

// ---- The whole preparation ---------------------------------------------------------------------

// Broker mediation, image references, argument check, in that order; the first refusal ends
// it. The call path's argument preparation.
Result<McpPreparedArguments> prepare_mcp_call_arguments(LiveSessionRuntime& runtime, const McpTurnTool& tool,
                                                        std::string_view called_name, const Json& arguments);

}  // namespace halvet
