#include "tools/web_fetch/patent_pages.h"

#include "documents/document_links.h"
#include "infra/crypto.h"
#include "infra/curl_url.h"
#include "infra/regex.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The host of kPatentPagePrefix.
constexpr std::string_view kPatentSiteHost = kPatentPagePrefix.substr(0, kPatentPagePrefix.find('/'));

constexpr std::size_t kMaxUrlStemBytes = 120;
constexpr std::size_t kWebStemHashDigits = 12;


std::string erase_every(std::string text, std::string_view part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

const Regex& non_stem_character() {
  static const Regex regex = Regex::must_compile(R"([^\p{L}\p{N}.\-])");
  return regex;
}

}  // namespace

bool is_patent_page_url(std::string_view url) {
  const std::string text = ascii_lower(trim(url));
  if (text.empty()) return false;
  // Only the site's own host names patents: a "patentId" parameter on any other host is
  // an ordinary page, so it can never take a patent's cache entry.
  const CurlUrlPtr parsed = parse_web_url(text);
  if (!parsed) return false;
  std::optional<std::string> host = curl_url_host_lower(parsed.get());
  if (!host) return false;
  if (host->ends_with('.')) host->pop_back();
  if (*host != kPatentSiteHost) return false;
  const std::string path = curl_url_part(parsed.get(), CURLUPART_PATH).value_or("");
  if (contains_text(path, "/patentimages/")) return false;
  const std::string query = curl_url_part(parsed.get(), CURLUPART_QUERY).value_or("");
  return path.starts_with("/patent/") || contains_text(query, "patentid=");
}

std::string web_page_identity(std::string_view url) { return "url:" + url_match_key(url); }

DocumentSearchLookup load_patent_search_rows(const fs::path& session_downloads) {
  return load_search_rows_lookup(session_downloads / "lumetra" / "search");
}

PatentFields resolve_patent_fields(std::string_view url, bool is_patent_page, const fs::path& session_downloads) {
  if (!is_patent_page) return {};
  std::optional<std::string> id = url_query_param(url, "patentId");
  if (!id) id = patent_id_from_url(url);
  const DocumentSearchLookup rows = load_patent_search_rows(session_downloads);
  const DocumentSearchHit* row = id ? rows.find_by_patent_id(ascii_lower(*id)) : nullptr;
  if (!row) row = rows.find_by_url(url_match_key(url));
  if (!row) return {id, std::nullopt};
  return {row->patent_id ? row->patent_id : id, row->patent_number};
}

std::string url_match_key(std::string_view url) { return trim_trailing_slashes(url); }

std::optional<std::string> slug_or_none(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string slug = sanitize_slug(trimmed);
  if (slug == "item") return std::nullopt;
  return slug;
}

std::string url_file_stem(std::string_view url) {
  std::string text = erase_every(erase_every(std::string(url), "https://"), "http://");
  Result<std::string> replaced = non_stem_character().replace_all(text, "_");
  std::string stem = replaced ? std::move(*replaced) : sanitize_utf8(text);
  if (stem.size() > kMaxUrlStemBytes) {
    std::size_t cut = kMaxUrlStemBytes;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

std::string document_stem(std::string_view url, bool is_patent_page, const std::optional<std::string>& patent_id,
                          const std::optional<std::string>& patent_number) {
  if (is_patent_page && patent_number) {
    const std::string_view number = trim(*patent_number);
    if (!number.empty()) {
      if (std::string slug = sanitize_slug(number); slug != "item") return "patent_" + slug;
    }
  }
  if (is_patent_page && patent_id) {
    if (auto slug = slug_or_none(*patent_id)) return *slug;
  }
  // The readable part of two addresses may be the same (cut or cleaned alike); the digest
  // of the identity keeps their files apart.
  return url_file_stem(url) + "-" + sha256_hex(web_page_identity(url)).substr(0, kWebStemHashDigits);
}

}  // namespace halvet
