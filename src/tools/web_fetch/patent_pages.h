#pragma once
// Document names of web_fetch: whether an address is a page of the public patent site
// (not one of its image links), the patent id and number of such a page (from the address,
// completed from the session's newest patent search replay), and the stem that names the
// page's cache and session files and its download index entry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document_fetch_runtime.h"

namespace halvet {

// The patent site's image storage host, and the public content host whose /patentimages
// path serves the same images.
inline constexpr std::string_view kPatentImageStorageHost = "patentimages.storage.googleapis.com";
inline constexpr std::string_view kPatentImageContentHost = "storage.googleapis.com";

// An address of the patent site's own host (parsed, a trailing dot ignored) that is not an
// image link and holds "patentid=" or the patent page prefix (trimmed, ASCII lower case).
bool is_patent_page_url(std::string_view url);

struct PatentFields {
  std::optional<std::string> patent_id;
  std::optional<std::string> patent_number;
  bool operator==(const PatentFields&) const = default;
};

// Nothing for other pages. Else the id from the "patentId" parameter or the number
// patterns, then the newest replay row under <downloads>/lumetra/search found by the
// lower-cased id or else by url_match_key: its id (when it has one) and its number.
PatentFields resolve_patent_fields(std::string_view url, bool is_patent_page,
                                   const std::filesystem::path& session_downloads);

// The usable rows of the newest run folder under <downloads>/lumetra/search, by id and by
// address; empty when there is none. Never fails.
DocumentSearchLookup load_patent_search_rows(const std::filesystem::path& session_downloads);

// Trimmed, without trailing "/", ASCII lower case.
std::string url_match_key(std::string_view url);
// "url:" and url_match_key: the identity of an ordinary web page.
std::string web_page_identity(std::string_view url);
// Trimmed, sanitize_slug; none when blank or when the slug is "item".
std::optional<std::string> slug_or_none(std::string_view text);
// The address without "https://" and "http://" anywhere, every character other than a
// Unicode letter or digit, "-" or "." made "_", cut to at most 120 bytes at a character
// boundary.
std::string url_file_stem(std::string_view url);
// "patent_" + slug of the number, else the id's slug, for patent pages; otherwise
// url_file_stem, "-" and the first 12 hex digits of the SHA-256 of web_page_identity.
std::string document_stem(std::string_view url, bool is_patent_page, const std::optional<std::string>& patent_id,
                          const std::optional<std::string>& patent_number);

}  // namespace halvet
