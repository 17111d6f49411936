#include "infra/raster_image.h"

#include <stb_image.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace halvet {

namespace {

struct StbFree {
  void operator()(unsigned char* pixels) const { stbi_image_free(pixels); }
};

void append_png_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// One chunk: length, type, data and the CRC of type and data.
void append_png_chunk(std::string& out, const char (&type)[5], std::string_view data) {
  append_png_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* crc_from = reinterpret_cast<const Bytef*>(out.data() + type_at);
  append_png_u32(out, static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), crc_from, out.size() - type_at)));
}

// Filters one scanline into `out` (its filter byte, then the row): the first row unfiltered,
// every later one Sub or Up, whichever leaves the smaller sum of residuals (most of what a
// search of all five filters gains, for two cheap passes over the row).
void filter_png_row(const unsigned char* row, const unsigned char* above, std::size_t stride, std::size_t channels,
                    unsigned char* out) {
  if (above == nullptr) {
    out[0] = 0;
    std::copy(row, row + stride, out + 1);
    return;
  }
  const std::size_t lead = std::min(channels, stride);  // bytes without a left neighbour
  const auto residual = [](int difference) {
    return static_cast<std::uint32_t>(std::abs(static_cast<int>(static_cast<signed char>(difference))));
  };
  std::uint64_t sub_cost = 0;
  std::uint64_t up_cost = 0;
  for (std::size_t i = 0; i < lead; ++i) sub_cost += residual(row[i]);
  for (std::size_t i = lead; i < stride; ++i) sub_cost += residual(row[i] - row[i - channels]);
  for (std::size_t i = 0; i < stride; ++i) up_cost += residual(row[i] - above[i]);
  if (sub_cost < up_cost) {
    out[0] = 1;
    std::copy(row, row + lead, out + 1);
    for (std::size_t i = lead; i < stride; ++i) out[1 + i] = static_cast<unsigned char>(row[i] - row[i - channels]);
  } else {
    out[0] = 2;
    for (std::size_t i = 0; i < stride; ++i) out[1 + i] = static_cast<unsigned char>(row[i] - above[i]);
  }
}

// The zlib stream of the filtered scanlines, made a row at a time so that no second copy of
// the picture is held. The fastest zlib level: the package is written once and read by a
// word processor, so a few per cent of size matter less than the export's time.
Result<std::string> deflate_png_rows(const unsigned char* pixels, std::size_t width, std::size_t height,
                                     std::size_t channels) {
  const std::size_t stride = width * channels;
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK)
    return fail("image could not be encoded as PNG");
  std::vector<unsigned char> line(stride + 1);
  std::string compressed;
  std::vector<unsigned char> chunk(1u << 16);
  int status = Z_OK;
  for (std::size_t y = 0; y <= height && status == Z_OK; ++y) {
    const bool last = y == height;
    if (!last) {
      const unsigned char* row = pixels + y * stride;
      filter_png_row(row, y > 0 ? row - stride : nullptr, stride, channels, line.data());
      stream.next_in = line.data();
      stream.avail_in = static_cast<uInt>(line.size());
    }
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
    } while (status == Z_OK && (stream.avail_out == 0 || (last && status != Z_STREAM_END)));
    if (status == Z_BUF_ERROR && !last) status = Z_OK;  // no progress possible: the row is consumed
  }
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return fail("image could not be encoded as PNG");
  return compressed;
}

// An 8-bit PNG of the pixels (1 to 4 channels: grey, grey and alpha, RGB, RGBA).
Result<std::string> encode_raster_png(const unsigned char* pixels, std::uint32_t width, std::uint32_t height, int channels) {
  static constexpr std::array<char, 5> kColourType = {0, 0, 4, 2, 6};
  Result<std::string> compressed = deflate_png_rows(pixels, width, height, static_cast<std::size_t>(channels));
  if (!compressed) return fail(std::move(compressed.error()));
  std::string header;
  append_png_u32(header, width);
  append_png_u32(header, height);
  header += std::string{8, kColourType[static_cast<std::size_t>(channels)], 0, 0, 0};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.reserve(compressed->size() + 64);
  append_png_chunk(png, "IHDR", header);
  append_png_chunk(png, "IDAT", *compressed);
  append_png_chunk(png, "IEND", {});
  return png;
}

}  // namespace

Result<PngImage> decode_raster_image_as_png(std::string_view bytes) {
  if (bytes.empty()) return fail("image is empty");
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("image is too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0)
    return fail(std::string("image is not decodable: ") + stbi_failure_reason());
  if (width <= 0 || height <= 0) return fail("image has no pixels");
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxRasterImagePixels)
    return fail("image is larger than 50 megapixels");
  std::unique_ptr<unsigned char, StbFree> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 0));
  if (pixels == nullptr) return fail(std::string("image is not decodable: ") + stbi_failure_reason());
  if (channels < 1 || channels > 4) return fail("image could not be encoded as PNG");
  PngImage image{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height), .png = {}};
  Result<std::string> png = encode_raster_png(pixels.get(), image.width, image.height, channels);
  if (!png) return fail(std::move(png.error()));
  image.png = std::move(*png);
  return image;
}

}  // namespace halvet
