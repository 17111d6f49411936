/*
 * Cuts text by characters, repairs Markdown heading lines and reads trimmed settings. The cutting
 * functions share one helper that turns a character count into a byte offset; an offset equal to
 * the text's size means that nothing was cut and no marker is due. The heading repair goes line by
 * line, and the open code fence is the only thing it remembers about earlier lines.
 */
#include "infra/shared_text.h"

#include "infra/remote_config.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::string_view kEllipsis = "...";
constexpr std::string_view kTruncatedMarker = "...[truncated]";
// Counted without the ellipsis, so a cut item can reach 243 characters.
constexpr std::size_t kCleanItemChars = 240;

// Byte offset just past the first `max_chars` characters of `text`; `text.size()` when
// the text has no more characters than that.
std::size_t char_prefix_end(std::string_view text, std::size_t max_chars) {
  // Every character takes at least one byte, so a text this short cannot be cut.
  if (text.size() <= max_chars) return text.size();
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
    // ASCII takes one byte and needs no decoding; otherwise next_scalar moves `pos` past the whole
    // sequence. For "éab" and a maximum of 2, `pos` goes 0, 2, 3.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      next_scalar(text, pos);
    }
  }
  return pos;
}

struct Fence {
  char mark = 0;         // '`' or '~'; 0 when no fence is open
  std::size_t run = 0;   // length of the opening run
};

// The mark and run length when `line` (without its ending) is a fence line.
std::optional<Fence> fence_line(std::string_view line) {
  std::string_view rest = trim_start(line);
  if (rest.empty() || (rest.front() != '`' && rest.front() != '~')) return std::nullopt;
  const char mark = rest.front();
  std::size_t run = 0;
  while (run < rest.size() && rest[run] == mark) ++run;
  if (run < 3) return std::nullopt;
  // What follows the run is not looked at, so "```cpp" counts as a fence line.
  return Fence{mark, run};
}

// Position after the "#" marks where a space must go, or nothing when the line is left
// as it is.
std::optional<std::size_t> heading_gap(std::string_view line) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  // In Markdown, four spaces of indentation make a code block, not a heading.
  if (spaces > 3) return std::nullopt;
  std::size_t end = spaces;
  while (end < line.size() && line[end] == '#') ++end;
  const std::size_t marks = end - spaces;
  // Seven marks make no heading, and marks that reach the end of the line have no title to
  // separate.
  if (marks == 0 || marks > 6 || end == line.size()) return std::nullopt;
  switch (line[end]) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return std::nullopt;
    default:
      // For "##Title" this is 2, and the caller puts the space there: "## Title".
      return end;
  }
}

}  // namespace

// The result points into the caller's text and is valid only as long as that is.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  return text.substr(0, char_prefix_end(text, max_chars));
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t end = char_prefix_end(text, max_chars);
  // A text of exactly `max_chars` characters also ends here, without an ellipsis.
  if (end == text.size()) return std::string(text);
  std::string out;
  out.reserve(end + kEllipsis.size());
  out.append(text.substr(0, end)).append(kEllipsis);
  return out;
}

std::string truncate_with_marker(std::string_view text, std::size_t max_chars) {
  const std::size_t end = char_prefix_end(text, max_chars);
  if (end == text.size()) return std::string(text);
  std::string out;
  out.reserve(end + kTruncatedMarker.size());
  out.append(text.substr(0, end)).append(kTruncatedMarker);
  return out;
}

std::vector<std::string> clean_text_items(std::span<const std::string> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) {
    const std::string cut = truncate_chars(trim(item), kCleanItemChars);
    const std::string_view cleaned = trim(cut);
    if (!cleaned.empty()) out.emplace_back(cleaned);
  }
  return out;
}

std::string fix_markdown_heading_spacing(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  Fence open;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(start, next - start);
    std::string_view ending;
    if (newline != std::string_view::npos) {
      // "\r\n" is taken off as one ending and put back unchanged; the size test keeps a bare "\n"
      // from reading before the line.
      const std::size_t ending_size = line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1;
      ending = line.substr(line.size() - ending_size);
      line.remove_suffix(ending_size);
    }
    start = next;

    if (const auto fence = fence_line(line)) {
      // Inside a block opened by "````", a "```" or "~~~~" line is content: closing takes the same
      // mark and at least the opening length.
      if (open.mark == 0) {
        open = *fence;
      } else if (fence->mark == open.mark && fence->run >= open.run) {
        open = Fence{};
      }
    } else if (open.mark == 0) {
      if (const auto gap = heading_gap(line)) {
        out.append(line.substr(0, *gap)).push_back(' ');
        out.append(line.substr(*gap)).append(ending);
        continue;
      }
    }
    out.append(line).append(ending);
  }
  return out;
}

std::optional<std::string> read_env_trimmed(std::string_view name) {
  const std::optional<std::string> value = read_config_env(name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` points into the local `value`, so the caller gets a copy.
  return std::string(trimmed);
}

}  // namespace halvet
