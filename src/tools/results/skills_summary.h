#pragma once
// Summaries of skills tool calls: the listing, the loading of one skill, and every other
// action (with the extra fields of a script run).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

// The counts object the result itself reports under "summary" (total, official_count,
// user_count, active_count, disabled_count, each when not null), or nothing.
std::optional<Json> read_skills_list_counts(const Json& result);

Json summarize_skills_list(std::string_view action, std::span<const Json> skills, const Json& result,
                           const std::optional<std::string>& error, const WarningTexts& warnings);
Json summarize_skill_load(std::string_view action, const Json& result, const std::optional<std::string>& error,
                          const WarningTexts& warnings);
Json summarize_skills_action(std::string_view action, std::span<const Json> skills, const Json& result,
                             const std::optional<std::string>& error, const WarningTexts& warnings);

// The action (arguments' text, else the result's, else empty), the skills list, the error
// and warnings read from the result, and the builder the action selects ("list", "load",
// anything else; compared exactly).
Json summarize_skills_result(const Json& arguments, const Json& result);

}  // namespace halvet::summary
