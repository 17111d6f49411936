#pragma once
// The files tool's read road: cat, head, tail and grep after the entry resolved and guarded
// `path_ref`. Workbooks under cat are read as rows; PDF and office documents are read through
// their normalised text (document fields added, slide pictures written once into the session
// folder, matches pointed back at the document); everything else is read as a plain file.
// Every result carries `next_read_request`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "documents/document_text.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/files/files_tool.h"

namespace halvet {

// ASCII lower case equal to "xls" or "xlsx".
bool is_spreadsheet_extension(std::string_view text);
// By the path's lower-case extension, then the handle metadata's original_type, then its
// mime_type (ASCII lower case, exact: the two spreadsheet media types).
bool is_spreadsheet(const std::filesystem::path& path, const std::optional<PathHandleMetadata>& metadata);

// Writes the presentation's pictures into <session_folder>/pptx_images/<FNV-1a of the path
// text> (existing files left untouched, new ones created exclusively, never through a link);
// returns "@session/pptx_images/<key>", nothing when it holds no pictures, or a failure.
// A picture inflating past kPptxPictureMaxBytes is skipped, and extraction stops before the
// pictures written by one call pass kPptxPicturesMaxBytes.
inline constexpr std::uint64_t kPptxPictureMaxBytes = 20ull << 20;
inline constexpr std::uint64_t kPptxPicturesMaxBytes = 200ull << 20;
Result<std::optional<std::string>> extract_pptx_images(const std::filesystem::path& document,
                                                       const std::filesystem::path& session_folder);

// Points every bare Markdown link target of `content` ("](name)") at the folder handle.
void rewrite_markdown_link_targets(Json& result, std::string_view folder_handle);
// Overlays the document fields and points grep matches at the document.
void attach_document_fields(Json& result, const std::filesystem::path& document, const NormalizedDocument& record);

// The document road: nothing when the target is not a document (or is a workbook under
// cat); else the finished result or its error.
std::optional<Result<Json>> dispatch_document_read(LiveSessionRuntime& runtime, const FilesReadRequest& request,
                                                   std::stop_token stop);

// The reads behind the entry: workbook rows, the document road, or the plain readers.
Result<Json> read_files_action(LiveSessionRuntime& runtime, const FilesReadRequest& request, std::stop_token stop);

}  // namespace halvet
