#pragma once
// The local document text service as the files tool sees it: a PDF or office document
// turned into a normalised UTF-8 text file plus a record that describes it. The extraction
// itself is installed by the document reader at start-up; until one is installed every call
// fails with the service's "not available" failure object.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "infra/result.h"

namespace halvet {

struct NormalizedDocumentText {
  std::string content_kind = "document";
  std::string original_type;  // lower case: pdf, docx, pptx, xlsx, xls
  std::string extraction_mode = "text_extract";
  std::string extraction_status = "ok";
  std::filesystem::path normalized_read_target;  // UTF-8 text, one text line per line
  std::vector<std::string> sections;
  std::uint64_t line_count = 0;
  std::uint64_t char_count = 0;
  bool normalized = true;
  bool cache_hit = false;
};

// The path, then the handle's original-type and MIME-type hints. A failure is the compact
// text of the service's failure object (error_code, extraction_status "failed", reason,
// retryable, suggestion).
using DocumentTextExtractor = std::function<Result<NormalizedDocumentText>(
    const std::filesystem::path&, const std::optional<std::string>&, const std::optional<std::string>&)>;

Result<NormalizedDocumentText> extract_document_text(const std::filesystem::path& path,
                                                     const std::optional<std::string>& original_type,
                                                     const std::optional<std::string>& mime_type);

// Installs the extractor (an empty one restores the "not available" failure); returns the
// one it replaces.
DocumentTextExtractor set_document_text_extractor(DocumentTextExtractor extractor);

// The failure object's text for a failed extraction.
std::string document_extraction_failure(std::string_view error_code, std::string_view reason, bool retryable);

}  // namespace halvet
