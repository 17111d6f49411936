#pragma once
// The files a finished tool call produced: the deliverable paths (normalize_tool_result)
// and the result paths kept with the finished call (normalize_result_paths), both ordered
// and duplicate-free, without the internal search index, document cache and search-trace
// files. Paths keep their written form; filters look at a comparison form (backslashes
// made "/", ASCII lower case). Only Python runs query the file system (canonical paths).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/result_payload.h"

namespace halvet {

// The elements of the first of rows, results, hits, docs, data.docs that is an array.
std::span<const Json> find_result_rows(const Json& value);

// The canonical form of a trimmed absolute path that exists; none otherwise.
std::optional<std::filesystem::path> canonical_existing_path(std::string_view text);

// Deliverables: fetch rows' saved files (and the manifest of a successful fetch), a
// search's bundle files, or output_paths, result_files and the fetch / search files by
// tool name; internal files dropped; Python runs keep files under existing output roots,
// other tools only files under "/downloads/".
std::vector<std::string> normalize_tool_result(std::string_view tool_name, const Json& result);
std::vector<std::string> normalize_tool_result(std::string_view tool_name, const ResultPayload& view);

// The result paths of the call: none for searches; the path / dest of files writes and
// moves; nothing for ask and skills (unless a fetch result); else the deliverables. Trace,
// ndjson and bundle-folder entries and blanks are dropped.
std::vector<std::string> normalize_result_paths(std::string_view tool_name, const Json& arguments,
                                                const Json& result);

}  // namespace halvet
