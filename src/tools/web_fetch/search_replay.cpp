#include "tools/web_fetch/search_replay.h"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "documents/document_fetch_runtime.h"
#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/time.h"
#include "tools/web_fetch/download_cache.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

struct ReplayTexts {
  std::string_view tip;
  std::array<std::string_view, 3> read_guide;
};

constexpr ReplayTexts kWebReplayTexts{
    "Use tool result payload for answer; bundle is for replay and strict source URL resolution.",
    {"Default answer path: use the tool result payload or later tool_result_v2 envelope directly.",
     "For saved local follow-up, prefer exact_read_plan first, then files(path_ref=display_ref) or other canonical "
     "workspace refs before bundle recovery.",
     "Treat the replay bundle as audit/replay state, not as the primary reasoning interface."}};

constexpr ReplayTexts kStructuredReplayTexts{
    "Primary answer path: use structured search results directly in model context. Bundle is for replay/audit.",
    {"Default answer path: use patent.search/paper.search results or the later tool_result_v2 envelope directly.",
     "For replay or deeper local inspection, prefer exact_read_plan first, then files(path_ref=display_ref) or other "
     "canonical workspace refs before bundle recovery.",
     "Treat the replay bundle as audit/replay state, not as the primary reasoning interface."}};

std::string replay_stamp(SystemTime t) {
  const std::int64_t ms = epoch_ms(t);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(((ms % 1000) + 1000) % 1000));
  return format_utc(t, "%Y%m%dT%H%M%S") + millis;
}

std::string replay_path_text(const fs::path& path) { return sanitize_utf8(path.native()); }

// What both writers share: the folder, the rows file and its digest, the references.
struct WrittenRows {
  fs::path folder;
  fs::path rows_file;
  fs::path trace_file;
  std::string sha256;
  SearchReplayBundle bundle;
};

Result<WrittenRows> write_replay_rows(const fs::path& session_folder, const fs::path& search_root,
                                      std::string_view tool_call_id, std::span<const Json> rows,
                                      const ReplayTexts& texts) {
  Result<fs::path> downloads = session_downloads_dir(session_folder);
  if (!downloads) return fail(std::move(downloads.error()));
  const fs::path root = *downloads / search_root;
  if (Status made = create_dir_all(root); !made) return fail(std::move(made.error()));
  WrittenRows out;
  out.folder = root / (replay_stamp(now()) + "_" + sanitize_slug(tool_call_id));
  if (Status made = create_dir_all(out.folder); !made) return fail(std::move(made.error()));
  out.rows_file = out.folder / "results.ndjson";
  out.trace_file = out.folder / "search_trace.json";

  std::string content;
  for (const Json& row : rows) {
    Result<std::string> line = checked_json_text(row);
    if (!line) return fail(std::move(line.error()));
    content += *line;
    content += '\n';
  }
  if (Status written = write_file_replace(out.rows_file, content); !written) return fail(std::move(written.error()));
  Result<std::string> back = read_file_bytes(out.rows_file);
  if (!back) return fail(std::move(back.error()));
  out.sha256 = sha256_hex(*back);

  const std::string dir = replay_path_text(out.folder);
  const std::string trace = replay_path_text(out.trace_file);
  const std::string results = replay_path_text(out.rows_file);
  out.bundle.bundle_dir = dir;
  out.bundle.result_files = Json{{"bundle_dir", dir}, {"search_trace_json", trace}, {"results_ndjson", results}};
  out.bundle.quick_access = Json{{"recommended_order", Json::array({"search_trace_json", "results_ndjson"})},
                                 {"search_trace_json", trace},
                                 {"results_ndjson", results},
                                 {"tip", texts.tip}};
  for (std::string_view line : texts.read_guide) out.bundle.read_guide.emplace_back(line);
  return out;
}

Json replay_result_digest(const WrittenRows& written, std::size_t row_count) {
  return Json{{"path", replay_path_text(written.rows_file)}, {"sha256", written.sha256}, {"row_count", row_count}};
}

Json count_or_null_json(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Result<SearchReplayBundle> write_replay_trace(WrittenRows written, const Json& trace) {
  Result<std::string> text = checked_json_text(trace, 2);
  if (!text) return fail(std::move(text.error()));
  if (Status st = write_file_replace(written.trace_file, *text); !st) return fail(std::move(st.error()));
  return std::move(written.bundle);
}

}  // namespace

Result<SearchReplayBundle> persist_web_search_bundle(const fs::path& session_folder, std::string_view tool_call_id,
                                                     const Json& raw_input, std::string_view query,
                                                     std::string_view search_type, std::span<const Json> rows,
                                                     std::uint32_t total_available, std::uint64_t latency_ms) {
  Result<WrittenRows> written =
      write_replay_rows(session_folder, fs::path("web") / "search", tool_call_id, rows, kWebReplayTexts);
  if (!written) return fail(std::move(written.error()));
  Json trace = Json::object();
  trace["generated_at"] = rfc3339_utc_offset(now());
  trace["tool_call_id"] = std::string(tool_call_id);
  trace["raw_input"] = raw_input;
  trace["query"] = std::string(query);
  trace["search_type"] = std::string(search_type);
  trace["total_available"] = total_available;
  trace["returned_count"] = rows.size();
  trace["latency_ms"] = latency_ms;
  trace["result_digest"] = replay_result_digest(*written, rows.size());
  trace["quick_access"] = written->bundle.quick_access;
  trace["result_files"] = written->bundle.result_files;
  return write_replay_trace(std::move(*written), trace);
}

Result<SearchReplayBundle> persist_document_search_replay(const fs::path& session_folder,
                                                          std::string_view tool_call_id, const Json& raw_input,
                                                          const StructuredSearchOutcome& outcome,
                                                          std::uint64_t latency_ms) {
  Result<WrittenRows> written =
      write_replay_rows(session_folder, "document-search", tool_call_id, outcome.results, kStructuredReplayTexts);
  if (!written) return fail(std::move(written.error()));
  const std::size_t rows = outcome.results.size();
  Json trace = Json::object();
  trace["generated_at"] = rfc3339_utc_offset(now());
  trace["tool_call_id"] = std::string(tool_call_id);
  trace["raw_input"] = raw_input;
  trace["executed_input"] = outcome.executed_input;
  trace["route_decision"] = Json{{"tool_name", outcome.tool_name},
                                 {"sources", json_text_array(outcome.sources)},
                                 {"retry_trace_count", outcome.retry_trace.size()}};
  trace["query"] = outcome.query;
  trace["sources"] = json_text_array(outcome.sources);
  trace["matched_total"] = count_or_null_json(outcome.matched_total);
  trace["returned_count"] = outcome.returned_count;
  trace["topk_limit"] = count_or_null_json(outcome.topk_limit);
  trace["tool_name"] = outcome.tool_name;
  trace["total_found"] = rows;
  trace["warnings"] = json_text_array(outcome.warnings);
  trace["retry_trace"] = Json(outcome.retry_trace);
  trace["latency_ms"] = latency_ms;
  trace["result_summary"] = Json{{"matched_total", count_or_null_json(outcome.matched_total)},
                                 {"returned_count", outcome.returned_count},
                                 {"row_count", rows}};
  trace["result_digest"] = replay_result_digest(*written, rows);
  trace["quick_access"] = written->bundle.quick_access;
  trace["result_files"] = written->bundle.result_files;
  return write_replay_trace(std::move(*written), trace);
}

bool is_replay_folder(const fs::path& path) { return has_search_results_file(path); }

void merge_search_replay_keys(Json& result, const SearchReplayBundle& bundle) {
  if (!result.is_object()) return;
  result["result_files"] = bundle.result_files;
  result["quick_access"] = bundle.quick_access;
  result["read_guide"] = bundle.read_guide;
  result["bundle_dir"] = bundle.bundle_dir;
}

}  // namespace halvet
