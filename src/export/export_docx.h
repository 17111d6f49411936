#pragma once
// The DOCX writer of chat exports: an ExportDocument laid out as a WordprocessingML package
// built in memory (A4 page, five paragraph styles with code in a monospaced face, list
// markers and numbers as text, inline pictures), the same bytes for the same document,
// written under a free name in the session folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "export/export_document.h"
#include "export/export_files.h"
#include "infra/result.h"

namespace halvet {

// One indent step, in twips; n steps saturate at the largest signed 32-bit value.
inline constexpr std::int64_t kDocxIndentStep = 720;
std::int32_t docx_indent(std::uint64_t steps);

// The fitted size, in EMU, of a picture of `width` × `height` pixels indented `indent_twips`.
struct DocxPictureSize {
  std::uint32_t cx = 0;
  std::uint32_t cy = 0;
  bool operator==(const DocxPictureSize&) const = default;
};
DocxPictureSize fit_docx_picture(std::uint32_t width_px, std::uint32_t height_px, std::int32_t indent_twips);

// The package's bytes; an error text of the serialiser.
Result<std::string> render_docx_bytes(const ExportDocument& document);

// The package written under the first free `<stem>.docx` in the session folder without
// replacing anything; a failure leaves no file.
Result<ExportedFile> write_docx_export(const std::filesystem::path& session_folder,
                                       std::optional<std::string_view> preferred_file_name,
                                       std::optional<std::string_view> title, const ExportDocument& document);

}  // namespace halvet
