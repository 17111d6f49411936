#pragma once
// The texts that name session images: stems, path hashes, staged file names and the MIME
// type a URL's extension gives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/media_types.h"

namespace halvet {

// 32-bit FNV-1a (offset basis 0x811c9dc5, prime 0x01000193) of the bytes.
std::uint32_t fnv1a_32(std::string_view bytes);

// The file stem of a source: of the URL's serialised path when the trimmed text parses as
// an absolute URL and that path has one, else of the text read as a Windows path ("/" and
// "\\" both separate), else "image". The stem is the last component without its last "."
// and what follows; a component whose only "." leads is its own stem.
std::string source_file_stem(std::string_view text);

// FNV-1a 32 of the trimmed text with every "\\" turned into "/", as 8 lower-case hex digits.
std::string source_path_hash(std::string_view text);

// Every character outside A-Z, a-z, 0-9, "." and "-" becomes "_" (byte for byte); "_"
// trimmed from both ends; "file" when nothing is left.
std::string sanitize_file_name(std::string_view text);

// The name a staged copy is based on: the sanitised name (dots trimmed, "image" when
// empty) kept when its extension is an image one, else given the extension of a known
// image MIME type.
std::string image_file_name(std::string_view name, const std::optional<std::string>& mime);


// "@image:" + slug of the source's stem + "_1_" + its path hash: the reference of a remote
// image, and the base of a local one.
std::string source_image_ref(std::string_view source);

}  // namespace halvet
