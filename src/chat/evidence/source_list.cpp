/*
 * Chooses evidence cards for an answer's source list, renders them as lines, and searches free
 * text for references to artifacts. Selection and listing both use source_list_key to recognise a
 * repeated card. Listing keeps its progress in the SourceListContext, whose key and label sets
 * grow with the entries, so the order of calls affects the labels handed out. The lineage test
 * reads field values from the text and then checks whether each looks like an artifact reference.
 */
#include "chat/evidence/source_list.h"

#include <array>
#include <map>

#include "chat/evidence/citation_units.h"
#include "chat/evidence/source_identity.h"
#include "chat/evidence/source_label.h"
#include "chat/evidence/source_registry.h"
#include "infra/text.h"

namespace halvet {

namespace {

bool has_text(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

// The fields are tried from the widest origin to the narrowest. When the last line is reached the
// citation unit is blank, so the key is the card's own marker or fields and the card forms a group
// by itself.
std::string provenance_group(const EvidenceCard& card) {
  if (has_text(card.artifact_ref)) return concat("artifact_ref:", trim(*card.artifact_ref));
  if (has_text(card.artifact_locator)) return concat("artifact_locator:", trim(*card.artifact_locator));
  if (has_text(card.citation_unit_id))
    return "citation_unit:" + label_with_artifact_ref(*card.citation_unit_id, card.artifact_ref);
  return source_list_key(card);
}

bool is_search_statistics_kind(const std::optional<std::string>& kind) {
  return kind && (*kind == "search_summary" || *kind == "search_overlap");
}

// For a patent the stored number wins if it normalises, then a number derived from the card; the
// raw source id is the last resort.
std::string list_identifier(const EvidenceCard& card) {
  if (ascii_iequals(card.source_type, "patent")) {
    if (card.patent_number)
      if (std::optional<std::string> number = normalize_patent_number(*card.patent_number)) return *number;
    if (std::optional<std::string> number = card_patent_number(card)) return *number;
  }
  return card.source_id;
}

std::string render_line(const EvidenceCard& card, std::string_view label, AnswerLanguage language) {
  if (is_search_statistics_kind(card.evidence_kind))
    return concat("- [", label, "] ", search_statistics_kind_name(*card.evidence_kind, language), ": ",
                  truncate_chars(card.claim, 220), ", artifact: ", card.artifact_ref ? *card.artifact_ref : "-",
                  ", retrieved_at: ", card.retrieved_at);
  return concat("- [", label, "] ", card.source_type, " ", truncate_chars(list_identifier(card), 48), ", \"",
                truncate_chars(card.source_title, 120), "\", ", truncate_chars(card.url_or_path, 180),
                ", locator: ", truncate_chars(card.locator, 90), ", retrieved_at: ", card.retrieved_at);
}

// A comma is not a boundary, so "a.json,b.csv" stays one value; strip_value removes commas at the
// ends only.
bool is_value_boundary(char32_t c) { return is_unicode_whitespace(c) || c == ';' || c == ']' || c == '|'; }

// Whether the key at byte `at` of the text starts a field: at the start, or after white
// space, ",", ";", "[" or "|".
bool is_field_start(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  // Steps back over UTF-8 continuation bytes to the lead byte, so that a multi-byte white space
  // such as a no-break space is decoded whole.
  std::size_t back = at - 1;
  while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
  std::size_t pos = back;
  const char32_t c = next_scalar(text, pos);
  return is_unicode_whitespace(c) || c == ',' || c == ';' || c == '[' || c == '|';
}

std::string_view strip_value(std::string_view value) {
  auto strippable = [](char c) { return c == '"' || c == '\'' || c == '`' || c == ',' || c == '[' || c == ']'; };
  while (!value.empty() && strippable(value.front())) value.remove_prefix(1);
  while (!value.empty() && strippable(value.back())) value.remove_suffix(1);
  return trim(value);
}

}  // namespace

std::string source_list_key(const EvidenceCard& card) {
  if (has_text(card.citation_unit_id))
    return "citation_unit:" + label_with_artifact_ref(*card.citation_unit_id, card.artifact_ref);
  if (std::optional<std::string> label = normalize_source_label(card.id)) return "marker:" + *label;
  return concat("card:", card.source_type, "|", card.source_id, "|", card.locator);
}

std::vector<const EvidenceCard*> select_diverse_cards(const std::vector<const EvidenceCard*>& cards,
                                                      const LabelSet& taken, std::size_t limit) {
  std::vector<const EvidenceCard*> chosen;
  if (limit == 0) return chosen;
  LabelSet met;
  // The map only finds a group by name; the vector keeps the groups in order of first appearance,
  // which the map's sorted order would lose.
  std::map<std::string, std::size_t, std::less<>> group_index;
  std::vector<std::vector<const EvidenceCard*>> groups;
  for (const EvidenceCard* card : cards) {
    // A card without a valid label cannot be matched against the taken set and stays eligible.
    if (std::optional<std::string> label = normalize_source_label(card->id); label && taken.contains(*label)) continue;
    if (!met.insert(source_list_key(*card)).second) continue;
    std::string group = provenance_group(*card);
    // The index stored for a new group is the current size, which is the position the next
    // emplace_back fills. The two steps must stay together.
    auto [it, added] = group_index.try_emplace(std::move(group), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(card);
  }
  // Each round takes the card at that position from every group. With groups {a1, a2, a3} and {b1}
  // and a limit of 3, the choice is a1, b1, a2.
  for (std::size_t round = 0; chosen.size() < limit; ++round) {
    bool took = false;
    for (const std::vector<const EvidenceCard*>& group : groups) {
      if (round >= group.size()) continue;
      chosen.push_back(group[round]);
      took = true;
      if (chosen.size() == limit) break;
    }
    // A round that took nothing means all groups are used up; without this exit the loop would not
    // end when there are fewer cards than the limit.
    if (!took) break;
  }
  return chosen;
}

std::vector<EvidenceCard> select_diverse_cards(const std::vector<EvidenceCard>& cards, const LabelSet& taken,
                                               std::size_t limit) {
  // The pointers refer into the caller's vector, which stays unchanged during the call; the chosen
  // cards are copied out before returning.
  std::vector<const EvidenceCard*> pointers;
  pointers.reserve(cards.size());
  for (const EvidenceCard& card : cards) pointers.push_back(&card);
  std::vector<EvidenceCard> chosen;
  for (const EvidenceCard* card : select_diverse_cards(pointers, taken, limit)) chosen.push_back(*card);
  return chosen;
}

bool append_source_list_entry(SourceListContext& context, const EvidenceCard& card,
                              std::optional<std::string_view> requested_label, std::uint32_t& counter) {
  // The key is recorded here, before a label is chosen, so a repeat returns without using up a
  // label or moving the counter.
  if (!context.seen_keys.insert(source_list_key(card)).second) return true;
  std::string label;
  const std::optional<std::string> requested = requested_label ? normalize_source_label(*requested_label) : std::nullopt;
  // A requested label is used as it is and not added to used_labels, which relies on the caller
  // having reserved the cited labels beforehand.
  if (requested) {
    label = *requested;
  } else if (std::optional<std::string> own = normalize_source_label(card.id)) {
    // A request that does not normalise falls back to the card's own label without a check for
    // use. With no request at all, the own label must still be free, else the next free one is
    // taken.
    if (requested_label)
      label = *own;
    else
      label = context.used_labels.insert(*own).second ? *own : next_free_label(context.used_labels, counter);
  } else {
    label = next_free_label(context.used_labels, counter);
  }
  // The line has to be rendered before the label is moved into the copy below.
  context.lines.emplace_back(render_line(card, label, context.language), evidence_lane_of(card));
  EvidenceCard copy = clone_source_entry(card);
  copy.id = std::move(label);
  context.cards.push_back(std::move(copy));
  return false;
}

std::optional<std::string> find_text_field_value(std::string_view text, std::string_view key) {
  // ASCII lower-casing keeps byte offsets, so positions found in the lowered text also apply to
  // the original, from which the value is cut with its letter case intact.
  const std::string lowered = ascii_lower(text);
  const std::string lowered_key = ascii_lower(key);
  // The whole text is searched for "key=" before "key:" is tried, so an "=" field wins even when a
  // ":" field stands earlier.
  for (const char separator : {'=', ':'}) {
    const std::string needle = lowered_key + separator;
    for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, at + 1)) {
      if (!is_field_start(lowered, at)) continue;
      std::size_t pos = at + needle.size();
      while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_unicode_whitespace(next_scalar(text, next))) break;
        pos = next;
      }
      std::size_t end = pos;
      while (end < text.size()) {
        std::size_t next = end;
        if (is_value_boundary(next_scalar(text, next))) break;
        end = next;
      }
      // For "artifact_ref=[abc.json], x" the scan stops at "]", and stripping the leading "["
      // leaves "abc.json". An empty result continues the search at the next occurrence.
      const std::string_view value = strip_value(text.substr(pos, end - pos));
      if (!value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

bool is_artifact_ref_like(std::string_view text) {
  const std::string lower = ascii_lower(trim(text));
  // These words stand for a missing value, so a field that says "none" does not count as lineage.
  if (lower.empty() || lower == "null" || lower == "none") return false;
  if (contains_text(lower, "artifact")) return true;
  for (std::string_view prefix :
       {"tr_req-", "session://", "@tool:", "@session/output/", "@session/downloads/", "@session/data/"})
    if (starts_with(lower, prefix)) return true;
  for (std::string_view suffix : {".json", ".ndjson", ".csv", ".tsv", ".parquet", ".xlsx"})
    if (ends_with(lower, suffix)) return true;
  return false;
}

bool has_lineage_reference(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kKeys{
      "source_artifact_ref",   "source_artifact_refs", "input_artifact_ref", "input_artifact_refs",
      "upstream_artifact_ref", "upstream_artifact_refs", "lineage_ref",      "lineage_refs",
      "derived_from_ref",      "derived_from_refs",    "derived_from"};
  for (std::string_view key : kKeys) {
    // Only the first usable value of each key is tested. A list such as
    // "lineage_refs=[a.json,b.csv]" is tested as one text and passes through its ".csv" ending.
    const std::optional<std::string> value = find_text_field_value(text, key);
    if (value && is_artifact_ref_like(*value)) return true;
  }
  return false;
}

}  // namespace halvet
