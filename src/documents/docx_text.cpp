/*
 * Reads the main part of a Word archive and reduces its XML to plain text, then wraps that text in
 * a JSON result with its line count. The bytes pass through a fixed sequence: UTF-8 check, removal
 * of characters XML forbids, then a single forward walk over the markup. The walk is a small
 * hand-written scanner that keeps a stack of open element names and one flag saying whether text
 * is wanted. Archive and markup failures come back as error texts, whereas a bad entity reference
 * only leaves its text node unescaped.
 */
#include "documents/docx_text.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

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
  // Copying starts only at the first dropped character, so a clean text is never rebuilt piece by
  // piece. For "ab", a 0x01 byte and "c", the prefix "ab" is copied when the byte is met and "c"
  // is appended after it.
  bool copying = false;
  while (pos < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    const std::size_t start = pos;
    // Printable ASCII is always allowed, so it skips the decoding step.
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
    // One bad reference fails the whole node, and the caller then keeps the raw text. "AT&amp;T"
    // becomes "AT&T", but "A & B" has no semicolon and is kept as it stands.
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

// Only the last letter is tested, prefix included in the name, so w:document matches as well as
// w:t.
bool ends_with_t(std::string_view name) { return !name.empty() && name.back() == 't'; }

// The end of a tag that starts at `pos` ('<'), quotes respected; npos when unterminated.
std::size_t tag_end(std::string_view xml, std::size_t pos) {
  // A '>' inside a quoted attribute value is legal XML and must not end the tag, as in <a
  // b="x>y">.
  char quote = 0;
  for (std::size_t i = pos + 1; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The end of a DOCTYPE declaration at `pos`, an internal subset in brackets skipped whole.
std::size_t doctype_end(std::string_view xml, std::size_t pos) {
  char quote = 0;
  // Declarations in the internal subset have their own '>'. In <!DOCTYPE d [<!ENTITY a "b">]> the
  // first '>' is met at depth 1 and passed over; the second, at depth 0, ends the declaration.
  int brackets = 0;
  for (std::size_t i = pos; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view tag_name(std::string_view inner) {
  std::size_t end = 0;
  while (end < inner.size() && !is_xml_space(inner[end]) && inner[end] != '/' && inner[end] != '>') ++end;
  return inner.substr(0, end);
}

// The position is a byte offset into the string being walked. Since forbidden characters were
// dropped beforehand, it can be lower than the offset in the stored part.
std::string xml_error_at(std::string_view what, std::size_t pos) {
  return concat("XML error: ", what, " at position ", pos);
}

}  // namespace

Result<std::string> docx_xml_text(std::string_view xml) {
  std::string out;
  // Names are views into `xml`, so the stack costs no string copies. Elements still open when the
  // input ends raise no error; the text gathered so far is returned.
  std::vector<std::string_view> open;
  // This is a flag, not a depth: a matching start tag sets it and the next matching end tag clears
  // it, whatever the nesting. <w:t>a</w:t><w:br/><w:t>b</w:t> gives "a\nb\n".
  bool in_text = false;
  std::size_t pos = 0;
  while (pos < xml.size()) {
    if (xml[pos] != '<') {
      std::size_t next = xml.find('<', pos);
      if (next == std::string_view::npos) next = xml.size();
      if (in_text) {
        // Trimming comes before unescaping, so a blank written as &#32; survives while literal
        // blanks at the ends go. Two nodes of one element split by a comment are joined with
        // nothing between them.
        std::string_view node = xml.substr(pos, next - pos);
        while (!node.empty() && is_xml_space(node.front())) node.remove_prefix(1);
        while (!node.empty() && is_xml_space(node.back())) node.remove_suffix(1);
        if (!node.empty()) {
          if (auto text = unescape_xml_text(node)) {
            out += *text;
          } else {
            out.append(node);
          }
        }
      }
      pos = next;
      continue;
    }
    const std::string_view rest = xml.substr(pos);
    // The comment and CDATA tests must come before the plain "<!" test, which would match them
    // too. An apostrophe in a comment would then open a quote in doctype_end and hide the real
    // end.
    if (rest.starts_with("<!--")) {
      // The search starts after the opening four characters, so their dashes cannot serve as part
      // of the closing mark.
      const std::size_t end = xml.find("-->", pos + 4);
      if (end == std::string_view::npos) return fail(xml_error_at("unterminated comment", pos));
      pos = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = xml.find("]]>", pos + 9);
      if (end == std::string_view::npos) return fail(xml_error_at("unterminated CDATA section", pos));
      pos = end + 3;
    } else if (rest.starts_with("<?")) {
      const std::size_t end = xml.find("?>", pos + 2);
      if (end == std::string_view::npos) return fail(xml_error_at("unterminated processing instruction", pos));
      pos = end + 2;
    } else if (rest.starts_with("<!")) {
      const std::size_t end = doctype_end(xml, pos);
      if (end == std::string_view::npos) return fail(xml_error_at("unterminated declaration", pos));
      pos = end + 1;
    } else {
      const std::size_t end = tag_end(xml, pos);
      if (end == std::string_view::npos) return fail(xml_error_at("unterminated tag", pos));
      const std::string_view inner = xml.substr(pos + 1, end - pos - 1);
      if (inner.starts_with('/')) {
        const std::string_view name = tag_name(inner.substr(1));
        // Names are compared with their prefix, and only with the innermost open element, so
        // crossed elements fail here.
        if (open.empty() || open.back() != name) {
          return fail(concat("XML error: mismatched end tag: expected </", open.empty() ? "" : open.back(),
                             ">, found </", name, "> at position ", pos));
        }
        open.pop_back();
        // The line break depends on the end tag alone: <w:t></w:t> yields an empty line.
        if (ends_with_t(name)) out += '\n';
        if (ends_with_t(name)) in_text = false;
      } else {
        const std::string_view name = tag_name(inner);
        if (name.empty()) return fail(xml_error_at("empty tag name", pos));
        // A self-closing tag has no end tag to pop it, so it is not pushed; <w:t/> therefore adds
        // no line and leaves the flag alone.
        if (!inner.ends_with('/')) {
          open.push_back(name);
          if (ends_with_t(name)) in_text = true;
        }
      }
      pos = end + 1;
    }
  }
  return out;
}

Result<Json> extract_docx_text(const std::filesystem::path& path) {
  {
    // Opening the file first gives a missing or unreadable file the system's own error text
    // instead of an archive error. The descriptor is closed at the end of the block, before the
    // archive is opened by path.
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
  // This must precede the character filter, which decodes the bytes and relies on valid UTF-8.
  if (!is_valid_utf8(*bytes)) return fail(std::string("stream did not contain valid UTF-8"));
  auto text = docx_xml_text(drop_disallowed_xml_chars(std::move(*bytes)));
  if (!text) return fail(std::move(text.error()));
  const std::uint64_t lines = count_text_lines(*text);
  Json result = Json::object();
  // A path may hold arbitrary bytes on POSIX systems, while JSON text must be valid UTF-8.
  result["file_path"] = sanitize_utf8(path.string());
  result["file_type"] = "word";
  result["content_kind"] = "word";
  result["content"] = *text;
  // The text is moved here, so the line count and the `content` copy have to be taken before this
  // line.
  result["extracted_text"] = std::move(*text);
  result["lines"] = lines;
  put_line_window_fields(result, whole_text_window(lines));
  return result;
}

}  // namespace halvet
