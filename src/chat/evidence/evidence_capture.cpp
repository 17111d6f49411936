/*
 * Reads the JSON result of a tool call and produces evidence cards, then citation units, for what
 * the model was shown. extract_evidence_cards recognises the shape of the payload or the tool name
 * and hands the payload to one builder per kind of result. The builders skip rows they cannot
 * attribute instead of failing, and cut the claims taken from fetch, search, patent and files
 * results to a fixed length. Provenance is filled in once the cards exist, and
 * capture_tool_evidence numbers them in their final order. Apart from the row limit, which is read
 * from the environment once and kept, no state is shared between calls.
 */
#include "chat/evidence/evidence_capture.h"

#include <array>
#include <limits>
#include <set>

#include "chat/evidence/citation_units.h"
#include "chat/evidence/document_attribution.h"
#include "chat/evidence/source_identity.h"
#include "infra/crypto.h"
#include "infra/environment.h"
#include "infra/json_fields.h"
#include "infra/text.h"
#include "infra/time.h"
#include "tools/results/fetch_rows.h"
#include "tools/results/result_extraction.h"

namespace halvet {

namespace {

constexpr std::uint64_t kDefaultRowsPerSearch = 120;
// A smaller setting is not raised to this value but replaced by the default: 5 gives 120, while 20
// stays 20.
constexpr std::uint64_t kSmallestRowsPerSearch = 20;
// Counts rows looked at, including those that make no card.
constexpr std::size_t kFetchRowsExamined = 60;
constexpr std::size_t kPatentRowsPerContainer = 60;
constexpr std::size_t kClaimChars = 240;
constexpr std::size_t kExcerptClaimChars = 320;
constexpr std::size_t kSectionLocatorChars = 100;
constexpr float kFetchConfidence = 0.9F;
constexpr float kSearchConfidence = 0.84F;
constexpr float kWebConfidence = 0.7F;

// The separator keeps ("ab", "c") and ("a", "bc") apart. Which texts are passed and in what order
// is part of the hash, so changing a caller's list changes the hash of unchanged evidence.
std::string snippet_hash_of(std::initializer_list<std::string_view> texts) {
  std::string joined;
  bool first = true;
  for (std::string_view text : texts) {
    if (!first) joined.push_back('|');
    joined += text;
    first = false;
  }
  return "sha256:" + sha256_hex(joined);
}

// Only a lower-case scheme matches, and nothing after the scheme is checked.
bool is_http_link(std::string_view text) { return starts_with(text, "http://") || starts_with(text, "https://"); }

const Json* array_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value && value->is_array() ? value : nullptr;
}

std::optional<std::string> ascii_lowered_optional(std::optional<std::string> text) {
  if (text) *text = ascii_lower(*text);
  return text;
}

// The rest of a "<prefix>..." identity, trimmed and lower-cased, when not blank.
std::optional<std::string> identity_rest(const std::optional<std::string>& identity, std::string_view prefix) {
  // The prefix must match exactly, but the rest is folded: "patent:AB12" gives "ab12", and
  // "patent:" alone gives nothing.
  if (!identity || !starts_with(*identity, prefix)) return std::nullopt;
  const std::string_view rest = trim(std::string_view(*identity).substr(prefix.size()));
  if (rest.empty()) return std::nullopt;
  return ascii_lower(rest);
}

// The first line of a text, without a carriage return before its line feed.
std::string_view first_line(std::string_view text) {
  // The result is a view into the argument, which must outlive it. Without a line feed the whole
  // text is the line, and a carriage return at its end is then kept.
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<EvidenceCard> fetch_row_card(const Json& row, std::string_view captured_at) {
  if (!row.is_object()) return std::nullopt;
  // Only an explicit false rejects the row. A missing or non-boolean flag lets it through, unlike
  // in card_from_web_fetch, where success must be stated.
  if (const Json* success = json_member(row, "success"); success && success->is_boolean() && !success->get<bool>())
    return std::nullopt;
  if (const std::optional<std::string> status = nonblank_member(row, "status"); status && ascii_lower(*status) == "failed")
    return std::nullopt;
  const std::optional<std::string> identity = nonblank_member(row, "source_identity");
  const std::optional<std::string> link = first_nonempty_string_field(row, {"canonical_url", "url"});
  const std::string url = link ? patent_viewer_link(*link) : std::string();
  const std::string path =
      first_nonempty_string_field(row, {"session_file_path", "file_path", "doc_local_path", "global_cache_path"})
          .value_or("");
  // A web link is preferred and a saved file path stands in for it. A row with neither has nothing
  // to point a reader to, so it makes no card.
  const std::string url_or_path = url.empty() ? path : url;
  if (url_or_path.empty()) return std::nullopt;

  EvidenceCard card;
  if (const std::optional<std::string> kind = first_nonempty_string_field(row, {"source_kind", "source"})) {
    const std::string lower = ascii_lower(*kind);
    if (lower == "paper" || lower == "patent")
      card.source_type = lower;
    else
      card.source_type = is_http_link(url_or_path) ? std::string(classify_source_url(url_or_path)) : "internal_doc";
  } else {
    // With no kind at all, the mere presence of a paper_id key decides, even if its value is null.
    card.source_type = row.contains("paper_id") ? "paper" : "patent";
  }
  std::optional<std::string> patent_id = ascii_lowered_optional(nonblank_member(row, "patent_id"));
  // The identity can supply an id that the row lacks: "patent:AB12" alone still fills the card's
  // patent id with "ab12".
  if (!patent_id) patent_id = identity_rest(identity, "patent:");
  std::optional<std::string> paper_id = nonblank_member(row, "paper_id");
  if (!paper_id) paper_id = identity_rest(identity, "paper:");
  std::optional<std::string> patent_number;
  if (const std::optional<std::string> number = nonblank_member(row, "patent_number"))
    patent_number = normalize_patent_number(*number);

  // Strongest identity first. The last resort hashes the path and keeps 12 hex digits, so the same
  // saved file gets the same id each time.
  if (identity)
    card.source_id = *identity;
  else if (patent_id)
    card.source_id = "patent:" + *patent_id;
  else if (paper_id)
    card.source_id = "paper:" + *paper_id;
  else if (patent_number)
    card.source_id = "pn:" + *patent_number;
  else if (is_http_link(url))
    card.source_id = "url:" + canonical_source_url(url);
  else
    card.source_id = "doc:" + sha256_hex(url_or_path).substr(0, 12);

  std::string_view line;
  const std::optional<std::string> preview = first_nonempty_string_field(row, {"preview", "snippet", "text"});
  // Only the first line is considered. If it is blank, the card becomes a plain fetch record even
  // when later lines hold text. The view points into `preview`, which stays alive in this scope.
  if (preview) line = trim(first_line(*preview));
  if (!line.empty()) {
    card.claim = truncate_chars(line, kClaimChars);
    card.evidence_kind = "fetch_excerpt";
  } else {
    card.claim = path.empty() ? std::string("Fetched source for evidence-grounded analysis")
                              : "Fetched and saved source at " + path;
    card.evidence_kind = "fetch_record";
  }
  if (const std::optional<std::string> title = nonblank_member(row, "title"))
    card.source_title = *title;
  else if (patent_number)
    card.source_title = "Fetched patent " + *patent_number;
  else if (paper_id)
    card.source_title = "Fetched paper " + *paper_id;
  else
    card.source_title = card.source_type == "paper" ? "Fetched paper markdown" : "Fetched patent markdown";
  const Json* sections = array_member(row, "sections");
  // Only the first section is tried; if it is not a string, the locator is "document" and later
  // sections are not searched.
  card.locator = sections && !sections->empty() && sections->front().is_string()
                     ? truncate_chars(sections->front().get_ref<const std::string&>(), kSectionLocatorChars)
                     : std::string("document");
  card.url_or_path = url_or_path;
  card.patent_id = patent_id;
  card.patent_number = patent_number;
  // Left unset for a row known only by its file path, so a local path never appears as a canonical
  // URL.
  if (!url.empty()) card.canonical_url = url;
  card.snippet_hash = snippet_hash_of({card.source_id, card.source_title, card.claim});
  card.retrieved_at = std::string(captured_at);
  card.confidence = kFetchConfidence;
  return card;
}

std::optional<EvidenceCard> search_row_card(const Json& row, std::string_view captured_at) {
  if (!row.is_object()) return std::nullopt;
  const std::optional<std::string> source = nonblank_member(row, "source");
  const std::string kind = source ? ascii_lower(*source) : std::string();
  // Any other source, or none, is treated as a patent. That decides which id field is read, the
  // type and the default title.
  const bool paper = kind == "paper";
  const std::optional<std::string> link = first_nonempty_string_field(row, {"canonical_url", "url"});
  // Unlike a fetched row, a search row has no saved file to fall back on, so without a link there
  // is no card.
  if (!link) return std::nullopt;
  const std::string url = patent_viewer_link(*link);
  if (url.empty()) return std::nullopt;
  std::optional<std::string> patent_id;
  std::optional<std::string> paper_id;
  // Exactly one of the two ids is looked for, so they never compete below. A paper id survives
  // only inside the source id; the card gets no separate field for it.
  if (paper)
    paper_id = ascii_lowered_optional(first_nonempty_string_field(row, {"paper_id", "id"}));
  else
    patent_id = ascii_lowered_optional(first_nonempty_string_field(row, {"patent_id", "id"}));
  std::optional<std::string> patent_number;
  if (const std::optional<std::string> number = nonblank_member(row, "patent_number"))
    patent_number = normalize_patent_number(*number);

  EvidenceCard card;
  card.source_type = paper ? "paper" : "patent";
  if (patent_id)
    card.source_id = "patent:" + *patent_id;
  else if (paper_id)
    card.source_id = "paper:" + *paper_id;
  else if (patent_number)
    card.source_id = "pn:" + *patent_number;
  else
    card.source_id = "url:" + canonical_source_url(url);
  const std::optional<std::string> claim = first_nonempty_string_field(row, {"snippet", "text", "abstract"});
  card.claim = claim ? truncate_chars(*claim, kClaimChars) : std::string("Lumetra search match");
  if (const std::optional<std::string> title = nonblank_member(row, "title"))
    card.source_title = *title;
  else if (patent_number)
    card.source_title = "Lumetra patent " + *patent_number;
  else
    card.source_title = paper ? "Lumetra paper result" : "Lumetra patent result";
  card.url_or_path = url;
  card.canonical_url = url;
  card.locator = "search_result";
  card.evidence_kind = "search_record";
  card.patent_id = patent_id;
  card.patent_number = patent_number;
  card.snippet_hash = snippet_hash_of({card.source_id, card.source_title, card.claim});
  card.retrieved_at = std::string(captured_at);
  card.confidence = kSearchConfidence;
  return card;
}

// One kind of the maker's patent tools.
struct PatentToolKind {
  std::string_view locator;
  std::string_view evidence_kind;
  float confidence;
  std::string_view fallback_claim;  // followed by the patent number, or "patent"
};

// The first match wins, so the order matters: the plain "patent" test must stay last, because
// names such as "search_patents" or "patent_claims" contain it too. A name that matches none gives
// nothing, and the caller then makes no cards.
std::optional<PatentToolKind> patent_tool_kind(std::string_view tool_name) {
  const std::string name = ascii_lower(tool_name);
  if (contains_text(name, "search_patents"))
    return PatentToolKind{"search_result", "search_record", kSearchConfidence, "Lumetra patent record for "};
  if (contains_text(name, "bibliography"))
    return PatentToolKind{"bibliography", "fetch_record", kFetchConfidence, "Lumetra patent bibliography for "};
  if (contains_text(name, "claim"))
    return PatentToolKind{"claims", "fetch_excerpt", kFetchConfidence, "Lumetra patent claims for "};
  if (contains_text(name, "description") || contains_text(name, "detail_text"))
    return PatentToolKind{"description", "fetch_excerpt", kFetchConfidence, "Lumetra patent description for "};
  if (contains_text(name, "patent"))
    return PatentToolKind{"patent_record", "fetch_record", kFetchConfidence, "Lumetra patent record for "};
  return std::nullopt;
}

// The result points into the row and is null when the container is missing or not an object, which
// language_entry_text accepts.
const Json* bibliographic_member(const Json& row, std::string_view key) {
  const Json* data = json_member(row, "bibliographic_data");
  return data && data->is_object() ? json_member(*data, key) : nullptr;
}

bool is_cn_entry(const Json& entry, bool two_characters) {
  const Json* lang = json_member(entry, "lang");
  if (!lang || !lang->is_string()) return false;
  const std::string& text = lang->get_ref<const std::string&>();
  return (!two_characters || text.size() == 2) && ascii_iequals(text, "cn");
}

// The text of a list of {lang, text} entries: the Chinese entry's when it has one, else
// the first non-blank one. `cn_decides` ends the search for a Chinese entry at the first
// one even when its text is blank.
std::optional<std::string> language_entry_text(const Json* entries, bool strict_cn) {
  if (!entries || !entries->is_array()) return std::nullopt;
  for (const Json& entry : *entries) {
    if (!entry.is_object() || !is_cn_entry(entry, strict_cn)) continue;
    if (std::optional<std::string> text = nonblank_member(entry, "text")) return text;
    // Take {cn, blank}, {en, "Pump"}, {cn, "X"}. The strict search stops at the first entry and
    // the second loop returns "Pump"; the other search goes on and returns "X".
    if (strict_cn) break;
  }
  for (const Json& entry : *entries) {
    if (!entry.is_object()) continue;
    if (std::optional<std::string> text = nonblank_member(entry, "text")) return text;
  }
  return std::nullopt;
}

std::optional<std::string> bibliographic_invention_title(const Json& row) {
  return language_entry_text(bibliographic_member(row, "invention_title"), true);
}

// Country and document number are both required and the kind is optional: "US", "1234567" and "B2"
// are joined to "US1234567B2" before normalising.
std::optional<std::string> publication_reference_number(const Json& row) {
  const Json* reference = bibliographic_member(row, "publication_reference");
  if (!reference || !reference->is_object()) return std::nullopt;
  auto part = [&](std::string_view key) {
    const Json* value = json_member(*reference, key);
    return value && value->is_string() ? std::string(trim(value->get_ref<const std::string&>())) : std::string();
  };
  const std::string country = part("country");
  const std::string doc_number = part("doc_number");
  if (country.empty() || doc_number.empty()) return std::nullopt;
  return normalize_patent_number(country + doc_number + part("kind"));
}

// `taken` holds the source ids that already have a card, so the first row of a patent wins and
// later ones are dropped. Ids are folded first, so "AB1" and "ab1" count as one. A row with
// neither a patent id nor a usable number cannot be attributed and is dropped.
std::optional<EvidenceCard> patent_tool_row_card(const Json& row, const PatentToolKind& kind,
                                                 std::set<std::string>& taken, std::string_view captured_at) {
  if (!row.is_object()) return std::nullopt;
  const std::optional<std::string> patent_id = ascii_lowered_optional(first_nonempty_string_field(row, {"patent_id", "id"}));
  std::optional<std::string> patent_number;
  const std::optional<std::string> number =
      first_nonempty_string_field(row, {"pn", "patent_number", "publication_number", "apno"});
  if (number) patent_number = normalize_patent_number(*number);
  // Only the first non-empty field above is tried. If it does not normalise, the publication
  // reference is next, not the remaining number fields.
  if (!patent_number) patent_number = publication_reference_number(row);
  std::string source_id;
  if (patent_id)
    source_id = "patent:" + *patent_id;
  else if (patent_number)
    source_id = "pn:" + *patent_number;
  else
    return std::nullopt;
  // Every row that passes this line makes a card, so an id is never reserved by a row that then
  // fails.
  if (!taken.insert(source_id).second) return std::nullopt;

  EvidenceCard card;
  card.source_id = std::move(source_id);
  const std::optional<std::string> title = nonblank_member(row, "title");
  const std::optional<std::string> invention_title = bibliographic_invention_title(row);
  if (title)
    card.source_title = *title;
  else if (invention_title)
    card.source_title = *invention_title;
  else
    card.source_title = patent_number ? "Lumetra patent " + *patent_number : std::string("Lumetra patent record");
  std::optional<std::string> claim = first_nonempty_string_field(row, {"abstract", "snippet", "text"});
  if (!claim) claim = language_entry_text(bibliographic_member(row, "abstracts"), false);
  if (!claim) claim = title;
  if (!claim) claim = invention_title;
  card.claim = claim ? truncate_chars(*claim, kClaimChars)
                     : concat(kind.fallback_claim, patent_number ? std::string_view(*patent_number) : "patent");
  card.source_type = "patent";
  card.locator = std::string(kind.locator);
  card.evidence_kind = std::string(kind.evidence_kind);
  card.confidence = kind.confidence;
  card.patent_id = patent_id;
  card.patent_number = patent_number;
  // The locator is hashed too, so the claims and the description of one patent keep different
  // hashes even when their text is the same.
  card.snippet_hash = snippet_hash_of({card.source_id, card.source_title, card.locator, card.claim});
  card.retrieved_at = std::string(captured_at);
  return card;
}

// Accepts three shapes in this order: `data` as the list, `data.results`, and `results` beside
// them. A `data` object without a list does not end the search. The result points into the
// container.
const Json* patent_container_rows(const Json& container) {
  if (!container.is_object()) return nullptr;
  if (const Json* data = json_member(container, "data")) {
    if (data->is_array()) return data;
    if (data->is_object())
      if (const Json* results = array_member(*data, "results")) return results;
  }
  return array_member(container, "results");
}

// These names must match the actions that extract_files_excerpts handles; an action added there
// yields no cards until it is added here as well.
bool is_files_excerpt_action(const Json& arguments) {
  const Json* action = json_member(arguments, "action");
  if (!action || !action->is_string()) return false;
  const std::string lower = ascii_lower(action->get_ref<const std::string&>());
  return lower == "head" || lower == "tail" || lower == "grep" || lower == "cat";
}

}  // namespace

// Anything but digits after an optional plus sign gives the default: "+150" is 150, while "-5",
// "12a" and a blank value are 120.
std::uint64_t parse_evidence_max_per_search(std::optional<std::string_view> value) {
  if (!value) return kDefaultRowsPerSearch;
  std::string_view text = trim(*value);
  if (starts_with(text, "+")) text.remove_prefix(1);
  if (text.empty()) return kDefaultRowsPerSearch;
  std::uint64_t limit = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultRowsPerSearch;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With limit
    // 1844674407370955161 a digit 5 just fits the 64-bit maximum, and a digit 6 is refused.
    if (limit > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultRowsPerSearch;
    limit = limit * 10 + digit;
  }
  return limit < kSmallestRowsPerSearch ? kDefaultRowsPerSearch : limit;
}

std::uint64_t evidence_max_per_search() {
  // Set on the first call and kept for the life of the process, so a later change of the variable
  // has no effect. The language makes this initialisation safe across threads.
  static const std::uint64_t limit = [] {
    const std::optional<std::string> value = env_get("LUMETRA_EVIDENCE_MAX_PER_SEARCH");
    return parse_evidence_max_per_search(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }();
  return limit;
}

std::vector<EvidenceCard> cards_from_fetch_rows(const Json& payload, std::string_view captured_at) {
  const Json* rows = array_member(payload, "results");
  // `items` is read only when `results` is not a list; an empty `results` list still counts and
  // gives no cards.
  if (!rows) rows = array_member(payload, "items");
  if (!rows) return {};
  std::vector<EvidenceCard> cards;
  std::size_t examined = 0;
  for (const Json& row : *rows) {
    if (examined++ == kFetchRowsExamined) break;
    if (std::optional<EvidenceCard> card = fetch_row_card(row, captured_at)) cards.push_back(std::move(*card));
  }
  return cards;
}

std::vector<EvidenceCard> cards_from_search_rows(const Json& payload, std::string_view captured_at,
                                                 std::uint64_t row_limit) {
  const Json* rows = array_member(payload, "results");
  if (!rows) return {};
  std::vector<EvidenceCard> cards;
  std::uint64_t examined = 0;
  for (const Json& row : *rows) {
    // A limit of 0 stops at the first row and gives no cards.
    if (examined++ == row_limit) break;
    if (std::optional<EvidenceCard> card = search_row_card(row, captured_at)) cards.push_back(std::move(*card));
  }
  return cards;
}

std::vector<EvidenceCard> cards_from_patent_tool_rows(std::string_view tool_name, const Json& payload,
                                                      std::string_view captured_at) {
  const std::optional<PatentToolKind> kind = patent_tool_kind(tool_name);
  if (!kind) return {};
  // The payload itself is tried before its structured copy, and the first container that yields a
  // card ends the search. Reading both could repeat the same records.
  std::vector<const Json*> containers{&payload};
  if (const Json* structured = json_member(payload, "structuredContent")) containers.push_back(structured);
  std::set<std::string> taken;
  std::vector<EvidenceCard> cards;
  for (const Json* container : containers) {
    const Json* rows = patent_container_rows(*container);
    if (!rows) continue;
    std::size_t examined = 0;
    for (const Json& row : *rows) {
      if (examined++ == kPatentRowsPerContainer) break;
      if (std::optional<EvidenceCard> card = patent_tool_row_card(row, *kind, taken, captured_at))
        cards.push_back(std::move(*card));
    }
    if (!cards.empty()) break;
  }
  return cards;
}

// An excerpt becomes evidence only if its file has readable document metadata and one of the
// document's keys appears in the session's saved search results. The link shown is the one from
// the search, not the one in the metadata.
std::vector<EvidenceCard> cards_from_files_excerpts(const std::filesystem::path& session_folder,
                                                    const Json& arguments, const Json& payload,
                                                    std::string_view captured_at) {
  const std::vector<FilesExcerpt> excerpts = extract_files_excerpts(session_folder, arguments, payload);
  if (excerpts.empty()) return {};
  // Loaded only once there are excerpts, because it reads every saved search result file of the
  // session.
  const SearchResultUrls urls = load_search_result_urls(session_folder);
  std::vector<EvidenceCard> cards;
  for (const FilesExcerpt& excerpt : excerpts) {
    if (trim(excerpt.path).empty() || trim(excerpt.text).empty()) continue;
    Result<DocumentMetadata> metadata = read_document_metadata(std::filesystem::path(excerpt.path));
    if (!metadata) continue;
    // Order is preference: the lookup below stops at the first key that has a link, so a stated
    // identity beats an id, and an id beats a URL. Repeated keys are dropped.
    std::vector<std::string> keys;
    auto add_key = [&keys](std::optional<std::string> key) {
      if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(std::move(*key));
    };
    if (metadata->source_identity && !trim(*metadata->source_identity).empty())
      add_key(ascii_lower(trim(*metadata->source_identity)));
    if (metadata->patent_id) add_key(patent_key(*metadata->patent_id));
    if (metadata->paper_id) add_key(paper_key(*metadata->paper_id));
    if (metadata->patent_number) add_key(patent_number_key(*metadata->patent_number));
    if (metadata->canonical_url) add_key(url_key(*metadata->canonical_url));
    add_key(url_key(metadata->url));
    for (const std::string& candidate : metadata->canonical_url_candidates)
      if (std::string canonical = canonical_source_url(candidate); !canonical.empty()) add_key("url:" + canonical);
    const std::string* found = nullptr;
    for (const std::string& key : keys) {
      // Folded exactly as insert_search_result_url folds its keys; otherwise a URL key with
      // capital letters would never be found.
      if (auto it = urls.find(ascii_lower(trim(key))); it != urls.end()) {
        found = &it->second;
        break;
      }
    }
    // A file that no saved search row led to is not cited, even when its metadata holds a URL.
    if (!found) continue;
    const std::string url = patent_viewer_link(*found);
    if (url.empty()) continue;

    EvidenceCard card;
    card.source_id = document_source_id(*metadata, url);
    card.source_type = document_source_type(*metadata, url);
    if (metadata->title && !trim(*metadata->title).empty()) {
      card.source_title = *metadata->title;
    } else {
      const std::string name = std::filesystem::path(excerpt.path).filename().string();
      card.source_title = name.empty() ? std::string("Fetched document") : sanitize_utf8(name);
    }
    card.claim = truncate_chars(trim(excerpt.text), kExcerptClaimChars);
    // The path is added for the reader, while the hash below uses the bare locator. The same
    // passage at another path therefore keeps its hash if its source id is unchanged.
    card.locator = excerpt.locator + " @ " + excerpt.path;
    card.url_or_path = url;
    card.canonical_url = url;
    if (metadata->patent_id && !trim(*metadata->patent_id).empty()) card.patent_id = *metadata->patent_id;
    if (metadata->patent_number) card.patent_number = normalize_patent_number(*metadata->patent_number);
    card.evidence_kind = "files_snippet";
    card.snippet_hash = snippet_hash_of({card.source_id, excerpt.locator, card.claim});
    card.retrieved_at = std::string(captured_at);
    card.confidence = kFetchConfidence;
    cards.push_back(std::move(card));
  }
  return cards;
}

EvidenceCard web_evidence_card(std::string_view source_type, std::string_view title, std::string_view link,
                               std::string_view locator, std::string_view claim, std::string_view captured_at,
                               std::string_view evidence_kind, float confidence) {
  // Kind, link and claim make the identity; title and locator do not. Two different claims from
  // one page therefore get two source ids and count as two sources, while a repeated claim gets
  // the same id.
  const std::string digest = sha256_hex(concat(evidence_kind, "|", trim(link), "|", trim(claim)));
  EvidenceCard card;
  card.claim = std::string(claim);
  card.source_type = std::string(source_type);
  card.source_id = concat(source_type, ":", std::string_view(digest).substr(0, 12));
  card.source_title = std::string(title);
  card.url_or_path = std::string(link);
  card.locator = std::string(locator);
  card.snippet_hash = "sha256:" + digest;
  card.retrieved_at = std::string(captured_at);
  card.confidence = confidence;
  card.canonical_url = std::string(link);
  card.evidence_kind = std::string(evidence_kind);
  return card;
}

// A row's references are its evidence, with one card for each that has a link and some claim. The
// row's own link is used only when it lists no references.
std::vector<EvidenceCard> web_result_cards(std::vector<WebResultRow> rows, std::string_view captured_at) {
  auto present = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  std::vector<EvidenceCard> cards;
  for (const WebResultRow& row : rows) {
    const std::optional<std::string> snippet = present(row.snippet);
    const std::optional<std::string> link = present(row.url);
    std::optional<std::string> title;
    if (const Json* value = json_member(row.meta, "title"); value && value->is_string())
      title = present(value->get<std::string>());
    const std::size_t before = cards.size();
    for (const WebReference& reference : row.references) {
      const std::string_view ref_link = trim(reference.url);
      if (ref_link.empty()) continue;
      const std::optional<std::string> name = present(reference.name);
      std::optional<std::string> claim = present(reference.excerpt);
      // A reference without an excerpt borrows the row's snippet, then the row's title, then its
      // own name. With none of them it has nothing to claim and is skipped.
      if (!claim) claim = snippet;
      if (!claim) claim = title;
      if (!claim) claim = name;
      if (!claim) continue;
      cards.push_back(web_evidence_card("web", name ? std::string_view(*name) : ref_link, ref_link, "reference", *claim,
                                        captured_at, "web_result", kWebConfidence));
    }
    // A row whose references were all unusable gives no card, rather than crediting its text to
    // the row's own link.
    if (cards.size() > before || !link || !row.references.empty()) continue;
    const std::optional<std::string> claim = snippet ? snippet : title;
    if (!claim) continue;
    cards.push_back(web_evidence_card("web", title ? *title : *link, *link, "result", *claim, captured_at, "web_result",
                                      kWebConfidence));
  }
  return cards;
}

std::optional<EvidenceCard> card_from_web_fetch(const Json& payload, std::string_view captured_at) {
  // Success must be a boolean true here; a missing flag rejects the payload.
  const Json* success = json_member(payload, "success");
  if (!success || !success->is_boolean() || !success->get<bool>()) return std::nullopt;
  const std::optional<std::string> url = nonblank_member(payload, "url");
  if (!url) return std::nullopt;
  const std::string canonical = canonical_source_url(*url);
  if (canonical.empty()) return std::nullopt;
  std::optional<std::string> path = nonblank_member(payload, "file_path");
  if (!path) path = nonblank_member(payload, "saved_to");

  EvidenceCard card;
  card.source_type = std::string(classify_source_url(*url));
  card.source_id = "url:" + canonical;
  // The URL is the title until a non-blank section replaces it, so the title is never empty.
  card.source_title = *url;
  if (const Json* sections = array_member(payload, "sections")) {
    for (const Json& section : *sections) {
      if (!section.is_string() || trim(section.get_ref<const std::string&>()).empty()) continue;
      card.source_title = std::string(trim(section.get_ref<const std::string&>()));
      break;
    }
  }
  if (const std::optional<std::string> preview = nonblank_member(payload, "preview")) {
    // Blank lines are passed over, so the claim is the first line with text. If there is none, the
    // claim names the saved path, or the URL when no path is known.
    for (const std::string_view line : text_lines(*preview)) {
      if (trim(line).empty()) continue;
      card.claim = truncate_chars(trim(line), kClaimChars);
      break;
    }
  }
  if (card.claim.empty()) card.claim = "Fetched and saved source at " + (path ? *path : *url);
  card.url_or_path = *url;
  card.canonical_url = *url;
  card.locator = "page";
  card.evidence_kind = "web_page";
  if (const std::optional<std::string> id = nonblank_member(payload, "patent_id")) card.patent_id = ascii_lower(*id);
  if (const std::optional<std::string> number = nonblank_member(payload, "patent_number"))
    card.patent_number = normalize_patent_number(*number);
  // A patent id or number overrides the type taken from the URL. The source id stays URL-based.
  if (card.patent_id || card.patent_number) card.source_type = "patent";
  card.snippet_hash = snippet_hash_of({card.source_id, card.source_title, card.claim});
  card.retrieved_at = std::string(captured_at);
  card.confidence = kFetchConfidence;
  return card;
}

// Fills only what a builder left unset. With a blank ref, the ref and locator stay unset but the
// source is still named, so no locator is made that ends in an empty ref.
void attach_artifact_provenance(std::string_view session_id, std::vector<EvidenceCard>& cards,
                                std::string_view artifact_ref) {
  const std::string_view ref = trim(artifact_ref);
  const std::string locator = ref.empty() ? std::string() : concat("session://", trim(session_id), "/tool_results/", ref);
  for (EvidenceCard& card : cards) {
    if (!card.artifact_ref && !ref.empty()) card.artifact_ref = std::string(ref);
    if (!card.artifact_source) card.artifact_source = "wire_result";
    if (!card.artifact_locator && !locator.empty()) card.artifact_locator = locator;
  }
}

std::vector<EvidenceCard> extract_evidence_cards(const EvidenceSession& session, const EvidenceToolCall& call,
                                                 const Json& payload, std::string_view artifact_ref) {
  // One stamp for the whole call, so all its cards carry the same time.
  const std::string captured_at = rfc3339_utc_offset(now());
  std::vector<EvidenceCard> cards;
  const std::string name = ascii_lower(call.name);
  // The order of the tests decides. The first shape that matches owns the payload, and if it
  // yields no cards the others are not tried. Only the last branch, which goes by tool name, moves
  // on when a builder returns nothing.
  if (summary::is_fetch_rows_result(payload)) {
    cards = cards_from_fetch_rows(payload, captured_at);
  } else if (std::optional<WebSearchRows> web = extract_search_result_rows(call.name, &call.arguments, payload)) {
    cards = web_result_cards(std::move(web->rows), captured_at);
  } else if (extract_search_query(nullptr, payload) || is_search_result_payload(payload)) {
    cards = cards_from_search_rows(payload, captured_at, evidence_max_per_search());
  } else {
    if (contains_text(name, "lumetra")) cards = cards_from_patent_tool_rows(call.name, payload, captured_at);
    if (cards.empty() && name == "files" && is_files_excerpt_action(call.arguments))
      cards = cards_from_files_excerpts(session.folder, call.arguments, payload, captured_at);
    if (cards.empty() && name == "web_fetch")
      if (std::optional<EvidenceCard> card = card_from_web_fetch(payload, captured_at)) cards.push_back(std::move(*card));
  }
  attach_artifact_provenance(session.session_id, cards, artifact_ref);
  return cards;
}

std::vector<ArtifactCitationUnit> capture_tool_evidence(const EvidenceSession& session, const EvidenceToolCall& call,
                                                        const Json& payload, std::string_view artifact_ref) {
  const std::vector<EvidenceCard> cards = extract_evidence_cards(session, call, payload, artifact_ref);
  std::vector<ArtifactCitationUnit> units;
  units.reserve(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i)
    units.push_back(make_citation_unit(session.session_id, artifact_ref, i, cards[i]));
  return units;
}

}  // namespace halvet
