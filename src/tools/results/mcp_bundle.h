#pragma once
// The follow-up bundle of an MCP tool result, composed in memory: the primary payload as one
// file (pretty JSON, or one JSON line per row for an array), a summary text, and the facts
// of the result (counts, more pages, path handles, a short semantic preview). Nothing here
// writes a file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

// The facts of one MCP result; its JSON form is the prompt-view row of the bundle.
using GenericMcpBundleSummary = GenericMcpResultPreview;

enum class GenericMcpPrimaryFileKind { result_json, results_ndjson };

struct BundleFile {
  std::string path;  // relative to the bundle folder, "/" separated
  std::string bytes;
};

struct GenericMcpBundleBlueprint {
  GenericMcpBundleSummary summary;
  GenericMcpPrimaryFileKind primary_file_kind = GenericMcpPrimaryFileKind::result_json;
  std::string primary_file_path;
  std::string summary_file_path;
  std::vector<BundleFile> files;  // summary.md, then the primary file
};

// The whole bundle of a call under a qualified MCP tool name. Never fails.
GenericMcpBundleBlueprint write_mcp_followup_bundle(std::string_view tool_name, const Json& result);
// The facts alone, without rendering any file (the payload is read, never copied whole).
GenericMcpBundleSummary mcp_followup_bundle_facts(const Json& result);

// "has_more" of the value, else of its page_meta, meta or pagination; else true when
// next_offset, next_cursor or next_page_token is present and not null.
std::optional<bool> detect_has_more(const Json& value);
// Texts cut to 260 characters (with an ellipsis character); below `depth` containers become
// {"type", "count"} stubs; arrays keep 4 elements plus {"_truncated_items"}, objects 8
// fields (priority keys first) plus "_truncated_fields".
Json truncate_json_preview(const Json& value, std::size_t depth);

}  // namespace halvet
