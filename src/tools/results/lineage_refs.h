#pragma once
// Lineage references of a tool result: the artifacts a result was read from, took as input
// or derived from, gathered from the summary, the result and the call's arguments.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// Writes source_artifact_refs, input_artifact_refs and derived_from_refs (each only when
// the summary lacks it and the list is not empty) and lineage_confidence. A
// tool_result_read call and a files materialize add the artifact they read from.
// Null arguments: none given.
void add_summary_lineage_refs(Json& summary, std::string_view tool_name, const Json* arguments, const Json& result);

// The references under the keys of an object, in key order, without repeats.
std::vector<std::string> collect_lineage_refs_at_keys(const Json& value, std::span<const std::string_view> keys);

// Writes the texts as an array under `key` when the list is not empty and the key absent.
void insert_string_list_if_absent(Json& summary, std::string_view key, const std::vector<std::string>& texts);

}  // namespace halvet::summary
