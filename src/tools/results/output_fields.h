#pragma once
// Readers of the output fields a python run reports.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

// A string gives its trimmed text (nothing when blank); an array its trimmed non-blank
// string elements in order; anything else (null: absent) an empty list.
std::vector<std::string> json_string_list(const Json* value);

}  // namespace halvet
