#pragma once
// The documents a text names: patent numbers, paper ids and links, gathered into key lists
// that never hold two entries equal up to ASCII case (the first form is kept); the value of
// one named parameter of a link; whether a link points at a patent or a paper.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace halvet {

// The host of the public patent search site and "/patent/", lower case (26 characters).
inline constexpr std::string_view kPatentPagePrefix = "patents.google.com/patent/";

// The value after the first "<name>=" anywhere in the text (case-sensitive) up to the next
// "&" or the end, trimmed; none when absent or empty. No decoding: "a%2Db" and "abc#top"
// come back as written.
std::optional<std::string> url_query_param(std::string_view text, std::string_view name);

struct DocumentKeys {
  std::vector<std::string> patent_numbers;
  std::vector<std::string> paper_ids;
  std::vector<std::string> urls;
  bool operator==(const DocumentKeys&) const = default;
};

using SeenKeys = std::unordered_set<std::string>;

// Adds the ASCII-lower-case form of every entry of the list to the set.
void seed_seen_keys(const std::vector<std::string>& list, SeenKeys& seen);

// Trims the value; appends it when its ASCII-lower-case form is new to the set.
void push_unique_key(std::vector<std::string>& list, SeenKeys& seen, std::string_view value);

// Appends the patent numbers (compacted, upper case), paper ids (lower case; those written
// as "paperId ..." first, then those of links) and links that the text names. Matches are
// taken left to right without overlap, so "US1234567B2,EP1234567A1" yields only the first.
void extract_document_keys(std::string_view text, DocumentKeys& keys);

// A non-empty patentId or paperId parameter, or the patent page prefix in any ASCII case.
bool is_patent_or_paper_link(std::string_view link);

}  // namespace halvet
