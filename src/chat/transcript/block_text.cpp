#include "chat/transcript/block_text.h"

#include <cctype>
#include <iterator>
#include <string_view>
#include <vector>

#include "infra/text.h"

namespace halvet {
namespace {

const LazyRegex kCardCount{R"((?i)frontend_only:\s*(\d+)\s+cards captured)"};
const LazyRegex kPackTag{R"((?i)</?(?:history_tail|ucmf_context_pack)>|</?lane_[a-z_]+>)"};
const LazyRegex kInternalBlock{
    R"((?is)<long_term_memory>\s*.*?</long_term_memory>|<session_tool_context>\s*.*?</session_tool_context>|)"
    R"(<session_tool_ledger>\s*.*?</session_tool_ledger>|<response_language>\s*.*?</response_language>|)"
    R"(<internal_system_skill\b[^>]*>\s*.*?</internal_system_skill>)"};
const LazyRegex kRoleEcho{R"((?i)^(user|assistant)\s*:\s*.+$)"};
const LazyRegex kWordStart{R"(^\w)"};

// The five internal block kinds in the order of internal_block_pattern; only the skill
// block's opening tag carries attributes.
struct InternalBlockKind {
  std::string_view open_name;  // after "<"
  std::string_view close_tag;  // "</name>"
  bool attributes;
};
constexpr InternalBlockKind kInternalBlockKinds[] = {
    {"long_term_memory", "</long_term_memory>", false},
    {"session_tool_context", "</session_tool_context>", false},
    {"session_tool_ledger", "</session_tool_ledger>", false},
    {"response_language", "</response_language>", false},
    {"internal_system_skill", "</internal_system_skill>", true},
};
constexpr std::size_t kInternalBlockKindCount = std::size(kInternalBlockKinds);
constexpr std::size_t kNoPos = std::string_view::npos;

// End of `literal` (lower-case ASCII) matched at `pos` without regard to case, the way a
// caseless UTF pattern matches it: besides the ASCII pairs, U+017F matches "s" and U+212A
// matches "k". kNoPos when it does not match.
std::size_t match_caseless(std::string_view text, std::size_t pos, std::string_view literal) {
  for (const char want : literal) {
    if (pos >= text.size()) return kNoPos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      const char lower = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : static_cast<char>(byte);
      if (lower != want) return kNoPos;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const char32_t scalar = next_scalar(text, next);
    if (!((want == 's' && scalar == 0x17F) || (want == 'k' && scalar == 0x212A))) return kNoPos;
    pos = next;
  }
  return pos;
}

// Whether a word character (Unicode letters, digits and "_") starts at `pos`.
bool word_char_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return std::isalnum(byte) != 0 || byte == '_';
  std::size_t end = pos;
  next_scalar(text, end);
  auto found = kWordStart->is_match(text.substr(pos, end - pos));
  return found && *found;
}

// Whether some "<" or "</" is followed by "hi", "uc" or "lane_" (ASCII case ignored): every
// pack tag starts so, and none of these letters has a non-ASCII case partner, so a piece
// without such a start never matches pack_tag_pattern and skips it.
bool may_hold_pack_tag(std::string_view piece) {
  for (std::size_t lt = piece.find('<'); lt != kNoPos; lt = piece.find('<', lt + 1)) {
    std::size_t at = lt + 1;
    if (at < piece.size() && piece[at] == '/') ++at;
    for (std::string_view start : {std::string_view("hi"), std::string_view("uc"), std::string_view("lane_")}) {
      if (match_caseless(piece, at, start) != kNoPos) return true;
    }
  }
  return false;
}

// One forward scan that finds what internal_block_pattern matches, in linear time: the
// leftmost opening tag of a kind whose closing tag follows, up to that first closing tag.
// Every later lookup starts at or after an earlier one, so each kind keeps the last closing
// tag it found (or that there is none) and the search for it never goes back.
class InternalBlockScanner {
 public:
  explicit InternalBlockScanner(std::string_view text) : text_(text) {}

  // The next block at or after `pos` as [start, end); false when there is none.
  bool next(std::size_t pos, std::size_t& start, std::size_t& end) {
    for (std::size_t lt = text_.find('<', pos); lt != kNoPos; lt = text_.find('<', lt + 1)) {
      for (std::size_t k = 0; k < kInternalBlockKindCount; ++k) {
        const std::size_t body = open_tag_end(k, lt);
        if (body == kNoPos) continue;
        const auto [close_start, close_end] = close_at_or_after(k, body);
        if (close_start == kNoPos) continue;
        start = lt;
        end = close_end;
        return true;
      }
    }
    return false;
  }

 private:
  struct Found {
    std::size_t start = kNoPos;
    std::size_t end = kNoPos;
  };

  // End of the opening tag of kind k at `lt` (which holds "<"), or kNoPos.
  std::size_t open_tag_end(std::size_t k, std::size_t lt) {
    const InternalBlockKind& kind = kInternalBlockKinds[k];
    const std::size_t after_name = match_caseless(text_, lt + 1, kind.open_name);
    if (after_name == kNoPos) return kNoPos;
    if (!kind.attributes) return after_name < text_.size() && text_[after_name] == '>' ? after_name + 1 : kNoPos;
    if (after_name < text_.size() && word_char_at(text_, after_name)) return kNoPos;
    const std::size_t gt = next_gt(after_name);
    return gt == kNoPos ? kNoPos : gt + 1;
  }

  std::size_t next_gt(std::size_t from) {
    if (gt_searched_ && from >= gt_from_ && (gt_at_ == kNoPos || from <= gt_at_)) return gt_at_;
    gt_searched_ = true;
    gt_from_ = from;
    gt_at_ = text_.find('>', from);
    return gt_at_;
  }

  Found close_at_or_after(std::size_t k, std::size_t from) {
    Cache& cache = close_[k];
    if (cache.searched && from >= cache.from && (cache.found.start == kNoPos || from <= cache.found.start))
      return cache.found;
    cache.searched = true;
    cache.from = from;
    cache.found = {};
    for (std::size_t lt = text_.find('<', from); lt != kNoPos; lt = text_.find('<', lt + 1)) {
      const std::size_t end = match_caseless(text_, lt, kInternalBlockKinds[k].close_tag);
      if (end != kNoPos) {
        cache.found = {lt, end};
        break;
      }
    }
    return cache.found;
  }

  struct Cache {
    bool searched = false;
    std::size_t from = 0;
    Found found;
  };

  std::string_view text_;
  Cache close_[kInternalBlockKindCount];
  bool gt_searched_ = false;
  std::size_t gt_from_ = 0;
  std::size_t gt_at_ = kNoPos;
};

// The valid text without its blocks; handed back as it is when it holds none.
std::string remove_internal_blocks_valid(std::string text) {
  InternalBlockScanner scanner(text);
  std::string out;
  std::size_t pos = 0;
  bool found = false;
  for (std::size_t start = 0, end = 0; scanner.next(pos, start, end); pos = end) {
    if (!found) out.reserve(text.size());
    found = true;
    out.append(text, pos, start - pos);
  }
  if (!found) return text;
  out.append(text, pos);
  return out;
}

// Replaces every `pair` by `single` until none is left (each pass at least halves a run).
void collapse(std::string& text, std::string_view pair, std::string_view single) {
  while (text.find(pair) != std::string::npos) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(pair, pos)) != std::string::npos; pos = hit + pair.size()) {
      out.append(text, pos, hit - pos);
      out += single;
    }
    out.append(text, pos);
    text = std::move(out);
  }
}

std::string remove_all(const Regex& pattern, const std::string& text) {
  auto replaced = pattern.replace_all(text, "");
  return replaced ? std::move(*replaced) : text;
}

bool has_match(const Regex& pattern, std::string_view text) {
  auto found = pattern.is_match(text);
  return found && *found;
}

}  // namespace

const Regex& card_count_pattern() { return *kCardCount; }
const Regex& pack_tag_pattern() { return *kPackTag; }
const Regex& internal_block_pattern() { return *kInternalBlock; }
const Regex& role_echo_pattern() { return *kRoleEcho; }

std::string remove_internal_blocks(std::string text) {
  if (!is_valid_utf8(text)) return remove_internal_blocks_valid(sanitize_utf8(text));
  return remove_internal_blocks_valid(std::move(text));
}

bool contains_internal_block(std::string_view text) {
  const std::string sanitized = is_valid_utf8(text) ? std::string() : sanitize_utf8(text);
  InternalBlockScanner scanner(sanitized.empty() ? text : std::string_view(sanitized));
  std::size_t start = 0;
  std::size_t end = 0;
  return scanner.next(0, start, end);
}

std::string normalize_block_text(std::string text) {
  if (trim(text).empty()) return text;
  std::string cleaned = remove_internal_blocks(std::move(text));
  if (trim(cleaned).empty()) return {};

  std::vector<std::string_view> pieces;
  for (std::string_view rest = cleaned;;) {
    const std::size_t end = rest.find('\n');
    pieces.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Whether each piece holds a pack tag, tested once.
  std::vector<bool> holds_tag(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i)
    holds_tag[i] = may_hold_pack_tag(pieces[i]) && has_match(pack_tag_pattern(), pieces[i]);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (trim(pieces[i]).empty()) {
      lines.emplace_back();
      continue;
    }
    std::string line = holds_tag[i] ? remove_all(pack_tag_pattern(), std::string(pieces[i])) : std::string(pieces[i]);
    collapse(line, "  ", " ");
    if (trim(line).empty()) continue;
    const bool beside_tag = (i > 0 && holds_tag[i - 1]) || (i + 1 < pieces.size() && holds_tag[i + 1]);
    if (beside_tag && has_match(role_echo_pattern(), trim(line))) continue;
    lines.emplace_back(trim_end(line));
  }
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && trim(lines[first]).empty()) ++first;
  while (last > first && trim(lines[last - 1]).empty()) --last;
  std::string out;
  out.reserve(cleaned.size());
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  collapse(out, "\n\n\n", "\n\n");
  return out;
}

}  // namespace halvet
