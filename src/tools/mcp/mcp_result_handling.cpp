/*
 * Turns a server's raw answer into the result that is stored and shown. finish_mcp_tool_result
 * stamps the schema fingerprint, classifies the tool and passes successful search or fetch results
 * to one of two finishers; other kinds, and results that report a failure, leave after the stamp.
 * Both finishers read rows through a ResultPayload that views the raw JSON in place, so that JSON
 * has to stay put until the view is done. The fetch path resolves keys and then runs the document
 * fetch. The search path fills a trace, has it persisted as a bundle and assembles a new output
 * object around the rows.
 */
#include "tools/mcp/mcp_result_handling.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/hook_slot.h"
#include "infra/json_fields.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "mcp/capability_registry/capability_registry.h"
#include "mcp/capability_registry/tool_traits.h"
#include "mcp/mcp_result.h"
#include "tools/results/result_extraction.h"
#include "tools/results/result_payload.h"
#include "tools/results/search_counts.h"

namespace halvet {

namespace {

// The slot is created on first use, which the language makes thread-safe, and both the setter and
// the persist function reach the writer through it.
HookSlot<DocumentSearchBundleWriter>& document_search_bundle_slot() {
  static auto* slot = new HookSlot<DocumentSearchBundleWriter>();  // never destroyed: calls may run during exit
  return *slot;
}

std::string fetch_argument_error(std::string reason, std::string_view hint) {
  return tool_error_json(kDocumentFetchArgumentErrorCode, std::move(reason), hint);
}

// The trimmed non-blank texts of an array member, in order; empty for anything else.
std::vector<std::string> nonblank_texts_of(const Json& object, std::string_view key) {
  std::vector<std::string> texts;
  const Json* array = json_member(object, key);
  if (!array || !array->is_array()) return texts;
  for (const Json& element : *array) {
    // Elements of other types are skipped rather than converted: ["US1", 7, " "] yields just
    // "US1".
    if (!element.is_string()) continue;
    const std::string_view text = trim(element.get_ref<const std::string&>());
    if (!text.empty()) texts.emplace_back(text);
  }
  return texts;
}

// Rows without a key type, or with one that does not normalise, abstain, while two different valid
// types cancel the inference. Rows typed "PN", "doi" and "pn" agree on "pn"; "pn" beside "url"
// gives none.
std::optional<std::string> key_type_of_rows(const std::vector<FetchResultRow>& rows) {
  std::optional<std::string> agreed;
  for (const FetchResultRow& row : rows) {
    if (!row.key_type) continue;
    std::optional<std::string> type = normalize_fetch_key_type(*row.key_type);
    if (!type) continue;
    if (agreed && *agreed != *type) return std::nullopt;
    agreed = std::move(type);
  }
  return agreed;
}

bool is_patent_row(const Json& row) {
  const Json* source = json_member(row, "source");
  return source && source->is_string() && ascii_iequals(trim(source->get_ref<const std::string&>()), "patent");
}

// One filled field is enough. A scalar counts unless it is missing, null or an empty string, so a
// number counts too; a list field counts only as a non-empty array, so a plain text under "ipc"
// does not.
bool has_core_patent_fields(const Json& row) {
  static constexpr std::string_view kScalarFields[] = {
      "patent_number",    "title",        "jurisdiction",  "legal_status", "publication_date",
      "application_date", "granted_date", "priority_date", "expired_date"};
  static constexpr std::string_view kListFields[] = {"ipc", "assignees", "inventors"};
  for (std::string_view key : kScalarFields) {
    const Json* value = json_member(row, key);
    if (value && !value->is_null() && !(value->is_string() && value->get_ref<const std::string&>().empty())) {
      return true;
    }
  }
  return std::any_of(std::begin(kListFields), std::end(kListFields), [&](std::string_view key) {
    const Json* value = json_member(row, key);
    return value && value->is_array() && !value->empty();
  });
}

bool failure_reported(const ResultPayload& view) {
  if (const Json* error = json_member(view.result(), "error")) {
    // A number or an object under "error" is a failure whatever it holds. A blank text settles
    // nothing, and the decision passes to result_reports_error.
    if (!error->is_string() || !trim(error->get_ref<const std::string&>()).empty()) return true;
  }
  return result_reports_error(view);
}

// `view` reads `result` in place: the result is handed back only after the view's last use.
Result<Json> finish_fetch_result(const McpCallResultContext& context, const ResultPayload& view, Json&& result) {
  const Json& executed = context.sent_arguments;
  const std::optional<FetchResultCounts> counts = read_fetch_result_counts(&executed, view);
  // Without rows there is nothing to fetch, so the server's own result goes back, already stamped.
  if (!counts || counts->rows.empty()) return std::move(result);
  // Keys are resolved before the fetch starts, so unusable arguments end the call with an error
  // text and no document work is done.
  auto keys = resolve_fetch_keys(executed, counts->rows, *context.tool->input_schema);
  if (!keys) return fail(std::move(keys.error()));
  const Json* include = json_member(executed, "include_images");
  // Only a JSON true turns images on; the text "true" or the number 1 leaves them off.
  const bool include_images = include && include->is_boolean() && include->get<bool>();
  auto fetched = materialize_document_fetch(*context.runtime, context.tool_call_name, keys->key_type, keys->keys,
                                            include_images, counts->rows);
  if (!fetched) return fail(std::move(fetched.error()));
  // The fetch's value takes the place of the raw result that was stamped earlier, so the
  // fingerprint has to be set again.
  if (context.schema_digest) set_schema_fingerprint(*fetched, *context.schema_digest);
  return std::move(*fetched);
}

Result<Json> finish_search_result(const McpCallResultContext& context, const ResultPayload& view, Json&& result) {
  const Json& executed = context.sent_arguments;
  std::optional<summary::SearchExtraction> found = extract_search_query(&executed, view);
  if (!found || found->rows.empty()) return std::move(result);
  // Counted before the rows are moved away below; total_found and the hint both report this
  // number.
  const std::size_t rows = found->rows.size();

  DocumentSearchTrace trace;
  trace.matched_total = found->matched_total;
  trace.topk_limit = topk_limit_of_schema(*context.tool->input_schema);
  trace.query = search_query_of_input(executed);
  trace.sources = search_sources_of_input(executed);
  trace.tool_name = std::string(context.tool_call_name);
  // This has to run while `found` still holds the rows, since after the move there is nothing left
  // to judge.
  if (auto warning = sparse_patent_metadata_warning(found->rows)) trace.warnings.push_back(std::move(*warning));
  trace.executed_input = executed;
  trace.returned_count = found->returned_count;
  // The rows go to the writer in the trace, then to the count record: moved, never copied.
  trace.results = std::move(found->rows);
  // A moved-from vector is valid but its content is unspecified; clearing it makes sure the count
  // record is built from an empty list.
  found->rows.clear();
  Json output = summary::build_search_count_record(*found);

  // Used when the call carries no model arguments. Being default-built, it is JSON null and not an
  // empty object.
  static const Json kNoArguments;
  const Json& raw_input = context.model_arguments ? *context.model_arguments : kNoArguments;
  // The bundle is written before the next statement moves the rows out of the trace; swapped, the
  // writer would get a trace without its rows.
  auto bundle = persist_document_search_bundle(*context.runtime, context.tool_call_id, raw_input, trace, 0);
  output["results"] = Json(std::move(trace.results));

  output["success"] = true;
  output["sources"] = json_text_array(trace.sources);
  output["tool_name"] = trace.tool_name;
  // The output is a new object, so the stamp on the raw result does not carry over and is written
  // here.
  output["schema_fingerprint"] = context.schema_digest.value_or("");
  output["total_found"] = rows;
  output["hint"] = concat("Search completed with ", rows, " results.");
  output["warnings"] = json_text_array(trace.warnings);
  output["retry_trace"] = Json::array();
  output["next_actions"] =
      Json::array({"Use search `results` directly for ranking/filtering inside the model.",
                   "Use patent.fetch/paper.fetch with selected keys for full markdown retrieval."});
  if (bundle) {  // a bundle that could not be written leaves these out; the call still succeeds
    output["result_files"] = std::move(bundle->result_files);
    output["quick_access"] = std::move(bundle->quick_access);
    output["read_guide"] = std::move(bundle->read_guide);
    output["bundle_dir"] = std::move(bundle->bundle_dir);
  }
  return output;
}

}  // namespace

void set_document_search_bundle_writer(DocumentSearchBundleWriter writer) {
  document_search_bundle_slot().set(std::move(writer));
}

Result<DocumentSearchBundle> persist_document_search_bundle(LiveSessionRuntime& runtime, std::string_view tool_call_id,
                                                            const Json& raw_input, const DocumentSearchTrace& trace,
                                                            std::uint64_t latency_ms) {
  // The writer is held in a local of its own, so installing another one during the call does not
  // destroy the function being run. An empty writer falls through to the replay in the session
  // folder.
  if (const DocumentSearchBundleWriter writer = document_search_bundle_slot().get()) {
    return writer(runtime, tool_call_id, raw_input, trace, latency_ms);
  }
  return persist_document_search_replay(runtime.folder, tool_call_id, raw_input, trace, latency_ms);
}

void set_schema_fingerprint(Json& value, std::string_view fingerprint) {
  if (value.is_object()) value["schema_fingerprint"] = std::string(fingerprint);
}

std::optional<std::string> normalize_fetch_key_type(std::string_view text) {
  std::string type = ascii_lower(trim(text));
  if (type == "pn" || type == "url") return type;
  return std::nullopt;
}

// Builds a view for callers that hold just the result; finish_mcp_tool_result goes to
// failure_reported directly with the view it already has.
bool mcp_result_reports_failure(const Json& result) { return failure_reported(ResultPayload(result)); }

Result<FetchKeys> resolve_fetch_keys(const Json& executed_input, const std::vector<FetchResultRow>& rows,
                                     const Json& input_schema) {
  if (!executed_input.is_object()) {
    return fail(fetch_argument_error("fetch input must be a JSON object",
                                     "Retry with object arguments that match the MCP tool schema."));
  }
  // A filled "keys" settles where the keys come from: if no type can be found for them the call
  // fails here, and the typed members further down are not tried.
  if (std::vector<std::string> keys = nonblank_texts_of(executed_input, "keys"); !keys.empty()) {
    std::optional<std::string> type;
    if (const Json* given = json_member(executed_input, "key_type"); given && given->is_string()) {
      type = normalize_fetch_key_type(given->get_ref<const std::string&>());
    }
    // An unusable key_type such as "doi" is no error in itself. It counts as missing, and the rows
    // and then the schema default get their turn.
    if (!type) type = key_type_of_rows(rows);
    if (!type) {
      const Json* fallback = json_member(json_member(json_member(input_schema, "properties"), "key_type"), "default");
      if (fallback && fallback->is_string()) type = normalize_fetch_key_type(fallback->get_ref<const std::string&>());
    }
    if (!type) {
      return fail(fetch_argument_error(
          "fetch input with 'keys' must contain key_type='pn' or key_type='url', or omit it only when the MCP "
          "schema/default/result rows make the type inferable",
          "Retry with an explicit key_type, or rely on a fetch schema/result that exposes a valid key type."));
    }
    return FetchKeys{std::move(*type), std::move(keys)};
  }
  // These members carry their type in their name, and their order is the precedence: with both
  // patent_numbers and urls filled, the patent numbers are fetched and the urls are ignored.
  static constexpr std::pair<std::string_view, std::string_view> kTypedMembers[] = {
      {"patent_numbers", "pn"}, {"publication_numbers", "pn"}, {"urls", "url"}};
  for (const auto& [member, type] : kTypedMembers) {
    if (std::vector<std::string> keys = nonblank_texts_of(executed_input, member); !keys.empty()) {
      return FetchKeys{std::string(type), std::move(keys)};
    }
  }
  return fail(fetch_argument_error("fetch input must contain a non-empty supported key array",
                                   "Retry with raw MCP arguments such as keys, patent_numbers, publication_numbers, "
                                   "or urls, depending on the server schema."));
}

std::optional<std::string> sparse_patent_metadata_warning(const std::vector<Json>& rows) {
  std::size_t patents = 0;
  std::size_t with_core = 0;
  for (const Json& row : rows) {
    if (!is_patent_row(row)) continue;
    ++patents;
    if (has_core_patent_fields(row)) ++with_core;
  }
  // Multiplying keeps the one-in-five test in whole numbers: 10 patents with 1 core row warn (5 <
  // 10), with 2 they do not (10 >= 10).
  if (patents < 8 || 5 * with_core >= patents) return std::nullopt;
  return concat("Search returned sparse patent metadata: ", with_core, "/", patents,
                " rows include core fields (patent_number/title/ipc/assignees/date/status). Consider refining "
                "assignees/date filters or fetching selected rows for enrichment.");
}

std::string search_query_of_input(const Json& executed_input) {
  const Json* query = json_member(executed_input, "query");
  // semantic_query is looked at only when "query" is not found; a blank text in "query" goes on to
  // the keywords instead.
  if (!query) query = json_member(executed_input, "semantic_query");
  if (std::optional<std::string> text = nonblank_text_of(query)) return std::move(*text);
  return join_texts(nonblank_texts_of(executed_input, "keywords"), " ");
}

std::vector<std::string> search_sources_of_input(const Json& executed_input) {
  std::vector<std::string> sources = nonblank_texts_of(executed_input, "sources");
  if (sources.empty()) sources.emplace_back("all");
  return sources;
}

std::optional<std::uint64_t> topk_limit_of_schema(const Json& input_schema) {
  const Json* maximum = json_member(json_member(json_member(input_schema, "properties"), "topk"), "maximum");
  if (!maximum || !maximum->is_number_integer()) return std::nullopt;
  // Without this test the unsigned read below would turn -1 into 18446744073709551615.
  if (!maximum->is_number_unsigned() && maximum->get<std::int64_t>() < 0) return std::nullopt;
  return maximum->get<std::uint64_t>();
}

Result<Json> finish_mcp_tool_result(const McpCallResultContext& context, Json result) {
  const McpTurnTool& tool = *context.tool;
  const ToolCapability capability = build_tool_capability(context.tool_call_name, "", tool.input_schema,
                                                          tool.server_name, tool.original_name, tool.role);
  const SearchFetchToolKind kind = classify_search_fetch_tool(capability);
  // Stamped before the kind and failure tests, so that results leaving early carry the fingerprint
  // as well.
  if (context.schema_digest) set_schema_fingerprint(result, *context.schema_digest);
  if (kind != SearchFetchToolKind::Fetch && kind != SearchFetchToolKind::Search) return result;
  // The payload is read once, for the failure test and for the rows.
  const ResultPayload view(result);
  if (failure_reported(view)) return result;
  // The cast moves nothing yet: the finisher takes a reference, and `view` stays usable until the
  // finisher returns.
  if (kind == SearchFetchToolKind::Fetch) return finish_fetch_result(context, view, std::move(result));
  return finish_search_result(context, view, std::move(result));
}

}  // namespace halvet
