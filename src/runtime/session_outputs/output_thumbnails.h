#pragma once
// The picture an Office deliverable (docx, xlsx, pptx) carries under docProps/, copied once
// into the session folder's .output_thumbnails cache and answered as a data URL. Nothing is
// generated, scaled or re-encoded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "runtime/session/image_assets.h"

namespace halvet {

// Largest embedded entry and largest cached picture (5 MiB); equal to it is accepted.
inline constexpr std::uint64_t kOutputThumbnailMaxBytes = 5'242'880;

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the path text, the size and
// the modification time in ms (both unsigned 64-bit little-endian).
std::string output_thumbnail_cache_key(std::string_view path_text, std::uint64_t size, std::uint64_t mtime_ms);

// The thumbnail of the output `path` of the session `session_id`.
Result<ImagePreview> build_output_thumbnail_preview(std::string_view session_id, std::string_view path);
// Whether the Office package at `file` holds a picture the call above can answer: one of the
// docProps thumbnail entries, not empty and within the size limit. False for anything that
// is not a readable ZIP package.
bool office_package_has_thumbnail(const std::filesystem::path& file);
// A cached picture file as a data URL.
Result<ImagePreview> read_output_thumbnail_file(const std::filesystem::path& file);

}  // namespace halvet
