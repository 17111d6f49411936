#pragma once
// Reading the program's log back: its lines and its structured "[event] " entries.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvet::testing {

// The lines of `text` that hold `needle`, without their line breaks, in order.
std::vector<std::string> lines_with(std::string_view text, std::string_view needle);

// The "fields" object of every "[event] " entry of the named event in `log`, in the order
// written. An entry the logger cut at its line limit (ending in "...[truncated]") is no
// JSON any more and is skipped; any other entry that does not parse fails the test.
std::vector<nlohmann::json> log_events(std::string_view log, std::string_view name);

}  // namespace halvet::testing
