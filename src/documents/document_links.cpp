#include "documents/document_links.h"

#include "documents/document_fetch_runtime.h"
#include "documents/document_scope.h"
#include "infra/text.h"

namespace halvet {

namespace {

// Every match of the pattern, left to right; none when the search fails.
std::vector<Match> scope_matches(ScopePattern pattern, std::string_view text) {
  Result<std::vector<Match>> found = scope_regex(pattern).find_all(text);
  return found ? std::move(*found) : std::vector<Match>{};
}

}  // namespace

std::optional<std::string> url_query_param(std::string_view text, std::string_view name) {
  const std::string needle = concat(name, "=");
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(at + needle.size());
  if (const std::size_t amp = value.find('&'); amp != std::string_view::npos) value = value.substr(0, amp);
  value = trim(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

void seed_seen_keys(const std::vector<std::string>& list, SeenKeys& seen) {
  for (const std::string& entry : list) seen.insert(ascii_lower(entry));
}

void push_unique_key(std::vector<std::string>& list, SeenKeys& seen, std::string_view value) {
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return;
  if (seen.insert(ascii_lower(trimmed)).second) list.emplace_back(trimmed);
}

void extract_document_keys(std::string_view text, DocumentKeys& keys) {
  SeenKeys seen_numbers;
  SeenKeys seen_papers;
  SeenKeys seen_urls;
  seed_seen_keys(keys.patent_numbers, seen_numbers);
  seed_seen_keys(keys.paper_ids, seen_papers);
  seed_seen_keys(keys.urls, seen_urls);
  for (const Match& m : scope_matches(ScopePattern::patent_number, text)) {
    if (auto number = m.group(1)) push_unique_key(keys.patent_numbers, seen_numbers, compact_patent_number(*number));
  }
  for (const Match& m : scope_matches(ScopePattern::paper_id, text)) {
    if (auto id = m.group(1)) push_unique_key(keys.paper_ids, seen_papers, ascii_lower(trim(*id)));
  }
  for (const Match& m : scope_matches(ScopePattern::url, text)) {
    const std::string_view link = trim(m.text());
    if (link.empty()) continue;
    push_unique_key(keys.urls, seen_urls, link);
    if (auto paper = url_query_param(link, "paperId")) push_unique_key(keys.paper_ids, seen_papers, ascii_lower(trim(*paper)));
  }
}

bool is_patent_or_paper_link(std::string_view link) {
  if (url_query_param(link, "patentId") || url_query_param(link, "paperId")) return true;
  return contains_text(ascii_lower(link), kPatentPagePrefix);
}

}  // namespace halvet
