#pragma once
// The provenance record of generated outputs: which tool action made them, its direct
// inputs, the refs it generated, the upstream artifacts it declared and the limits of its
// trustworthiness (above all chart data typed into a script).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// The record for an exec run, a python run or a files write of a Python script holding
// literal chart data; an empty object for every other call. The summary is only read.
Json build_provenance(std::string_view tool_name, const Json* arguments, const Json& result, const Json& summary);

// The trimmed text of the object member `key` when it is a non-blank string.
std::optional<std::string> trimmed_string_field(const Json* value, std::string_view key);
// The trimmed non-blank string elements of an array; empty for anything else.
std::vector<std::string> trimmed_strings_of(const Json* value);
// Appends the trimmed text unless it is blank or already in the list.
void push_unique_trimmed(std::vector<std::string>& list, std::string_view text);
// Stores the trimmed text under `key` when it is present and not blank.
void put_trimmed_string(Json& object, std::string_view key, const std::optional<std::string>& text);
// Whether any of the summary's three lineage arrays has an element.
bool has_lineage_refs(const Json& summary);
// The trimmed, ASCII lower-cased path ends in ".py".
bool is_python_script_path(std::string_view path);
// The script plots (matplotlib, plt., seaborn, plotly) and assigns literal data ("= [",
// "=[", "np.array([", "celltext=") after ASCII lower-casing.
bool has_literal_chart_data(std::string_view script);

}  // namespace halvet::summary
