/*
 * Turns the ways a source can be written into comparable strings. The key builders trim their
 * input, reduce it to one form and put a prefix in front, so a patent id, a patent number, a paper
 * id and a URL cannot collide. A URL passes through the viewer-link rewrite first, then loses its
 * trailing slashes and letter case. The only state is the viewer host, fixed at its first use.
 */
#include "chat/evidence/source_identity.h"

#include <array>

#include "infra/environment.h"
#include "infra/text.h"

namespace halvet {

namespace {

// A reserved name: no real host answers it, so a link is never sent anywhere by mistake.
constexpr std::string_view kPlaceholderViewerHost = "patent-viewer.invalid";

bool is_patent_number_filler(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '_'; }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
  for (std::string_view part : parts)
    if (contains_text(text, part)) return true;
  return false;
}

}  // namespace

const std::string& patent_viewer_host() {
  // Later changes to the environment variable have no effect, because the static is initialised
  // once per process. The returned reference stays valid for the program's lifetime.
  static const std::string host = [] {
    const std::optional<std::string> value = env_get("HALVET_PATENT_VIEWER_HOST");
    const std::string configured = value ? ascii_lower(trim(*value)) : std::string();
    return configured.empty() ? std::string(kPlaceholderViewerHost) : configured;
  }();
  return host;
}

std::optional<std::string> normalize_patent_number(std::string_view text) {
  std::string out;
  for (char c : trim(text))
    if (!is_patent_number_filler(c)) out.push_back(c);
  out = ascii_upper(out);
  // Counted after the fillers are gone: "us 2020-0123" becomes "US20200123", 10 characters, and
  // passes, while "US-12 34" leaves 6 and gives none.
  if (out.size() < 7) return std::nullopt;
  for (char c : out)
    if (!is_ascii_alnum(c)) return std::nullopt;
  return out;
}

std::string patent_viewer_link(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  const std::string lower = ascii_lower(trimmed);
  if (!starts_with(lower, "http://") && !starts_with(lower, "https://")) return std::string(trimmed);
  // The "/" must directly follow the host, so a link with a port or without a path is returned
  // only trimmed.
  if (!contains_text(lower, "://" + patent_viewer_host() + "/")) return std::string(trimmed);
  const std::size_t hash = trimmed.find('#');
  if (hash == std::string_view::npos) return std::string(trimmed);
  const std::string_view prefix = trimmed.substr(0, hash);
  const std::string_view fragment = trimmed.substr(hash);
  constexpr std::string_view kFiguresView = "#/fulltext'figures";
  if (!starts_with(ascii_lower(fragment), kFiguresView)) return std::string(trimmed);
  std::string_view rest = fragment.substr(kFiguresView.size());
  // Drops the slash before a query only: "#/fullText'figures/?page=2" ends as "#/fullText?page=2".
  // The prefix before "#" keeps its letter case.
  if (starts_with(rest, "/?")) rest.remove_prefix(1);
  return concat(prefix, "#/fullText", rest);
}

std::string canonical_source_url(std::string_view text) {
  const std::string link = patent_viewer_link(text);
  // A text made only of slashes ends up empty here, which is why url_key tests the canonical form
  // and not its input.
  std::string_view view = trim(link);
  while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  return ascii_lower(view);
}

std::optional<std::string> patent_key(std::string_view patent_id) {
  const std::string_view id = trim(patent_id);
  if (id.empty()) return std::nullopt;
  return "patent:" + ascii_lower(id);
}

std::optional<std::string> paper_key(std::string_view paper_id) {
  const std::string_view id = trim(paper_id);
  if (id.empty()) return std::nullopt;
  return "paper:" + ascii_lower(id);
}

std::optional<std::string> patent_number_key(std::string_view patent_number) {
  std::optional<std::string> number = normalize_patent_number(patent_number);
  if (!number) return std::nullopt;
  return "pn:" + *number;
}

std::optional<std::string> url_key(std::string_view url) {
  std::string canonical = canonical_source_url(url);
  if (canonical.empty()) return std::nullopt;
  return "url:" + canonical;
}

std::string_view classify_source_url(std::string_view url) {
  // One substring per party, taken from its usual domain.
  static constexpr std::array<std::string_view, 4> kPatent{"/patent/", "patents.google.", "uspto.gov", "epo.org"};
  static constexpr std::array<std::string_view, 6> kPaper{"arxiv.org",  "doi.org",      "ieeexplore.ieee.org",
                                                          "dl.acm.org", "springer.com", "sciencedirect.com"};
  static constexpr std::array<std::string_view, 5> kNews{"news.", "reuters.com", "bloomberg.com", "nytimes.com",
                                                         "wsj.com"};
  const std::string lower = ascii_lower(url);
  // The order decides when several lists match: a "news." host with "/patent/" in its path is
  // "patent". The results are literals, so the returned view never dangles.
  if (contains_any(lower, kPatent)) return "patent";
  if (contains_any(lower, kPaper)) return "paper";
  if (contains_any(lower, kNews)) return "news";
  return "web";
}

}  // namespace halvet
