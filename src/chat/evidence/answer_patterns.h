#pragma once
// The five fixed patterns of the final answer's passes, compiled once on first use and
// shared read-only by every turn. Each runs under a match limit: model text that makes a
// pattern backtrack without end ends with the limit error instead of holding up the turn,
// and the pass that asked leaves its part of the text alone.
#include <cstdint>
#include <string_view>
#include <vector>

#include "infra/regex.h"

namespace halvet {

// Backtracking steps one match of these patterns may take. A line or link that matches
// needs few; the hostile cases (an image destination of "<a>" pieces that never closes, a
// "#" heading of thousands of blanks that fails at its end) reach it within a millisecond,
// where the wrapper's default lets them run for tens to hundreds of milliseconds. A very
// long image destination (a data URI of tens of kilobytes) also reaches it.
inline constexpr std::uint32_t kAnswerPatternMatchLimit = 10'000;

const Regex& markdown_image_regex();
const Regex& sources_heading_regex();
const Regex& provenance_boundary_notice_regex();
const Regex& decision_recommendation_signal_regex();
const Regex& decision_scoring_signal_regex();

// The pieces of a text between line feeds, each without one trailing carriage return
// (an empty text is one empty piece; a final line feed leaves an empty last piece).
std::vector<std::string_view> answer_lines(std::string_view text);

// Whether the line is a sources heading. A line on which the pattern hits its match limit
// counts as no heading; `limit_hit` is then set.
bool is_sources_heading_line(std::string_view line, bool& limit_hit);

// One WARN line naming the pattern whose match limit a pass hit.
void warn_answer_pattern_limit(std::string_view pattern_name, std::string_view pass);

}  // namespace halvet
