#pragma once
// Markdown (CommonMark with GitHub's extensions) to HTML, through cmark-gfm: the one
// Markdown renderer of the program. Callers pick the extensions and options they need;
// the defaults are what a fast report's cards use.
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
};

// The HTML of `markdown`. Invalid UTF-8 is replaced by U+FFFD, as cmark does; never fails
// (an allocation failure inside cmark ends the process, as it does everywhere in cmark).
std::string render_markdown_html(std::string_view markdown, const MarkdownHtmlOptions& options = {});

}  // namespace halvet
