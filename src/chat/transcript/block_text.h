#pragma once
// Cleaning of chat text that goes back into a prompt: blocks the system injected earlier
// (recalled memory, tool context and ledgers, response-language and internal-skill blocks),
// the step context pack's lane tags and the dialogue lines it echoed are removed, runs of
// spaces inside a line's prose and runs of blank lines are collapsed. The patterns are compiled once per process.
#include <string>
#include <string_view>

#include "infra/regex.h"

namespace halvet {

// "frontend_only: N cards captured" of the evidence lane (group 1: N).
const Regex& card_count_pattern();
// The opening and closing tags of the context pack and its lanes.
const Regex& pack_tag_pattern();
// A recalled-memory, tool-context, tool-ledger, response-language or internal-skill block
// with its content.
const Regex& internal_block_pattern();
// A whole line "user: ..." or "assistant: ..." (case ignored, at least one character after
// the colon).
const Regex& role_echo_pattern();

// The text with every match of internal_block_pattern removed, found by a linear scan
// instead of the pattern (whose lazy match rescans to the end after each unclosed tag).
// Ill-formed UTF-8 is replaced first, as the pattern's own matching does.
std::string remove_internal_blocks(std::string text);
// Whether internal_block_pattern matches somewhere in the text (same scan).
bool contains_internal_block(std::string_view text);

// A blank text comes back unchanged. Otherwise: internal blocks removed; then line by line
// pack tags removed, each run of spaces between two non-space characters made one space,
// lines left blank by that dropped, and a role echo beside a line carrying a pack tag
// dropped; trailing white space of each line removed, blank lines at both ends removed, at
// most one empty line between paragraphs. Spaces stay as written in a line's indentation,
// in inline code spans, in fenced code blocks ("```" or "~~~", up to the closing fence or
// the end of the text) and in table rows (text starting with "|"), so code, nested lists
// and aligned tables keep their layout.
// Linear in the text's length.
std::string normalize_block_text(std::string text);

}  // namespace halvet
