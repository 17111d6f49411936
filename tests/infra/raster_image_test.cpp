#include "infra/raster_image.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

void append_to(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
}

std::vector<unsigned char> gradient(int width, int height) {
  std::vector<unsigned char> pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) pixels.push_back(static_cast<unsigned char>((x * 40 + y * 20 + c * 60) % 256));
  return pixels;
}

// A PNG signature and header chunk claiming the size, without any pixel data.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
  bytes += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return bytes;
}

TEST(RasterImage, PngAndJpegAreReencodedAsPng) {
  const std::vector<unsigned char> pixels = gradient(6, 4);
  std::string png;
  std::string jpeg;
  ASSERT_NE(stbi_write_png_to_func(append_to, &png, 6, 4, 3, pixels.data(), 18), 0);
  ASSERT_NE(stbi_write_jpg_to_func(append_to, &jpeg, 6, 4, 3, pixels.data(), 90), 0);
  for (const std::string* source_ptr : {&png, &jpeg}) {
    const std::string& source = *source_ptr;
    Result<PngImage> image = decode_raster_image_as_png(source);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 6u);
    EXPECT_EQ(image->height, 4u);
    ASSERT_GE(image->png.size(), 8u);
    EXPECT_EQ(image->png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    int w = 0;
    int h = 0;
    int channels = 0;
    stbi_uc* back = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(image->png.data()),
                                          static_cast<int>(image->png.size()), &w, &h, &channels, 3);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w * 100 + h, 604);
    if (source_ptr == &png) {  // lossless: the very pixels come back
      EXPECT_EQ(std::vector<unsigned char>(back, back + pixels.size()), pixels);
    }
    stbi_image_free(back);
  }
}

// The re-encode is lossless for every channel layout and for rows that favour either filter.
TEST(RasterImage, ReencodedPixelsComeBackExactly) {
  struct Case {
    int width;
    int height;
    int channels;
  };
  for (const Case& c : {Case{7, 5, 1}, Case{7, 5, 2}, Case{7, 5, 3}, Case{7, 5, 4}, Case{1, 6, 3}, Case{9, 1, 4},
                        Case{300, 40, 3}}) {
    std::vector<unsigned char> pixels;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int k = 0; k < c.channels; ++k)
          // Smooth across in the top half, down in the bottom half, with some noise.
          pixels.push_back(static_cast<unsigned char>((y < c.height / 2 ? x * 3 : y * 5) + k * 70 + (x * 7919 + y * 104729) % 13));
    std::string source;
    ASSERT_NE(stbi_write_png_to_func(append_to, &source, c.width, c.height, c.channels, pixels.data(),
                                     c.width * c.channels),
              0);
    Result<PngImage> image = decode_raster_image_as_png(source);
    ASSERT_TRUE(image) << image.error();
    int w = 0;
    int h = 0;
    int channels = 0;
    stbi_uc* back = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(image->png.data()),
                                          static_cast<int>(image->png.size()), &w, &h, &channels, 0);
    ASSERT_NE(back, nullptr) << stbi_failure_reason();
    EXPECT_EQ(std::vector<int>({w, h, channels}), std::vector<int>({c.width, c.height, c.channels}));
    EXPECT_EQ(std::vector<unsigned char>(back, back + pixels.size()), pixels) << c.width << "x" << c.height << "x" << c.channels;
    stbi_image_free(back);
  }
}

TEST(RasterImage, WhatIsNotAPictureOrTooLargeIsRefused) {
  for (const std::string& bytes : {std::string(), std::string("<html>not found</html>"), png_header(10000, 6000),
                                   png_header(4, 4)}) {
    EXPECT_FALSE(decode_raster_image_as_png(bytes)) << bytes.size();
  }
  Result<PngImage> huge = decode_raster_image_as_png(png_header(10000, 6000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "image is larger than 50 megapixels");
}

}  // namespace
}  // namespace halvet
