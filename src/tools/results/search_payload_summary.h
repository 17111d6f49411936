#pragma once
// The summaries of the two payload shapes any tool may return: a search payload (rows of
// patents, papers or web hits with match counts) and a document-fetch result (one row per
// fetched document with its saved files and images). Every key is always written.
#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// matched_total, returned_count, top_patent_numbers (5), doc_identities (24),
// top_assignees (5, first spelling of a name ignoring ASCII case), result_files (or null),
// path_handles_count and path_handles_sample (4) of a search payload.
Json summarize_search_payload(const Json& payload);

// Path handles (6), session_file_paths_count, image_refs_sample (6), preview_rows (20
// compact rows), the image request state, manifest_path, key_type ("auto" when the call
// names none) and the total / success / failed counts of a document-fetch result.
Json summarize_fetch_result(const Json& arguments, const Json& result);

}  // namespace halvet::summary
