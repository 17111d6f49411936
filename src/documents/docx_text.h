#pragma once
// Word documents as plain text: the text nodes of word/document.xml inside text-bearing
// elements (names ending in "t": w:t, w:instrText, a:t, ...), each trimmed and unescaped on
// its own, one line per element. Headers, footers, notes and comments are not read.
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// file_path, file_type and content_kind ("word"), content, extracted_text, lines and the
// line-window fields of the whole text. Errors: the system's text for a file that cannot be
// opened; "invalid Zip archive: ", "unsupported Zip archive: ", "i/o error: " and the
// archive's detail; "specified file not found in archive"; "Invalid checksum"; "stream did
// not contain valid UTF-8"; the XML reader's text.
Result<Json> extract_docx_text(const std::filesystem::path& path);

// The text walk over one document part (after the characters XML does not allow are
// dropped). A DOCTYPE is skipped unread: no DTD or entity definition is ever processed.
Result<std::string> docx_xml_text(std::string_view xml);

}  // namespace halvet
