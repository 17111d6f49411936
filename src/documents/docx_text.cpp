#include "documents/docx_text.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "documents/line_window.h"
#include "documents/ooxml_package.h"
#include "documents/xml_stream.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/unique_fd.h"

namespace halvet {
namespace {

bool is_xml_allowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Drops the characters XML 1.0 does not allow; the text is valid UTF-8.
std::string drop_disallowed_xml_chars(std::string text) {
  std::size_t pos = 0;
  std::string out;
  bool copying = false;
  while (pos < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    const std::size_t start = pos;
    if (lead >= 0x20 && lead < 0x80) {
      ++pos;
      if (copying) out += static_cast<char>(lead);
      continue;
    }
    const char32_t c = next_scalar(text, pos);
    const bool keep = is_xml_allowed(c);
    if (!keep && !copying) {
      out.reserve(text.size());
      out.assign(text, 0, start);
      copying = true;
    }
    if (keep && copying) out.append(text, start, pos - start);
  }
  return copying ? out : text;
}

// The five predefined entities and numeric references; nothing for anything else.
std::optional<std::string> unescape_xml_text(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    const std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    // A character reference of more than eight digits is refused.
    if (name.starts_with('#') && name.size() > (name.starts_with("#x") ? 10u : 9u)) return std::nullopt;
    const std::optional<char32_t> value = xml_reference_value(name);
    if (!value) return std::nullopt;
    append_utf8(out, *value);
    pos = semi + 1;
  }
  return out;
}

bool ends_with_t(std::string_view name) { return !name.empty() && name.back() == 't'; }

// Whether the start tag whose name begins at `name_at` in the source is an empty-element tag
// ("<w:t/>"): the DOM gives both forms no children, but only "<w:t></w:t>" ends a text run.
bool written_as_empty_element(std::string_view xml, std::ptrdiff_t name_at) {
  if (name_at < 0) return false;
  char quote = 0;
  for (std::size_t i = static_cast<std::size_t>(name_at); i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return xml[i - 1] == '/';
    }
  }
  return false;
}

// Text-bearing elements (names ending in "t") open a text run and their end tag closes it
// with a line feed; text nodes count while a run is open. The walk keeps its own stack, so
// nesting depth costs memory, never the thread's stack.
std::string docx_dom_text(std::string_view xml, const pugi::xml_document& doc) {
  std::string out;
  bool in_text = false;
  std::vector<pugi::xml_node> open;
  pugi::xml_node node = doc.first_child();
  while (node) {
    bool entered = false;
    if (node.type() == pugi::node_pcdata) {
      if (in_text) {
        const std::string_view raw = node.value();
        if (auto text = unescape_xml_text(raw)) {
          out += *text;
        } else {
          out.append(raw);
        }
      }
    } else if (node.type() == pugi::node_element) {
      const bool opens_run = ends_with_t(node.name()) &&
                             (node.first_child() || !written_as_empty_element(xml, node.offset_debug()));
      if (opens_run) in_text = true;
      if (node.first_child()) {
        open.push_back(node);
        node = node.first_child();
        entered = true;
      } else if (opens_run) {
        out += '\n';
        in_text = false;
      }
    }
    if (entered) continue;
    // The next node in document order, closing every element left on the way.
    while (!node.next_sibling() && !open.empty()) {
      node = open.back();
      open.pop_back();
      if (ends_with_t(node.name())) {
        out += '\n';
        in_text = false;
      }
    }
    node = node.next_sibling();
  }
  return out;
}

}  // namespace

Result<std::string> docx_xml_text(std::string_view xml) {
  pugi::xml_document doc;
  // Entities stay as written (they are resolved here, five names and numeric ones only);
  // comments, processing instructions, CDATA and the DOCTYPE are skipped unread.
  const unsigned options = (pugi::parse_minimal | pugi::parse_trim_pcdata) & ~pugi::parse_escapes;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) return fail(concat("XML error: ", parsed.description(), " at position ", parsed.offset));
  return docx_dom_text(xml, doc);
}

Result<Json> extract_docx_text(const std::filesystem::path& path) {
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
  }
  int zip_code = 0;
  auto package = OoxmlPackage::open(path, &zip_code);
  if (!package) {
    switch (classify_ooxml_zip_error(zip_code)) {
      case OoxmlZipFailure::not_an_archive: return fail("invalid Zip archive: " + package.error());
      case OoxmlZipFailure::io: return fail("i/o error: " + package.error());
      default: return fail("unsupported Zip archive: " + package.error());
    }
  }
  if (!package->has_part("word/document.xml")) return fail(std::string("specified file not found in archive"));
  auto bytes = package->read_part("word/document.xml", &zip_code);
  if (!bytes) {
    switch (classify_ooxml_zip_error(zip_code)) {
      case OoxmlZipFailure::password: return fail(std::string("unsupported Zip archive: Password required to decrypt file"));
      case OoxmlZipFailure::checksum: return fail(std::string("Invalid checksum"));
      case OoxmlZipFailure::io: return fail("i/o error: " + bytes.error());
      case OoxmlZipFailure::not_an_archive: return fail("invalid Zip archive: " + bytes.error());
      case OoxmlZipFailure::unsupported: return fail("unsupported Zip archive: " + bytes.error());
      case OoxmlZipFailure::none: return fail(std::move(bytes.error()));
    }
  }
  if (!is_valid_utf8(*bytes)) return fail(std::string("stream did not contain valid UTF-8"));
  auto text = docx_xml_text(drop_disallowed_xml_chars(std::move(*bytes)));
  if (!text) return fail(std::move(text.error()));
  const std::uint64_t lines = count_text_lines(*text);
  Json result = Json::object();
  result["file_path"] = sanitize_utf8(path.string());
  result["file_type"] = "word";
  result["content_kind"] = "word";
  result["content"] = *text;
  result["extracted_text"] = std::move(*text);
  result["lines"] = lines;
  put_line_window_fields(result, whole_text_window(lines));
  return result;
}

}  // namespace halvet
