#pragma once
// The answer source registry: the numbered sources (S1, S2, ...) the model may cite. Cards
// of one patent (same patent id or patent number) merge into one entry that keeps the
// earliest label; every other card is an entry of its own.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat/evidence/artifact_lookup.h"
#include "chat/evidence/evidence_card.h"

namespace halvet {

// One identity of a patent card: its patent id (trimmed, lower-cased) or its normalised
// patent number.
struct SourceIdentityKey {
  bool patent_number = false;
  std::string text;
  bool operator==(const SourceIdentityKey&) const = default;
};

struct SourceIdentityKeyHash {
  std::size_t operator()(const SourceIdentityKey& key) const {
    return std::hash<std::string>()(key.text) ^ (key.patent_number ? 0x9e3779b9U : 0U);
  }
};

struct AnswerSourceRegistry {
  std::vector<EvidenceCard> entries;
  // Keys that exactly one entry yields, mapped to its position.
  std::unordered_map<SourceIdentityKey, std::size_t, SourceIdentityKeyHash> identity_index;
  // Keys that two or more entries yield (kept so an append updates the index in place).
  std::unordered_set<SourceIdentityKey, SourceIdentityKeyHash> ambiguous_keys;
  // source_dedup_keys of each entry, by position, so the index is kept without deriving
  // every entry's keys again after each registration.
  std::vector<std::vector<SourceIdentityKey>> entry_keys;
};

// The keys of a card, without repeats: for a fetched page or a files excerpt, "url:" and
// the canonical form of each http(s) address; for a patent card (source_type "patent" in
// any case), patent id, patent number, a "patent:" or "pn:" source id, a patentid=
// parameter of the canonical URL or the link. None for any other card.
std::vector<SourceIdentityKey> source_dedup_keys(const EvidenceCard& card);
// Appends the card, or merges it with the entries it matches (a conflicting non-blank
// patent id rejects a match): the strongest card's content under the earliest entry's label.
// True when the card opened an entry of its own.
bool register_source_entry(AnswerSourceRegistry& registry, EvidenceCard card);
void rebuild_source_index(AnswerSourceRegistry& registry);
// 4 for a document, 3 for an excerpt, claims or description, 2 for a record or
// bibliography, 1 for a search row, else 0.
int source_strength(const EvidenceCard& card);
std::optional<CitationSupport> citation_support_of(const EvidenceCard& card);
std::optional<int> citation_support_rank(const std::optional<std::string>& evidence_kind, std::string_view locator);
bool is_placeholder_source_title(std::string_view title);

// The registry of a request: the lookup's ready citation units, labelled by registry size
// as they register, when any is ready; otherwise the given cards, keeping each card's own
// label when it is free and giving the others the next free ones.
std::vector<EvidenceCard> build_answer_source_registry(const std::vector<EvidenceCard>& cards,
                                                       const ArtifactLookup* lookup);

// "S" and the counter's value for the first value whose label is unused; marks it used.
// The counter advances on every try, also past taken labels.
std::string next_free_label(std::set<std::string, std::less<>>& used, std::uint32_t& counter);

// The normalised patent number of `patent_number`, else of the first patent token of the
// title, else of the path; the source type is not consulted.
std::optional<std::string> card_patent_number(const EvidenceCard& card);
// The viewer link of the trimmed canonical URL, else of the trimmed path, whichever first
// begins with "http"; none otherwise.
std::optional<std::string> card_link(const EvidenceCard& card);
// A deep copy of every field.
inline EvidenceCard clone_source_entry(const EvidenceCard& card) { return card; }

}  // namespace halvet
