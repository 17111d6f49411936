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

// The canonical image MIME type of a declared type: trimmed and ASCII lower-cased,
// image/png, image/jpeg, image/gif, image/webp, image/bmp and image/svg+xml give
// themselves, image/jpg gives image/jpeg; anything else none.
std::optional<std::string> normalize_image_mime(std::string_view declared);

// The number of components of a path as its parsing yields them (root name, root folder,
// and every name, "." or ".."); the empty name after a trailing separator is not counted.
std::size_t path_component_count(const std::filesystem::path& path);

}  // namespace halvet
