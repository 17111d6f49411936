#pragma once
// Markdown (CommonMark with GitHub's extensions) to HTML, through cmark-gfm: the one
// Markdown renderer of the program. Callers pick the extensions and options they need;
// the defaults are what a fast report's cards use.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

struct MarkdownHtmlOptions {
  // GitHub extensions, each attached to the parser by its cmark-gfm name.
  bool table = true;          // "table"
  bool strikethrough = true;  // "strikethrough"
  bool tasklist = true;       // "tasklist"
  bool autolink = false;      // "autolink"
  bool tagfilter = false;     // "tagfilter"
  // Raw HTML and dangerous links pass through as CommonMark writes them
  // (CMARK_OPT_UNSAFE); off, cmark replaces them with a comment.
  bool unsafe_html = true;
  // A soft line break is written as <br />.
  bool hard_breaks = false;
  // A fenced block's info string becomes <pre lang="..."> instead of a class on <code>.
  bool github_pre_lang = false;
  // Footnote references and definitions (CMARK_OPT_FOOTNOTES).
  bool footnotes = false;
  // Curly quotes, dashes and ellipses in text (CMARK_OPT_SMART).
  bool smart_punctuation = false;
  // GitHub's alert blockquotes: a blockquote whose first line is "[!NOTE]", "[!TIP]",
  // "[!IMPORTANT]", "[!WARNING]" or "[!CAUTION]" loses that line and renders as
  // <blockquote class="markdown-alert-<kind>">.
  bool github_alerts = false;
  // Raw HTML (blocks and inline tags) becomes text, shown escaped as written; nothing of
  // it is markup.
  bool raw_html_as_text = false;
  // When set, each image's address is given to it: an address it answers replaces the
  // image's; none turns the image into a link to its address with the alt text.
  std::function<std::optional<std::string>(std::string_view url)> image_source;
};

// The settings of the export's Markdown: tables, footnotes, strikethrough, task lists,
// smart punctuation and alerts on, bare addresses left as text (no "autolink"), raw HTML
// passed through.
MarkdownHtmlOptions export_markdown_options();

// The HTML of `markdown`. Invalid UTF-8 is replaced by U+FFFD, as cmark does; never fails
// (an allocation failure inside cmark ends the process, as it does everywhere in cmark).
std::string render_markdown_html(std::string_view markdown, const MarkdownHtmlOptions& options = {});

// ---- Event stream -----------------------------------------------------------------------
// The parsed document as CommonMark enter and exit events, in document order. Containers
// (paragraphs, headings, quotes, lists, items, emphasis, links, images, table parts,
// footnote definitions) give an entering and an exiting event; leaves (text, code, breaks,
// raw HTML, rules, code blocks, footnote references) give one entering event. A task-list
// item is an item: its marker is no event of its own.
enum class MarkdownNodeKind {
  document, block_quote, list, item, code_block, html_block, paragraph, heading, thematic_break,
  footnote_definition, text, softbreak, linebreak, code, html_inline, emph, strong, link, image,
  footnote_reference, strikethrough, table, table_row, table_cell, other,
};

struct MarkdownEvent {
  MarkdownNodeKind kind = MarkdownNodeKind::other;
  bool entering = true;
  std::string_view literal;  // text, code, raw HTML and code blocks
  std::string_view url;      // link and image destination
  std::string_view title;    // link and image title
};

// Parses `markdown` with the options' extensions and calls `visit` for every event. The walk
// is iterative, so deep nesting costs no stack.
void walk_markdown_events(std::string_view markdown, const MarkdownHtmlOptions& options,
                          const std::function<void(const MarkdownEvent&)>& visit);

}  // namespace halvet
