#pragma once
// The current request's tool results condensed for the next step: one receipt line per
// distinct protocol receipt ("<label> key=value ..."), one continuation sentence, and the
// readers of a tool-result record that the progress pack, the ledger lines and the turn
// context index share. The line form is read by other code by its tokens
// ("remaining_count=0", "outputs=", "status=failed", the label `result_reuse`), so it is
// an interface, not a display format. Everything here is pure and never fails: a value of
// an unexpected type counts as absent.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

using ReceiptKeys = std::initializer_list<std::string_view>;

// Each key is looked up in `result_summary` (when it is an object) and then at the top
// level; the first value that qualifies wins. Text: a string with non-blank trimmed text
// (returned trimmed). Count: a non-negative integer. Flag: a boolean. Refs: a value that
// refs_text turns into a text.
std::optional<std::string> receipt_text_field(const Json& record, ReceiptKeys keys);
std::optional<std::uint64_t> receipt_count_field(const Json& record, ReceiptKeys keys);
std::optional<bool> receipt_flag_field(const Json& record, ReceiptKeys keys);
std::optional<std::string> receipt_refs_field(const Json& record, ReceiptKeys keys);

// A string's trimmed text when not blank; an array's first 12 non-blank string elements,
// trimmed and joined with ","; nothing otherwise.
std::optional<std::string> refs_text(const Json* value);

// Appends "key=value" (value cut to `cap` characters, "..." added) when the value is present.
void push_receipt_field(std::vector<std::string>& tokens, std::string_view key,
                        const std::optional<std::string>& value, std::optional<std::size_t> cap);

// "wire_result" or "primary_payload".
std::string_view raw_source_text(ToolResultRawSource source);

// True when the record's trimmed `request_id` equals the trimmed id, or its trimmed
// `artifact_ref` starts with "tr_" + sanitize_slug(id) + "_". A blank id matches nothing.
bool matches_request_artifact(const Json& record, std::string_view request_id);

// The record's `result_category` (a plain string or a one-key object), else the one in
// its `result_summary`; none when neither parses.
std::optional<ToolResultCategory> tool_result_category(const Json& record);

// Up to three follow-up refs without repeats: the display ref, the recovery ref and the
// read request's artifact ref.
std::vector<std::string> collect_result_refs(const Json& record);

// The tool label of a tool name: the text after its last "__", trimmed, ASCII lower case.
std::string receipt_tool_label(std::string_view tool_name);

// One line per distinct protocol receipt of the request, in message and part order.
std::vector<std::string> build_protocol_receipt(const std::vector<LlmMessage>& messages,
                                                std::string_view request_id);

// One of four fixed continuation sentences, or none when the request has no results.
std::optional<std::string> render_tool_runtime_state(const std::vector<LlmMessage>& messages,
                                                     std::string_view request_id);

}  // namespace halvet
