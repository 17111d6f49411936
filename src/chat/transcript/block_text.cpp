#include "chat/transcript/block_text.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// A code fence: after the line's indentation, three or more "`" or "~".
struct Fence {
  char mark = 0;
  std::size_t length = 0;
};

std::size_t indentation_end(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  return pos;
}

// The fence a line opens, if it opens one. A backtick fence's info text holds no backtick
// (such a line is inline code).
std::optional<Fence> opening_fence(std::string_view line) {
  const std::size_t at = indentation_end(line);
  if (at >= line.size() || (line[at] != '`' && line[at] != '~')) return std::nullopt;
  const char mark = line[at];
  std::size_t end = at;
  while (end < line.size() && line[end] == mark) ++end;
  if (end - at < 3) return std::nullopt;
  if (mark == '`' && line.find('`', end) != kNoPos) return std::nullopt;
  return Fence{mark, end - at};
}

// Whether a line closes `open`: the same mark at least as often, then only white space.
bool closes_fence(std::string_view line, const Fence& open) {
  const std::size_t at = indentation_end(line);
  std::size_t end = at;
  while (end < line.size() && line[end] == open.mark) ++end;
  return end - at >= open.length && trim(line.substr(end)).empty();
}

// A Markdown table row: its text starts with "|".
bool is_table_row(std::string_view line) {
  const std::size_t at = indentation_end(line);
  return at < line.size() && line[at] == '|';
}

// Appends `line` with every run of spaces between two non-space characters made one
// space. The indentation, a run at the end and inline code spans (a run of backticks up to
// the next run of the same length) stay as they are. Linear in the line's length.
constexpr std::size_t kFewRuns = 16;

void append_collapsed(std::string_view line, std::string& out) {
  const std::size_t start = indentation_end(line);
  if (line.find("  ", start) == kNoPos) {
    out += line;
    return;
  }
  // Code spans as [begin, end) ranges: each backtick run is paired with the next run of the
  // same length, found through a right-to-left pass that keeps the nearest run per length.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (line.find('`', start) != kNoPos) {
    struct Run {
      std::size_t begin, length;
    };
    std::vector<Run> runs;
    for (std::size_t pos = line.find('`', start); pos != kNoPos; pos = line.find('`', pos)) {
      const std::size_t begin = pos;
      while (pos < line.size() && line[pos] == '`') ++pos;
      runs.push_back({begin, pos - begin});
    }
    std::vector<std::size_t> next_same(runs.size(), kNoPos);
    if (runs.size() <= kFewRuns) {  // a plain search costs less than the map for a few runs
      for (std::size_t i = 0; i < runs.size(); ++i) {
        for (std::size_t j = i + 1; j < runs.size(); ++j) {
          if (runs[j].length == runs[i].length) {
            next_same[i] = j;
            break;
          }
        }
      }
    } else {
      std::unordered_map<std::size_t, std::size_t> nearest;
      for (std::size_t i = runs.size(); i-- > 0;) {
        auto [it, inserted] = nearest.try_emplace(runs[i].length, i);
        if (!inserted) {
          next_same[i] = it->second;
          it->second = i;
        }
      }
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (next_same[i] == kNoPos) continue;
      const Run& close = runs[next_same[i]];
      spans.emplace_back(runs[i].begin, close.begin + close.length);
      i = next_same[i];
    }
  }
  out.append(line.substr(0, start));
  std::size_t span = 0;
  for (std::size_t pos = start; pos < line.size();) {
    if (span < spans.size() && pos == spans[span].first) {
      out.append(line.substr(pos, spans[span].second - pos));
      pos = spans[span].second;
      ++span;
      continue;
    }
    if (line[pos] != ' ') {
      const std::size_t stop = span < spans.size() ? spans[span].first : line.size();
      const std::size_t next = std::min(line.find(' ', pos), stop);
      out.append(line.substr(pos, next - pos));
      pos = next;
      continue;
    }
    std::size_t end = pos;
    while (end < line.size() && line[end] == ' ') ++end;
    if (end < line.size()) out += ' ';
    else out.append(line.substr(pos));
    pos = end;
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

  // Lines are appended as they are kept: blank ones at the front and the end are dropped,
  // and a row of blank lines inside becomes one empty line.
  std::string out;
  out.reserve(cleaned.size());
  bool started = false;
  bool gap = false;
  auto append_line = [&](std::string_view line) {
    if (line.empty()) {
      gap = started;
      return;
    }
    if (started) out += gap ? "\n\n" : "\n";
    out += line;
    started = true;
    gap = false;
  };

  std::optional<Fence> fence;  // the open code fence
  std::string line;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (trim(pieces[i]).empty()) {
      append_line({});
      continue;
    }
    std::string untagged;
    if (holds_tag[i]) untagged = remove_all(pack_tag_pattern(), std::string(pieces[i]));
    const std::string_view piece = holds_tag[i] ? std::string_view(untagged) : pieces[i];
    // Code keeps its spaces (the lines of a fenced block, its fences included), and so do
    // the rows of a table, whose cells may be padded to line up.
    line.clear();
    if (fence) {
      if (closes_fence(piece, *fence)) fence.reset();
      line = piece;
    } else if ((fence = opening_fence(piece)) || is_table_row(piece)) {
      line = piece;
    } else {
      append_collapsed(piece, line);
    }
    if (trim(line).empty()) continue;
    const bool beside_tag = (i > 0 && holds_tag[i - 1]) || (i + 1 < pieces.size() && holds_tag[i + 1]);
    if (beside_tag && has_match(role_echo_pattern(), trim(line))) continue;
    append_line(trim_end(line));
  }
  return out;
}

}  // namespace halvet
