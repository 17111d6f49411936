/*
 * Parses Markdown with cmark-gfm into a node tree, rewrites that tree as the options ask, and
 * hands it out either as HTML or as a stream of enter and exit events. Both public calls build a
 * ParsedMarkdown, which owns the parser and the tree, so they see the same rewrites: alerts, then
 * raw HTML, then images. Each rewrite collects its nodes with an iterator first and edits only
 * once that iterator is freed, because a cmark iterator must not have nodes removed from under it.
 * The tree dies with the call; the extension registration stays for the process.
 */
#include "infra/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace halvet {

namespace {

// cmark-gfm keeps its extension registry in a global list; registering it once, before any
// parser looks it up, keeps concurrent renders from racing on that list.
void register_core_extensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// A name the registry does not know is skipped without an error, and its syntax then stays
// ordinary text. The lookup relies on register_core_extensions having run before.
void attach_extension(cmark_parser* parser, const char* name) {
  if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
    cmark_parser_attach_syntax_extension(parser, extension);
}

// The flags are used twice, by the parser and again by the HTML renderer: footnotes and smart
// punctuation take effect while parsing, the other three while rendering. Tables, strikethrough
// and the like are no flags; they are attached to the parser as extensions.
int cmark_options_of(const MarkdownHtmlOptions& options) {
  int flags = CMARK_OPT_DEFAULT;
  if (options.unsafe_html) flags |= CMARK_OPT_UNSAFE;
  if (options.hard_breaks) flags |= CMARK_OPT_HARDBREAKS;
  if (options.github_pre_lang) flags |= CMARK_OPT_GITHUB_PRE_LANG;
  if (options.footnotes) flags |= CMARK_OPT_FOOTNOTES;
  if (options.smart_punctuation) flags |= CMARK_OPT_SMART;
  return flags;
}

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The alert kind named by a blockquote's first line ("[!NOTE]" and so on, any letter case),
// or nullptr.
const char* alert_kind_of(std::string line) {
  while (!line.empty() && ascii_blank(line.back())) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && ascii_blank(line[start])) ++start;
  line.erase(0, start);
  // The closing bracket must end the trimmed line, so "[!NOTE] more text" is no marker, and four
  // characters are the least that leave a word between the brackets.
  if (line.size() < 4 || line.compare(0, 2, "[!") != 0 || line.back() != ']') return nullptr;
  // Drops "[!" and "]": "[!NOTE]" has 7 characters, so 4 are taken from index 2, giving "NOTE".
  std::string word = line.substr(2, line.size() - 3);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<const char*, 5> kKinds{"note", "tip", "important", "warning", "caution"};
  for (const char* kind : kKinds) {
    // Returns the literal from the list, not the local word, so the pointer stays valid after the
    // call.
    if (word == kind) return kind;
  }
  return nullptr;
}

// Turns one blockquote into an alert when its first paragraph opens with an alert marker
// line: the marker (and the break after it) is removed and the quote becomes a block that
// writes the alert's class.
void convert_alert(cmark_node* quote) {
  cmark_node* paragraph = cmark_node_first_child(quote);
  if (paragraph == nullptr || cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH) return;
  std::string line;
  std::vector<cmark_node*> marker_nodes;
  cmark_node* node = cmark_node_first_child(paragraph);
  // The first line may be spread over several text nodes, so their literals are joined before the
  // check and the nodes are remembered for removal.
  for (; node != nullptr; node = cmark_node_next(node)) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) break;
    // Emphasis, code, a link or other inline content on the first line means it is no bare marker.
    // Nothing has been changed yet, so returning here leaves the quote as it was.
    if (type != CMARK_NODE_TEXT) return;
    const char* literal = cmark_node_get_literal(node);
    line += literal != nullptr ? literal : "";
    marker_nodes.push_back(node);
  }
  const char* kind = alert_kind_of(line);
  if (kind == nullptr) return;
  // Null here means the marker line was the whole paragraph. Otherwise this is the break that
  // ended the line, and leaving it would make the remaining text start with a line break.
  if (node != nullptr) marker_nodes.push_back(node);
  for (cmark_node* marker : marker_nodes) cmark_node_free(marker);
  // With "> [!TIP]", an empty quote line and then text, the marker has a paragraph of its own;
  // kept, it would render as an empty paragraph at the top of the alert.
  if (cmark_node_first_child(paragraph) == nullptr) cmark_node_free(paragraph);
  // A custom block writes its own opening and closing HTML around its children and, unlike
  // raw HTML blocks beside them, keeps them out of a tight list item's paragraph rule.
  cmark_node* alert = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
  // The kind comes from the fixed list, so no text of the document reaches the attribute: "[!Tip]"
  // gives the class "markdown-alert-tip".
  const std::string open = std::string("<blockquote class=\"markdown-alert-") + kind + "\">";
  cmark_node_set_on_enter(alert, open.c_str());
  cmark_node_set_on_exit(alert, "</blockquote>");
  while (cmark_node* child = cmark_node_first_child(quote)) cmark_node_append_child(alert, child);
  // Appending a child to the alert unlinks it from the quote, so the loop above ends with an empty
  // quote. The quote marks the place for the alert and is freed last; freed with children still
  // inside, it would take them along.
  cmark_node_insert_before(quote, alert);
  cmark_node_free(quote);
}

void convert_alerts(cmark_node* document) {
  std::vector<cmark_node*> quotes;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
    cmark_node* node = cmark_iter_get_node(iter);
    // A quote is reported on entering and on leaving. Taking only the first keeps it from being
    // listed twice and converted again after it was freed. The list ends up with outer quotes
    // before the ones nested in them.
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_BLOCK_QUOTE) quotes.push_back(node);
  }
  cmark_iter_free(iter);
  // Innermost first: converting an outer quote moves its inner quotes but keeps them alive.
  for (auto it = quotes.rbegin(); it != quotes.rend(); ++it) convert_alert(*it);
}

// Raw HTML nodes replaced by text nodes of the same characters; a block becomes a
// paragraph holding them.
void raw_html_to_text(cmark_node* document) {
  std::vector<cmark_node*> found;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    if (event == CMARK_EVENT_ENTER && (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE))
      found.push_back(node);
  }
  cmark_iter_free(iter);
  for (cmark_node* node : found) {
    const char* literal = cmark_node_get_literal(node);
    std::string text = literal != nullptr ? literal : "";
    cmark_node* replacement = nullptr;
    if (cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Text is inline content and cannot stand where a block stood, so a paragraph wraps it. A
      // block "<div>" thus becomes a paragraph whose text the HTML renderer escapes to
      // "&lt;div&gt;".
      replacement = cmark_node_new(CMARK_NODE_PARAGRAPH);
      cmark_node* inner = cmark_node_new(CMARK_NODE_TEXT);
      cmark_node_set_literal(inner, text.c_str());
      cmark_node_append_child(replacement, inner);
    } else {
      replacement = cmark_node_new(CMARK_NODE_TEXT);
      cmark_node_set_literal(replacement, text.c_str());
    }
    // The old node marks the position, so the replacement goes in before it is freed.
    cmark_node_insert_before(node, replacement);
    cmark_node_free(node);
  }
}

// Each image's address from the source; an image without one becomes a link.
void resolve_images(cmark_node* document, const std::function<std::optional<std::string>(std::string_view)>& source) {
  std::vector<cmark_node*> images;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
    cmark_node* node = cmark_iter_get_node(iter);
    if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_IMAGE) images.push_back(node);
  }
  cmark_iter_free(iter);
  // An image nested in another's alt text comes later in this list. Converting the outer one moves
  // its children instead of freeing them, so the later pointers remain valid.
  for (cmark_node* image : images) {
    const char* url = cmark_node_get_url(image);
    const std::string address = url != nullptr ? url : "";
    // An empty string still counts as an answer and becomes the image's address; only an empty
    // optional leads to the link below.
    if (std::optional<std::string> replaced = source(address)) {
      cmark_node_set_url(image, replaced->c_str());
      continue;
    }
    cmark_node* link = cmark_node_new(CMARK_NODE_LINK);
    cmark_node_set_url(link, address.c_str());
    while (cmark_node* child = cmark_node_first_child(image)) cmark_node_append_child(link, child);
    // Without alt text the link would have nothing to show, so the address serves as its text:
    // "![](a.png)" becomes a link to a.png reading "a.png".
    if (cmark_node_first_child(link) == nullptr) {
      cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
      cmark_node_set_literal(text, address.c_str());
      cmark_node_append_child(link, text);
    }
    cmark_node_insert_before(image, link);
    cmark_node_free(image);
  }
}

// A document parsed with the options' extensions (alerts converted); parser and document
// are freed together.
struct ParsedMarkdown {
  cmark_parser* parser = nullptr;
  cmark_node* document = nullptr;
  // A copy would free the same parser and tree a second time.
  ParsedMarkdown(const ParsedMarkdown&) = delete;
  ParsedMarkdown& operator=(const ParsedMarkdown&) = delete;
  ParsedMarkdown(std::string_view markdown, const MarkdownHtmlOptions& options) {
    register_core_extensions();
    parser = cmark_parser_new(cmark_options_of(options));
    // Extensions have to be attached before the text is fed, since their syntax is recognised
    // during parsing.
    if (options.table) attach_extension(parser, "table");
    if (options.strikethrough) attach_extension(parser, "strikethrough");
    if (options.tasklist) attach_extension(parser, "tasklist");
    if (options.autolink) attach_extension(parser, "autolink");
    if (options.tagfilter) attach_extension(parser, "tagfilter");
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    // The finished tree belongs to the caller, so the destructor frees it apart from the parser.
    // The parser is kept because the renderer still needs its extension list.
    document = cmark_parser_finish(parser);
    // The alert wrapper is a custom block, not an HTML block, so the raw HTML step that follows
    // keeps its tags as markup and turns only the document's own HTML into text.
    if (document != nullptr && options.github_alerts) convert_alerts(document);
    if (document != nullptr && options.raw_html_as_text) raw_html_to_text(document);
    if (document != nullptr && options.image_source) resolve_images(document, options.image_source);
  }
  ~ParsedMarkdown() {
    if (document != nullptr) cmark_node_free(document);
    cmark_parser_free(parser);
  }
};

MarkdownNodeKind node_kind_of(cmark_node* node) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT: return MarkdownNodeKind::document;
    case CMARK_NODE_BLOCK_QUOTE: return MarkdownNodeKind::block_quote;
    case CMARK_NODE_LIST: return MarkdownNodeKind::list;
    case CMARK_NODE_ITEM: return MarkdownNodeKind::item;
    case CMARK_NODE_CODE_BLOCK: return MarkdownNodeKind::code_block;
    case CMARK_NODE_HTML_BLOCK: return MarkdownNodeKind::html_block;
    case CMARK_NODE_PARAGRAPH: return MarkdownNodeKind::paragraph;
    case CMARK_NODE_HEADING: return MarkdownNodeKind::heading;
    case CMARK_NODE_THEMATIC_BREAK: return MarkdownNodeKind::thematic_break;
    case CMARK_NODE_FOOTNOTE_DEFINITION: return MarkdownNodeKind::footnote_definition;
    case CMARK_NODE_TEXT: return MarkdownNodeKind::text;
    case CMARK_NODE_SOFTBREAK: return MarkdownNodeKind::softbreak;
    case CMARK_NODE_LINEBREAK: return MarkdownNodeKind::linebreak;
    case CMARK_NODE_CODE: return MarkdownNodeKind::code;
    case CMARK_NODE_HTML_INLINE: return MarkdownNodeKind::html_inline;
    case CMARK_NODE_EMPH: return MarkdownNodeKind::emph;
    case CMARK_NODE_STRONG: return MarkdownNodeKind::strong;
    case CMARK_NODE_LINK: return MarkdownNodeKind::link;
    case CMARK_NODE_IMAGE: return MarkdownNodeKind::image;
    case CMARK_NODE_FOOTNOTE_REFERENCE: return MarkdownNodeKind::footnote_reference;
    default: break;
  }
  // The extensions' node types are registered at run time; their names identify them.
  const char* name = cmark_node_get_type_string(node);
  if (name == nullptr) return MarkdownNodeKind::other;
  if (std::strcmp(name, "strikethrough") == 0) return MarkdownNodeKind::strikethrough;
  if (std::strcmp(name, "table") == 0) return MarkdownNodeKind::table;
  // Header and body rows share one kind; a visitor can tell the header only by its being the first
  // row of the table.
  if (std::strcmp(name, "table_row") == 0 || std::strcmp(name, "table_header") == 0) return MarkdownNodeKind::table_row;
  if (std::strcmp(name, "table_cell") == 0) return MarkdownNodeKind::table_cell;
  // The custom blocks made by convert_alerts end here too: with github_alerts on, an alert appears
  // as an "other" pair around its content.
  return MarkdownNodeKind::other;
}

// The view borrows the node's own storage. A null pointer becomes an empty view, because building
// a string_view from null is undefined.
std::string_view cmark_text_view(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

}  // namespace

// Options not assigned here, such as tagfilter, hard_breaks and image_source, keep the header's
// defaults, so changing those defaults changes the export too.
MarkdownHtmlOptions export_markdown_options() {
  MarkdownHtmlOptions options;
  options.table = true;
  options.strikethrough = true;
  options.tasklist = true;
  options.autolink = false;
  options.footnotes = true;
  options.smart_punctuation = true;
  options.github_alerts = true;
  options.unsafe_html = true;
  return options;
}

std::string render_markdown_html(std::string_view markdown, const MarkdownHtmlOptions& options) {
  ParsedMarkdown parsed(markdown, options);
  std::string out;
  if (parsed.document != nullptr) {
    // The extension list belongs to the parser, which must therefore still be alive. A null tree
    // or null result gives an empty string.
    if (char* html = cmark_render_html(parsed.document, cmark_options_of(options),
                                       cmark_parser_get_syntax_extensions(parsed.parser))) {
      out = html;
      // The buffer comes from cmark's default allocator and has to go back through it, after the
      // copy above.
      cmark_get_default_mem_allocator()->free(html);
    }
  }
  return out;
}

void walk_markdown_events(std::string_view markdown, const MarkdownHtmlOptions& options,
                          const std::function<void(const MarkdownEvent&)>& visit) {
  ParsedMarkdown parsed(markdown, options);
  if (parsed.document == nullptr) return;
  cmark_iter* iter = cmark_iter_new(parsed.document);
  for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
    cmark_node* node = cmark_iter_get_node(iter);
    MarkdownEvent out;
    out.kind = node_kind_of(node);
    out.entering = event == CMARK_EVENT_ENTER;
    // Links and images carry address and title on both their entering and exiting events; kinds
    // not listed leave the views empty.
    switch (out.kind) {
      case MarkdownNodeKind::text:
      case MarkdownNodeKind::code:
      case MarkdownNodeKind::html_inline:
      case MarkdownNodeKind::html_block:
      case MarkdownNodeKind::code_block:
        out.literal = cmark_text_view(cmark_node_get_literal(node));
        break;
      case MarkdownNodeKind::link:
      case MarkdownNodeKind::image:
        out.url = cmark_text_view(cmark_node_get_url(node));
        out.title = cmark_text_view(cmark_node_get_title(node));
        break;
      default:
        break;
    }
    // The views point into the tree, which is freed when the walk returns, so a visitor that keeps
    // a text must copy it.
    visit(out);
  }
  cmark_iter_free(iter);
}

}  // namespace halvet
