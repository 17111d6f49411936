#pragma once
// Where an answer's prose is. The code a model writes (fenced blocks, as CommonMark opens
// and closes them, and inline code spans) is never rewritten by the passes that shape the
// answer: each pass hides the code behind placeholders none of its patterns match, rewrites
// the rest, and puts the code back byte for byte. Marker removal tidies only the white
// space and parentheses the removed marker leaves.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

struct TextSegment {
  std::size_t start = 0;
  std::size_t end = 0;
  bool code = false;
};

// The text cut into prose and code segments, in order, covering every byte. A fenced block
// runs from the start of its opening fence line (any indentation, three or more backticks
// or tildes, no backtick in a backtick fence's info string) to the end of its closing line
// (the same character, a run at least as long, nothing after it but blanks), or to the end
// of the text when it never closes; the line feed after it is prose. An inline code span
// runs from a backtick run to the next run of the same length on the same line; a run
// without a partner is prose.
std::vector<TextSegment> prose_segments(std::string_view text);

// Line by line, which lines belong to fenced blocks, by the rules prose_segments follows.
class FencedLines {
 public:
  // Whether `line` (the text's next line, without its line feed) opens, lies in or closes a
  // fenced block.
  bool feed(std::string_view line);
  // Whether a block is open after the last line fed.
  bool open() const { return mark_ != 0; }

 private:
  char mark_ = 0;
  std::size_t run_ = 0;
};

// A text with its code segments replaced by placeholders: each a private-use character the
// text does not hold, the code's number in decimal digits written as supplementary private-use
// characters, and the same
// character again. A fenced block becomes one line.
class ProseText {
 public:
  explicit ProseText(std::string_view text);
  bool has_code() const { return !code_.empty(); }
  // The text with placeholders; moved out once.
  std::string take() { return std::move(masked_); }
  // The placeholders of `rewritten` replaced by the code they stand for.
  std::string restore(std::string_view rewritten) const;

 private:
  std::string masked_;
  std::vector<std::string> code_;
  std::string sentinel_;
};

// `rewrite` applied to the text with its code hidden, the code put back after.
template <typename Rewrite>
std::string rewrite_prose(std::string text, Rewrite&& rewrite) {
  ProseText prose(text);
  if (!prose.has_code()) return rewrite(std::move(text));
  return prose.restore(rewrite(prose.take()));
}

// One marker's replacement: bytes [start, end) of the text become `replacement`.
struct MarkerEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

// The text with the edits (in order, never overlapping) applied. Where a marker is removed
// (an empty replacement): the blanks before it go when it is followed by ".", ",", ";",
// ":", "!", "?", ")", CJK punctuation or the line end; two blanks around it become one;
// parentheses it leaves empty go with the blanks before them. `ends_line`: whether the end of
// `text` is a line end (false for a piece cut out of a line).
std::string apply_marker_edits(std::string_view text, const std::vector<MarkerEdit>& edits, bool ends_line = true);

}  // namespace halvet
