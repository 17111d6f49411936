#pragma once
// The primary payload of an MCP tool result (structuredContent, else the first text item
// that parses as JSON, JSON5 or a Python literal, else the texts joined) and whether the
// result reports a failure. Pure functions; they never fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

struct McpPrimaryPayload {
  McpPrimaryPayloadKind kind = McpPrimaryPayloadKind::none;
  std::optional<Json> value;                 // absent exactly for kind none
  std::optional<std::string> parse_failure;  // kind text only
  std::uint64_t source_chars = 0;
};

McpPrimaryPayload extract_mcp_result_payload(const Json& result);

// isError true or a non-blank "error" text on the result, else the same tests on its
// primary payload, plus a payload "status" of "failed" or "error" (ASCII case ignored).
bool mcp_result_is_error(const Json& result);
// The same, with the result's primary payload already extracted.
bool mcp_result_is_error(const Json& result, const McpPrimaryPayload& payload);

// Strings that hold JSON containers (or a quoted, escaped container) replaced by their
// parsed form, down to `depth` levels.
Json normalize_embedded_json(Json value, unsigned depth);

// Strict JSON, else JSON5, else a Python literal, of a trimmed non-empty text.
std::optional<Json> parse_lenient_json(std::string_view text);

// A Python-style dict or list literal ('...' strings, True, False, None) as JSON.
std::optional<Json> python_literal_to_json(std::string_view text);

// A JSON5 document (comments, unquoted keys, single quotes, trailing commas, hexadecimal
// and signed numbers). Infinity and NaN read as null, which JSON cannot hold otherwise.
std::optional<Json> parse_json5(std::string_view text);

// A copy in which, inside objects at any depth, a member whose key (trimmed, lower-cased)
// holds "base64" and whose value is a string of more than 256 characters reads
// "[redacted base64: <n> chars]"; everything else is copied unchanged.
Json clone_json_value(const Json& value);

}  // namespace halvet
