#pragma once
// PowerPoint presentations as Markdown, one "## Slide k" section per slide of the slide
// list: the text shapes' paragraphs (title placeholders as headings), then the tables as
// pipe tables, then the pictures, then the speaker notes as a quoted block.
//
// The converter builds only what a presentation yields: runs with bold, italic, underline,
// strikethrough and links, headings, tables, pictures, notes and slide names. The layout's
// header and footer blocks, lists, page and section breaks, tracked changes, superscript,
// subscript and code runs never arise from a slide and are not built.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct PptxRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  std::optional<std::string> link;
};

struct PptxParagraph {
  int heading_level = 0;
  std::vector<PptxRun> runs;
};

struct PptxTableCell {
  std::vector<PptxParagraph> paragraphs;
  std::size_t span = 1;
};

struct PptxBlock {
  enum Kind { paragraph, table, picture } kind = paragraph;
  PptxParagraph text;
  std::vector<std::vector<PptxTableCell>> rows;
  std::string alt_text;
  std::string resource;
};

struct PptxSection {
  std::string name;
  std::vector<PptxBlock> blocks;
  std::vector<PptxParagraph> notes;
};

// The presentation's slides in slide-list order. Errors: "Unsupported format: Docx"
// (or Xlsx) for another Office package, "Unknown file format", "ZIP archive error: ...",
// "XML parse error in <part>: ...", "Missing component: ...".
Result<std::vector<PptxSection>> read_pptx_sections(const std::filesystem::path& path);

// The Markdown of the sections.
std::string render_pptx_markdown(const std::vector<PptxSection>& sections);

// file_path, file_type and content_kind ("pptx"), content, extracted_text, slide_count,
// lines and the line-window fields. Errors: "pptx_parse_failed: " or "pptx_render_failed: "
// and the converter's text.
Result<Json> extract_pptx_text(const std::filesystem::path& path);

}  // namespace halvet
