#pragma once
// The search tokenizer shared by long-term memory recall and the MCP tool schema index:
// lower-cased words, letter-digit words, years, version numbers, and Han runs with their
// character bigrams and trigrams. Callers rely on the tokens being lower-case and compare
// them by exact membership.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

using TokenSet = std::set<std::string, std::less<>>;  // looked up by string_view too

// True for U+4E00..U+9FFF, the Han range the tokenizer and its callers test.
bool is_han_char(char32_t c);
// True when the text holds at least one character of that range.
bool contains_han_char(std::string_view text);

// The token set of a text:
//  - each run of Han characters, ASCII letters and digits, lower-cased: a run of digits is
//    kept only as a year (four digits, 1900..2100); a run of letters and digits is kept;
//    a run of letters (or mixed with other Han-class characters) is kept when longer than
//    one byte, not empty once normalised, and not a stop word made of one part; a run of
//    Han characters U+4E00..U+9FFF is kept normalised when at least 2 characters long,
//    and from 4 characters on also as all its 2- and 3-character n-grams;
//  - each version number "v1", "v2.1" ... (up to four parts), lower-cased.
TokenSet tokenize_for_recall(std::string_view text);
// The tokens of the text, or none for none.
TokenSet tokens_of_optional_text(const std::optional<std::string>& text);

// Lower-cased; ASCII letters, digits and Han characters kept; runs of white space, "_" and
// "-" become one blank; everything else dropped without a trace; trimmed.
std::string normalize_token_text(std::string_view text);

// Every run of n consecutive characters, first to last; empty when the text is shorter.
std::vector<std::string> char_ngrams(std::string_view text, std::size_t n);

}  // namespace halvet
