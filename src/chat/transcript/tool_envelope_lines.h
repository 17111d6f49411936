#pragma once
// Selection of the tool lines shown in the context pack's tool lane: lines that say nothing
// the model can reuse (questions to the user, plain reads and searches, skill listings,
// reads of stored results, personal paths) are left out, repeats keep their newest copy,
// and the rest is ordered by class (things made with handles, then searches with counts,
// then fetches, then the rest), newest first within a class.
#include <string>
#include <vector>

namespace halvet {

// `lines` oldest first, each possibly with leading "- " bullets; returns the line bodies
// (bullets removed) in lane order. Pure.
std::vector<std::string> select_tool_envelope_lines(const std::vector<std::string>& lines);

}  // namespace halvet
