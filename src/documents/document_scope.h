#pragma once
// The fixed patterns of a turn's document scope and of key extraction: follow-up words,
// comparisons, widened and web searches, public-web topics, patent and paper retrieval and
// statistics, and the shapes of patent numbers, paper ids and links. Each compiles once, on
// its first use, and is shared by every thread; a pattern that does not compile aborts the
// program naming its label.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "documents/message_inputs.h"
#include "infra/regex.h"

namespace halvet {

// The documents a turn is about and the intents it shows. The key lists hold no two
// entries equal up to ASCII case: the message text's keys first, then each attachment's,
// then those a follow-up took over from an earlier message.
struct DocumentScope {
  std::string task_kind;  // "compare" or "single" once decided
  std::vector<std::string> patent_numbers;
  std::vector<std::string> paper_ids;
  std::vector<std::string> urls;
  bool explicit_expand = false;
  bool patent_stats_intent = false;
  bool patent_paper_intent = false;
  bool public_web_intent = false;
  bool explicit_web_search = false;
  bool follow_up_reference_intent = false;
  std::vector<std::string> key_resolver_warnings;  // one "attachment_parse_warning ..." line each
  bool operator==(const DocumentScope&) const = default;
};

inline constexpr std::uint64_t kScopeAttachmentMaxBytes = 10'485'760;
inline constexpr std::size_t kScopeAttachmentTextChars = 120'000;
inline constexpr std::size_t kScopeFollowUpLookBack = 4;
inline constexpr std::size_t kScopeShortFollowUpChars = 40;

enum class ScopePattern {
  follow_up_reference,
  follow_up_continuation,
  follow_up_scope_refinement,
  jurisdiction_hint,
  search_expand,
  explicit_web_search,
  public_web_hint,
  patent_paper_retrieval,
  patent_stats,
  compare,
  patent_number,  // the number is group 1
  paper_id,       // the identifier is group 1
  url,            // the link is the whole match
};

inline constexpr std::size_t kScopePatternCount = 13;

// "follow up reference regex", ... : the name a compile failure reports.
std::string_view scope_pattern_label(ScopePattern pattern);
std::string_view scope_pattern_source(ScopePattern pattern);

// The compiled pattern, compiled on first use.
const Regex& scope_regex(ScopePattern pattern);

// Whether the pattern matches anywhere in the text (false when the match hits its limit).
bool scope_pattern_matches(ScopePattern pattern, std::string_view text);

// True when the trimmed, non-blank text asks to widen a search ("also check", "include EP",
// "还要", ...) and also names a patent office as a whole word.
bool matches_document_scope_pattern(std::string_view text);

// A trimmed, non-blank text that points back ("this patent", "图3") or, within 40
// characters, continues ("继续", "claim 2").
bool is_follow_up_message(std::string_view text);

// The scope of one message's text and attachments, without looking back. Never fails: an
// attachment that cannot be read adds one warning line.
DocumentScope resolve_message_scope(std::string_view text, std::span<const ChatAttachmentInput> attachments);

// The scope of the turn: the last user message's, merged with the nearest of up to four
// earlier user messages when it names nothing and reads as a follow-up.
DocumentScope decide_document_scope(std::span<const ChatMessageInput> messages);

}  // namespace halvet
