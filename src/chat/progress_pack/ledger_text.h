#pragma once
// Two pure helpers that keep the progress pack's texts short and on one line: the cleaner
// of every ledger line and stored reference, and the compaction of a past tool call's
// arguments into a small JSON value that still shows what the call was about.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace halvet {

// The limits of one compaction, in characters or elements.
struct CompactLimits {
  std::size_t value_chars = 160;    // a string compacted on its own, a path-like member, a cut object
  std::size_t inline_chars = 180;   // longest one-line string an ordinary member keeps whole
  std::size_t excerpt_chars = 80;   // excerpt of a long text
  std::size_t array_items = 4;      // elements of an array that are kept
  std::size_t max_depth = 3;        // objects at depth 0..2 are rebuilt, deeper ones become text
  std::size_t text_chars = 220;     // cut the caller applies to the compact text of the result
};

// Longest ledger line or stored reference, in characters (before the "..." of a cut).
inline constexpr std::size_t kLedgerTextMaxChars = 220;

// Trimmed; nothing when blank; every line feed turned into a blank; cut to 220 characters.
std::optional<std::string> clean_ledger_text(std::string_view text);

// The value compacted: strings cut; arrays to their first elements (members name what was
// left out); long or multi-line texts to their length and a short excerpt; objects below
// `max_depth` to their compact JSON text, cut. Path-like members stay readable.
Json compact_json_value(const Json& value, std::size_t depth, const CompactLimits& limits);

}  // namespace halvet
