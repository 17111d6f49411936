#pragma once
// Raster pictures from outside (PNG, JPEG, GIF's first frame, WebP) decoded by the system's
// picture libraries, checked by their header before any pixel is decoded, and re-encoded as
// PNG. Other formats are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// Pictures larger than this many pixels are refused before they are decoded.
inline constexpr std::uint64_t kMaxRasterImagePixels = 50'000'000;

struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png;  // the picture re-encoded as PNG (RGBA or its fewer channels)
};

// The MIME type of the picture format its first bytes name (image/png, image/jpeg,
// image/gif, image/webp); none for any other content, whatever it claims to be.
std::optional<std::string_view> raster_image_mime(std::string_view bytes);

// Width times height as the picture's header gives them (PNG, GIF's logical screen, WebP,
// JPEG's first frame), without decoding; none when the header cannot be read.
std::optional<std::uint64_t> raster_image_pixels(std::string_view bytes);

// The picture in `bytes` as PNG with its pixel size; an error text when the header is not
// one of a known format, the picture is over the pixel limit or it does not decode.
Result<PngImage> decode_raster_image_as_png(std::string_view bytes);

}  // namespace halvet
