#pragma once
// The document and plain-text types that local document reading recognises.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// pdf, docx, xlsx, xls, pptx: the types read through a document reader (exact,
// lower-case text).
bool is_structured_document_extension(std::string_view extension);

// The type a file is read as: its own extension when recognised (the five structured ones
// and txt, csv, md, json); else a hint that, trimmed and ASCII lower-cased, is recognised
// (a leading dot is not removed); else attachment_extension of the path and declared type.
std::optional<std::string> classify_document_extension(const std::filesystem::path& path,
                                                       const std::optional<std::string>& hint,
                                                       const std::optional<std::string>& declared_mime);

}  // namespace halvet
