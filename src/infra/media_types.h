#pragma once
// Image media types by file extension, and component counting of paths.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// The image MIME type of the path's extension: the text after the last "." of the file
// name ("/" and "\\" both separate components; a name like ".png" has none), trimmed,
// leading dots dropped, compared in ASCII lower case. png, jpg/jpeg, gif,
// webp, bmp and svg are known; anything else, no extension, or an extension that is not
// UTF-8 gives none.
std::optional<std::string> image_mime_for_path(const std::filesystem::path& path);

// The same for a path or URL text: trimmed, cut at the first "#" and then at the first
// "?". An empty text gives none.
std::optional<std::string> image_mime_for_url(std::string_view text);

// The image MIME type of the extension of a web address's path (jpg, jpeg, png, gif, webp,
// bmp): the rule every registered picture of a fetch or the images tool follows; none for
// another extension (svg included) or a text that does not parse as a web address.
std::optional<std::string> image_mime_from_url(std::string_view url);

// The canonical image MIME type of a declared type: trimmed and ASCII lower-cased,
// image/png, image/jpeg, image/gif, image/webp, image/bmp and image/svg+xml give
// themselves, image/jpg gives image/jpeg; anything else none.
std::optional<std::string> normalize_image_mime(std::string_view declared);

// One row of the image format table. `supported` marks the raster formats a multimodal
// model takes directly (every format but svg).
struct ImageFormat {
  std::string_view extension;
  std::string_view mime;
  bool supported;
};

// The table row of a declared type: trimmed, ASCII lower-cased, "image/" required;
// image/jpg reads as image/jpeg; png, jpeg, gif, webp, bmp and svg+xml are known.
// Rows are static: the pointer stays valid.
const ImageFormat* image_format_for_mime(std::string_view declared);

// The table row of an extension: trimmed, leading dots dropped, ASCII lower-cased; png,
// jpg, jpeg, gif, webp, bmp and svg are known.
const ImageFormat* image_mime_from_extension(std::string_view extension);

// The extension of the path's last component after its last dot, ASCII lower-cased; empty
// when the component has no dot, its only dot is its first character, it is "..", or the
// extension is not UTF-8. A component ending in "." has the empty extension.
std::string lowercase_extension(const std::filesystem::path& path);

// The image MIME type a model may be handed for a local file: the declared type decides
// when it names a supported format, gives none when it names no image format, and defers
// to the extension when it names svg; without a declared type the extension decides.
// Only png, jpeg, gif, webp and bmp come out.
std::optional<std::string> resolve_image_mime(const std::filesystem::path& path,
                                              const std::optional<std::string>& declared);

// An attachment's type as an extension: the path's own extension (any, lower case), else
// the one of a known declared document type (csv, txt, md, pdf, zip, json, xls, xlsx, docx).
std::optional<std::string> attachment_extension(const std::filesystem::path& path,
                                                const std::optional<std::string>& declared);

// "text", "document" or "skill_package" by the path's extension, else by the declared
// type (any text/..., pdf, Excel and the OpenXML spreadsheet and word-processing types).
std::optional<std::string> attachment_content_kind(const std::filesystem::path& path,
                                                   const std::optional<std::string>& declared);

// "<ext> text", "<ext> document" or "skill package"; none for anything else.
std::optional<std::string> attachment_type_label(const std::filesystem::path& path,
                                                 const std::optional<std::string>& declared);

// The number of components of a path as its parsing yields them (root name, root folder,
// and every name, "." or ".."); the empty name after a trailing separator is not counted.
std::size_t path_component_count(const std::filesystem::path& path);

}  // namespace halvet
