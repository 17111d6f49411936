#pragma once
// How a source is named wherever it turns up (a search row, a fetched document's metadata,
// an evidence card, the final answer): patent numbers, identity keys, the patent viewer's
// links, the canonical form of a URL and the source class of a URL. Keys and canonical
// URLs built by different callers from the same input compare equal byte for byte.
// Pure functions; none fails and none touches a file.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// The host name of the maker's patent viewer: `HALVET_PATENT_VIEWER_HOST`, read once on
// first use (trimmed, ASCII lower-cased); a placeholder host when unset or blank.
const std::string& patent_viewer_host();

// Trimmed, tabs, line feeds, carriage returns, blanks, "-" and "_" removed anywhere, ASCII
// upper-cased; a result of at least 7 ASCII letters and digits, else none. Any other
// character (a no-break space, "/", ".", a full-width digit) gives none.
std::optional<std::string> normalize_patent_number(std::string_view text);

// A figures-view link of the patent viewer ("#/fullText'figures..." in any letter case)
// turned into the full-text link of the same document ("#/fullText", a "/" before "?"
// dropped); every other input comes back trimmed. Empty for a blank input.
std::string patent_viewer_link(std::string_view text);

// patent_viewer_link, trimmed, every trailing "/" removed, ASCII lower-cased whole.
std::string canonical_source_url(std::string_view text);

// "patent:" / "paper:" and the trimmed, ASCII lower-cased id; none for a blank id.
std::optional<std::string> patent_key(std::string_view patent_id);
std::optional<std::string> paper_key(std::string_view paper_id);
// "pn:" and the normalised patent number; none when it does not normalise.
std::optional<std::string> patent_number_key(std::string_view patent_number);
// "url:" and the canonical URL; none when that is empty.
std::optional<std::string> url_key(std::string_view url);

// "patent", "paper", "news" or "web" by substring tests on the ASCII lower-cased text.
std::string_view classify_source_url(std::string_view url);

}  // namespace halvet
