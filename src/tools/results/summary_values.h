#pragma once
// Shared readers and shorteners of the tool-result summaries: loosely typed tool output in,
// small bounded JSON out. Every function is pure and never fails; a missing, null or
// mistyped member counts as absent.
//
// Reading rules used across the summaries:
//  - text: a JSON string trimmed of Unicode white space, taken only when not empty;
//  - count: a non-negative JSON integer only (no texts, no fractions);
//  - unsigned: what is_unsigned_integer_value accepts (a count, or a text of decimal
//    digits with an optional leading "+" that fits in 64 bits);
//  - flag: a JSON boolean;
//  - any value: anything but null, copied unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "runtime/session/mcp_session_records.h"
#include "tools/results/count_paths.h"

namespace halvet::summary {

// ---- Member readers ---------------------------------------------------------------------

// The member `key` when `value` is an object holding it with a value other than null.
const Json* present_member(const Json& value, std::string_view key);
const Json* present_member(const Json* value, std::string_view key);
// A non-negative JSON integer.
std::optional<std::uint64_t> count_value(const Json& value);
std::optional<std::uint64_t> count_at(const Json& value, std::string_view key);
// The trimmed text of a JSON string that is not blank.
std::optional<std::string> text_value(const Json& value);
std::optional<std::string> text_at(const Json& value, std::string_view key);
std::optional<std::string> text_at(const Json* value, std::string_view key);
std::optional<bool> flag_at(const Json& value, std::string_view key);
std::optional<std::uint64_t> unsigned_at(const Json& value, std::string_view key);
// The value at the end of a key path (nothing once a key is missing or a step is not an
// object); an empty path is the value itself.
const Json* value_at_path(const Json& value, std::span<const std::string_view> path);

// ---- Key path tables ----------------------------------------------------------------------

// 72 paths: 8 prefixes (outer) times 9 total keys (inner).
const std::vector<KeyPath>& matched_total_paths();
// 25 paths of returned counts.
const std::vector<KeyPath>& returned_count_paths();
// Counts are looked up in these tables with first_count_at_paths.

// ---- Helpers ------------------------------------------------------------------------------

// A non-negative JSON integer, or a trimmed text of decimal digits with an optional
// leading "+" that fits in 64 bits.
std::optional<std::uint64_t> is_unsigned_integer_value(const Json& value);

// Texts trimmed and cut to 260 characters at any depth; at depth 0 arrays and objects
// become {"type", "count"} stubs; deeper, arrays keep 6 elements plus a
// {"_truncated_items"} marker and objects 8 entries plus "_truncated_fields".
Json truncate_json_for_summary(const Json& value, std::size_t depth);

// Adds the source's entries whose keys the target lacks; existing target values stay.
// Does nothing unless both are objects.
void merge_json_object(Json& target, Json&& source);

// The alias test of the MCP records, under this namespace for its readers here.
using ::halvet::is_mcp_tool_name;

// Appends the trimmed text unless it is empty, "null"/"none" in any ASCII case, already in
// the list, or the list already holds `limit` texts.
void push_unique_string(std::vector<std::string>& list, std::string_view text,
                        std::optional<std::size_t> limit = std::nullopt);

// Artifact references of the values, each offered with push_unique_string: a text split at
// every comma, an array's text elements whole; other kinds and null pointers add nothing.
std::vector<std::string> collect_artifact_refs(std::span<const Json* const> values,
                                               std::optional<std::size_t> limit = std::nullopt);

// Texts of the items, or the "handle" texts of object items; trimmed, blank ones skipped.
std::vector<std::string> collect_handle_strings(std::span<const Json> items);
std::vector<std::string> collect_handle_strings(const Json& array);
// The text items of a JSON array, trimmed, blank and non-text items skipped.
std::vector<std::string> collect_trimmed_strings(const Json& array);

// The trimmed text unchanged when it is made only of ASCII letters, digits and - . / : = _;
// otherwise quoted with escapes (\" \\ \t \r \n \0, \u{hex} for other unprintable
// characters and combining marks).
std::string quote_command_arg(std::string_view text);
// The quoted command and arguments joined with single spaces, cut to 240 characters.
std::string format_command_line(std::string_view command, std::span<const std::string> args);
// format_command_line of the value's "command" text and "args" array.
std::optional<std::string> command_and_args_of(const Json& value);

struct WarningTexts {
  std::uint64_t count = 0;            // distinct non-blank warnings
  std::vector<std::string> warnings;  // the first 6 of them in byte order
};
WarningTexts collect_warning_texts(const Json& result);

// The result's "error": a trimmed non-blank text, or any other non-null value as compact
// JSON, cut to 240 characters.
std::optional<std::string> result_error_text(const Json& result);

// The first of "matched", "matched_count", "line_count", "count" that reads as unsigned.
std::optional<std::uint64_t> matched_line_count(const Json& result);

// The trimmed non-blank "patent_number" texts of the rows, at most n.
std::vector<std::string> collect_patent_numbers(std::span<const Json> rows, std::size_t n);

}  // namespace halvet::summary
