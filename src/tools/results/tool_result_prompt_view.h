#pragma once
// The compact prompt view of a search result and the exact read plan that names the
// tool_result_read call returning a stored result's exact data.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

inline constexpr std::uint64_t kReadPlanCharLimit = 16000;
inline constexpr std::uint64_t kReadPlanArrayLimit = 10;

// The view of the given kind ("patent_paper_search" or "web_search") holding copies of the
// rows (also an empty list) and the fixed basis, completeness, omitted fields and paths
// and usage hint.
ToolResultPromptViewV1 build_search_prompt_view(std::string_view kind, std::vector<Json> rows);

// The patent and paper extraction's cards, else the web search extraction's row objects;
// none for other results. `arguments` may be null.
std::optional<ToolResultPromptViewV1> search_prompt_view(std::string_view tool_name, const Json* arguments,
                                                         const Json& result);

// "/results/<i>/markdown" (else under "items") of the first row with a non-blank markdown.
std::optional<std::string> markdown_row_pointer(const Json& payload);
// The pointer to the first of session_file_path, file_path, saved_to holding a non-blank
// text in the first row (of results, else items) that has one.
std::optional<std::string> file_path_row_pointer(const Json& payload);
// The rows array of find_rows_pointer holds an object, or is empty beside a returned or
// matched count.
bool has_row_shaped_results(const Json& payload);

// The plan of one stored source: only for the quality exact_structured; a markdown read
// (char_limit 16000), else a file-path read, else a rows read (array_limit 10); none
// otherwise. Callers that plan reads of stored results use this one function.
std::optional<ToolResultPreferredReadRequest> build_exact_read_plan(std::string_view artifact_ref,
                                                                    ToolResultRawSource source,
                                                                    ToolResultSourceQuality quality,
                                                                    const Json& payload);

// What the envelope's plan reads of the envelope.
struct EnvelopeReadPlanInputs {
  std::string_view artifact_ref;
  ToolResultRawSource preferred_read_source = ToolResultRawSource::wire_result;
  ToolResultSourceQuality preferred_read_quality = ToolResultSourceQuality::unknown;
  ToolResultReadMode preferred_read_mode = ToolResultReadMode::json_pointer;
  ToolResultSourceQuality raw_source_quality = ToolResultSourceQuality::unknown;
  bool json_pointer_supported = false;
  const Json* payload = nullptr;         // the payload the envelope reads
  const Json* result_summary = nullptr;  // the finished summary, null when absent
  bool manifest_given = false;
};

// build_exact_read_plan, else the 16000-character excerpt unless the source is exact,
// pointer-addressable and read by pointer; a bare plan for an exact structured result
// whose summary has a follow-up contract; none without a manifest.
std::optional<ToolResultPreferredReadRequest> envelope_exact_read_plan(const EnvelopeReadPlanInputs& in);

}  // namespace halvet
