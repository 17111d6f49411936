/*
 * Feeds images built in memory through decoding to PNG and through the header-only pixel count.
 * Helpers make a small gradient, or a two-colour picture, with the image libraries' own encoders;
 * the tests re-encode those bytes, read the result back with stb_image and compare the size and,
 * where the source is lossless, the pixels. Truncated, unsupported and oversized inputs cover the
 * refusals.
 */
#include "infra/raster_image.h"

#include <gtest/gtest.h>
#include <gif_lib.h>
#include <png.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/encode.h>

#include <optional>
#include <string>
#include <vector>

namespace halvet {
namespace {

// Callback for the stb writers, which may hand over the output in several pieces, so each piece is
// appended to the string behind context.
void append_to(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
}

// Builds interleaved RGB rows from the top down with no padding, so a row is width * 3 bytes.
// Values wrap at 256: at x=5, y=3, c=2 the sum 200 + 60 + 120 = 380 gives 124.
std::vector<unsigned char> gradient(int width, int height) {
  std::vector<unsigned char> pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) pixels.push_back(static_cast<unsigned char>((x * 40 + y * 20 + c * 60) % 256));
  return pixels;
}

// A PNG signature and header chunk claiming the size, without any pixel data.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  // The explicit length keeps the zero bytes that would otherwise end the string: 8 of signature,
  // 4 of chunk length (13) and 4 of chunk type make 16.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Both sizes go in big-endian, as PNG requires: 7000 is 0x1B58 and is written as 00 00 1B 58.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
  // Bit depth 8, colour type 2 (RGB) and three zero settings complete the 13 header bytes; the
  // last four zeros fill the checksum's place without being computed.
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
  // All four channel counts, then one column and one row, where pixels lack a left or an upper
  // neighbour for a PNG filter to use, then 36,000 bytes of pixels as a larger run.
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
    // Asking for 0 channels keeps the file's own count, so a grey picture re-encoded as RGB would
    // fail the comparison below.
    stbi_uc* back = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(image->png.data()),
                                          static_cast<int>(image->png.size()), &w, &h, &channels, 0);
    ASSERT_NE(back, nullptr) << stbi_failure_reason();
    EXPECT_EQ(std::vector<int>({w, h, channels}), std::vector<int>({c.width, c.height, c.channels}));
    EXPECT_EQ(std::vector<unsigned char>(back, back + pixels.size()), pixels) << c.width << "x" << c.height << "x" << c.channels;
    stbi_image_free(back);
  }
}

// A 16-bit RGB PNG of the gradient (libpng's linear format).
std::string png16(int width, int height) {
  std::vector<png_uint_16> pixels;
  // Multiplying by 257 repeats the byte in both halves (60 becomes 15420, 0x3C3C), so keeping the
  // high byte restores the 8-bit gradient that the test expects.
  for (unsigned char v : gradient(width, height)) pixels.push_back(static_cast<png_uint_16>(v * 257));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_LINEAR_RGB;
  png_alloc_size_t size = 0;
  // With no buffer the call just works out the size; the second call then writes. A row stride of
  // 0 means rows packed to the width.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

// giflib takes a count below length as a write error, so the full length is returned. UserData is
// the string given to EGifOpen.
int write_gif_bytes(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

// A two-colour GIF whose first frame covers the screen: black left half, white right half.
std::string gif_of(int width, int height) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write_gif_bytes, &error);
  EXPECT_NE(gif, nullptr);
  GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 1, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr), GIF_OK);
  std::vector<GifPixelType> line(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) line[static_cast<std::size_t>(x)] = x < width / 2 ? 0 : 1;
  for (int y = 0; y < height; ++y) EXPECT_EQ(EGifPutLine(gif, line.data(), width), GIF_OK);
  // Closing writes the trailing bytes and frees gif, so out is complete only after this call.
  EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

std::string webp_of(int width, int height) {
  const std::vector<unsigned char> pixels = gradient(width, height);
  uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &encoded);
  // The encoder allocates the buffer, so the bytes are copied out before WebPFree releases it.
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

TEST(RasterImage, EachFormatFromOutsideBecomesAPngOfTheSameSize) {
  std::string jpeg;
  const std::vector<unsigned char> pixels = gradient(6, 4);
  ASSERT_NE(stbi_write_jpg_to_func(append_to, &jpeg, 6, 4, 3, pixels.data(), 90), 0);
  const struct {
    const char* format;
    std::string bytes;
    // True when the decoded pixels must equal gradient(6, 4); JPEG changes values, and the GIF
    // holds another picture.
    bool lossless;
  } cases[] = {
      {"16-bit PNG", png16(6, 4), true},
      {"JPEG", jpeg, false},
      {"GIF", gif_of(6, 4), false},
      {"WebP", webp_of(6, 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Result<PngImage> image = decode_raster_image_as_png(c.bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 6u);
    EXPECT_EQ(image->height, 4u);
    int w = 0, h = 0, channels = 0;
    stbi_uc* back = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(image->png.data()),
                                          static_cast<int>(image->png.size()), &w, &h, &channels, 3);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w * 100 + h, 604);
    if (c.lossless) {
      EXPECT_EQ(std::vector<unsigned char>(back, back + pixels.size()), pixels);
    }
    stbi_image_free(back);
  }
  // The GIF's two halves keep their colours.
  Result<PngImage> gif = decode_raster_image_as_png(gif_of(6, 4));
  ASSERT_TRUE(gif);
  int w = 0, h = 0, channels = 0;
  stbi_uc* back = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(gif->png.data()),
                                        static_cast<int>(gif->png.size()), &w, &h, &channels, 4);
  ASSERT_NE(back, nullptr);
  // With four channels per pixel, indices 0 and 3 are red and alpha of the leftmost pixel (black,
  // opaque), and 5 * 4 and 5 * 4 + 3 those of the rightmost (white, opaque).
  EXPECT_EQ(std::vector<int>({back[0], back[3], back[5 * 4], back[5 * 4 + 3]}), std::vector<int>({0, 255, 255, 255}));
  stbi_image_free(back);
}

// The header's size without decoding, for the formats read from outside; none for what
// has no readable header.
TEST(RasterImage, PixelCountFromTheHeaderAlone) {
  std::string jpeg;
  const std::vector<unsigned char> pixels = gradient(6, 4);
  ASSERT_NE(stbi_write_jpg_to_func(append_to, &jpeg, 6, 4, 3, pixels.data(), 90), 0);
  // The cut PNG stops after 20 bytes, with the width present but no height. The JPEG without a
  // frame has one segment whose length of 4 counts its own two bytes, then ends; its literal is
  // split so that a and b are not read as hex digits of the escape.
  const struct {
    const char* format;
    std::string bytes;
    std::optional<std::uint64_t> pixels;
  } cases[] = {
      {"PNG header only", png_header(7000, 7000), 49'000'000},
      {"16-bit PNG", png16(6, 4), 24},
      {"JPEG", jpeg, 24},
      {"GIF", gif_of(6, 4), 24},
      {"WebP", webp_of(6, 4), 24},
      {"cut PNG", png_header(6, 4).substr(0, 20), std::nullopt},
      {"JPEG without a frame", std::string("\xFF\xD8\xFF\xE0\x00\x04" "ab", 8), std::nullopt},
      {"text", "not a picture", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(raster_image_pixels(c.bytes), c.pixels);
  }
}

TEST(RasterImage, DamagedAndOtherPicturesGiveCleanErrors) {
  std::string bmp;
  const std::vector<unsigned char> pixels = gradient(6, 4);
  ASSERT_NE(stbi_write_bmp_to_func(append_to, &bmp, 6, 4, 3, pixels.data()), 0);
  std::string png;
  ASSERT_NE(stbi_write_png_to_func(append_to, &png, 6, 4, 3, pixels.data(), 18), 0);
  std::string jpeg;
  ASSERT_NE(stbi_write_jpg_to_func(append_to, &jpeg, 6, 4, 3, pixels.data(), 90), 0);
  // The first four are cut short; the BMP is whole but of a format that is refused with the same
  // message prefix.
  for (const std::string& bytes : {png.substr(0, png.size() / 2), jpeg.substr(0, 40), gif_of(6, 4).substr(0, 20),
                                   webp_of(6, 4).substr(0, 30), bmp}) {
    Result<PngImage> image = decode_raster_image_as_png(bytes);
    ASSERT_FALSE(image) << bytes.size();
    EXPECT_TRUE(image.error().starts_with("image is not decodable: ")) << image.error();
  }
}

TEST(RasterImage, WhatIsNotAPictureOrTooLargeIsRefused) {
  for (const std::string& bytes : {std::string(), std::string("<html>not found</html>"), png_header(10000, 6000),
                                   png_header(4, 4)}) {
    EXPECT_FALSE(decode_raster_image_as_png(bytes)) << bytes.size();
  }
  // 60 million pixels exceed the limit. The header carries no pixel data, so this message, rather
  // than a decoding error, shows that the size is judged before pixels are read.
  Result<PngImage> huge = decode_raster_image_as_png(png_header(10000, 6000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "image is larger than 50 megapixels");
}

}  // namespace
}  // namespace halvet
