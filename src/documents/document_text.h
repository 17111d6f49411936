#pragma once
// Local document text: a PDF, DOCX, XLSX, XLS or PPTX file turned into one normalised
// UTF-8 text with its counts and outline, kept in the shadow text cache (shadow_cache.h)
// with its failure, so that an unchanged file is read once. Failures of a document are one
// line of JSON with a DOCUMENT_* code (build_extraction_failure); failures of the machinery
// are "<snake_case>: <cause>" texts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet {

// A document's normalised text is stored up to this many bytes; the rest is dropped with a
// closing line that says how much there was.
inline constexpr std::uint64_t kShadowTextMaxBytes = 32ull << 20;

struct NormalizedDocument {
  std::string content;  // the normalised text, as stored in the shadow text file
  std::string content_kind = "document";
  std::string original_type;  // lower case: pdf, docx, pptx, xlsx, xls
  std::string extraction_mode = "text_extract";
  std::string extraction_status = "ok";
  std::filesystem::path shadow_text_path;  // the shadow text file that holds `content`
  std::vector<std::string> sections;       // one outline line per level-2 heading
  std::uint64_t line_count = 0;
  std::uint64_t char_count = 0;
  bool normalized = true;
  bool cache_hit = false;
  bool operator==(const NormalizedDocument&) const = default;
};

// The path (used as given), then an extension hint and a MIME type that only resolve the
// type when the path's own extension is not a recognised one.
using DocumentTextExtractor = std::function<Result<NormalizedDocument>(
    const std::filesystem::path&, const std::optional<std::string>&, const std::optional<std::string>&)>;

// The installed extractor when a test installed one, else extract_local_document_text.
Result<NormalizedDocument> extract_document_text(const std::filesystem::path& path,
                                                 const std::optional<std::string>& hint,
                                                 const std::optional<std::string>& mime_type);

// The pipeline itself: resolve the type, look the file's identity up in the shadow text
// cache (a stored failure is replayed with cache_hit true), else run the format's reader,
// normalise, measure and store.
Result<NormalizedDocument> extract_local_document_text(const std::filesystem::path& path,
                                                       const std::optional<std::string>& hint,
                                                       const std::optional<std::string>& mime_type);

// Installs a replacement extractor for tests (an empty one restores the pipeline); returns
// the one it replaces.
DocumentTextExtractor set_document_text_extractor(DocumentTextExtractor extractor);

// How many times a format's reader has run in this process (cache hits and replayed
// failures do not count).
std::uint64_t document_reader_runs();

// The text of an attachment: md, json, txt and csv read whole as UTF-8 ("text_read_failed:
// "), the five document types through extract_document_text; any other type fails
// "unsupported_attachment_extension: <ext> path=<path>".
Result<std::string> read_attachment_text(const std::filesystem::path& path, const std::optional<std::string>& hint,
                                         const std::optional<std::string>& mime_type);

// CR LF to LF, then every remaining CR to LF; nothing else changes.
std::string normalize_line_endings(std::string_view text);

inline constexpr std::string_view kDocumentFailureSuggestion =
    "Report the local document extraction failure directly. Do not replace it with public web search.";

// The failure text: compact JSON, twelve members in name order (cache_hit, content_kind,
// error, error_code, extraction_mode, extraction_status "failed", normalized false,
// original_type, path, reason or null, retryable false, suggestion).
std::string build_extraction_failure(const std::filesystem::path& path, std::string_view original_type,
                                     std::string_view error_code, std::string_view message,
                                     std::string_view extraction_mode, const std::optional<std::string>& reason,
                                     bool cache_hit);

// One line for any error text: "<error_code or DOCUMENT_ERROR>: <error or message>" for a
// JSON object, else the trimmed text.
std::string document_error_line(std::string_view error_text);

}  // namespace halvet
