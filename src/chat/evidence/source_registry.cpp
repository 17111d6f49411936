/*
 * Folds evidence cards that share an identity into numbered source entries, so that one patent or
 * page is cited under one label. Each card is reduced to identity keys, and the registry's index
 * maps a key to the position of the one entry that yields it; a key yielded by several entries is
 * set aside as ambiguous and matches nothing. Registration looks the keys up, then either appends
 * the card or merges it with the entries it hit. The entries, their cached keys and the index all
 * speak of the same positions, so removing an entry calls for a full rebuild. The registry builder
 * feeds cards through this path, preferring ready citation units to the cards it was given.
 */
#include "chat/evidence/source_registry.h"

#include <algorithm>
#include <set>

#include "chat/evidence/citation_units.h"
#include "chat/evidence/evidence_patterns.h"
#include "chat/evidence/source_identity.h"
#include "chat/evidence/source_label.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace {

bool is_patent_card(const EvidenceCard& card) { return ascii_iequals(card.source_type, "patent"); }

bool is_page_card(const EvidenceCard& card) {
  return card.evidence_kind && (*card.evidence_kind == "web_page" || *card.evidence_kind == "files_snippet");
}

bool is_http_address(std::string_view link) {
  const std::string lower = ascii_lower(trim(link));
  return starts_with(lower, "http://") || starts_with(lower, "https://");
}

// The patentid= parameter of a link, trimmed and lower-cased.
std::optional<std::string> patent_id_query(std::string_view link) {
  // A missing parameter and one that is blank after trimming both give none, so an empty text
  // never becomes a key that unrelated links would share.
  const std::optional<Match> found = evidence_pattern_find(patent_id_query_pattern(), link, "source identity");
  if (!found) return std::nullopt;
  const std::string value = ascii_lower(trim(found->group(1).value_or("")));
  if (value.empty()) return std::nullopt;
  return value;
}

std::string trimmed_lower(const std::optional<std::string>& text) {
  return text ? ascii_lower(trim(*text)) : std::string();
}

// Fills gaps in `merged` from `other` and leaves what is already there, so the order of calls
// decides which entry supplies a missing field. Citation support is the exception: a better ranked
// one replaces the current one.
void absorb_source_entry(EvidenceCard& merged, const EvidenceCard& other) {
  if (std::optional<CitationSupport> candidate = citation_support_of(other)) {
    const std::optional<int> candidate_rank = citation_support_rank(candidate->evidence_kind, candidate->locator);
    bool replace = !merged.citation_support;
    if (!replace) {
      const std::optional<int> current =
          citation_support_rank(merged.citation_support->evidence_kind, merged.citation_support->locator);
      // A lower rank is better and a tie keeps the current support. With a search row (1) in
      // place, a fetched excerpt (0) replaces it, since 0 < 1; the reverse does not happen.
      // Support without a rank gives way to any ranked candidate.
      replace = (!current && candidate_rank) || (current && candidate_rank && *candidate_rank < *current);
    }
    if (replace) merged.citation_support = std::move(candidate);
  }
  if (!merged.patent_id) merged.patent_id = other.patent_id;
  if (!merged.patent_number) merged.patent_number = other.patent_number;
  if (!merged.canonical_url) merged.canonical_url = other.canonical_url;
  if (trim(merged.url_or_path).empty()) merged.url_or_path = other.url_or_path;
  if (is_placeholder_source_title(merged.source_title) && !is_placeholder_source_title(other.source_title))
    merged.source_title = other.source_title;
  if (trim(merged.claim).empty()) merged.claim = other.claim;
  // Runs after the gaps are filled, so an id or number just taken from `other` counts too. The
  // patent id wins over the number: an id of " AB12 " gives the source id "patent:ab12".
  if (is_patent_card(merged)) {
    if (const std::string id = trimmed_lower(merged.patent_id); !id.empty()) {
      merged.source_id = "patent:" + id;
    } else if (merged.patent_number) {
      if (std::optional<std::string> number = normalize_patent_number(*merged.patent_number))
        merged.source_id = "pn:" + *number;
    }
  }
}

}  // namespace

std::vector<SourceIdentityKey> source_dedup_keys(const EvidenceCard& card) {
  std::vector<SourceIdentityKey> keys;
  // Keeps first-seen order while dropping repeats. The order matters because registration compares
  // whole key lists to decide whether the index is still valid.
  auto add = [&keys](bool number, std::string text) {
    SourceIdentityKey key{number, std::move(text)};
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  };
  // A fetched page and the excerpts read from its saved copy are one source: its address.
  if (is_page_card(card))
    for (const std::optional<std::string>& link : {card.canonical_url, std::optional<std::string>(card.url_or_path)})
      if (link && is_http_address(*link)) add(false, "url:" + canonical_source_url(*link));
  // Page keys are already collected here, so a fetched patent page carries both its address and
  // its patent keys. A card that is neither page nor patent leaves with no keys and therefore
  // never merges.
  if (!is_patent_card(card)) return keys;
  if (const std::string id = trimmed_lower(card.patent_id); !id.empty()) add(false, id);
  // The flag keeps numbers and ids apart: a patent number whose text equals some other card's
  // patent id is still a different key.
  if (card.patent_number)
    if (std::optional<std::string> number = normalize_patent_number(*card.patent_number)) add(true, *number);
  const std::string source = ascii_lower(trim(card.source_id));
  // The source id may be the only place that carries the identity. "Patent: AB12" is lower-cased,
  // loses its seven-character prefix and is trimmed to the id "ab12", the same key a patent id
  // field of "AB12" gives.
  if (source.size() >= 7 && starts_with(source, "patent:")) {
    if (const std::string_view rest = trim(std::string_view(source).substr(7)); !rest.empty()) add(false, std::string(rest));
  } else if (source.size() >= 3 && starts_with(source, "pn:")) {
    if (std::optional<std::string> number = normalize_patent_number(std::string_view(source).substr(3)))
      add(true, *number);
  }
  if (card.canonical_url)
    if (std::optional<std::string> id = patent_id_query(*card.canonical_url)) add(false, *id);
  if (std::optional<std::string> id = patent_id_query(card.url_or_path)) add(false, *id);
  return keys;
}

namespace {

// Adds one entry's keys to the index as a rebuild visiting it last would.
void index_entry_keys(AnswerSourceRegistry& registry, std::size_t position) {
  // A key moves one way: unseen, then indexed, then ambiguous. If entries 0 and 2 both yield it,
  // indexing 2 removes it from the index, and from then on it points to neither.
  // `entry_keys[position]` has to be filled before the call.
  for (const SourceIdentityKey& key : registry.entry_keys[position]) {
    if (registry.ambiguous_keys.contains(key)) continue;
    auto found = registry.identity_index.find(key);
    if (found == registry.identity_index.end()) {
      registry.identity_index.emplace(key, position);
    } else if (found->second != position) {
      registry.identity_index.erase(found);
      registry.ambiguous_keys.insert(key);
    }
  }
}

// The cached keys, recomputed for entries a caller changed behind the registry's back.
void sync_entry_keys(AnswerSourceRegistry& registry) {
  // Only the counts are compared, so this notices entries added or removed directly. After editing
  // an entry in place, a caller has to run `rebuild_source_index` itself.
  if (registry.entry_keys.size() == registry.entries.size()) return;
  registry.entry_keys.clear();
  for (const EvidenceCard& entry : registry.entries) registry.entry_keys.push_back(source_dedup_keys(entry));
  registry.identity_index.clear();
  registry.ambiguous_keys.clear();
  for (std::size_t position = 0; position < registry.entries.size(); ++position) index_entry_keys(registry, position);
}

}  // namespace

// Derives everything again from `entries`. The ambiguous keys are cleared as well, because a merge
// can leave a formerly shared key with a single owner, which must then be matchable again.
void rebuild_source_index(AnswerSourceRegistry& registry) {
  registry.entry_keys.clear();
  for (const EvidenceCard& entry : registry.entries) registry.entry_keys.push_back(source_dedup_keys(entry));
  registry.identity_index.clear();
  registry.ambiguous_keys.clear();
  for (std::size_t position = 0; position < registry.entries.size(); ++position) index_entry_keys(registry, position);
}

bool register_source_entry(AnswerSourceRegistry& registry, EvidenceCard card) {
  sync_entry_keys(registry);
  std::vector<SourceIdentityKey> keys = source_dedup_keys(card);
  // Without keys nothing can match. The empty key list still has to be added, or positions in
  // `entry_keys` would no longer line up with `entries`.
  if (keys.empty()) {
    registry.entries.push_back(std::move(card));
    registry.entry_keys.emplace_back();
    return true;
  }
  const std::string card_patent_id = trimmed_lower(card.patent_id);
  // An ordered set, because several keys may hit the same entry and the smallest position is
  // needed later. One card can also join two entries, for instance by its id to entry 3 and by its
  // number to entry 1.
  std::set<std::size_t> accepted;
  for (const SourceIdentityKey& key : keys) {
    auto found = registry.identity_index.find(key);
    if (found == registry.identity_index.end()) continue;
    const std::string entry_patent_id = trimmed_lower(registry.entries[found->second].patent_id);
    // Two different patent ids outweigh a shared number. If entry 0 has id "a1" and the card has
    // id "b2" with the same number, the card is appended and that number becomes ambiguous.
    if (!card_patent_id.empty() && !entry_patent_id.empty() && card_patent_id != entry_patent_id) continue;
    accepted.insert(found->second);
  }
  if (accepted.empty()) {
    // Appending at the end leaves every earlier entry's keys as they were: indexing the
    // new entry alone gives the full rebuild's index without its cost per card.
    registry.entries.push_back(std::move(card));
    registry.entry_keys.push_back(std::move(keys));
    index_entry_keys(registry, registry.entries.size() - 1);
    return true;
  }
  const std::size_t base = *accepted.begin();
  // Points into `entries` or at `card`, so the copy below must be taken before either changes. The
  // comparisons are strict: on equal strength the earliest entry stays the base of the content.
  const EvidenceCard* strongest = &registry.entries[base];
  for (std::size_t position : accepted)
    if (source_strength(registry.entries[position]) > source_strength(*strongest)) strongest = &registry.entries[position];
  if (source_strength(card) > source_strength(*strongest)) strongest = &card;
  EvidenceCard merged = *strongest;
  merged.id = registry.entries[base].id;
  // Ascending order lets the earliest entry fill gaps first; the new card comes last.
  for (std::size_t position : accepted) absorb_source_entry(merged, registry.entries[position]);
  absorb_source_entry(merged, card);
  std::vector<SourceIdentityKey> merged_keys = source_dedup_keys(merged);
  registry.entries[base] = std::move(merged);
  if (accepted.size() == 1 && merged_keys == registry.entry_keys[base]) return false;  // positions and keys unchanged
  // Erasing from the back keeps the remaining positions valid: 5 goes before 3. `base` is the
  // smallest, so the merged entry itself never moves.
  for (auto it = accepted.rbegin(); it != accepted.rend(); ++it)
    if (*it != base) registry.entries.erase(registry.entries.begin() + static_cast<std::ptrdiff_t>(*it));
  rebuild_source_index(registry);
  return false;
}

// Tests run from strongest to weakest and the first hit decides, so a search row whose link ends
// in ".md" scores 4, not 1.
int source_strength(const EvidenceCard& card) {
  const std::string kind = card.evidence_kind ? ascii_lower(*card.evidence_kind) : std::string();
  const std::string locator = ascii_lower(trim(card.locator));
  const std::string link = ascii_lower(trim(card.url_or_path));
  if (locator == "document" || ends_with(link, ".md")) return 4;
  if (kind == "fetch_excerpt" || locator == "description" || locator == "claims") return 3;
  if (kind == "fetch_record" || locator == "bibliography") return 2;
  if (kind == "search_record" || locator == "search_result") return 1;
  return 0;
}

// Lower is better, the opposite of `source_strength`. The kind is tested before the locator, so an
// excerpt with the locator "search_result" still ranks 0.
std::optional<int> citation_support_rank(const std::optional<std::string>& evidence_kind, std::string_view locator) {
  if (evidence_kind && ascii_iequals(*evidence_kind, "fetch_excerpt")) return 0;
  if (evidence_kind && ascii_iequals(*evidence_kind, "search_record")) return 1;
  if (ascii_iequals(locator, "search_result")) return 1;
  return std::nullopt;
}

// Support already attached is passed on unchanged, even if it has no rank; otherwise the card's
// own fields serve, provided they rank.
std::optional<CitationSupport> citation_support_of(const EvidenceCard& card) {
  if (card.citation_support) return card.citation_support;
  if (!citation_support_rank(card.evidence_kind, card.locator)) return std::nullopt;
  return CitationSupport{card.claim, card.locator, card.evidence_kind, card.artifact_ref};
}

bool is_placeholder_source_title(std::string_view title) {
  const std::string lower = ascii_lower(trim(title));
  return lower.empty() || starts_with(lower, "fetched patent ") || starts_with(lower, "lumetra patent ");
}

// With S1 and S2 taken and the counter at 1, it tries both, returns S3 and leaves the counter at
// 4.
std::string next_free_label(std::set<std::string, std::less<>>& used, std::uint32_t& counter) {
  while (true) {
    std::string label = "S" + std::to_string(counter++);
    if (used.insert(label).second) return label;
  }
}

std::vector<EvidenceCard> build_answer_source_registry(const std::vector<EvidenceCard>& cards,
                                                       const ArtifactLookup* lookup) {
  if (lookup) {
    AnswerSourceRegistry registry;
    const std::string retrieved_at = rfc3339_utc_offset(now());
    // Slots are numbered by how many have opened, so a number a merge frees is never given
    // to a later source: a label keeps naming one source for the whole answer.
    std::uint32_t opened = 0;
    for (const ArtifactCitationUnit& unit : lookup->citation_units) {
      if (!unit.citation_ready) continue;
      EvidenceCard card = card_from_citation_unit(unit, retrieved_at);
      card.id = "S" + std::to_string(opened + 1);
      // The label set above lasts only if the unit opens an entry; on a merge the earliest label
      // stays. If units open S1 and S2 and a third joins the two under S1, `opened` is still 2 and
      // the next source becomes S3.
      if (register_source_entry(registry, std::move(card))) ++opened;
    }
    if (!registry.entries.empty()) return std::move(registry.entries);
  }
  AnswerSourceRegistry registry;
  std::set<std::string, std::less<>> used;
  std::uint32_t counter = 1;
  for (const EvidenceCard& card : cards) {
    EvidenceCard copy = card;
    const std::optional<std::string> label = normalize_source_label(copy.id);
    // The first card with a label keeps it. Three cards labelled S2, S2 and nothing become S2, S1
    // and S3. A label is spent even if its card then merges into another entry.
    if (label && used.insert(*label).second) {
      copy.id = *label;
    } else {
      copy.id = next_free_label(used, counter);
    }
    register_source_entry(registry, std::move(copy));
  }
  // A member of a local is not moved implicitly on return, so without `std::move` every card would
  // be copied.
  return std::move(registry.entries);
}

namespace {

std::optional<std::string> patent_token_number(std::string_view text) {
  const std::optional<Match> found = evidence_pattern_find(fallback_patent_token_pattern(), text, "source identity");
  if (!found) return std::nullopt;
  return normalize_patent_number(found->group(1).value_or(""));
}

}  // namespace

// A stored number that does not normalise does not end the search; the title and then the path are
// still tried.
std::optional<std::string> card_patent_number(const EvidenceCard& card) {
  if (card.patent_number)
    if (std::optional<std::string> number = normalize_patent_number(*card.patent_number)) return number;
  if (std::optional<std::string> number = patent_token_number(card.source_title)) return number;
  return patent_token_number(card.url_or_path);
}

std::optional<std::string> card_link(const EvidenceCard& card) {
  for (const std::optional<std::string>& candidate : {card.canonical_url, std::optional<std::string>(card.url_or_path)}) {
    if (!candidate) continue;
    const std::string_view trimmed = trim(*candidate);
    // The first candidate beginning with lower-case "http" ends the search, so the path is used
    // only when the canonical URL is absent or begins otherwise.
    if (trimmed.size() >= 4 && starts_with(trimmed, "http")) return patent_viewer_link(trimmed);
  }
  return std::nullopt;
}

}  // namespace halvet
