#include "documents/pptx_markdown.h"

#include <map>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "documents/line_window.h"
#include "documents/ooxml_package.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr unsigned kPptxParseOptions = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_doctype;

// A relationship reference such as r:id or r:embed: the prefixed attribute of that local
// name (a plain "id" beside it is the element's own number).
const char* relationship_attribute(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute attribute : node.attributes()) {
    const std::string_view full = attribute.name();
    const std::size_t colon = full.find(':');
    if (colon != std::string_view::npos && full.substr(colon + 1) == name) return attribute.value();
  }
  return nullptr;
}

// Visits the element descendants of `root` in document order without recursion; `visit`
// returns false to skip an element's subtree.
template <class Visit>
void walk_elements(const pugi::xml_node& root, Visit visit) {
  pugi::xml_node node = root.first_child();
  while (node && node != root) {
    bool descend = node.type() == pugi::node_element && visit(node);
    if (descend && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) break;
    node = node.next_sibling();
  }
}

struct PptxPackageReader {
  OoxmlPackage package;

  Result<pugi::xml_document> load(const std::string& part) const {
    auto bytes = package.read_part(part);
    if (!bytes) return fail("ZIP archive error: " + bytes.error());
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(bytes->data(), bytes->size(), kPptxParseOptions);
    if (!parsed) return fail(concat("XML parse error in ", part, ": ", parsed.description(), " at offset ", parsed.offset));
    return doc;
  }

  // Relationship id -> target part name (or the external target as written).
  std::map<std::string, std::string> relationships(const std::string& part) const {
    std::map<std::string, std::string> out;
    const std::size_t slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash);
    const std::string rels = (folder.empty() ? "" : folder + "/") + "_rels/" + part.substr(slash + 1) + ".rels";
    if (!package.has_part(rels)) return out;
    auto doc = load(rels);
    if (!doc) return out;
    for (pugi::xml_node rel : doc->document_element().children()) {
      const std::string target = rel.attribute("Target").value();
      if (std::string_view(rel.attribute("TargetMode").value()) == "External") {
        out[rel.attribute("Id").value()] = target;
      } else {
        out[rel.attribute("Id").value()] = resolve_target(folder, target);
      }
    }
    return out;
  }

  static std::string resolve_target(const std::string& folder, const std::string& target) {
    if (target.starts_with('/')) return target.substr(1);
    std::vector<std::string> parts;
    for (std::string_view piece : {std::string_view(folder), std::string_view(target)}) {
      std::size_t start = 0;
      while (start <= piece.size()) {
        const std::size_t end = std::min(piece.find('/', start), piece.size());
        const std::string_view item = piece.substr(start, end - start);
        if (item == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!item.empty() && item != ".") {
          parts.emplace_back(item);
        }
        start = end + 1;
      }
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
  }
};

// A run property that is set unless its value is one of `off`; an absent one is not set.
bool flag_on(const pugi::xml_node& props, const char* name, std::initializer_list<std::string_view> off) {
  const pugi::xml_attribute attribute = props.attribute(name);
  if (!attribute) return false;
  for (std::string_view v : off) {
    if (v == attribute.value()) return false;
  }
  return true;
}

PptxParagraph read_paragraph(const pugi::xml_node& p, const std::map<std::string, std::string>& rels, bool table_cell,
                             int heading_level) {
  PptxParagraph paragraph;
  paragraph.heading_level = heading_level;
  for (pugi::xml_node r : p.children()) {
    if (r.type() != pugi::node_element || local_name(r) != "r") continue;
    PptxRun run;
    for (pugi::xml_node t : r.children()) {
      if (t.type() == pugi::node_element && local_name(t) == "t") run.text += t.text().get();
    }
    if (pugi::xml_node props = child_named(r, "rPr")) {
      run.bold = flag_on(props, "b", {"0", "false"});
      run.italic = flag_on(props, "i", {"0", "false"});
      if (!table_cell) {
        run.underline = flag_on(props, "u", {"none"});
        run.strikethrough = flag_on(props, "strike", {"0", "false", "noStrike"});
        if (pugi::xml_node link = child_named(props, "hlinkClick")) {
          if (const char* id = relationship_attribute(link, "id")) {
            if (auto found = rels.find(id); found != rels.end()) run.link = found->second;
          }
        }
      }
    }
    paragraph.runs.push_back(std::move(run));
  }
  return paragraph;
}

bool has_text_run(const PptxParagraph& paragraph) {
  for (const PptxRun& run : paragraph.runs) {
    if (!run.text.empty()) return true;
  }
  return false;
}

int placeholder_heading(const pugi::xml_node& sp) {
  const pugi::xml_node nv = child_named(sp, "nvSpPr");
  const pugi::xml_node ph = child_named(child_named(nv, "nvPr"), "ph");
  if (!ph) return 0;
  const std::string_view type = ph.attribute("type").value();
  if (type == "title" || type == "ctrTitle") return 1;
  if (type == "subTitle") return 2;
  return 0;
}

Result<PptxSection> read_slide(const PptxPackageReader& reader, const std::string& part, std::size_t number) {
  PptxSection section;
  section.name = concat("Slide ", number);
  auto doc = reader.load(part);
  if (!doc) return fail(std::move(doc.error()));
  const auto rels = reader.relationships(part);
  const pugi::xml_node root = doc->document_element();
  walk_elements(root, [&](const pugi::xml_node& node) {
    const std::string_view name = local_name(node);
    if (name == "tbl") return false;
    if (name != "sp") return true;
    const pugi::xml_node body = child_named(node, "txBody");
    if (!body) return true;
    const int heading = placeholder_heading(node);
    for (pugi::xml_node p : body.children()) {
      if (p.type() != pugi::node_element || local_name(p) != "p") continue;
      PptxParagraph paragraph = read_paragraph(p, rels, false, heading);
      if (has_text_run(paragraph)) section.blocks.push_back({PptxBlock::paragraph, std::move(paragraph), {}, {}, {}});
    }
    return false;
  });
  walk_elements(root, [&](const pugi::xml_node& node) {
    if (local_name(node) != "tbl") return true;
    PptxBlock table;
    table.kind = PptxBlock::table;
    for (pugi::xml_node tr : node.children()) {
      if (tr.type() != pugi::node_element || local_name(tr) != "tr") continue;
      std::vector<PptxTableCell> row;
      for (pugi::xml_node tc : tr.children()) {
        if (tc.type() != pugi::node_element || local_name(tc) != "tc") continue;
        PptxTableCell cell;
        cell.span = std::max<std::size_t>(1, tc.attribute("gridSpan").as_uint(1));
        for (pugi::xml_node p : child_named(tc, "txBody").children()) {
          if (p.type() != pugi::node_element || local_name(p) != "p") continue;
          PptxParagraph paragraph = read_paragraph(p, rels, true, 0);
          if (has_text_run(paragraph)) cell.paragraphs.push_back(std::move(paragraph));
        }
        row.push_back(std::move(cell));
      }
      table.rows.push_back(std::move(row));
    }
    section.blocks.push_back(std::move(table));
    return false;
  });
  walk_elements(root, [&](const pugi::xml_node& node) {
    if (local_name(node) != "pic") return true;
    PptxBlock picture;
    picture.kind = PptxBlock::picture;
    picture.alt_text = child_named(child_named(node, "nvPicPr"), "cNvPr").attribute("name").value();
    if (const char* id = relationship_attribute(child_named(child_named(node, "blipFill"), "blip"), "embed")) {
      if (auto found = rels.find(id); found != rels.end()) {
        const std::size_t slash = found->second.rfind('/');
        picture.resource = slash == std::string::npos ? found->second : found->second.substr(slash + 1);
      }
    }
    section.blocks.push_back(std::move(picture));
    return false;
  });
  std::string notes_part = part;
  if (const std::size_t at = notes_part.find("slides/slide"); at != std::string::npos) {
    notes_part.replace(at, 12, "notesSlides/notesSlide");
    if (reader.package.has_part(notes_part)) {
      auto notes = reader.load(notes_part);
      if (!notes) return fail(std::move(notes.error()));
      walk_elements(notes->document_element(), [&](const pugi::xml_node& node) {
        if (local_name(node) != "p") return true;
        PptxParagraph paragraph = read_paragraph(node, {}, false, 0);
        if (has_text_run(paragraph)) section.notes.push_back(std::move(paragraph));
        return false;
      });
    }
  }
  return section;
}

// ---- Rendering ----------------------------------------------------------------------

bool is_bullet_like(char32_t c) {
  static constexpr char32_t kBullets[] = {
      U'*',    U'-',    U'>',    0x00B7, 0x2022, 0x203B, 0x2190, 0x2192, 0x2194, 0x21D0, 0x21D2, 0x21D4,
      0x2219, 0x25A0, 0x25A1, 0x25AA, 0x25AB, 0x25B6, 0x25B7, 0x25BA, 0x25BB, 0x25C0, 0x25C1, 0x25C6,
      0x25C7, 0x25CB, 0x25CE, 0x25CF, 0x25E6, 0x2610, 0x2611, 0x2612, 0x2713, 0x2717, 0x3147, 0x318D};
  for (char32_t b : kBullets) {
    if (c == b) return true;
  }
  return false;
}

bool escape_blocks_before(char32_t c) {
  return c == U' ' || c == U'(' || c == U'-' || c == U'/' || c == U':' || c == U'[' || c == U'\\' || c == U'{' ||
         is_unicode_whitespace(c);
}

bool escape_blocks_after(char32_t c) {
  return c == U' ' || c == U')' || c == U'-' || c == U'/' || c == U':' || c == U'\\' || c == U']' || c == U'}' ||
         is_unicode_whitespace(c);
}

std::vector<char32_t> scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_scalar(text, pos));
  return out;
}

std::string escape_run_text(std::string_view text) {
  const std::vector<char32_t> chars = scalars_of(text);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == U'\\' || c == U'`' || c == U'|') {
      out += '\\';
    } else if (c == U'*' || c == U'_') {
      const bool before_blocks = i == 0 || escape_blocks_before(chars[i - 1]);
      const bool after_blocks = i + 1 == chars.size() || escape_blocks_after(chars[i + 1]);
      if (!before_blocks && !after_blocks) out += '\\';
    }
    append_utf8(out, c);
  }
  return out;
}

std::string render_run(const PptxRun& run) {
  if (run.text.empty()) return {};
  std::string text = escape_run_text(run.text);
  if (run.underline) text = "<u>" + text + "</u>";
  if (run.strikethrough) text = "~~" + text + "~~";
  if (run.bold && run.italic) {
    text = "***" + text + "***";
  } else if (run.bold) {
    text = "**" + text + "**";
  } else if (run.italic) {
    text = "*" + text + "*";
  }
  if (run.link) text = "[" + text + "](" + *run.link + ")";
  return text;
}

bool joins_without_blank(char32_t c) {
  for (char32_t p : {U'!', U'"', U'\'', U')', U',', U'.', U':', U';', U'?', U']', U'}', char32_t{0x2026}}) {
    if (c == p) return true;
  }
  return is_unicode_whitespace(c);
}

char32_t last_scalar(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return next_scalar(text, start);
}

std::string render_paragraph(const PptxParagraph& paragraph) {
  std::string out;
  if (paragraph.heading_level > 0) {
    std::string plain;
    for (const PptxRun& run : paragraph.runs) plain += run.text;
    const std::string_view trimmed = trim(plain);
    std::size_t pos = 0;
    const bool bullet = !trimmed.empty() && is_bullet_like(next_scalar(trimmed, pos));
    if (!bullet && scalar_count(trimmed) <= 80) {
      out.append(static_cast<std::size_t>(std::min(paragraph.heading_level, 4)), '#');
      out += ' ';
    }
  }
  bool any = false;
  for (const PptxRun& run : paragraph.runs) {
    const std::string rendered = render_run(run);
    if (rendered.empty()) continue;
    if (any && !is_unicode_whitespace(last_scalar(out))) {
      std::size_t pos = 0;
      if (!joins_without_blank(next_scalar(rendered, pos))) out += ' ';
    }
    out += rendered;
    any = true;
  }
  return any ? out : std::string();
}

std::string render_table(const PptxBlock& table) {
  std::size_t columns = 0;
  for (const auto& row : table.rows) {
    std::size_t sum = 0;
    for (const PptxTableCell& cell : row) sum += cell.span;
    columns = std::max(columns, sum);
  }
  std::string out;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += '|';
    for (const PptxTableCell& cell : table.rows[r]) {
      std::string text;
      for (const PptxParagraph& paragraph : cell.paragraphs) {
        const std::string rendered = render_paragraph(paragraph);
        if (!text.empty()) text += "<br>";
        text += rendered;
      }
      for (char& c : text) {
        if (c == '\n') c = ' ';
      }
      out += ' ' + text + " |";
    }
    if (r == 0) {
      out += "\n|";
      for (std::size_t c = 0; c < columns; ++c) out += " --- |";
    }
  }
  return out;
}

}  // namespace

Result<std::vector<PptxSection>> read_pptx_sections(const std::filesystem::path& path) {
  int zip_code = 0;
  auto package = OoxmlPackage::open(path, &zip_code);
  if (!package) {
    if (classify_ooxml_zip_error(zip_code) == OoxmlZipFailure::io) return fail("I/O error: " + package.error());
    if (classify_ooxml_zip_error(zip_code) == OoxmlZipFailure::not_an_archive) return fail(std::string("Unknown file format"));
    return fail("ZIP archive error: " + package.error());
  }
  std::string main_part;
  bool word = false;
  bool excel = false;
  for (const OoxmlPart& part : package->parts()) {
    const std::string_view type = part.content_type;
    if (type.ends_with(".main+xml") && type.find("presentationml") != std::string_view::npos) {
      main_part = part.name;
      break;
    }
    if (type.find("wordprocessingml.document.main+xml") != std::string_view::npos) word = true;
    if (type.find("spreadsheetml.sheet.main+xml") != std::string_view::npos) excel = true;
  }
  if (main_part.empty()) {
    if (word) return fail(std::string("Unsupported format: Docx"));
    if (excel) return fail(std::string("Unsupported format: Xlsx"));
    return fail(std::string("Unknown file format"));
  }
  const PptxPackageReader reader{std::move(*package)};
  auto presentation = reader.load(main_part);
  if (!presentation) return fail(std::move(presentation.error()));
  const auto rels = reader.relationships(main_part);
  std::vector<PptxSection> sections;
  const pugi::xml_node list = child_named(presentation->document_element(), "sldIdLst");
  for (pugi::xml_node id : list.children()) {
    if (id.type() != pugi::node_element || local_name(id) != "sldId") continue;
    const char* rel = relationship_attribute(id, "id");
    const auto target = rel != nullptr ? rels.find(rel) : rels.end();
    if (target == rels.end() || !reader.package.has_part(target->second)) {
      return fail(concat("Missing component: slide ", sections.size() + 1));
    }
    auto section = read_slide(reader, target->second, sections.size() + 1);
    if (!section) return fail(std::move(section.error()));
    sections.push_back(std::move(*section));
  }
  return sections;
}

std::string render_pptx_markdown(const std::vector<PptxSection>& sections) {
  std::string out;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const PptxSection& section = sections[s];
    if (!section.name.empty()) {
      if (s > 0) out += "\n---\n\n";
      out += "## " + section.name + "\n\n";
    }
    for (const PptxBlock& block : section.blocks) {
      switch (block.kind) {
        case PptxBlock::paragraph: {
          const std::string text = render_paragraph(block.text);
          if (!text.empty()) out += text + "\n\n";
          break;
        }
        case PptxBlock::table: out += render_table(block) + "\n\n"; break;
        case PptxBlock::picture:
          out += "![" + (block.alt_text.empty() ? std::string("image") : block.alt_text) + "](" + block.resource +
                 ")\n\n";
          break;
      }
    }
    if (!section.notes.empty()) {
      out += "\n> **Notes:**\n";
      for (const PptxParagraph& note : section.notes) {
        const std::string text = render_paragraph(note);
        if (!text.empty()) out += "> " + text + "\n";
      }
      out += '\n';
    }
  }
  return out;
}

Result<Json> extract_pptx_text(const std::filesystem::path& path) {
  auto first = read_pptx_sections(path);
  if (!first) return fail("pptx_parse_failed: " + first.error());
  auto second = read_pptx_sections(path);
  if (!second) return fail("pptx_render_failed: " + second.error());
  std::string markdown = render_pptx_markdown(*second);
  const std::uint64_t lines = count_text_lines(markdown);
  Json result = Json::object();
  result["file_path"] = sanitize_utf8(path.string());
  result["file_type"] = "pptx";
  result["content_kind"] = "pptx";
  result["content"] = markdown;
  result["extracted_text"] = std::move(markdown);
  result["slide_count"] = first->size();
  result["lines"] = lines;
  put_line_window_fields(result, whole_text_window(lines));
  return result;
}

}  // namespace halvet
