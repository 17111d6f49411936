#pragma once
// What becomes of an MCP tool's result once the server has answered, before the dispatcher
// stores it: every object result is stamped with the fingerprint of the schema its arguments
// were checked against; a document search tool's rows become a search result object (counts,
// sparse-metadata warning, next actions and the files of a persisted search bundle); a
// fetch-by-key tool's rows go to the document fetch with the keys and key type of the call.
// A result that reports a failure is never rewritten. Which kind a tool is comes from its
// input schema (classify_search_fetch_tool).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document_fetch_runtime.h"
#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_tool_call.h"
#include "runtime/session/live_session.h"
#include "tools/web_fetch/search_replay.h"

namespace halvet {

// What the search persistence stores beside a search's rows, and where the bundle can be read.
using DocumentSearchTrace = StructuredSearchOutcome;
using DocumentSearchBundle = SearchReplayBundle;

// Writes the search bundle of one call (the session's runtime, the tool call id, the model's
// arguments, the trace, the latency in milliseconds) as a structured search replay in the
// session folder. A test may install a writer of its own; an empty one restores the replay.
using DocumentSearchBundleWriter = std::function<Result<DocumentSearchBundle>(
    LiveSessionRuntime& runtime, std::string_view tool_call_id, const Json& raw_input, const DocumentSearchTrace& trace,
    std::uint64_t latency_ms)>;
void set_document_search_bundle_writer(DocumentSearchBundleWriter writer);
Result<DocumentSearchBundle> persist_document_search_bundle(LiveSessionRuntime& runtime, std::string_view tool_call_id,
                                                            const Json& raw_input, const DocumentSearchTrace& trace,
                                                            std::uint64_t latency_ms);

inline constexpr std::string_view kDocumentFetchArgumentErrorCode = "DOCUMENT_FETCH_ARGUMENT_ERROR";

// Sets (replaces) "schema_fingerprint" on an object; any other value stays as it is.
void set_schema_fingerprint(Json& value, std::string_view fingerprint);
// "pn" or "url" of a trimmed, ASCII lower-cased text; none for anything else.
std::optional<std::string> normalize_fetch_key_type(std::string_view text);
// A non-text or non-blank "error" member, or mcp_result_is_error.
bool mcp_result_reports_failure(const Json& result);

// The keys of a fetch call and their type, or the DOCUMENT_FETCH_ARGUMENT_ERROR text: the
// first of keys, patent_numbers, publication_numbers, urls holding a non-blank text; the
// type of "keys" from key_type, else the rows' one agreed type, else the schema's default.
struct FetchKeys {
  std::string key_type;
  std::vector<std::string> keys;
  bool operator==(const FetchKeys&) const = default;
};
Result<FetchKeys> resolve_fetch_keys(const Json& executed_input, const std::vector<FetchResultRow>& rows,
                                     const Json& input_schema);

// The note for sparse patent metadata: among at least 8 patent rows, fewer than one in five
// with a core field.
std::optional<std::string> sparse_patent_metadata_warning(const std::vector<Json>& rows);
// The search's query from its input: query (else semantic_query) when a non-blank text,
// else the non-blank keywords joined with blanks, else empty.
std::string search_query_of_input(const Json& executed_input);
// The non-blank "sources" texts, trimmed; ["all"] without any.
std::vector<std::string> search_sources_of_input(const Json& executed_input);
// properties.topk.maximum of a schema when a non-negative integer.
std::optional<std::uint64_t> topk_limit_of_schema(const Json& input_schema);

// The call path's result processing: the result to store and show, or a failure text (a
// fetch argument error, or the document fetch's own error text unchanged).
Result<Json> finish_mcp_tool_result(const McpCallResultContext& context, Json result);

}  // namespace halvet
