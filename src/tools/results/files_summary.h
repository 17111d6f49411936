#pragma once
// Partial summaries merged into larger ones: the state of a files write or line-window read,
// and the facts of a document read.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// Inserts the text under `key` when a text is given and the key is not yet present.
void insert_text_if_absent(Json& object, std::string_view key, std::optional<std::string> text);

// write_id, sequence and chunk sizes, byte and chunk totals, commit flags and the line
// window of a files result; "action" comes from the arguments only (null: no arguments).
Json summarize_files_write_state(const Json* arguments, const Json& result);

// cached, file_path (else saved_to), line and char counts, the first 6 sections with their
// count, and path_handles_count (always present).
Json summarize_document_read(const Json& result);

}  // namespace halvet::summary
