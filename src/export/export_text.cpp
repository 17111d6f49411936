/*
 * Turns Markdown into the pieces an export needs: a normalised document, its lines, headings, list
 * items and table cells, plain text, and a language code for labels. normalize_export_text takes
 * the longest path: it removes an outer fence, then hands source list lines outside fences to
 * link_bare_urls, which alternates find_bare_url and split_url_trailing along the line.
 * detect_export_language uses is_sources_heading to stop before the source list, and its codes are
 * the ones export_labels knows. No state is kept between calls. Where a string view of the input
 * is returned, the caller must keep that text alive.
 */
#include "export/export_text.h"

#include <array>
#include <cstdint>

#include "infra/answer_prose.h"
#include "infra/markdown.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr ExportLabels kEnglishLabels{"Sources", "View source", "Used in"};
constexpr ExportLabels kChineseLabels{"来源", "查看来源", "用于章节"};
constexpr ExportLabels kJapaneseLabels{"参照元", "ソースを開く", "使用箇所"};

bool is_export_digit(char c) { return c >= '0' && c <= '9'; }

// The text after a leading run of "#".
std::string_view after_hash_run(std::string_view text) {
  std::size_t run = 0;
  while (run < text.size() && text[run] == '#') ++run;
  return text.substr(run);
}

// A line that, with leading white space removed, is a source list line with an address and
// a locator, retrieval date, patent or paper mark.
bool is_source_like_line(std::string_view stripped) {
  if (!starts_with(stripped, "- [") && !starts_with(stripped, "* [")) return false;
  if (!contains_text(stripped, "http://") && !contains_text(stripped, "https://")) return false;
  // One mark is enough, and case matters. The space at the end of "patent " and "paper " belongs
  // to the mark, so "papers" alone does not match.
  static constexpr std::array<std::string_view, 4> kMarks{"locator:", "retrieved_at:", "patent ", "paper "};
  for (std::string_view mark : kMarks) {
    if (contains_text(stripped, mark)) return true;
  }
  return false;
}

// Every bare address of the line written as a "View source" link, the punctuation after it
// kept after the link.
std::string link_bare_urls(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    // The search sees only the text from pos on, not the character before it. That is enough
    // because after a round pos stands at white space or at the end of the line, where
    // split_url_trailing stopped. An address already written as a link target follows "(" and is
    // passed over, so it is not wrapped twice.
    const auto found = find_bare_url(line.substr(pos));
    if (!found) break;
    const std::size_t at = pos + *found;
    const UrlSplit split = split_url_trailing(line.substr(at));
    out.append(line.substr(pos, at - pos));
    pos = at;
    if (split.url.empty()) break;
    out += "[View source](";
    out.append(split.url);
    out += ')';
    out.append(split.trailing);
    pos = at + split.url.size() + split.trailing.size();
  }
  out.append(line.substr(pos));
  return out;
}

}  // namespace

const ExportLabels& export_labels(std::string_view language) {
  if (language == "zh") return kChineseLabels;
  if (language == "ja") return kJapaneseLabels;
  return kEnglishLabels;
}

std::vector<std::string_view> export_lines(std::string_view text) {
  std::vector<std::string_view> lines = text_lines(text);
  // Only the last line is trimmed here, so a text that ends in a carriage return with no line feed
  // after it still gives a line without that character.
  if (!lines.empty() && !lines.back().empty() && lines.back().back() == '\r') lines.back().remove_suffix(1);
  return lines;
}

Result<std::string> normalize_export_text(std::string_view markdown) {
  const std::string_view trimmed = trim(markdown);
  std::string unwrapped;
  const std::vector<std::string_view> outer = export_lines(trimmed);
  // The closing line must be exactly three backticks, while the opening one may carry a language
  // name after them. With only these two lines nothing lies between them, and the empty check
  // below fails the call.
  if (outer.size() >= 2 && starts_with(trim(outer.front()), "```") && trim(outer.back()) == "```") {
    for (std::size_t i = 1; i + 1 < outer.size(); ++i) {
      if (i > 1) unwrapped += '\n';
      unwrapped.append(outer[i]);
    }
  } else {
    unwrapped.assign(trimmed);
  }
  const std::string_view body = trim(unwrapped);
  if (body.empty()) return fail("Export content is empty");

  std::string out;
  out.reserve(body.size() + 1);
  bool in_fence = false;
  bool first = true;
  for (std::string_view line : export_lines(body)) {
    if (!first) out += '\n';
    first = false;
    const std::string_view stripped = trim_start(line);
    if (starts_with(stripped, "```")) {
      in_fence = !in_fence;
      out.append(line);
    } else if (!in_fence && is_source_like_line(stripped)) {
      out += link_bare_urls(line);
    } else {
      out.append(line);
    }
  }
  out += '\n';
  return out;
}

// Builds the text in one buffer while the walk reports nodes. Links and images push the buffer
// length on entry; on exit the text from that point on is what their children wrote. The stack
// lets an image sit inside a link.
std::string markdown_to_plain_text(std::string_view markdown) {
  struct Open {
    std::string url;
    std::size_t start = 0;
  };
  std::string out;
  std::vector<Open> open;
  walk_markdown_events(markdown, export_markdown_options(), [&](const MarkdownEvent& event) {
    switch (event.kind) {
      case MarkdownNodeKind::text:
      case MarkdownNodeKind::code:
      case MarkdownNodeKind::code_block:
        out.append(event.literal);
        break;
      case MarkdownNodeKind::softbreak:
      case MarkdownNodeKind::linebreak:
        out += '\n';
        break;
      case MarkdownNodeKind::thematic_break:
        if (out.empty() || out.back() != '\n') out += '\n';
        out += "---\n";
        break;
      case MarkdownNodeKind::link:
        if (event.entering) {
          open.push_back({std::string(event.url), out.size()});
        } else if (!open.empty()) {
          const Open link = std::move(open.back());
          open.pop_back();
          const std::string text(trim(std::string_view(out).substr(link.start)));
          // An address shown as its own text is written once. Otherwise text "Docs" with address u
          // becomes "Docs (u)", and a link without text becomes "(u)".
          if (link.url.empty() || text == link.url) break;
          out += text.empty() ? "(" : " (";
          out += link.url;
          out += ')';
        }
        break;
      case MarkdownNodeKind::image:
        if (event.entering) {
          // The space goes in before the start is recorded, so cutting back to the start on exit
          // keeps it and the image does not run into the word before it.
          if (!out.empty() && out.back() != '\n' && out.back() != ' ') out += ' ';
          open.push_back({std::string(event.url), out.size()});
        } else if (!open.empty()) {
          const Open image = std::move(open.back());
          open.pop_back();
          const std::string alt(trim(std::string_view(out).substr(image.start)));
          out.resize(image.start);
          out += alt.empty() ? std::string("Image") : alt;
          if (!image.url.empty()) {
            out += " (";
            out += image.url;
            out += ')';
          }
        }
        break;
      default:
        break;
    }
  });
  return std::string(trim(out));
}

std::optional<std::string> first_heading_text(std::string_view markdown) {
  FencedLines fenced;
  for (std::string_view line : export_lines(markdown)) {
    if (fenced.feed(line)) continue;
    const std::string_view trimmed = trim(line);
    if (!starts_with(trimmed, "#")) continue;
    const std::string_view rest = trim(after_hash_run(trimmed));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

bool is_sources_heading(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const std::string lower = ascii_lower(trimmed);
  if (lower == "sources" || lower == "references" || lower == "source list" || lower == "reference list") return true;
  return trimmed == "来源" || trimmed == "参照元" || trimmed == "参考资料" || trimmed == "参考文献";
}

std::optional<std::string_view> strip_list_marker(std::string_view line) {
  const std::string_view text = trim_start(line);
  // A lone marker has no space after it and would miss the test below. Its result is an empty
  // view, which differs from no value.
  if (text == "-" || text == "*" || text == "+") return std::string_view();
  if (text.size() >= 2 && (text[0] == '-' || text[0] == '*' || text[0] == '+') && text[1] == ' ') return text.substr(2);
  std::size_t digits = 0;
  while (digits < text.size() && is_export_digit(text[digits])) ++digits;
  // For "12. x" digits is 2, the two characters there are ". ", and the rest starts at 4. "12.x"
  // or a bare "12." gives no value.
  if (digits > 0 && text.substr(digits, 2) == ". ") return text.substr(digits + 2);
  return std::nullopt;
}

std::vector<std::string> split_export_table_row(std::string_view line) {
  std::string_view text = trim(line);
  while (!text.empty() && text.front() == '|') text.remove_prefix(1);
  while (!text.empty() && text.back() == '|') text.remove_suffix(1);
  std::vector<std::string> cells;
  if (text.empty()) return cells;
  std::string cell;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // The escaped character is added without being tested, so "a\|b" stays one cell holding
      // "a|b". A backslash at the very end adds nothing.
      if (i + 1 < text.size()) cell += text[++i];
    } else if (c == '|') {
      cells.emplace_back(trim(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  cells.emplace_back(trim(cell));
  return cells;
}

// Each cell needs a dash and may otherwise hold only colons and white space: "|:--|--:|" passes,
// while "|:|--|" fails because its first cell has no dash.
bool is_table_delimiter_row(std::string_view line) {
  const std::vector<std::string> cells = split_export_table_row(line);
  if (cells.empty()) return false;
  for (const std::string& cell : cells) {
    const std::string_view trimmed = trim(cell);
    if (trimmed.empty()) return false;
    bool dash = false;
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
      const char32_t c = next_scalar(trimmed, pos);
      if (c == '-') {
        dash = true;
      } else if (c != ':' && !is_unicode_whitespace(c)) {
        return false;
      }
    }
    if (!dash) return false;
  }
  return true;
}

std::optional<std::size_t> find_bare_url(std::string_view text) {
  // One scan for "http" finds the earlier of "http://" and "https://", so a long line with
  // many addresses is read once, not once per address and scheme.
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t at = text.find("http", from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(at + 4);
    if (!starts_with(rest, "://") && !starts_with(rest, "s://")) {
      from = at + 1;
      continue;
    }
    if (at == 0) return at;
    const char before = text[at - 1];
    if (before != '"' && before != '\'' && before != '(' && before != '<') return at;
    from = at + 1;
  }
  return std::nullopt;
}

UrlSplit split_url_trailing(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end;
    if (is_unicode_whitespace(next_scalar(text, next))) break;
    end = next;
  }
  const std::string_view candidate = text.substr(0, end);
  std::string_view url = candidate;
  // Counted once: only a removed ")" changes the balance.
  std::size_t opens = 0;
  std::size_t closes = 0;
  for (const char c : url) {
    if (c == '(') ++opens;
    if (c == ')') ++closes;
  }
  while (!url.empty()) {
    const char last = url.back();
    if (last == ',' || last == ';') {
      url.remove_suffix(1);
    } else if (last == ')') {
      // A ")" that balances a "(" of the address stays. For "x_(y))," the counts are 1 and 2: the
      // comma goes, one ")" goes, and the counts then match, leaving "x_(y)" with ")," as the
      // trailing part.
      if (closes <= opens) break;
      url.remove_suffix(1);
      --closes;
    } else if (last == '.') {
      if (ends_with(url, "...")) break;
      url.remove_suffix(1);
    } else {
      break;
    }
  }
  return UrlSplit{url, candidate.substr(url.size())};
}

std::string_view detect_export_language(std::string_view markdown) {
  std::string_view analysed = markdown;
  std::size_t start = 0;
  bool first_line = true;
  while (start < markdown.size()) {
    std::size_t feed = markdown.find('\n', start);
    const std::size_t stop = feed == std::string_view::npos ? markdown.size() : feed;
    std::string_view line = markdown.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim(line);
    if (starts_with(trimmed, "#") && is_sources_heading(after_hash_run(trimmed))) {
      if (first_line) return "en";
      // Titles in the source list may be in another language than the document, so they are left
      // out of the count.
      analysed = markdown.substr(0, start);
      break;
    }
    first_line = false;
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  std::uint64_t latin = 0;
  std::uint64_t kana = 0;
  std::uint64_t ideographs = 0;
  std::size_t pos = 0;
  while (pos < analysed.size()) {
    const char32_t c = next_scalar(analysed, pos);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      ++latin;
    } else if (c >= 0x3040 && c <= 0x30FF) {
      ++kana;
    } else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) {
      ++ideographs;
    }
  }
  // With Latin letters present, the other script needs a minimum count and at least a third of the
  // Latin count: 12 ideographs beside 36 letters give "zh", beside 37 "en". Kana are tested first
  // because Japanese text also uses ideographs.
  if (latin > 0) {
    if (kana >= 6 && 3 * kana >= latin) return "ja";
    if (ideographs >= 10 && 3 * ideographs >= latin) return "zh";
    return "en";
  }
  // Without Latin letters one kana is enough, and ideographs decide only when there is no kana.
  if (kana > 0) return "ja";
  if (ideographs > 0) return "zh";
  return "en";
}

}  // namespace halvet
