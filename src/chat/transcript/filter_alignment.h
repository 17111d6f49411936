#pragma once
// Search filters across the runs of the current request: which filters differ between
// runs, each run's own values of those, and whether a run's returned rows contradict the
// run's own filters (value filters, then the date range).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"

namespace halvet {

// The first object among the record's filters and the filters of its tool_input,
// raw_input and executed_input.
const Json* search_filters_of(const Json& record);
// Depth-first strings of a value: booleans, numbers as JSON text, trimmed non-blank
// strings, array elements; objects give nothing (scalar) or their member values in name
// order (value).
std::vector<std::string> flatten_scalar_strings(const Json& value);
std::vector<std::string> flatten_value_strings(const Json& value);
// Trimmed, nine traditional characters made simplified, Unicode lower-cased.
std::string canonical_filter_text(std::string_view text);
// ASCII letters, digits and "_" kept, letters lower-cased.
std::string normalize_field_key(std::string_view name);
// An integer that fits 64 signed bits, or the first eight ASCII digits of a string.
std::optional<std::int64_t> date_number_of(const Json& value);
bool has_date_number(const Json& value);

// "filters.KEY" for every filter whose canonical value sets differ between the runs (only
// keys every run gives a value for), in byte order.
std::vector<std::string> check_filter_alignment(const std::vector<const Json*>& records);
// A patent tool name, or a row with a patent field.
bool is_patent_like_run(const Json& record, const std::vector<const Json*>& rows);
// The run's own trimmed values of each misaligned filter.
std::map<std::string, std::vector<std::string>> filter_partition_of(const Json& record,
                                                                    const std::vector<std::string>& misaligned);
// Whether at least a fifth of at least three counted rows disagree with a value filter, or
// of at least three dated rows fall outside the date range.
bool check_rows_against_filters(const Json& record, const std::vector<const Json*>& rows, bool patent_like);

}  // namespace halvet
