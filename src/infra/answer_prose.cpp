/*
 * Finds the code in an answer, hides it while a pass rewrites the prose, and removes or replaces
 * markers. The two fence helpers serve both prose_segments, which works on a whole text, and
 * FencedLines, which is fed line by line and keeps its state between calls. ProseText builds its
 * masked text from those segments; restore must be called on the same object, which holds the code
 * pieces and the sentinel character. apply_marker_edits stands apart and works on plain byte
 * offsets.
 */
#include "infra/answer_prose.h"

#include <optional>

#include "infra/text.h"

namespace halvet {

namespace {

struct OpenFence {
  char mark = 0;
  std::size_t run = 0;
};

bool is_prose_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t leading_blanks(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && is_prose_blank(line[at])) ++at;
  return at;
}

std::optional<OpenFence> opening_fence_of(std::string_view line) {
  const std::string_view rest = line.substr(leading_blanks(line));
  if (rest.empty() || (rest.front() != '`' && rest.front() != '~')) return std::nullopt;
  const char mark = rest.front();
  std::size_t run = 0;
  while (run < rest.size() && rest[run] == mark) ++run;
  if (run < 3) return std::nullopt;
  // A later backtick makes the line inline code: "```x```" opens no block. Tilde fences have no
  // such limit.
  if (mark == '`' && rest.find('`', run) != std::string_view::npos) return std::nullopt;
  return OpenFence{mark, run};
}

// A fence of four backticks is not closed by three, so a block can show shorter fences as content.
// A trailing "\r" is allowed for texts with CRLF line ends.
bool closes_fence(std::string_view line, const OpenFence& open) {
  const std::string_view rest = line.substr(leading_blanks(line));
  std::size_t run = 0;
  while (run < rest.size() && rest[run] == open.mark) ++run;
  if (run < open.run) return false;
  for (std::size_t i = run; i < rest.size(); ++i)
    if (!is_prose_blank(rest[i]) && rest[i] != '\r') return false;
  return true;
}

std::size_t backtick_run(std::string_view line, std::size_t at) {
  std::size_t end = at;
  while (end < line.size() && line[end] == '`') ++end;
  return end - at;
}

// The inline code spans of one line, as offsets into it.
void inline_code_spans(std::string_view line, std::size_t base, std::vector<TextSegment>& spans) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '`') {
      // A backslash outside a span skips the next character too, so an escaped backtick opens
      // nothing. The search for a closing run below gives backslashes no meaning.
      i += line[i] == '\\' && i + 1 < line.size() ? 2 : 1;
      continue;
    }
    const std::size_t run = backtick_run(line, i);
    std::size_t j = i + run;
    std::optional<std::size_t> close;
    while (j < line.size()) {
      if (line[j] != '`') {
        ++j;
        continue;
      }
      const std::size_t other = backtick_run(line, j);
      if (other == run) {
        close = j;
        break;
      }
      // A run of another length is stepped over whole. In "a ``b`c`` d" the run of two at 2 passes
      // the single backtick at 5 and closes at 7, giving the span [2, 9).
      j += other;
    }
    if (!close) {
      // Skips the whole unpaired run, so that its tail is not tried as a shorter opening run.
      i += run;
      continue;
    }
    spans.push_back({base + i, base + *close + run, true});
    i = *close + run;
  }
}

// Candidates for the sentinel, the private-use character that frames a placeholder.
constexpr char32_t kFirstSentinel = 0xE000;
constexpr char32_t kLastSentinel = 0xF8FF;
constexpr char32_t kDigitBase = 0xF0000;  // placeholder digits 0-9

std::string utf8_of(char32_t scalar) {
  std::string out;
  append_utf8(out, scalar);
  return out;
}

// Whether the scalar at `at` ends a removed marker's clause: ASCII closing punctuation or
// the CJK punctuation a blank never precedes.
bool closes_clause(std::string_view text, std::size_t at, bool ends_line) {
  if (at >= text.size()) return ends_line;
  if (text[at] == '\n' || text[at] == '\r') return true;
  switch (text[at]) {
    case '.': case ',': case ';': case ':': case '!': case '?': case ')': return true;
    default: break;
  }
  std::size_t pos = at;
  const char32_t c = next_scalar(text, pos);
  static constexpr std::u32string_view kCjk = U"（【《「『，。；：？！、）】》」』";
  return kCjk.find(c) != std::u32string_view::npos;
}

}  // namespace

bool FencedLines::feed(std::string_view line) {
  if (mark_ != 0) {
    // The closing line still belongs to the block, so feed returns true for it although open() is
    // already false.
    if (closes_fence(line, OpenFence{mark_, run_})) mark_ = 0;
    return true;
  }
  const std::optional<OpenFence> fence = opening_fence_of(line);
  if (!fence) return false;
  mark_ = fence->mark;
  run_ = fence->run;
  return true;
}

std::vector<TextSegment> prose_segments(std::string_view text) {
  std::vector<TextSegment> segments;
  std::size_t prose_start = 0;
  // Emits the prose waiting before the code, if there is some, then the code. prose_start always
  // marks the first byte not yet covered, which keeps the segments gapless and in order.
  auto add_code = [&](std::size_t start, std::size_t end) {
    if (start > prose_start) segments.push_back({prose_start, start, false});
    segments.push_back({start, end, true});
    prose_start = end;
  };
  std::vector<TextSegment> spans;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    const std::size_t line_end = feed == std::string_view::npos ? text.size() : feed;
    const std::string_view line = text.substr(pos, line_end - pos);
    if (const std::optional<OpenFence> fence = opening_fence_of(line)) {
      // Stays at the text's end if no closing line is found. For "a\n```\nx\n```\nb" the block is
      // [2, 11), with prose [0, 2) before it and [11, 13) after.
      std::size_t block_end = text.size();
      for (std::size_t at = line_end; at < text.size();) {
        const std::size_t start = at + 1;
        const std::size_t next = text.find('\n', start);
        const std::size_t end = next == std::string_view::npos ? text.size() : next;
        if (closes_fence(text.substr(start, end - start), *fence)) {
          block_end = end;
          break;
        }
        at = end;
      }
      add_code(pos, block_end);
      pos = block_end + 1;
      continue;
    }
    spans.clear();
    inline_code_spans(line, pos, spans);
    for (const TextSegment& span : spans) add_code(span.start, span.end);
    pos = line_end + 1;
  }
  if (prose_start < text.size()) segments.push_back({prose_start, text.size(), false});
  return segments;
}

ProseText::ProseText(std::string_view text) {
  const std::vector<TextSegment> segments = prose_segments(text);
  bool any_code = false;
  for (const TextSegment& segment : segments) any_code = any_code || segment.code;
  if (!any_code) {
    masked_ = std::string(text);
    return;
  }
  // Takes the first candidate the text does not contain, so that a character of the text itself is
  // not read as a placeholder.
  for (char32_t candidate = kFirstSentinel; candidate <= kLastSentinel; ++candidate) {
    sentinel_ = utf8_of(candidate);
    if (!contains_text(text, sentinel_)) break;
  }
  masked_.reserve(text.size());
  for (const TextSegment& segment : segments) {
    const std::string_view piece = text.substr(segment.start, segment.end - segment.start);
    if (!segment.code) {
      masked_ += piece;
      continue;
    }
    masked_ += sentinel_;
    // The number is the piece's index in code_, read before the piece is added. Index 12 becomes
    // the sentinel, U+F0001, U+F0002 and the sentinel, with no ASCII digit for a rewrite pattern
    // to match.
    for (const char digit : std::to_string(code_.size())) append_utf8(masked_, kDigitBase + static_cast<char32_t>(digit - '0'));
    masked_ += sentinel_;
    code_.emplace_back(piece);
  }
}

// Looks placeholders up by number, so a rewrite may move, repeat or drop them. A sentinel without
// digits, a closing sentinel or a known index stays in the text as it is.
std::string ProseText::restore(std::string_view rewritten) const {
  if (code_.empty()) return std::string(rewritten);
  std::string out;
  out.reserve(rewritten.size());
  std::size_t copied = 0;
  std::size_t at = rewritten.find(sentinel_);
  while (at != std::string_view::npos) {
    std::size_t pos = at + sentinel_.size();
    std::size_t index = 0;
    bool digits = false;
    bool closed = false;
    while (pos < rewritten.size()) {
      if (rewritten.substr(pos, sentinel_.size()) == sentinel_) {
        closed = true;
        pos += sentinel_.size();
        break;
      }
      const char32_t c = next_scalar(rewritten, pos);
      if (c < kDigitBase || c > kDigitBase + 9) break;
      index = index * 10 + static_cast<std::size_t>(c - kDigitBase);
      digits = true;
    }
    if (closed && digits && index < code_.size()) {
      out += rewritten.substr(copied, at - copied);
      out += code_[index];
      copied = pos;
      at = rewritten.find(sentinel_, pos);
    } else {
      // Moves past the opening sentinel only, because the one that ended a failed attempt may
      // itself open a valid placeholder.
      at = rewritten.find(sentinel_, at + sentinel_.size());
    }
  }
  out += rewritten.substr(copied);
  return out;
}

std::string apply_marker_edits(std::string_view text, const std::vector<MarkerEdit>& edits, bool ends_line) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  auto skip_blanks = [&text](std::size_t from) {
    while (from < text.size() && is_prose_blank(text[from])) ++from;
    return from;
  };
  auto trim_out_blanks = [&out] {
    while (!out.empty() && is_prose_blank(out.back())) out.pop_back();
  };
  for (const MarkerEdit& edit : edits) {
    // An edit that starts inside bytes already consumed is skipped; otherwise the unsigned
    // subtraction below would wrap.
    if (edit.start < copied) continue;
    out += text.substr(copied, edit.start - copied);
    copied = edit.end;
    if (!edit.replacement.empty()) {
      out += edit.replacement;
      continue;
    }
    std::size_t after = skip_blanks(copied);
    std::size_t back = out.size();
    while (back > 0 && is_prose_blank(out[back - 1])) --back;
    // With the marker gone, "ok ([1])." would leave "ok ()."; both parentheses are dropped, and
    // the clause test below then trims the blank, giving "ok.".
    if (back > 0 && out[back - 1] == '(' && after < text.size() && text[after] == ')') {
      out.resize(back - 1);
      copied = after + 1;
      after = skip_blanks(copied);
    }
    const bool blank_before = !out.empty() && is_prose_blank(out.back());
    if (closes_clause(text, after, ends_line)) {
      trim_out_blanks();
      copied = after;
    } else if (blank_before || out.empty() || out.back() == '\n') {
      // Drops the blanks after the marker when one already stands before it or the line starts
      // here: "ok [1] go" becomes "ok go". Otherwise they stay, to keep the words apart.
      copied = after;
    }
  }
  // substr throws when its start lies past the end, so an edit ending beyond the text is clamped.
  out += text.substr(std::min(copied, text.size()));
  return out;
}

}  // namespace halvet
