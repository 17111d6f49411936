/*
 * Reduces a tool's arguments and result to one small JSON object. Dispatch looks at the shape of
 * the result first and at the tool name second, and falls back to a generic summary of counts,
 * handles and a preview. The runtime and mcp summaries start from that generic object and add
 * members to it, while the other per-tool builders in the anonymous namespace start from an empty
 * one. Values are read through small accessors that turn a missing member into an empty text or
 * null, so a malformed result still gives a summary.
 */
#include "tools/results/tool_result_summary.h"

#include <optional>
#include <string>
#include <vector>

#include "infra/text.h"
#include "tools/results/exec_summary.h"
#include "tools/results/fetch_rows.h"
#include "tools/results/files_summary.h"
#include "tools/results/images_summary.h"
#include "tools/results/json_text_prefix.h"
#include "tools/results/mcp_discovery.h"
#include "tools/results/read_summary.h"
#include "tools/results/result_extraction.h"
#include "tools/results/result_normalize.h"
#include "tools/results/search_payload_summary.h"
#include "tools/results/semantic_preview.h"
#include "tools/results/skills_summary.h"
#include "tools/results/summary_values.h"
#include "tools/results/tool_result_category.h"
#include "tools/results/web_search_summary.h"

namespace halvet::summary {

namespace {

constexpr std::size_t kSummaryHandleSample = 4;
constexpr std::size_t kSummaryWebRows = 4;
// Limit on an MCP payload's compact text: up to and including this length the payload is embedded
// whole, above it only an excerpt is.
constexpr std::size_t kPrimaryPayloadChars = 2200;

void put_handles(Json& out, const Json& result) {
  PathHandlesSample handles = path_handles_summary(result, kSummaryHandleSample);
  out["path_handles_count"] = handles.count;
  out["path_handles_sample"] = Json(std::move(handles.sample));
}

// The member's text unchanged (not trimmed), else the empty text.
std::string raw_text_at(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

// The member's text (trimmed), else the empty text.
std::string text_or_empty(const Json& value, std::string_view key) { return text_at(value, key).value_or(""); }

// The `key` entry when present (its text, or the empty text when not a text), else the
// `fallback` entry's text, else the empty text.
std::string ref_or_fallback(const Json& value, std::string_view key, std::string_view fallback) {
  if (json_member(value, key) != nullptr) return text_or_empty(value, key);
  return text_or_empty(value, fallback);
}

// A copy of the member (any kind), or null.
Json member_or_null(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member != nullptr ? *member : Json(nullptr);
}

// "failed" when the result holds an "error" that is not null (an empty text included).
const char* run_status(const Json& result) {
  const Json* error = json_member(result, "error");
  return error != nullptr && !error->is_null() ? "failed" : "completed";
}

// Argument members that are missing come out as empty text, a missing line count as 0 and missing
// preview_meta members as null, so a reader finds the same keys whatever the action was.
Json files_summary(const Json& arguments, const Json& result) {
  Json out = Json::object();
  out["action"] = raw_text_at(arguments, "action");
  out["path_ref"] = ref_or_fallback(arguments, "path_ref", "path");
  out["dest_ref"] = ref_or_fallback(arguments, "dest_ref", "dest");
  out["pattern"] = text_or_empty(arguments, "pattern");
  out["matched_lines"] = matched_line_count(result).value_or(0);
  put_handles(out, result);
  Json meta = Json::object();
  for (const char* key : {"lines", "count", "range", "total_matches", "truncated"}) {
    meta[key] = member_or_null(result, key);
  }
  out["preview_meta"] = std::move(meta);
  merge_json_object(out, summarize_files_write_state(arguments_or_null(arguments), result));
  add_recovery_refs(out, result, false);
  return out;
}

// The status depends on the error member alone. A script that ends with exit_code 1 but reports no
// error reads "completed", and the success and exit_code members copied beside it tell the rest.
Json python_summary(const Json& arguments, const Json& result) {
  Json out = Json::object();
  out["action"] = raw_text_at(arguments, "action");
  out["status"] = run_status(result);
  out["script_ref"] = ref_or_fallback(arguments, "script_ref", "script");
  out["cwd_ref"] = ref_or_fallback(arguments, "cwd_ref", "cwd");
  for (const char* key : {"success", "exit_code", "duration_ms"}) out[key] = member_or_null(result, key);
  put_handles(out, result);
  add_recovery_refs(out, result, false);
  return out;
}

// The url comes from the arguments but the file path from the result, since the place a document
// was saved to is known only after the fetch.
Json web_fetch_summary(const Json& arguments, const Json& result) {
  Json out = Json::object();
  out["url"] = text_or_empty(arguments, "url");
  out["status"] = run_status(result);
  out["file_path"] = ref_or_fallback(result, "file_path", "saved_to");
  put_handles(out, result);
  merge_json_object(out, summarize_document_read(result));
  add_recovery_refs(out, result, false);
  return out;
}

// Keeps the first four readable rows but goes on counting the others, so the count is not limited
// by the sample. Entries that read_web_result_row cannot read are skipped and not counted.
Json web_search_summary(const Json& arguments, const Json& result) {
  std::vector<WebResultRow> rows;
  std::uint64_t accepted = 0;
  for (const Json& raw : find_result_rows(result)) {
    std::optional<WebResultRow> row = read_web_result_row(raw);
    if (!row) continue;
    ++accepted;
    if (rows.size() < kSummaryWebRows) rows.push_back(std::move(*row));
  }
  // A count stated by the result wins, then the length of a bare array, then the rows accepted
  // above. With 10 entries of which 9 are readable, a bare array without a stated count gives 10,
  // and an object without one gives 9.
  std::uint64_t returned = accepted;
  if (auto count = returned_count_of(result)) {
    returned = *count;
  } else if (result.is_array()) {
    returned = result.size();
  }
  return build_web_search_summary(text_at(arguments, "query"), text_at(arguments, "type").value_or("web"), result,
                                  rows, returned, matched_total_of(result));
}

// Cuts the rows in place to the sample size. The counts were taken by the extraction and are
// passed on unchanged, so they still describe the full set.
Json mcp_search_rows_summary(const Json& result, WebSearchRows&& found) {
  if (found.rows.size() > kSummaryWebRows) found.rows.resize(kSummaryWebRows);
  return build_web_search_summary(found.query, "web", result, found.rows, found.returned_count, found.matched_total);
}

// Counts and preview are taken from the extracted payload, but handles and recovery refs from the
// whole result, because those may lie outside the payload.
Json generic_summary(std::string_view tool_name, const ResultPayload& view) {
  const Json& result = view.result();
  const Json& payload = view.payload();
  Json out = Json::object();
  out["status"] = result_reports_error(view) ? "failed" : "completed";

  // Each count has its own chain of fallbacks, and the source of a value matters later:
  // total_count uses the matched count, then the returned count found by returned_count_of, then
  // the array length, but not success_count. For an array of 5 where no count is found, matched is
  // 0, returned 5 and total 5. For an object with only success_count 3 to go by, matched is 0,
  // returned 3 and total 0.
  const std::optional<std::uint64_t> matched_paths = matched_total_of(payload);
  std::optional<std::uint64_t> matched = matched_paths;
  if (!matched) matched = unsigned_at(payload, "total_tools");
  if (!matched) matched = unsigned_at(payload, "total_matches");
  const std::optional<std::uint64_t> returned_paths = returned_count_of(payload);
  const std::optional<std::uint64_t> element_count =
      payload.is_array() ? std::optional<std::uint64_t>(payload.size()) : std::nullopt;
  std::optional<std::uint64_t> returned = returned_paths ? returned_paths : element_count;
  if (!returned) returned = unsigned_at(payload, "success_count");
  out["matched_count"] = matched.value_or(0);
  out["returned_count"] = returned.value_or(0);
  out["total_count"] = matched ? *matched : returned_paths ? *returned_paths : element_count.value_or(0);

  const bool mcp = is_mcp_tool_name(tool_name);
  if (!mcp) out["preview"] = truncate_json_for_summary(payload, 2);
  put_handles(out, result);
  add_recovery_refs(out, result, false);

  if (mcp) {
    // The semantic preview is taken out of the row before the row is merged, so it appears once,
    // under "preview", and not a second time under its own name. Without one, the discovery
    // summary of the payload fills the same member.
    Json row = semantic_preview_of(tool_name, view);
    std::optional<Json> preview;
    if (auto it = row.find("semantic_preview"); it != row.end()) {
      preview = std::move(*it);
      row.erase(it);
    }
    out["preview"] = preview ? std::move(*preview) : summarize_mcp_discovery_result(payload);
    merge_json_object(out, std::move(row));
    // total_chars measures the full text even though the prefix is bounded, which is why it can
    // decide between the two forms. A payload of 2200 characters is embedded as JSON; one of 2201
    // becomes a text excerpt marked as truncated.
    JsonTextPrefix text = compact_json_prefix(payload, kPrimaryPayloadChars);
    out["primary_payload_size_chars"] = text.total_chars;
    if (text.total_chars <= kPrimaryPayloadChars) {
      out["primary_payload"] = payload;
      out["primary_payload_truncated"] = false;
    } else {
      out["primary_payload_excerpt"] = std::move(text.prefix);
      out["primary_payload_truncated"] = true;
    }
  }
  // Reads back the count stored by put_handles, so it has to run after that call.
  if (out["path_handles_count"] == 0) out["path_handles_note"] = "No path handles published.";
  return out;
}

// The first text under `key` in the value or in its object members, one level down.
const Json* text_near_top(const Json& value, std::string_view key) {
  // The value's own member wins, but only if it is a text; otherwise the search goes on in the
  // members in their iteration order. The returned pointer refers into `value`, which must outlive
  // it.
  if (const Json* own = json_member(value, key); own != nullptr && own->is_string()) return own;
  if (!value.is_object()) return nullptr;
  for (const auto& [name, member] : value.items()) {
    if (const Json* inner = json_member(member, key); inner != nullptr && inner->is_string()) return inner;
  }
  return nullptr;
}

// The pinned packages of a runtime result: the name==version lines of its requirements
// text (or of the preview of it), the first 60.
Json pinned_packages(const Json& result) {
  constexpr std::size_t kPackages = 60;
  const Json* text = text_near_top(result, "requirements_txt");
  if (text == nullptr) text = text_near_top(result, "requirements_txt_preview");
  Json packages = Json::array();
  if (text == nullptr) return packages;
  // `rest` is a view into the result's own text, so no line is copied until it is accepted. The
  // cap counts accepted packages, not lines read.
  for (std::string_view rest = text->get_ref<const std::string&>(); !rest.empty() && packages.size() < kPackages;) {
    const std::size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    // The last line may lack a newline; emptying `rest` then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Comments and environment markers are cut before the search for "==", because a marker can
    // contain one itself. `foo; python_version == "3.9"` shrinks to `foo` and is skipped, while
    // `foo==1.2 ; python_version > "3.8"  # note` is kept as `foo==1.2`.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = trim(line.substr(0, hash));
    if (const std::size_t semi = line.find(';'); semi != std::string_view::npos) line = trim(line.substr(0, semi));
    const std::size_t pin = line.find("==");
    // Both sides of the pin must be non-empty: `==1.0` has its pin at 0, and `foo==` has pin 3 and
    // length 5, so 3 + 2 reaches the end and the line is skipped.
    if (pin == std::string_view::npos || pin == 0 || pin + 2 >= line.size()) continue;
    packages.push_back(std::string(line));
  }
  return packages;
}

// The runtime tool: the generic summary, whose preview may drop fields of a long status,
// with what the model acts on kept whole: the readiness flags (every boolean at the top),
// the status and error, the python version and the pinned packages.
Json runtime_summary(std::string_view tool_name, const ResultPayload& view) {
  const Json& result = view.result();
  Json out = generic_summary(tool_name, view);
  // Built from the raw result and not from the preview, so the flags survive whatever the preview
  // drops. A result that is not an object gives an empty readiness object.
  Json flags = Json::object();
  if (result.is_object()) {
    for (const auto& [key, value] : result.items()) {
      if (value.is_boolean()) flags[key] = value;
    }
  }
  out["readiness"] = std::move(flags);
  // Null and missing members are left out here, unlike in the per-tool summaries that write null.
  // Texts are capped at 600 characters and other kinds are reduced at depth 2, which keeps a long
  // error from filling the summary.
  for (const char* key : {"status", "error", "runtime_env_kind", "active_python_path"}) {
    if (const Json* value = json_member(result, key); value != nullptr && !value->is_null()) {
      // The summary's own "status" says whether the call failed; the runtime's is beside it.
      out[std::string_view(key) == "status" ? std::string("runtime_status") : std::string(key)] = value->is_string() ? Json(truncate_chars(value->get<std::string>(), 600))
                                                              : truncate_json_for_summary(*value, 2);
    }
  }
  if (const Json* version = text_near_top(result, "python_version")) out["python_version"] = *version;
  out["packages"] = pinned_packages(result);
  return out;
}

// One server of an mcp result as the model needs it: its state and its tool aliases.
Json mcp_server_line(const Json& server) {
  constexpr std::size_t kToolsPerServer = 24;
  Json out = Json::object();
  // Missing members are written as null, so server lines have these keys in common and can be
  // compared.
  for (const char* key : {"name", "status", "enabled", "transport", "tool_count", "last_error"}) {
    out[key] = member_or_null(server, key);
  }
  Json aliases = Json::array();
  if (const Json* tools = json_member(server, "tools"); tools != nullptr && tools->is_array()) {
    for (const Json& tool : *tools) {
      if (aliases.size() == kToolsPerServer) break;
      if (auto alias = text_at(tool, "name")) aliases.push_back(std::move(*alias));
    }
    // Compares the tools listed with the aliases kept, so the flag is set when the cap of 24 ends
    // the loop and also when an entry without a name was passed over.
    if (tools->size() > aliases.size()) out["tools_truncated"] = true;
  }
  out["tool_aliases"] = std::move(aliases);
  return out;
}

// The mcp tool: the generic summary with, per server (the first 24), what the model acts on
// next, and the call's message and deleted name.
Json mcp_tool_summary(std::string_view tool_name, const ResultPayload& view) {
  constexpr std::size_t kServers = 24;
  const Json& result = view.result();
  Json out = generic_summary(tool_name, view);
  Json servers = Json::array();
  if (const Json* listed = json_member(result, "servers"); listed != nullptr && listed->is_array()) {
    for (const Json& server : *listed) {
      // Tested before the append, so exactly 24 servers carry no flag; a 25th sets it and ends the
      // loop.
      if (servers.size() == kServers) {
        out["servers_truncated"] = true;
        break;
      }
      servers.push_back(mcp_server_line(server));
    }
  }
  // A result may describe a single server instead of a list, or beside it. It gets the same line
  // format, while "servers" is written even when empty.
  if (const Json* one = json_member(result, "server"); one != nullptr && one->is_object()) {
    out["server"] = mcp_server_line(*one);
  }
  out["servers"] = std::move(servers);
  for (const char* key : {"message", "deleted_name"}) {
    if (auto text = text_at(result, key)) out[key] = std::move(*text);
  }
  return out;
}

}  // namespace

// Wraps the result in a temporary view that lives until the other overload returns, which is long
// enough because the summary is returned by value.
Json summarize_tool_result(std::string_view tool_name, const Json& arguments, const Json& result) {
  return summarize_tool_result(tool_name, arguments, ResultPayload(result));
}

// The order of the tests is the rule here. Shape tests come before names, so a search payload
// returned by "files" is summarised as a search. Name tests are exact, and the looser row
// extraction runs only after them, so it cannot take over a result that has a dedicated summary.
Json summarize_tool_result(std::string_view tool_name, const Json& arguments, const ResultPayload& view) {
  const Json& result = view.result();
  const Json* args = arguments_or_null(arguments);
  // A raw search payload is summarised in place rather than through a copy.
  if (is_search_result_payload(result)) return summarize_search_payload(result);
  // Here the search payload comes back as a value of its own, derived from the arguments and the
  // view, so it is held in a local while it is summarised.
  if (std::optional<Json> search = query_value_of_result(args, view)) return summarize_search_payload(*search);
  if (is_fetch_rows_result(view)) return summarize_fetch_result(arguments, result);
  if (tool_name == "exec") return summarize_exec_result(arguments, result);
  if (tool_name == "files") return files_summary(arguments, result);
  if (tool_name == "python") return python_summary(arguments, result);
  if (tool_name == "fetch" || tool_name == "web_fetch") return web_fetch_summary(arguments, result);
  if (tool_name == "images") return summarize_images_analyze(arguments, result);
  if (tool_name == "search" || tool_name == "web_search") return web_search_summary(arguments, result);
  if (tool_name == "skills") return summarize_skills_result(arguments, result);
  if (tool_name == "tool_result_read") return summarize_tool_result_read(arguments, result);
  if (tool_name == "runtime") return runtime_summary(tool_name, view);
  if (tool_name == "mcp") return mcp_tool_summary(tool_name, view);
  // The last attempt before the generic summary: a tool with no branch above may still return rows
  // that read as web search results.
  if (std::optional<WebSearchRows> found = extract_search_result_rows(tool_name, args, view)) {
    return mcp_search_rows_summary(result, std::move(*found));
  }
  return generic_summary(tool_name, view);
}

}  // namespace halvet::summary
