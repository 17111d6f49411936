/*
 * Turns an export document into the bytes of a DOCX package and writes them under a session
 * folder. Rendering first decodes the document's distinct pictures on the task pool, then walks
 * the blocks once, appending paragraphs, tables and drawings to a pugixml body while numbering the
 * pictures it meets. The relationships and media entries follow from that numbering, so they can
 * be built only after the walk. Picture bytes are passed on as views and pointers, so the document
 * must stay unchanged and the picture set alive until the zip is filled. The XML parts and PNGs go
 * into an in-memory zip, and the first error ends the export.
 */
#include "export/export_docx.h"

#include <pugixml.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "export/export_markdown.h"
#include "export/export_text.h"
#include "infra/files.h"
#include "infra/raster_image.h"
#include "infra/saturating.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "infra/zip_archive.h"

namespace halvet {

namespace {

// Follows from the page set up in render_docx_bytes: 11906 wide less two margins of 1701 leaves
// 8504. Change them together.
constexpr std::int64_t kTextWidth = 8504;          // twips between the page margins
// Takes effect from eight columns on: 8504 / 8 is 1063, so each becomes 1200 and the grid grows
// wider than the text area.
constexpr std::int64_t kMinGridColumn = 1200;      // twips
// From the same page setup: 16838 less margins of 1985 and 1701 is 13152 twips, times 635 EMU.
constexpr std::uint64_t kMaxPictureHeight = 8351520;  // EMU, the text area's height
// 914400 EMU to the inch over 1440 twips.
constexpr std::uint64_t kEmuPerTwip = 635;
// 914400 EMU to the inch over 96 pixels, so one pixel counts as 1/96 inch whatever resolution the
// picture names.
constexpr std::uint64_t kEmuPerPixel = 9525;
constexpr const char* kMutedColour = "6D6258";
constexpr const char* kHeaderFill = "F1E6DB";

// pugixml treats a prefix as plain characters of a name, so each part's root must declare by hand
// the namespaces its elements use.
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kImageRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// A paragraph style as styles_xml writes it; `size` is in half-points, so "34" means 17 points.
struct DocxStyle {
  const char* id;
  const char* name;
  const char* size;
  bool bold;
  const char* font;  // null: the document's default fonts
};
// Code is set in a monospaced face the PDF converter has and embeds.
constexpr const char* kCodeFont = "DejaVu Sans Mono";
// A style id named by the builder has to be listed here, since styles_xml defines only these. Body
// text has no style and takes the document defaults.
constexpr DocxStyle kStyles[] = {
    {"ChatExportTitle", "Chat Export Title", "34", true, nullptr},
    {"ChatExportHeading1", "Chat Export Heading 1", "28", true, nullptr},
    {"ChatExportHeading2", "Chat Export Heading 2", "24", true, nullptr},
    {"ChatExportHeading3", "Chat Export Heading 3", "22", true, nullptr},
    {"ChatExportCode", "Chat Export Code", "18", false, kCodeFont},
};

// pugixml copies the value, so the argument need not outlive the call.
void set_val(pugi::xml_node node, const char* value) { node.append_attribute("w:val") = value; }

// Pixels the export's decodes hold at once (about 4 bytes each): eight 49-megapixel pictures
// decode one or two at a time instead of all together.
constexpr std::uint64_t kDocxDecodePixelBudget = 64'000'000;

// A shared count of decoded pixels: a claim waits until it fits beside those in use, and a
// claim larger than the whole budget waits until nothing else is decoding.
class DocxDecodePixelBudget {
 public:
  explicit DocxDecodePixelBudget(std::uint64_t total) : total_(total) {}

  // With 49 million pixels in use, a second claim of 49 million would make 98 million, over the
  // budget of 64 million, so it waits for a release. The test for zero use is what lets a claim
  // above the whole budget through; without it such a claim would wait forever.
  void acquire(std::uint64_t pixels) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return used_ == 0 || used_ + pixels <= total_; });
    used_ += pixels;
  }
  // Must be given the same count as the matching acquire, or the shared total drifts.
  void release(std::uint64_t pixels) {
    {
      std::lock_guard lock(mutex_);
      used_ -= pixels;
    }
    // All waiters are woken because their claims differ in size: a single wake could reach one
    // that still does not fit while a smaller one would. The lock is already released, so woken
    // threads need not queue behind this one.
    freed_.notify_all();
  }

 private:
  // Guards `used_`; `total_` is not changed after construction.
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t total_ = 0;
  std::uint64_t used_ = 0;
};

// The document's pictures, each distinct byte string decoded and re-encoded once, several at
// a time on the task pool (the re-encode is most of a picture-heavy export's time), within
// the shared pixel budget.
class DocxPictureSet {
 public:
  // Collecting must finish before decoding starts, because the tasks read `sources_` by index. The
  // helper count leaves out one thread for the caller: 16 hardware threads give min(15, 7) = 7
  // helpers, and an unknown count, reported as 0, gives none.
  explicit DocxPictureSet(const std::vector<ExportBlock>& blocks) {
    collect(blocks);
    // Sized before the tasks start, so each task writes only its own slot and needs no lock for
    // it.
    decoded_.resize(sources_.size());
    // At most 8 at once, as many as the machine runs side by side.
    const std::size_t helpers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1, 7);
    // Lives on this stack frame and is captured by reference, so the pool call must not return
    // while a task is still running.
    DocxDecodePixelBudget budget(kDocxDecodePixelBudget);
    run_indexed_on_pool(sources_.size(), helpers, [this, &budget](std::size_t i) {
      // A picture over the decoder's limit is refused at its header and holds nothing; one
      // whose header cannot be read claims the limit.
      const std::uint64_t pixels = raster_image_pixels(sources_[i]).value_or(kMaxRasterImagePixels);
      const std::uint64_t claim = pixels > kMaxRasterImagePixels ? 0 : pixels;
      budget.acquire(claim);
      // Gives the claim back on leaving the task, also when decoding throws; a claim left behind
      // could block the other tasks for good. It is created only after acquire has succeeded.
      struct Held {
        DocxDecodePixelBudget& budget;
        std::uint64_t pixels;
        ~Held() { budget.release(pixels); }
      } held{budget, claim};
      decoded_[i] = decode_raster_image_as_png(sources_[i]);
    });
  }

  // The index of these bytes among the distinct pictures.
  std::size_t index_of(std::string_view bytes) const { return index_.at(bytes); }
  // Holds an error when the bytes could not be decoded, so callers test the result before using
  // the picture.
  const Result<PngImage>& decoded(std::size_t index) const { return decoded_[index]; }
  std::size_t size() const { return sources_.size(); }

 private:
  // Descends into quotes, so nested pictures are found too; images without bytes are passed over
  // and become placeholder lines later.
  void collect(const std::vector<ExportBlock>& blocks) {
    for (const ExportBlock& block : blocks) {
      if (const auto* quote = std::get_if<ExportQuote>(&block.value)) {
        collect(quote->blocks);
      } else if (const auto* image = std::get_if<ExportImage>(&block.value); image != nullptr && image->data) {
        // The current size is the index a new picture will get, and the push happens only if the
        // key was new, which keeps map and vector in step. Pictures A, B, A give A index 0, B
        // index 1 and two sources.
        if (index_.emplace(*image->data, sources_.size()).second) sources_.push_back(*image->data);
      }
    }
  }

  std::vector<std::string_view> sources_;  // views of the blocks' bytes, in document order
  // Keys compare by content but view the blocks' own strings, so changing or moving the blocks
  // would leave them dangling.
  std::unordered_map<std::string_view, std::size_t> index_;
  // Same index as `sources_`. It is not resized after construction, so pointers to its PNGs hold
  // while the set lives.
  std::vector<Result<PngImage>> decoded_;
};

// The document being built: its body and the pictures it refers to.
class DocxBuilder {
 public:
  // Keeps a reference to the picture set and later hands out pointers into it, so the set must
  // outlive the builder.
  DocxBuilder(pugi::xml_node body, const DocxPictureSet& pictures)
      : body_(body), picture_set_(pictures), media_of_picture_(pictures.size(), 0) {}

  // `indent` is written only when `indented` holds. The properties element comes first in the
  // paragraph, with the style before the indent, as the schema orders them; a paragraph with
  // neither gets no properties element, which the table header code has to allow for.
  pugi::xml_node paragraph(pugi::xml_node parent, const char* style, std::int32_t indent, bool indented) {
    pugi::xml_node p = parent.append_child("w:p");
    if (style != nullptr || indented) {
      pugi::xml_node ppr = p.append_child("w:pPr");
      if (style != nullptr) set_val(ppr.append_child("w:pStyle"), style);
      if (indented) ppr.append_child("w:ind").append_attribute("w:start") = indent;
    }
    return p;
  }

  // Muted text is italic and in the muted colour. The properties must precede the text element
  // within the run.
  static void run(pugi::xml_node p, std::string_view text, bool muted) {
    pugi::xml_node r = p.append_child("w:r");
    if (muted) {
      pugi::xml_node rpr = r.append_child("w:rPr");
      rpr.append_child("w:i");
      rpr.append_child("w:iCs");
      set_val(rpr.append_child("w:color"), kMutedColour);
    }
    pugi::xml_node t = r.append_child("w:t");
    // Without this, a reader may drop leading and trailing spaces, and code lines would lose their
    // indentation.
    t.append_attribute("xml:space") = "preserve";
    t.text().set(xml_safe_text(text).c_str());
  }

  // A paragraph of text the parser already reduced to plain text.
  pugi::xml_node text_paragraph(pugi::xml_node parent, std::string_view text, std::uint64_t depth) {
    // At depth 0 no indent is written at all; inside one quote the text moves in by two steps and
    // turns muted.
    pugi::xml_node p = paragraph(parent, nullptr, docx_indent(saturating_add(depth, 1)), depth > 0);
    run(p, text, depth > 0);
    return p;
  }
  // A table cell's paragraph: cells keep their Markdown until here.
  pugi::xml_node cell_paragraph(pugi::xml_node parent, std::string_view cell, std::uint64_t depth) {
    // Widths and cell counts are settled by the table code; here only the Markdown is removed, so
    // the result takes the same path as body text.
    return text_paragraph(parent, markdown_to_plain_text(cell), depth);
  }

  // The visit picks the append overload for the block's type, so a new block type does not compile
  // until it has one. The overload for quotes calls back here, so recursion goes as deep as the
  // quotes nest.
  void block(const ExportBlock& block, std::uint64_t depth) {
    std::visit([&](const auto& value) { append(value, depth); }, block.value);
  }

  // The PNG of each media part, in the order of their numbers.
  const std::vector<const std::string*>& media() const { return media_; }

 private:
  // Levels 1 and 2 share the largest heading style, level 3 takes the second, and 4 to 6 the
  // third.
  void append(const ExportHeading& heading, std::uint64_t depth) {
    const char* style = heading.level <= 2 ? "ChatExportHeading1" : heading.level == 3 ? "ChatExportHeading2"
                                                                                        : "ChatExportHeading3";
    run(paragraph(body_, style, docx_indent(saturating_add(depth, 1)), depth > 0), heading.text, false);
  }
  // The parameter hides the method of the same name here.
  void append(const ExportParagraph& paragraph, std::uint64_t depth) { text_paragraph(body_, paragraph.text, depth); }
  // Numbers are written as plain text, not as Word numbering. Only the first number of a run
  // counts: items written 3 and 7 come out as 3 and 4.
  void append(const ExportList& list, std::uint64_t depth) {
    // The next number of each open level, relative to the list's first item; an ordered
    // level counts from the number written on its first item, a shallower item closes the
    // levels below it.
    std::vector<std::optional<std::uint64_t>> numbers;
    // Levels are counted from the first item, so a list that starts indented still begins at level
    // 0.
    const std::uint64_t base = list.items.empty() ? 0 : list.items.front().depth;
    for (const ExportListItem& item : list.items) {
      // An item shallower than the first counts as level 0 instead of wrapping below zero: with
      // base 2, depths 1, 2 and 3 give levels 0, 0 and 1. The cap of 64 bounds the vector however
      // far an item is indented; deeper items share that level's counter.
      const std::size_t level = static_cast<std::size_t>(std::min<std::uint64_t>(item.depth - std::min(item.depth, base), 64));
      // Shrinking drops the counters of deeper levels, so a nested list under the next parent
      // starts again from its own written number; growing adds empty ones.
      numbers.resize(level + 1);
      std::string text;
      if (item.number) {
        std::optional<std::uint64_t>& next = numbers[level];
        next = next ? saturating_add(*next, 1) : *item.number;
        text = std::to_string(*next) + ". ";
      } else {
        // A bullet ends the numbering at its level, so an ordered item after it starts from the
        // number written on it.
        numbers[level].reset();
        text = "\u2022 ";
      }
      text += item.text;
      // The indent uses the item's full depth, not the capped level, plus the quote depth and one
      // step, so even a top-level item is set in.
      pugi::xml_node p = paragraph(body_, nullptr, docx_indent(saturating_add(saturating_add(depth, item.depth), 1)), true);
      run(p, text, depth > 0);
    }
  }
  // Each line becomes its own paragraph, indented by at least one step. Code in a quote moves in
  // but is not muted.
  void append(const ExportCode& code, std::uint64_t depth) {
    for (std::string_view line : export_lines(code.text)) {
      run(paragraph(body_, "ChatExportCode", docx_indent(saturating_add(depth, 1)), true), line, false);
    }
  }
  // A quote has no element of its own; it shows only through the greater depth handed to its
  // blocks.
  void append(const ExportQuote& quote, std::uint64_t depth) {
    for (const ExportBlock& nested : quote.blocks) block(nested, saturating_add(depth, 1));
  }
  // The depth reaches only the paragraphs in the cells; the table itself keeps the full text width
  // inside a quote.
  void append(const ExportTable& table, std::uint64_t depth) {
    // A table without a header still gets one column, which also keeps the division below from
    // dividing by zero.
    const std::size_t columns = std::max<std::size_t>(table.header.size(), 1);
    // Three columns get 8504 / 3 = 2834 twips each. The column count is capped before the cast so
    // that it fits the signed type; a huge count divides to 0 and the minimum applies.
    const std::int64_t column_width =
        std::max<std::int64_t>(kTextWidth / static_cast<std::int64_t>(std::min<std::size_t>(columns, kTextWidth + 1)),
                               kMinGridColumn);
    pugi::xml_node tbl = body_.append_child("w:tbl");
    pugi::xml_node tblpr = tbl.append_child("w:tblPr");
    pugi::xml_node width = tblpr.append_child("w:tblW");
    width.append_attribute("w:w") = kTextWidth;
    width.append_attribute("w:type") = "dxa";
    pugi::xml_node borders = tblpr.append_child("w:tblBorders");
    // The schema fixes this order of sides. The line width is in eighths of a point, so 4 is half
    // a point.
    for (const char* side : {"w:top", "w:left", "w:bottom", "w:right", "w:insideH", "w:insideV"}) {
      pugi::xml_node border = borders.append_child(side);
      set_val(border, "single");
      border.append_attribute("w:sz") = 4;
      border.append_attribute("w:space") = 0;
      border.append_attribute("w:color") = "auto";
    }
    // Fixed layout takes the column widths from the grid instead of fitting them to the cell
    // contents.
    tblpr.append_child("w:tblLayout").append_attribute("w:type") = "fixed";
    pugi::xml_node margins = tblpr.append_child("w:tblCellMar");
    for (const char* side : {"w:left", "w:right"}) {
      pugi::xml_node margin = margins.append_child(side);
      margin.append_attribute("w:w") = 108;
      margin.append_attribute("w:type") = "dxa";
    }
    pugi::xml_node grid = tbl.append_child("w:tblGrid");
    for (std::size_t i = 0; i < columns; ++i) grid.append_child("w:gridCol").append_attribute("w:w") = column_width;

    pugi::xml_node header = tbl.append_child("w:tr");
    // An empty header still gets its one cell: a row without cells is not a valid table row.
    for (const std::string& text : fit_row_to_columns(table.header, columns)) {
      // The cell properties with the shading must come before the cell's paragraph.
      pugi::xml_node tc = header.append_child("w:tc");
      pugi::xml_node shading = tc.append_child("w:tcPr").append_child("w:shd");
      set_val(shading, "clear");
      shading.append_attribute("w:color") = "auto";
      shading.append_attribute("w:fill") = kHeaderFill;
      pugi::xml_node p = cell_paragraph(tc, text, depth);
      // At depth 0 the paragraph has no properties element yet, and one added now must go ahead of
      // the run that is already there.
      pugi::xml_node ppr = p.child("w:pPr");
      if (!ppr) ppr = p.prepend_child("w:pPr");
      // Keeps the header on the same page as the row after it. It is prepended because the schema
      // places it before the indent.
      ppr.prepend_child("w:keepNext");
      pugi::xml_node mark = ppr.append_child("w:rPr");
      mark.append_child("w:b");
      mark.append_child("w:bCs");
    }
    for (const std::vector<std::string>& row : table.rows) {
      pugi::xml_node tr = tbl.append_child("w:tr");
      // An empty text still yields a paragraph, which a table cell is required to contain.
      for (const std::string& text : fit_row_to_columns(row, columns)) cell_paragraph(tr.append_child("w:tc"), text, depth);
    }
  }
  // Appends either a drawing or a muted placeholder line, in a paragraph set in by one step even
  // outside quotes.
  void append(const ExportImage& image, std::uint64_t depth) {
    const std::int32_t indent = docx_indent(saturating_add(depth, 1));
    pugi::xml_node p = paragraph(body_, nullptr, indent, true);
    // The 0 for an image without bytes is not used as an index, since the test below stops at the
    // missing data. For bytes the set has not collected, index_of throws, so builder and set must
    // come from the same blocks.
    const std::size_t picture = image.data ? picture_set_.index_of(*image.data) : 0;
    if (!image.data || !picture_set_.decoded(picture)) {
      // A picture that could not be had or decoded reads as its placeholder line.
      const std::string_view alt = trim(image.alt);
      // An alternative text of "Cat" gives "Cat" followed by the address in brackets; a blank one
      // gives "Image: " and the address.
      run(p, alt.empty() ? "Image: " + image.url : std::string(alt) + " (" + image.url + ")", true);
      return;
    }
    const PngImage& decoded = *picture_set_.decoded(picture);
    // The same bytes shown twice share one media part.
    std::size_t& media = media_of_picture_[picture];
    // Numbers start at 1 because 0 marks a picture not yet used. Pictures A, B, A get media
    // numbers 1, 2, 1 but drawing numbers 1, 2, 3.
    if (media == 0) {
      media_.push_back(&decoded.png);
      media = media_.size();
    }
    // Worked out for each drawing, not each picture, because a deeper indent leaves less room for
    // the same bytes.
    const DocxPictureSize size = fit_docx_picture(decoded.width, decoded.height, indent);
    picture_run(p, ++drawings_, media, size);
  }

  // `number` identifies the drawing and must be unique in the document, while `media` names the
  // part that holds the bytes and may repeat.
  static void picture_run(pugi::xml_node p, std::size_t number, std::size_t media, DocxPictureSize size) {
    const std::string name = "Picture " + std::to_string(number);
    pugi::xml_node inline_node = p.append_child("w:r").append_child("w:drawing").append_child("wp:inline");
    for (const char* side : {"distT", "distB", "distL", "distR"}) inline_node.append_attribute(side) = 0;
    pugi::xml_node extent = inline_node.append_child("wp:extent");
    extent.append_attribute("cx") = size.cx;
    extent.append_attribute("cy") = size.cy;
    pugi::xml_node doc_pr = inline_node.append_child("wp:docPr");
    doc_pr.append_attribute("id") = number;
    doc_pr.append_attribute("name") = name.c_str();
    pugi::xml_node graphic = inline_node.append_child("a:graphic");
    // The drawing and picture namespaces are declared where they are used; the `wp` and `r`
    // prefixes rely on the document root.
    graphic.append_attribute("xmlns:a") = "http://schemas.openxmlformats.org/drawingml/2006/main";
    pugi::xml_node data = graphic.append_child("a:graphicData");
    data.append_attribute("uri") = "http://schemas.openxmlformats.org/drawingml/2006/picture";
    pugi::xml_node pic = data.append_child("pic:pic");
    pic.append_attribute("xmlns:pic") = "http://schemas.openxmlformats.org/drawingml/2006/picture";
    pugi::xml_node nv = pic.append_child("pic:nvPicPr");
    pugi::xml_node c_nv = nv.append_child("pic:cNvPr");
    c_nv.append_attribute("id") = number;
    c_nv.append_attribute("name") = name.c_str();
    nv.append_child("pic:cNvPicPr");
    pugi::xml_node fill = pic.append_child("pic:blipFill");
    // Must match the relationship ids that render_docx_bytes builds from the same numbers, or the
    // picture cannot be found.
    fill.append_child("a:blip").append_attribute("r:embed") = ("rIdImage" + std::to_string(media)).c_str();
    fill.append_child("a:stretch").append_child("a:fillRect");
    pugi::xml_node xfrm = pic.append_child("pic:spPr").append_child("a:xfrm");
    pugi::xml_node off = xfrm.append_child("a:off");
    off.append_attribute("x") = 0;
    off.append_attribute("y") = 0;
    pugi::xml_node ext = xfrm.append_child("a:ext");
    // Repeats the size given in the extent above; the two must agree.
    ext.append_attribute("cx") = size.cx;
    ext.append_attribute("cy") = size.cy;
    pugi::xml_node geometry = pic.child("pic:spPr").append_child("a:prstGeom");
    geometry.append_attribute("prst") = "rect";
    geometry.append_child("a:avLst");
  }

  pugi::xml_node body_;
  const DocxPictureSet& picture_set_;
  std::vector<std::size_t> media_of_picture_;  // media number of each distinct picture, 0 before its first use
  // Point into the picture set; position i holds media number i + 1.
  std::vector<const std::string*> media_;
  std::size_t drawings_ = 0;
};

// Writes the declaration and returns the document node, so the caller appends its root element
// after it; the declaration has to come first.
pugi::xml_node start_xml(pugi::xml_document& doc) {
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  declaration.append_attribute("standalone") = "yes";
  return doc;
}

std::string save_xml(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Raw format adds no line breaks or indentation between elements.
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// The text whose letters decide the document's language.
std::string language_sample(const ExportDocument& document) {
  std::string sample = document.title + "\n";
  // A lambda cannot name itself, so it receives itself as an argument to descend into quotes. The
  // return type is spelled out because the body calls the lambda before it could be deduced.
  const auto add = [&sample](const auto& self, const ExportBlock& block) -> void {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, ExportQuote>) {
            for (const ExportBlock& nested : value.blocks) self(self, nested);
          } else if constexpr (std::is_same_v<T, ExportList>) {
            for (const ExportListItem& item : value.items) sample += item.text + "\n";
          } else if constexpr (std::is_same_v<T, ExportTable>) {
            for (const std::string& cell : value.header) sample += cell + "\n";
            for (const auto& row : value.rows)
              for (const std::string& cell : row) sample += cell + "\n";
          } else if constexpr (std::is_same_v<T, ExportImage>) {
            // Only the alternative text counts; the address is left out of the sample.
            sample += value.alt + "\n";
          } else {
            // Takes headings, paragraphs and code, whose text has the same member name. A new
            // block type without it fails to compile here.
            sample += value.text + "\n";
          }
        },
        block.value);
  };
  for (const ExportBlock& block : document.blocks) add(add, block);
  return sample;
}

// Body text relies on the document defaults written here: 21 half-points, or 10.5 points, and 120
// twips, or 6 points, after each paragraph.
std::string styles_xml(std::string_view language) {
  pugi::xml_document doc;
  pugi::xml_node styles = start_xml(doc).append_child("w:styles");
  styles.append_attribute("xmlns:w") = kWordNs;
  pugi::xml_node defaults = styles.append_child("w:docDefaults");
  pugi::xml_node rpr = defaults.append_child("w:rPrDefault").append_child("w:rPr");
  pugi::xml_node fonts = rpr.append_child("w:rFonts");
  fonts.append_attribute("w:ascii") = "DejaVu Sans";
  fonts.append_attribute("w:hAnsi") = "DejaVu Sans";
  // Chinese and Japanese share code points whose shapes differ, so the language picks the font;
  // everything but Japanese gets the simplified Chinese one.
  fonts.append_attribute("w:eastAsia") = language == "ja" ? "Noto Sans CJK JP" : "Noto Sans CJK SC";
  fonts.append_attribute("w:cs") = "DejaVu Sans";
  set_val(rpr.append_child("w:sz"), "21");
  set_val(rpr.append_child("w:szCs"), "21");
  // A language other than Chinese or Japanese is tagged as US English.
  const std::string tag = language == "zh" ? "zh-CN" : language == "ja" ? "ja-JP" : "en-US";
  pugi::xml_node lang = rpr.append_child("w:lang");
  lang.append_attribute("w:val") = tag.c_str();
  lang.append_attribute("w:eastAsia") = tag.c_str();
  pugi::xml_node spacing = defaults.append_child("w:pPrDefault").append_child("w:pPr").append_child("w:spacing");
  spacing.append_attribute("w:after") = 120;
  for (const DocxStyle& style : kStyles) {
    pugi::xml_node node = styles.append_child("w:style");
    node.append_attribute("w:type") = "paragraph";
    node.append_attribute("w:styleId") = style.id;
    set_val(node.append_child("w:name"), style.name);
    pugi::xml_node props = node.append_child("w:rPr");
    if (style.font != nullptr) {
      pugi::xml_node face = props.append_child("w:rFonts");
      // The East Asian slot is left out, so such characters in code keep the default East Asian
      // font.
      for (const char* slot : {"w:ascii", "w:hAnsi", "w:cs"}) face.append_attribute(slot) = style.font;
    }
    if (style.bold) {
      props.append_child("w:b");
      props.append_child("w:bCs");
    }
    set_val(props.append_child("w:sz"), style.size);
    set_val(props.append_child("w:szCs"), style.size);
  }
  return save_xml(doc);
}

// Extensions give the default types; parts ending in .xml with a type of their own need an
// override. Override names are the zip entry names with a leading slash, so renaming an entry
// means changing it here too.
std::string content_types_xml() {
  pugi::xml_document doc;
  pugi::xml_node types = start_xml(doc).append_child("Types");
  types.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/content-types";
  const auto add_default = [&types](const char* extension, const char* type) {
    pugi::xml_node node = types.append_child("Default");
    node.append_attribute("Extension") = extension;
    node.append_attribute("ContentType") = type;
  };
  add_default("rels", "application/vnd.openxmlformats-package.relationships+xml");
  add_default("xml", "application/xml");
  add_default("png", "image/png");
  const auto add_override = [&types](const char* part, const char* type) {
    pugi::xml_node node = types.append_child("Override");
    node.append_attribute("PartName") = part;
    node.append_attribute("ContentType") = type;
  };
  add_override("/word/document.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml");
  add_override("/word/styles.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml");
  add_override("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  return save_xml(doc);
}

// Each entry is an id paired with its type and target, in that order. Targets are relative to the
// folder of the part that owns the relationships: "styles.xml" in the document's list means
// word/styles.xml.
std::string relationships_xml(const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& rels) {
  pugi::xml_document doc;
  pugi::xml_node root = start_xml(doc).append_child("Relationships");
  root.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/relationships";
  for (const auto& [id, target] : rels) {
    pugi::xml_node node = root.append_child("Relationship");
    node.append_attribute("Id") = id.c_str();
    node.append_attribute("Type") = target.first.c_str();
    node.append_attribute("Target") = target.second.c_str();
  }
  return save_xml(doc);
}

std::string core_xml(std::string_view title) {
  pugi::xml_document doc;
  pugi::xml_node root = start_xml(doc).append_child("cp:coreProperties");
  root.append_attribute("xmlns:cp") = "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
  root.append_attribute("xmlns:dc") = "http://purl.org/dc/elements/1.1/";
  root.append_child("dc:title").text().set(xml_safe_text(title).c_str());
  return save_xml(doc);
}

}  // namespace

// Saturates at the largest 32-bit value. Dividing the limit instead of multiplying the steps keeps
// the test itself from overflowing.
std::int32_t docx_indent(std::uint64_t steps) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (steps > kMax / kDocxIndentStep) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(steps * kDocxIndentStep);
}

// Shrinks a picture to the room beside its indent and to the page height, keeping its proportions,
// and does not enlarge it. At no indent, 1000 x 500 pixels is 9525000 x 4762500 EMU; the width
// limit is 8504 * 635 = 5400040, so the height becomes 2700020.
DocxPictureSize fit_docx_picture(std::uint32_t width_px, std::uint32_t height_px, std::int32_t indent_twips) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // The product is taken in 64 bits and capped to 32, which takes effect from 450916 pixels on.
  const auto natural = [kMax32](std::uint32_t px) { return std::min<std::uint64_t>(px * kEmuPerPixel, kMax32); };
  const std::uint64_t width = natural(width_px);
  const std::uint64_t height = natural(height_px);
  // An indent beyond the text width, such as a saturated one, would make the room negative; one
  // twip keeps the limit positive.
  const std::int64_t room = std::max<std::int64_t>(kTextWidth - indent_twips, 1);
  const std::uint64_t max_width = std::min<std::uint64_t>(static_cast<std::uint64_t>(room) * kEmuPerTwip, kMax32);
  const std::uint64_t max_height = kMaxPictureHeight;
  // Rounding down could turn a very thin side into 0, so a scaled side is at least 1.
  const auto to32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 1)); };
  // A zero side is returned unchanged here, which also keeps it from becoming a divisor below.
  if (width == 0 || height == 0 || (width <= max_width && height <= max_height))
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  // Values below 2^32 each, so their products fit 64 bits.
  if (width * max_height < max_width * height) return {to32(width * max_height / height), to32(max_height)};
  // Reached when the width is the tighter limit. The line above handles the height: 500 x 2000
  // pixels is cut to 8351520 EMU high and 2087880 wide.
  return {to32(max_width), to32(max_width * height / width)};
}

Result<std::string> render_docx_bytes(const ExportDocument& document) {
  pugi::xml_document doc;
  pugi::xml_node root = start_xml(doc).append_child("w:document");
  root.append_attribute("xmlns:w") = kWordNs;
  root.append_attribute("xmlns:r") = kRelNs;
  root.append_attribute("xmlns:wp") = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
  pugi::xml_node body = root.append_child("w:body");
  // Declared before the builder and alive until the zip is complete, because the media list points
  // at its PNGs.
  const DocxPictureSet pictures(document.blocks);
  DocxBuilder builder(body, pictures);
  DocxBuilder::run(builder.paragraph(body, "ChatExportTitle", 0, false), document.title, false);
  for (const ExportBlock& block : document.blocks) builder.block(block, 0);

  // The section properties must be the body's last child, so they are added after the blocks. The
  // page is A4 in twips; the text area constants at the top depend on these numbers.
  pugi::xml_node section = body.append_child("w:sectPr");
  pugi::xml_node size = section.append_child("w:pgSz");
  size.append_attribute("w:w") = 11906;
  size.append_attribute("w:h") = 16838;
  pugi::xml_node margins = section.append_child("w:pgMar");
  for (const auto& [name, value] : {std::pair{"w:top", 1985}, std::pair{"w:right", 1701}, std::pair{"w:bottom", 1701},
                                    std::pair{"w:left", 1701}, std::pair{"w:header", 851}, std::pair{"w:footer", 992},
                                    std::pair{"w:gutter", 0}})
    margins.append_attribute(name) = value;

  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> document_rels = {
      {"rIdStyles", {"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles", "styles.xml"}}};
  // Counts from 1 to match the numbers the builder put into the drawings.
  for (std::size_t i = 1; i <= builder.media().size(); ++i)
    document_rels.push_back(
        {"rIdImage" + std::to_string(i), {kImageRelType, "media/image" + std::to_string(i) + ".png"}});

  // Every entry carries 1980-01-01 00:00, so one document always gives the same bytes.
  Result<ZipWriter> zip = ZipWriter::create_in_memory(dos_time_utc(SystemTime{}));
  if (!zip) return fail(std::move(zip.error()));
  const auto add = [&zip](std::string_view name, std::string_view bytes) { return zip->add_bytes(name, bytes); };
  // A braced list is evaluated left to right in full before the loop starts, so the entries keep
  // this order and every part is attempted even if an earlier one failed; the first error is the
  // one returned.
  for (Status added : {add("[Content_Types].xml", content_types_xml()),
                       add("_rels/.rels",
                           relationships_xml({{"rIdDocument",
                                               {"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                                                "officeDocument",
                                                "word/document.xml"}},
                                              {"rIdCore",
                                               {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
                                                "core-properties",
                                                "docProps/core.xml"}}})),
                       add("word/_rels/document.xml.rels", relationships_xml(document_rels)),
                       add("word/document.xml", save_xml(doc)),
                       add("word/styles.xml", styles_xml(detect_export_language(language_sample(document)))),
                       add("docProps/core.xml", core_xml(document.title))}) {
    if (!added) return fail(std::move(added.error()));
  }
  // Part i + 1 must carry the name its relationship gives, under word/. PNG data is already
  // compressed, so it is stored as it is.
  for (std::size_t i = 0; i < builder.media().size(); ++i) {
    if (Status added = zip->add_bytes("word/media/image" + std::to_string(i + 1) + ".png", *builder.media()[i],
                                      ZipWriter::Compression::store);
        !added)
      return fail(std::move(added.error()));
  }
  return zip->finish();
}

// `title` only helps to name the file; the heading inside comes from the document. The folder is
// made before rendering, so a folder that cannot be made ends the export early.
Result<ExportedFile> write_docx_export(const std::filesystem::path& session_folder,
                                       std::optional<std::string_view> preferred_file_name,
                                       std::optional<std::string_view> title, const ExportDocument& document) {
  if (Status made = create_dir_all(session_folder); !made) return fail(std::move(made.error()));
  const std::string stem = chat_document_stem(preferred_file_name, title);
  Result<std::string> bytes = render_docx_bytes(document);
  if (!bytes) return fail(std::move(bytes.error()));
  Result<std::filesystem::path> path = write_unique_export_file(session_folder, stem, "docx", *bytes);
  if (!path) return fail(std::move(path.error()));
  // The reported name comes from the path actually written, not from the stem.
  return ExportedFile{*path, export_file_name(*path, "chat_document.docx")};
}

}  // namespace halvet
