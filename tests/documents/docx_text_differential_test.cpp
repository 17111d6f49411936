// The DOCX text walk against the streaming reader it replaced, kept here as the oracle: over
// real documents both give the same text; over every one-byte change of a small one, the
// same text wherever the DOM reader takes the part.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/docx_text.h"
#include "documents/xml_stream.h"
#include "infra/text.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {
namespace docx_streaming_oracle {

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

// The end of a tag that starts at `pos` ('<'), quotes respected; npos when unterminated.
std::size_t tag_end(std::string_view xml, std::size_t pos) {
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

std::optional<std::string> streaming_docx_text(std::string_view xml) {
  std::string out;
  std::vector<std::string_view> open;
  bool in_text = false;
  std::size_t pos = 0;
  while (pos < xml.size()) {
    if (xml[pos] != '<') {
      std::size_t next = xml.find('<', pos);
      if (next == std::string_view::npos) next = xml.size();
      if (in_text) {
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
    if (rest.starts_with("<!--")) {
      const std::size_t end = xml.find("-->", pos + 4);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = xml.find("]]>", pos + 9);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 3;
    } else if (rest.starts_with("<?")) {
      const std::size_t end = xml.find("?>", pos + 2);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 2;
    } else if (rest.starts_with("<!")) {
      const std::size_t end = doctype_end(xml, pos);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end + 1;
    } else {
      const std::size_t end = tag_end(xml, pos);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view inner = xml.substr(pos + 1, end - pos - 1);
      if (inner.starts_with('/')) {
        const std::string_view name = tag_name(inner.substr(1));
        if (open.empty() || open.back() != name) {
          return std::nullopt;
        }
        open.pop_back();
        if (ends_with_t(name)) out += '\n';
        if (ends_with_t(name)) in_text = false;
      } else {
        const std::string_view name = tag_name(inner);
        if (name.empty()) return std::nullopt;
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


}  // namespace docx_streaming_oracle

// Tells where the two readers part, or nothing when they agree (same text, or both refuse).
std::optional<std::string> docx_readers_disagree(std::string_view xml) {
  const std::optional<std::string> before = docx_streaming_oracle::streaming_docx_text(xml);
  const Result<std::string> after = docx_xml_text(xml);
  if (!before && !after) return std::nullopt;
  if (before && after && *before == *after) return std::nullopt;
  return concat("streaming: ", before ? "\"" + *before + "\"" : std::string("refused"),
                "; DOM: ", after ? "\"" + *after + "\"" : after.error());
}

constexpr std::string_view kSmallDocumentXml =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:rPr><w:b/><w:highlight w:val="y"></w:highlight></w:rPr>)"
    R"(<w:t xml:space="preserve"> A &amp; B &#x263A; </w:t></w:r><w:r><w:t/><w:t></w:t><w:tab/>)"
    R"(<w:t>x<!-- note --> y<![CDATA[z]]></w:t></w:r></w:p><w:p><w:r><w:instrText>PAGE</w:instrText>)"
    R"(</w:r></w:p></w:body></w:document>)";

TEST(DocxTextDifferential, TheTwoReadersAgreeOnWholeDocuments) {
  std::vector<std::string> documents = {
      std::string(kSmallDocumentXml),
      "<w:body><w:sdt><w:sdtContent><w:r><w:t>in</w:t></w:r></w:sdtContent></w:sdt></w:body>",
      "<!DOCTYPE d [<!ENTITY x \"boom\">]><w:t>&x;</w:t>",
      "<w:t>a<x:t>b</x:t>c</w:t>",
      "<w:body>\r\n<w:t>\r\n line one\r\nline two \r\n</w:t>\t</w:body>",
      "<w:t>&nbsp;&amp;&#1234567890;&#x110000;</w:t>",
      "<a b='>' c=\"'/>\"><w:t d='/'>q</w:t></a>",
  };
  // Word's own blank document, as python-docx ships it.
  const std::filesystem::path word_blank = "/usr/lib/python3/dist-packages/docx/templates/default.docx";
  if (std::filesystem::exists(word_blank)) {
    for (auto& [name, bytes] : testing::read_zip(word_blank)) {
      if (name.ends_with(".xml")) documents.push_back(std::move(bytes));
    }
  }
  for (const std::string& xml : documents) {
    EXPECT_EQ(docx_readers_disagree(xml), std::nullopt) << xml.substr(0, 120);
    EXPECT_TRUE(docx_xml_text(xml)) << xml.substr(0, 120);
  }
  EXPECT_GT(documents.size(), 7u) << "python-docx's blank document is part of the run";
}

// Where both readers take a changed part, the text is the same, and the DOM reader never takes
// what the streaming one refused. The DOM reader refuses more: every change that leaves the
// part not well-formed (a broken attribute, an element left open), which the streaming
// reader read through; the count is printed.
TEST(DocxTextDifferential, EveryOneByteChangeGivesTheSameTextOrTheDomReaderRefuses) {
  const std::string_view replacements = "<>/&;\"' =!?-[]#xt\n";
  const std::string source(kSmallDocumentXml);
  std::size_t checked = 0;
  std::size_t both_refuse = 0;
  std::size_t only_dom_refuses = 0;
  for (std::size_t at = 0; at < source.size(); ++at) {
    std::vector<std::string> variants;
    variants.push_back(source.substr(0, at) + source.substr(at + 1));
    for (const char c : replacements) {
      if (c == source[at]) continue;
      std::string changed = source;
      changed[at] = c;
      variants.push_back(std::move(changed));
    }
    for (const std::string& xml : variants) {
      ++checked;
      const std::optional<std::string> before = docx_streaming_oracle::streaming_docx_text(xml);
      const Result<std::string> after = docx_xml_text(xml);
      if (after) {
        ASSERT_TRUE(before) << "at " << at << ": " << xml;
        EXPECT_EQ(*after, *before) << "at " << at << ": " << xml;
      } else if (before) {
        ++only_dom_refuses;
      } else {
        ++both_refuse;
      }
    }
  }
  std::cout << checked << " changed parts: " << both_refuse << " refused by both, " << only_dom_refuses
            << " refused by the DOM reader only\n";
  EXPECT_GT(checked, 5000u);
  EXPECT_GT(both_refuse, 0u);
}

}  // namespace
}  // namespace halvet
