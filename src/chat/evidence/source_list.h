#pragma once
// The source list of a verified answer: the identity of a card in the list, a varied choice
// of cards one artifact at a time, the rendered lines with their labels, and the tests that
// tell whether a text names the artifact it was derived from.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/evidence/evidence_card.h"
#include "chat/evidence/evidence_lanes.h"

namespace halvet {

using LabelSet = std::set<std::string, std::less<>>;

// The source list of one answer while it is built.
struct SourceListContext {
  LabelSet seen_keys;
  LabelSet used_labels;  // the answer's cited labels are reserved here before the first card
  AnswerLanguage language = AnswerLanguage::english;
  std::vector<std::pair<std::string, EvidenceLane>> lines;
  std::vector<EvidenceCard> cards;  // copies, each under the label it was listed with
};

// "citation_unit:" and the unit with its artifact, else "marker:" and the card's label,
// else "card:" type|source id|locator as stored.
std::string source_list_key(const EvidenceCard& card);

// At most `limit` cards whose labels are not taken, one from every provenance group
// (artifact, artifact locator, citation unit, else the card itself) per pass, groups in the
// order of their first card.
std::vector<const EvidenceCard*> select_diverse_cards(const std::vector<const EvidenceCard*>& cards,
                                                      const LabelSet& taken, std::size_t limit);
std::vector<EvidenceCard> select_diverse_cards(const std::vector<EvidenceCard>& cards, const LabelSet& taken,
                                               std::size_t limit);

// Lists the card under the requested label, its own free label or the next free one; true
// when a card with the same list key was listed already (nothing added).
bool append_source_list_entry(SourceListContext& context, const EvidenceCard& card,
                              std::optional<std::string_view> requested_label, std::uint32_t& counter);

// The value of the first usable "key=value" (then "key:value") field of free text, the key
// at the start or after white space, ",", ";", "[" or "|"; quotes and brackets stripped.
std::optional<std::string> find_text_field_value(std::string_view text, std::string_view key);
// Whether a text looks like an artifact reference (an "artifact" word, a tool-result or
// session prefix, a data file ending).
bool is_artifact_ref_like(std::string_view text);
// Whether the text names an upstream artifact in one of its lineage fields.
bool has_lineage_reference(std::string_view text);

}  // namespace halvet
