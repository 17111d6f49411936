#pragma once
// The turn's cited-count diagnostics: whether the search results seen so far offer the
// `cited_count` field of their rows, and how many rows carry a value for it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/evidence/answer_evidence.h"
#include "infra/json.h"

namespace halvet {

// Folds one tool result in; a result that is not a search result changes nothing.
void build_citation_diagnostics(CitedCountDiagnostics& diagnostics, std::string_view tool_name, const Json& payload);

}  // namespace halvet
