/*
 * Builds a self-contained HTML page from Markdown and writes it as an export.
 * render_export_html_page takes the title and language from the Markdown, renders the body, turns
 * source links into pills and sets the result between fixed markup and an embedded style sheet.
 * write_html_export hands that renderer as a callback to write_chat_document_file, which passes it
 * the Markdown to render. Pictures are looked up through the caller's `images` callback, and
 * export_picture_data_url can turn picture bytes into an address that needs no second file.
 */
#include "export/export_html.h"

#include <vector>

#include "export/export_markdown.h"
#include "export/export_text.h"
#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/markdown.h"
#include "infra/raster_image.h"
#include "infra/text.h"

namespace halvet {

namespace {

// The class names are shared with the code below: "page", "hero", "eyebrow" and "report" are
// written by render_export_html_page and "auto-link" by with_source_pills, so a rename has to be
// made in both places. The text goes into the page as it stands, so it must not contain a closing
// style tag, and the sequence that ends the raw string cannot occur in it either.
constexpr std::string_view kExportStyleSheet =
    R"css(        :root {
          color-scheme: light;
          --page-bg: #f3efe8;
          --panel-bg: rgba(255, 255, 255, 0.92);
          --panel-border: rgba(97, 78, 61, 0.16);
          --text: #1f1a17;
          --muted: #6d6258;
          --accent: #8e5f44;
          --accent-soft: rgba(142, 95, 68, 0.14);
          --accent-strong: #714126;
          --shadow: 0 22px 44px rgba(56, 38, 22, 0.12);
          --code-bg: rgba(54, 43, 35, 0.06);
          --link-bg: rgba(142, 95, 68, 0.08);
          --link-border: rgba(142, 95, 68, 0.18);
          --link-hover: rgba(142, 95, 68, 0.14);
        }
        * {
          box-sizing: border-box;
        }
        html, body {
          margin: 0;
          min-height: 100%;
          background:
            radial-gradient(circle at top, rgba(223, 199, 179, 0.72), transparent 40%),
            linear-gradient(180deg, #f8f5f0 0%, var(--page-bg) 100%);
          color: var(--text);
          font-family: "SF Pro Text", "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", sans-serif;
        }
        body {
          padding: 32px 20px 48px;
        }
        body::before {
          content: "";
          position: fixed;
          inset: 0;
          pointer-events: none;
          background:
            radial-gradient(circle at 15% 18%, rgba(255, 255, 255, 0.92), transparent 24%),
            radial-gradient(circle at 85% 12%, rgba(193, 151, 120, 0.18), transparent 22%);
        }
        .page {
          max-width: 920px;
          margin: 0 auto;
          position: relative;
        }
        .hero {
          margin-bottom: 18px;
        }
        .eyebrow {
          display: inline-flex;
          align-items: center;
          gap: 8px;
          padding: 6px 12px;
          border-radius: 999px;
          background: var(--accent-soft);
          color: var(--accent);
          font-size: 12px;
          font-weight: 700;
          letter-spacing: 0.08em;
          text-transform: uppercase;
        }
        .report {
          background: var(--panel-bg);
          border: 1px solid var(--panel-border);
          border-radius: 24px;
          box-shadow: var(--shadow);
          padding: 40px clamp(20px, 4vw, 48px);
          backdrop-filter: blur(14px);
          overflow: hidden;
          position: relative;
        }
        .report::before {
          content: "";
          position: absolute;
          inset: 0 0 auto 0;
          height: 6px;
          background: linear-gradient(90deg, #9b5f39 0%, #d99564 52%, #f2d0ae 100%);
        }
        .report > :first-child {
          margin-top: 0;
        }
        .report > :last-child {
          margin-bottom: 0;
        }
        .report > p:first-child {
          font-size: 1.08rem;
          color: var(--muted);
          max-width: 72ch;
        }
        h1, h2, h3, h4 {
          color: #201611;
          line-height: 1.15;
          margin: 1.4em 0 0.55em;
        }
        h1 {
          font-size: clamp(2rem, 4vw, 2.9rem);
          letter-spacing: -0.03em;
        }
        h2 {
          font-size: clamp(1.35rem, 2.4vw, 1.85rem);
          padding-top: 0.25rem;
          border-top: 1px solid rgba(97, 78, 61, 0.12);
        }
        p, li, blockquote {
          font-size: 1rem;
          line-height: 1.8;
        }
        li {
          margin-bottom: 0.4rem;
        }
        p, ul, ol, blockquote, pre, table {
          margin: 0 0 1rem;
        }
        ul, ol {
          padding-left: 1.4rem;
        }
        a {
          color: var(--accent-strong);
          text-decoration: none;
          border-bottom: 1px solid rgba(113, 65, 38, 0.22);
          transition: color 140ms ease, background 140ms ease, border-color 140ms ease;
        }
        a:hover {
          color: #5a2f1a;
          border-color: rgba(113, 65, 38, 0.34);
          background: rgba(113, 65, 38, 0.06);
        }
        .auto-link {
          display: inline-flex;
          align-items: center;
          gap: 0.35rem;
          padding: 0.14rem 0.64rem;
          margin-left: 0.2rem;
          border-radius: 999px;
          border: 1px solid var(--link-border);
          background: var(--link-bg);
          font-size: 0.84rem;
          font-weight: 600;
          line-height: 1.45;
          white-space: nowrap;
        }
        .auto-link:hover {
          background: var(--link-hover);
        }
        blockquote {
          margin-left: 0;
          padding: 0.85rem 1rem;
          border-left: 4px solid rgba(142, 95, 68, 0.34);
          background: rgba(142, 95, 68, 0.06);
          color: var(--muted);
          border-radius: 14px;
        }
        code, pre {
          font-family: "SFMono-Regular", "JetBrains Mono", "Menlo", monospace;
        }
        code {
          background: var(--code-bg);
          padding: 0.15rem 0.4rem;
          border-radius: 6px;
          font-size: 0.92em;
        }
        pre {
          overflow-x: auto;
          padding: 1rem 1.1rem;
          border-radius: 16px;
          background: #201611;
          color: #fdf7ef;
          box-shadow: inset 0 1px 0 rgba(255, 255, 255, 0.06);
        }
        pre code {
          background: transparent;
          padding: 0;
          color: inherit;
        }
        table {
          width: 100%;
          border-collapse: collapse;
          border-spacing: 0;
          overflow: hidden;
          border-radius: 14px;
          border: 1px solid rgba(97, 78, 61, 0.14);
        }
        th, td {
          padding: 0.8rem 0.9rem;
          text-align: left;
          border-bottom: 1px solid rgba(97, 78, 61, 0.1);
          vertical-align: top;
        }
        th {
          background: rgba(97, 78, 61, 0.06);
          font-weight: 700;
        }
        tbody tr:nth-child(even) td {
          background: rgba(97, 78, 61, 0.025);
        }
        tr:last-child td {
          border-bottom: none;
        }
        img {
          max-width: 100%;
          border-radius: 16px;
        }
        hr {
          border: none;
          border-top: 1px solid rgba(97, 78, 61, 0.12);
          margin: 1.5rem 0;
        }
        @media (max-width: 640px) {
          body {
            padding: 18px 12px 28px;
          }
          .report {
            border-radius: 18px;
            padding: 22px 16px 24px;
          }
        })css";

// The page title before escaping.
std::string export_page_title(std::string_view markdown, std::optional<std::string_view> title) {
  // The document's own heading wins over the title passed in, so the browser tab agrees with what
  // the reader sees first.
  if (std::optional<std::string> heading = first_heading_text(markdown)) return *heading;
  if (title) {
    std::string spaced(*title);
    for (char& c : spaced) {
      // Undoes the look of a file name: "weekly_sales-q3" becomes "weekly sales q3". Replacing
      // single bytes is sound in UTF-8, where these two ASCII values do not occur inside a
      // multi-byte character. A title such as "___" turns blank and falls through to the fixed
      // text.
      if (c == '_' || c == '-') c = ' ';
    }
    const std::string_view trimmed = trim(spaced);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Export Report";
}

// The apostrophe is replaced last, because escaping afterwards would turn the "&" of its entity
// into "&amp;" and the reader would see the code instead of the mark.
std::string escape_page_title(std::string_view title) { return replace_all_text(escape_html(title), "'", "&#39;"); }

// Links whose text is their own address or "View source" as pills with the language's label.
std::string with_source_pills(const std::string& body, std::string_view pill_label) {
  // Works on rendered HTML and matches anchors whose one attribute is the href and whose label
  // holds no tags. The pills it writes begin with a class attribute, so running it over its own
  // output would leave them alone.
  const Regex& pattern = rendered_link_pattern();
  return replace_pattern_matches(pattern, body, [&](const Match& match) -> std::optional<std::string> {
    const std::string_view href = match_group(pattern, match, "href");
    const std::string_view label = match_group(pattern, match, "label");
    // Both texts are compared in their escaped form, so an "&" in the address reads "&amp;" on
    // either side. The words "View source" must match exactly, case included; a link labelled
    // "Docs" stays as rendered.
    if (label != href && label != "View source") return std::nullopt;
    // href is already escaped and goes back unchanged. pill_label is not escaped either, so it has
    // to be text that is valid in HTML. The rel values keep the newly opened page from reaching
    // this one through its opener and from receiving its address as the referrer.
    return concat("<a class=\"auto-link\" href=\"", href, "\" target=\"_blank\" rel=\"noreferrer noopener\">",
                  pill_label, "</a>");
  });
}

}  // namespace

std::optional<std::string> export_picture_data_url(std::string_view bytes) {
  // The type is taken from the bytes and not from a file name; data not recognised as a raster
  // image gives none. Base64 turns every 3 bytes into 4 characters, so a 300 KB picture adds about
  // 400 KB to the page.
  const std::optional<std::string_view> mime = raster_image_mime(bytes);
  if (!mime) return std::nullopt;
  return concat("data:", *mime, ";base64,", base64_encode(bytes));
}

std::string render_export_html_page(std::string_view markdown, std::optional<std::string_view> title,
                                    const ExportHtmlImages& images) {
  // Escaped once here, and inserted below without further treatment.
  const std::string page_title = escape_page_title(export_page_title(markdown, title));
  const std::string_view language = detect_export_language(markdown);
  MarkdownHtmlOptions options = export_markdown_options();
  // The two settings go together: raw HTML in the Markdown is to appear as readable text and not
  // become elements of the page.
  options.unsafe_html = false;
  options.raw_html_as_text = true;
  // Captures `images` by reference, which holds because `options` does not outlive this call. An
  // empty callback is tested first and answers with no source for any picture.
  options.image_source = [&images](std::string_view url) -> std::optional<std::string> {
    if (!images) return std::nullopt;
    return images(url);
  };
  std::string body = render_markdown_html(markdown, options);
  // The page declares itself as UTF-8 below, so the body must be UTF-8 before it is inserted.
  if (!is_valid_utf8(body)) body = sanitize_utf8(body);
  // Has to follow rendering: pill markup put into the Markdown earlier would itself be raw HTML
  // and come out as text. The label uses the same detected language as the page's lang attribute.
  body = with_source_pills(body, export_labels(language).source_link);

  std::string page;
  // The 1024 bytes are an allowance for the fixed markup, policy and title. It is only a hint: a
  // longer title costs a reallocation and nothing else.
  page.reserve(body.size() + kExportStyleSheet.size() + 1024);
  page += "<!DOCTYPE html>\n";
  page += "<html lang=\"";
  page.append(language);
  page += "\">\n<head>\n";
  // A policy given in a meta element does not cover what stands before it, so it comes first in
  // the head. It has to admit inline styles, or the browser would ignore the embedded sheet, and
  // must hold no double quote, which would end the attribute.
  page += "  <meta http-equiv=\"Content-Security-Policy\" content=\"";
  page.append(kExportHtmlContentPolicy);
  page += "\">\n";
  // Browsers look for this declaration in the first 1024 bytes of the file, and the policy above
  // counts towards them, so anything long belongs after it.
  page += "  <meta charset=\"utf-8\">\n";
  page += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "  <meta name=\"generator\" content=\"Halvet Export\">\n";
  page += "  <title>" + page_title + "</title>\n";
  page += "  <style>\n";
  page.append(kExportStyleSheet);
  page += "\n  </style>\n</head>\n<body>\n";
  page += "  <main class=\"page\">\n";
  page += "    <header class=\"hero\">\n";
  page += "      <div class=\"eyebrow\">Halvet Export</div>\n";
  page += "    </header>\n";
  page += "    <article class=\"report markdown-body\">\n";
  // Already HTML, so it is not escaped again. The rendered blocks have to stay direct children of
  // the article: the sheet's rules for the first and last child of "report", such as the muted
  // opening paragraph, would miss them inside a further wrapper.
  page += body;
  page += "\n    </article>\n  </main>\n</body>\n</html>\n";
  return page;
}

Result<ExportedFile> write_html_export(const std::filesystem::path& session_folder,
                                       std::optional<std::string_view> preferred_file_name,
                                       std::optional<std::string_view> title, std::string_view markdown,
                                       const ExportHtmlImages& images) {
  // The callback renders the text it is given, not `markdown`, so changes made to the Markdown on
  // the way reach the page. `title` serves twice, for the file and for the page heading in the
  // head. It is a view and `images` a reference, so the callback must not be kept after this call
  // returns.
  return write_chat_document_file(
      session_folder, preferred_file_name, title, markdown, "html", "chat_document.html",
      [title, &images](const std::string& rewritten) { return render_export_html_page(rewritten, title, images); });
}

}  // namespace halvet
