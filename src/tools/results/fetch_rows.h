#pragma once
// Whether a tool result is a document-fetch result: rows of fetched documents with saved
// files, markdown, images or source identities, usually with success and failure totals.
#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/result_payload.h"

namespace halvet::summary {

// Yes when read_fetch_result_counts (without arguments) reads the result; else when the
// result's `results` is a non-empty array and its `total`, `success_count` or
// `failed_count` is a non-negative JSON integer, or an object row holds one of the
// fetch-row keys (session_file_path, file_path, saved_to, markdown, image_urls,
// image_refs, first_image_url, first_image_ref, source_identity).
bool is_fetch_rows_result(const Json& result);
bool is_fetch_rows_result(const ResultPayload& view);

}  // namespace halvet::summary
