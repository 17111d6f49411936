#pragma once
// The citation markers of an answer normalised against the labels that really exist:
// unknown labels leave the markers, the lines whose markers changed are tidied, emptied
// list items and sources sections without an entry left disappear.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

struct NormalizedAnswer {
  std::string text;
  std::uint64_t unknown_labels = 0;  // marker labels dropped outside sources sections
};

// `known`: canonical labels (normalize_source_label). Code (fenced blocks, inline code) is
// kept byte for byte; outside it lines come back joined by line feeds (carriage returns
// before them dropped), runs of empty lines shrunk to one, and only lines whose markers
// changed are tidied.
NormalizedAnswer normalize_answer_markdown(std::string text, const std::set<std::string, std::less<>>& known);

// "- ", "* ", "+ " or digits, "." and a space, after leading white space.
bool is_list_item_line(std::string_view line);
// An entry of a sources section: a list item, or a line that opens with a bracketed label
// followed by text (not a link's target).
bool is_source_entry_line(std::string_view line);

}  // namespace halvet
