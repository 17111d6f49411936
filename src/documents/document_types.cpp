/*
 * Two fixed lists of exact, lower-case names decide which types are recognised, and a fallback
 * chain picks the type a file is read as: the path's extension first, then the hint, then the
 * declared type.
 */
#include "documents/document_types.h"

#include "infra/media_types.h"
#include "infra/text.h"

namespace halvet {

namespace {

bool is_recognised_document_extension(std::string_view ext) {
  for (std::string_view known : {"pdf", "docx", "xlsx", "xls", "pptx", "txt", "csv", "md", "json"}) {
    if (ext == known) return true;
  }
  return false;
}

}  // namespace

bool is_structured_document_extension(std::string_view extension) {
  for (std::string_view known : {"docx", "xlsx", "pptx", "pdf", "xls"}) {
    if (extension == known) return true;
  }
  return false;
}

std::optional<std::string> classify_document_extension(const std::filesystem::path& path,
                                                       const std::optional<std::string>& hint,
                                                       const std::optional<std::string>& declared_mime) {
  std::string own = lowercase_extension(path);
  if (is_recognised_document_extension(own)) return own;
  // A blank or unknown hint falls through instead of failing. For data.bin with the hint " DOCX ",
  // trimming and lower-casing give docx, returned before the declared type is consulted.
  if (hint) {
    const std::string_view trimmed = trim(*hint);
    if (!trimmed.empty()) {
      std::string lower = ascii_lower(trimmed);
      if (is_recognised_document_extension(lower)) return lower;
    }
  }
  return attachment_extension(path, declared_mime);
}

}  // namespace halvet
