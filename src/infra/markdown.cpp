#include "infra/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <mutex>

namespace halvet {

namespace {

// cmark-gfm keeps its extension registry in a global list; registering it once, before any
// parser looks it up, keeps concurrent renders from racing on that list.
void register_core_extensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

int cmark_options_of(const MarkdownHtmlOptions& options) {
  int flags = CMARK_OPT_DEFAULT;
  if (options.unsafe_html) flags |= CMARK_OPT_UNSAFE;
  if (options.hard_breaks) flags |= CMARK_OPT_HARDBREAKS;
  if (options.github_pre_lang) flags |= CMARK_OPT_GITHUB_PRE_LANG;
  return flags;
}

void attach_extension(cmark_parser* parser, const char* name) {
  if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
    cmark_parser_attach_syntax_extension(parser, extension);
}

}  // namespace

std::string render_markdown_html(std::string_view markdown, const MarkdownHtmlOptions& options) {
  register_core_extensions();
  const int flags = cmark_options_of(options);
  cmark_parser* parser = cmark_parser_new(flags);
  if (options.table) attach_extension(parser, "table");
  if (options.strikethrough) attach_extension(parser, "strikethrough");
  if (options.tasklist) attach_extension(parser, "tasklist");
  if (options.autolink) attach_extension(parser, "autolink");
  if (options.tagfilter) attach_extension(parser, "tagfilter");
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  std::string out;
  if (document) {
    if (char* html = cmark_render_html(document, flags, cmark_parser_get_syntax_extensions(parser))) {
      out = html;
      cmark_get_default_mem_allocator()->free(html);
    }
    cmark_node_free(document);
  }
  cmark_parser_free(parser);
  return out;
}

}  // namespace halvet
