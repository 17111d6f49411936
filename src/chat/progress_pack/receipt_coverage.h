#pragma once
// Two checks that tell the step-message builder when to add the tool recovery section:
// results of the current request that no receipt line accounts for, and lane tool
// envelope blocks that hold nothing but blank and "none" lines. Pure.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"

namespace halvet {

// The file name of a path or handle in ASCII lower case (after the last "/" or "\"), or
// nothing when it is blank.
std::vector<std::string> file_name_token(std::string_view path);

// The trimmed text of a non-blank string under `key` in `result_summary`, else at the top.
std::optional<std::string> result_text_field(const Json& record, std::string_view key);

// How many result records no receipt line covers: a "document_search " line covers every
// document search result; otherwise a line covers a record when it contains one of the
// record's file-name, continuation or process tokens, or, for a record without any, one
// of its tool-name tokens.
std::size_t count_uncovered_results(const std::vector<std::string>& receipt_lines, const std::vector<Json>& records);

// True when mode is 1, enabled is set, no message holds a tool result, and every
// <lane_tool_envelopes> block in the messages' first text parts holds only blank and
// "none" lines.
bool lane_tool_envelopes_empty(int mode, bool enabled, const std::vector<LlmMessage>& messages);

}  // namespace halvet
