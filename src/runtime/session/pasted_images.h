#pragma once
// Images pasted or dropped into the chat input: checked, decoded from Base64 and written
// into the session's uploads/pasted folder, one attachment record per image.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

inline constexpr std::size_t kMaxPastedImages = 8;
inline constexpr std::uint64_t kMaxPastedImageBytes = 20971520;  // 20 MiB, inclusive

// One element of the `images` argument. Keys are camelCase exactly: `name` (optional,
// null is none), `mimeType` and `dataBase64` (required strings, taken as they are). The
// array form holds the three values in this order.
struct PastedImageInput {
  std::optional<std::string> name;
  std::string mime_type;
  std::string data_base64;

  static Result<PastedImageInput> from_json(const Json& value);
  bool operator==(const PastedImageInput&) const = default;
};

// One stored image, as a chat message attaches a file.
struct SavedPastedImage {
  std::string name;       // display name, never the file's name on disk
  std::string path;       // the written file
  std::uint64_t size = 0;  // decoded bytes
  std::string mime_type;  // the reported type

  // {"name","path","size","mimeType"} in this order.
  OrderedJson to_json() const;
  bool operator==(const SavedPastedImage&) const = default;
};

// The records as a compact JSON array.
std::string serialize_saved_pasted_images(std::span<const SavedPastedImage> images);

// Compact {"code":...,"message":...}, the error value of every check below.
std::string pasted_image_error(std::string_view code, std::string_view message);
// WRITE_FAILED: "Failed to write pasted image '<path>': <error>".
std::string pasted_image_write_error(const std::filesystem::path& path, std::string_view error);

// Stores the images in <workspace>/uploads/pasted (resolve_session_workspace_dir, whose
// error is returned unchanged). Each image becomes "paste-<ms>-<n>-<8 hex>.<ext>", written
// under a temporary name and renamed, so a failed write leaves no partial image. Errors,
// the first one ending the call (images written before it stay):
//   EMPTY_IMAGES, TOO_MANY_IMAGES (more than 8), CREATE_UPLOAD_DIR_FAILED, and per image
//   in this order: UNSUPPORTED_MIME (type after trimming and ASCII lower-casing not one of
//   png, jpeg, jpg, webp, gif, bmp), INVALID_BASE64 (empty after removing a "data:...,"
//   prefix and all white space, or not strict padded Base64), IMAGE_TOO_LARGE_OR_EMPTY,
//   WRITE_FAILED.
Result<std::vector<SavedPastedImage>> save_pasted_images_to_session(SessionTable& table,
                                                                    const std::optional<std::string>& session_id,
                                                                    std::span<const PastedImageInput> images);

}  // namespace halvet
