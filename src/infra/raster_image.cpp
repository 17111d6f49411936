/*
 * Decodes a PNG, JPEG, GIF or WebP picture held in memory and encodes it again as an 8-bit PNG.
 * The leading bytes choose the decoder; each decoder checks the dimensions against the pixel limit
 * before it allocates the picture, then fills the same packed pixel structure. The encoder filters
 * and deflates those rows and wraps the stream in PNG chunks. Errors of the C libraries, whether
 * they arrive by long jump, return code or null pointer, are turned into failed results. The pixel
 * count can also be read from the header alone, without decoding.
 */
#include "infra/raster_image.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace halvet {

namespace {

// PNG integers are stored most significant byte first: 258 gives the bytes 00 00 01 02.
void append_png_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// One chunk: length, type, data and the CRC of type and data.
void append_png_chunk(std::string& out, const char (&type)[5], std::string_view data) {
  append_png_u32(out, static_cast<std::uint32_t>(data.size()));
  // Kept as an offset, not a pointer: the two appends below may move the string's buffer, so the
  // address is taken only after them.
  const std::size_t type_at = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* crc_from = reinterpret_cast<const Bytef*>(out.data() + type_at);
  // crc32_z with a null buffer returns the starting value of the checksum. The length field
  // written first is left out of the sum, as PNG requires.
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
  // The first pixel of a row has nothing to its left, so Sub keeps its bytes as they are; min
  // covers a row shorter than one pixel.
  const std::size_t lead = std::min(channels, stride);  // bytes without a left neighbour
  // Filtered bytes wrap modulo 256, so a difference is costed by its distance from 0 as a signed
  // byte: 250 after 5 differs by 245, which reads as -11 and costs 11.
  const auto residual = [](int difference) {
    return static_cast<std::uint32_t>(std::abs(static_cast<int>(static_cast<signed char>(difference))));
  };
  std::uint64_t sub_cost = 0;
  std::uint64_t up_cost = 0;
  for (std::size_t i = 0; i < lead; ++i) sub_cost += residual(row[i]);
  // The left neighbour is the same channel of the previous pixel, so it lies `channels` bytes
  // back, not one.
  for (std::size_t i = lead; i < stride; ++i) sub_cost += residual(row[i] - row[i - channels]);
  for (std::size_t i = 0; i < stride; ++i) up_cost += residual(row[i] - above[i]);
  // A tie goes to Up.
  if (sub_cost < up_cost) {
    out[0] = 1;
    std::copy(row, row + lead, out + 1);
    // The cast keeps the difference modulo 256, which a reader undoes by adding modulo 256.
    // Prediction uses the unfiltered bytes, so `out` must not overlap `row`.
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
  // Window bits of 15 select the zlib wrapper that PNG requires, with a 32 KiB window. Z_RLE
  // limits matches to distance one, which is quick and suits filtered rows with long runs of equal
  // bytes.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK)
    return fail("image could not be encoded as PNG");
  // One byte more than the row, for the filter type in front of it.
  std::vector<unsigned char> line(stride + 1);
  std::string compressed;
  std::vector<unsigned char> chunk(1u << 16);
  int status = Z_OK;
  // Runs one pass beyond the last row: with height 3, passes 0 to 2 feed rows and pass 3 feeds
  // nothing but finishes the stream.
  for (std::size_t y = 0; y <= height && status == Z_OK; ++y) {
    const bool last = y == height;
    if (!last) {
      const unsigned char* row = pixels + y * stride;
      filter_png_row(row, y > 0 ? row - stride : nullptr, stride, channels, line.data());
      stream.next_in = line.data();
      stream.avail_in = static_cast<uInt>(line.size());
    }
    // A full chunk may mean that more output is waiting, so the row is drained until deflate
    // leaves room. If the output filled the chunk exactly, the extra call returns Z_BUF_ERROR,
    // which is set back to Z_OK below. The last pass repeats until the stream ends.
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
    } while (status == Z_OK && (stream.avail_out == 0 || (last && status != Z_STREAM_END)));
    if (status == Z_BUF_ERROR && !last) status = Z_OK;  // no progress possible: the row is consumed
  }
  // Reached after success and failure alike, so the stream's memory is released before the status
  // from the loop is judged; only Z_STREAM_END means a complete stream.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return fail("image could not be encoded as PNG");
  return compressed;
}

// An 8-bit PNG of the pixels (1 to 4 channels: grey, grey and alpha, RGB, RGBA).
Result<std::string> encode_raster_png(const unsigned char* pixels, std::uint32_t width, std::uint32_t height, int channels) {
  // Indexed by channel count: 1 gives type 0 (grey), 2 gives 4 (grey and alpha), 3 gives 2 (RGB),
  // 4 gives 6 (RGBA). Entry 0 only pads the table; the caller admits 1 to 4.
  static constexpr std::array<char, 5> kColourType = {0, 0, 4, 2, 6};
  Result<std::string> compressed = deflate_png_rows(pixels, width, height, static_cast<std::size_t>(channels));
  if (!compressed) return fail(std::move(compressed.error()));
  std::string header;
  append_png_u32(header, width);
  append_png_u32(header, height);
  // Bit depth 8 and the colour type, then zero for the compression, filter and interlace methods;
  // with width and height this makes the 13 bytes of IHDR.
  header += std::string{8, kColourType[static_cast<std::size_t>(channels)], 0, 0, 0};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The framing needs 8 signature bytes, 12 for each of three chunks and 13 of header data, 57 in
  // all, so the appends below need no reallocation.
  png.reserve(compressed->size() + 64);
  append_png_chunk(png, "IHDR", header);
  append_png_chunk(png, "IDAT", *compressed);
  append_png_chunk(png, "IEND", {});
  return png;
}

// Decoded pixels, 8 bits a sample, rows packed.
struct RasterPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Samples of a pixel lie side by side, and row y starts at y * width * channels: in an RGB
  // picture 2 pixels wide, row 1 starts at byte 6.
  int channels = 0;
  std::vector<unsigned char> data;
};

// Takes 64-bit values so that the product of two 32-bit dimensions cannot wrap and slip under the
// limit. A picture of exactly the limit passes.
Status check_raster_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return fail("image has no pixels");
  if (width * height > kMaxRasterImagePixels) return fail("image is larger than 50 megapixels");
  return ok();
}

// ---- PNG (libpng) ------------------------------------------------------------------------

struct PngSource {
  // Borrowed, not copied: the caller's bytes must outlive the decoding.
  std::string_view bytes;
  // Next unread byte; never beyond the size, which keeps the subtraction in the read callback from
  // wrapping.
  std::size_t at = 0;
  char message[200] = {};
};

// libpng expects the full length or an error, never a short read. png_error does not return, so
// the copy below runs only when enough bytes are left.
void png_read_from_source(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->at < length) png_error(png, "truncated PNG data");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

// libpng requires that this handler does not return. The text is stored in the source before the
// jump because the message may live in a stack frame that the jump discards; the setjmp branch of
// the decoder reads it from there.
void png_error_to_source(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

// Replaces libpng's default, which prints to stderr; a picture that causes only warnings still
// decodes.
void png_warning_ignored(png_structp, png_const_charp) {}

// Reads with the classic interface, so a 16-bit picture is cut to 8 bits as stored, without
// the colour conversions of the simplified one. No C++ object lives across the jump.
Result<RasterPixels> decode_png_pixels(std::string_view bytes) {
  // The size in the header chunk is judged before libpng reads a byte of the picture.
  if (bytes.size() >= 24) {
    const auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
      return v;
    };
    // The signature takes 8 bytes and IHDR's length and type another 8, so the width is at 16 and
    // the height at 20. Shorter input goes on to libpng, which fails on the missing data.
    if (Status size = check_raster_size(be32(16), be32(20)); !size) return fail(std::move(size.error()));
  }
  PngSource source{bytes};
  RasterPixels out;
  std::vector<png_bytep> rows;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_error_to_source, png_warning_ignored);
  if (png == nullptr) return fail("image could not be decoded: out of memory");
  png_infop info = png_create_info_struct(png);
  std::string error;
  if (info == nullptr) {
    error = "image could not be decoded: out of memory";
  } else if (setjmp(png_jmpbuf(png)) != 0) {
    // Entered by the jump out of a libpng call below, with the message already stored by the error
    // handler.
    error = std::string("image is not decodable: ") + source.message;
  } else {
    png_set_read_fn(png, &source, png_read_from_source);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (Status size = check_raster_size(width, height); !size) {
      error = size.error();
    } else {
      const int type = png_get_color_type(png, info);
      // These calls only register conversions, so that all inputs arrive as whole 8-bit samples: a
      // 2-bit grey picture becomes one channel, a palette picture RGB, and either gains an alpha
      // channel when it has a tRNS chunk.
      png_set_strip_16(png);
      png_set_packing(png);
      if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
      if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
      (void)png_set_interlace_handling(png);
      // Applies the registered conversions to the info structure. The channel count and row size
      // must be read after this: a palette picture has one channel before it and three or four
      // after.
      png_read_update_info(png, info);
      out.width = width;
      out.height = height;
      out.channels = png_get_channels(png, info);
      const std::size_t stride = png_get_rowbytes(png, info);
      out.data.resize(stride * height);
      rows.resize(height);
      // The pointers go into `data`, so it must not be resized from here on. All rows are handed
      // over at once because the passes of an interlaced picture return to the same rows.
      for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.data.data() + y * stride;
      png_read_image(png, rows.data());
      // Reads on to the end chunk, so data cut off or damaged behind the pixels fails too.
      png_read_end(png, nullptr);
    }
  }
  // The normal path and the error jump meet here, so libpng's structures are released in one
  // place.
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!error.empty()) return fail(std::move(error));
  return out;
}

// ---- JPEG (libjpeg-turbo) ----------------------------------------------------------------

struct JpegFailure {
  // Must stay the first member: libjpeg knows only this part, and jpeg_fail casts its address back
  // to the whole structure.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error exit, which ends the process. It must not return, so it formats
// the message and jumps back into the decoder.
void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->jump, 1);
}

// Keeps libjpeg's messages off stderr.
void jpeg_message_ignored(j_common_ptr) {}

Result<RasterPixels> decode_jpeg_pixels(std::string_view bytes) {
  // Zeroed so that the destroy call at the end finds nothing to release if creation itself fails.
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  // Fills in the default handlers, including the format_message that jpeg_fail calls, so the two
  // replacements must be set after it.
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.output_message = jpeg_message_ignored;
  RasterPixels out;
  std::string error;
  if (setjmp(failure.jump) != 0) {
    error = std::string("image is not decodable: ") + failure.message;
  } else {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    (void)jpeg_read_header(&info, TRUE);
    // The header gives the dimensions before jpeg_start_decompress allocates its working memory.
    if (Status size = check_raster_size(info.image_width, info.image_height); !size) {
      error = size.error();
    } else if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
      // libjpeg converts neither CMYK nor YCCK to RGB, so these are turned down before
      // decompression starts.
      error = "image is not decodable: CMYK JPEG pictures are not supported";
    } else {
      // Grey pictures stay at one channel instead of being tripled; other pictures that get here
      // are asked for as RGB.
      info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
      (void)jpeg_start_decompress(&info);
      // The output fields are valid only once decompression has started.
      out.width = info.output_width;
      out.height = info.output_height;
      out.channels = info.output_components;
      const std::size_t stride = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.channels);
      out.data.resize(stride * out.height);
      // Each call yields one row and advances output_scanline. At the end of its data the memory
      // source supplies an end marker instead of suspending, so the loop also ends on a cut-off
      // picture.
      while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.data.data() + static_cast<std::size_t>(info.output_scanline) * stride;
        (void)jpeg_read_scanlines(&info, &row, 1);
      }
      (void)jpeg_finish_decompress(&info);
    }
  }
  jpeg_destroy_decompress(&info);
  if (!error.empty()) return fail(std::move(error));
  return out;
}

// ---- GIF (giflib) ------------------------------------------------------------------------

struct GifSource {
  std::string_view bytes;
  std::size_t at = 0;
};

// Hands over what is left, at most `length` bytes; giflib takes a count shorter than it asked for
// as a read error, so truncated data ends in a failed result.
int gif_read_from_source(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(length, 0)), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

// GifErrorString gives null for a code it does not know, hence the fallback text.
std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return std::string("image is not decodable: ") + (text != nullptr ? text : "GIF error");
}

// The first frame on the logical screen, as RGBA; what the frame does not cover is
// transparent. Later frames are not read.
Result<RasterPixels> decode_gif_pixels(std::string_view bytes) {
  GifSource source{bytes};
  int code = 0;
  GifFileType* gif = DGifOpen(&source, gif_read_from_source, &code);
  if (gif == nullptr) return fail(gif_error(code));
  // Closes the file on every return below. The frame description and colour tables belong to
  // `gif`, so they are used only while this guard lives.
  struct Close {
    GifFileType* gif;
    ~Close() {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  } close{gif};
  if (Status size = check_raster_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                                      static_cast<std::uint64_t>(std::max(gif->SHeight, 0)));
      !size)
    return fail(std::move(size.error()));
  // No palette index is negative, so -1 means that no colour is transparent.
  int transparent = -1;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return fail(gif_error(gif->Error));
    if (record == TERMINATE_RECORD_TYPE) return fail("image is not decodable: the GIF holds no picture");
    // Extensions may come before the picture; only the graphics control one matters here, as it
    // names the transparent index of the frame that follows.
    if (record == EXTENSION_RECORD_TYPE) {
      int function = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &function, &block) == GIF_ERROR) return fail(gif_error(gif->Error));
      if (function == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock control{};
        // The first byte of a block is its length and the data starts behind it. A block that does
        // not parse leaves the previous setting.
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      // The remaining sub-blocks must be read, even if unused, before the next record can be; a
      // null block marks their end.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail(gif_error(gif->Error));
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gif_error(gif->Error));
    const GifImageDesc& frame = gif->Image;
    // A frame's own colour table takes precedence over the screen's shared one.
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) return fail("image is not decodable: the GIF has no colour table");
    if (frame.Width <= 0 || frame.Height <= 0) return fail("image has no pixels");
    // The frame's size is stored apart from the screen's and may exceed it, so it needs its own
    // limit before its rows are decoded.
    if (static_cast<std::uint64_t>(frame.Width) * static_cast<std::uint64_t>(frame.Height) > kMaxRasterImagePixels)
      return fail("image is larger than 50 megapixels");
    RasterPixels out;
    out.width = static_cast<std::uint32_t>(gif->SWidth);
    out.height = static_cast<std::uint32_t>(gif->SHeight);
    out.channels = 4;
    out.data.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    // Sized by the frame, not the screen, because giflib writes whole frame rows.
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced frames store rows in four passes.
    std::vector<int> order;
    if (frame.Interlace) {
      // A frame 10 rows high arrives as rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
      for (const auto& [start, step] : {std::pair{0, 8}, std::pair{4, 8}, std::pair{2, 4}, std::pair{1, 2}})
        for (int y = start; y < frame.Height; y += step) order.push_back(y);
    } else {
      for (int y = 0; y < frame.Height; ++y) order.push_back(y);
    }
    for (int y : order) {
      // Rows form one continuous compressed stream, so a row outside the screen is still read and
      // only then skipped.
      if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return fail(gif_error(gif->Error));
      const int row = frame.Top + y;
      if (row < 0 || row >= gif->SHeight) continue;
      for (int x = 0; x < frame.Width; ++x) {
        const int column = frame.Left + x;
        const int index = line[static_cast<std::size_t>(x)];
        // Skipped pixels keep the transparent zeros of the buffer: those off the screen, those of
        // the transparent index and those whose index lies beyond the colour table.
        if (column < 0 || column >= gif->SWidth || index == transparent || index >= colours->ColorCount) continue;
        unsigned char* pixel = out.data.data() + (static_cast<std::size_t>(row) * out.width + column) * 4;
        const GifColorType& colour = colours->Colors[index];
        pixel[0] = colour.Red;
        pixel[1] = colour.Green;
        pixel[2] = colour.Blue;
        pixel[3] = 255;
      }
    }
    return out;
  }
}

// ---- WebP (libwebp) ----------------------------------------------------------------------

Result<RasterPixels> decode_webp_pixels(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  // Reads only the header, which supplies the size and the alpha flag needed to allocate the
  // buffer.
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return fail("image is not decodable: not a WebP picture");
  if (Status size = check_raster_size(static_cast<std::uint64_t>(std::max(features.width, 0)),
                                      static_cast<std::uint64_t>(std::max(features.height, 0)));
      !size)
    return fail(std::move(size.error()));
  RasterPixels out;
  out.width = static_cast<std::uint32_t>(features.width);
  out.height = static_cast<std::uint32_t>(features.height);
  // Alpha is kept only when the picture declares it; the same flag must choose the matching decode
  // call below, or the stride would not fit the pixels.
  out.channels = features.has_alpha ? 4 : 3;
  const std::size_t stride = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.channels);
  out.data.resize(stride * out.height);
  // Decodes straight into the buffer allocated here; the result is null when decoding fails,
  // otherwise it points to that buffer and needs no freeing.
  const uint8_t* decoded = features.has_alpha
                               ? WebPDecodeRGBAInto(data, bytes.size(), out.data.data(), out.data.size(), static_cast<int>(stride))
                               : WebPDecodeRGBInto(data, bytes.size(), out.data.data(), out.data.size(), static_cast<int>(stride));
  if (decoded == nullptr) return fail("image is not decodable: the WebP data is damaged");
  return out;
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Judges by the leading bytes alone, so a match does not promise that the rest can be decoded.
std::optional<std::string_view> raster_image_mime(std::string_view bytes) {
  if (starts_with_bytes(bytes, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
  // RIFF also holds other kinds of media, so the form name at offset 8 is checked too; the four
  // bytes between are the container's size.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Gives none for an unknown signature or a header cut short. No limit is applied, and a header
// that states a zero dimension gives 0.
std::optional<std::uint64_t> raster_image_pixels(std::string_view bytes) {
  // The unsigned char step matters: where char is signed, 0xFF would otherwise widen to a huge
  // 64-bit value.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
  const auto be16 = [&](std::size_t i) { return (byte(i) << 8) | byte(i + 1); };
  const auto be32 = [&](std::size_t i) { return (be16(i) << 16) | be16(i + 2); };
  const auto le16 = [&](std::size_t i) { return byte(i) | (byte(i + 1) << 8); };
  if (starts_with_bytes(bytes, std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    if (bytes.size() < 24) return std::nullopt;
    return be32(16) * be32(20);
  }
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) {
    if (bytes.size() < 10) return std::nullopt;
    // The logical screen size follows the 6-byte signature, low byte first: 80 02 reads as 640.
    // This is the canvas the GIF decoder fills, not the frame's size.
    return le16(6) * le16(8);
  }
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") {
    int width = 0, height = 0;
    if (WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height) == 0)
      return std::nullopt;
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  }
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) {
    // The first start-of-frame marker (C0-CF but C4, C8 and CC) holds height and width.
    std::size_t at = 2;
    // Starts behind the two-byte start marker. A frame header needs 9 bytes up to its width:
    // marker 2, length 2, precision 1, height 2, width 2.
    while (at + 9 <= bytes.size()) {
      if (byte(at) != 0xFF) return std::nullopt;
      const std::uint64_t marker = byte(at + 1);
      if (marker == 0xFF) {
        // Extra 0xFF bytes may pad the front of a marker, so the scan moves on by one byte only.
        ++at;
        continue;
      }
      if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        // These markers stand alone, without a length field to skip by.
        at += 2;
        continue;
      }
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
        return be16(at + 5) * be16(at + 7);
      // The segment length counts its own two bytes but not the marker: a length of 16 at offset 2
      // leads to offset 20. The step is at least 2, so the scan always advances.
      at += 2 + be16(at + 2);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<PngImage> decode_raster_image_as_png(std::string_view bytes) {
  if (bytes.empty()) return fail("image is empty");
  // Starts out as the failure for an unknown signature; an empty `mime` equals none of the names
  // below, so it then stays in place.
  Result<RasterPixels> pixels = fail("image is not decodable: not a PNG, JPEG, GIF or WebP picture");
  const std::optional<std::string_view> mime = raster_image_mime(bytes);
  if (mime == "image/png")
    pixels = decode_png_pixels(bytes);
  else if (mime == "image/jpeg")
    pixels = decode_jpeg_pixels(bytes);
  else if (mime == "image/gif")
    pixels = decode_gif_pixels(bytes);
  else if (mime == "image/webp")
    pixels = decode_webp_pixels(bytes);
  if (!pixels) return fail(std::move(pixels.error()));
  // Keeps the channel count within the encoder's colour type table.
  if (pixels->channels < 1 || pixels->channels > 4) return fail("image could not be encoded as PNG");
  PngImage image{.width = pixels->width, .height = pixels->height, .png = {}};
  Result<std::string> png = encode_raster_png(pixels->data.data(), image.width, image.height, pixels->channels);
  if (!png) return fail(std::move(png.error()));
  image.png = std::move(*png);
  return image;
}

}  // namespace halvet
