#include "infra/raster_image.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <climits>
#include <memory>

namespace halvet {

namespace {

void append_png_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

struct StbFree {
  void operator()(unsigned char* pixels) const { stbi_image_free(pixels); }
};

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
  PngImage image{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height), .png = {}};
  if (stbi_write_png_to_func(append_png_bytes, &image.png, width, height, channels, pixels.get(), width * channels) == 0)
    return fail("image could not be encoded as PNG");
  return image;
}

}  // namespace halvet
