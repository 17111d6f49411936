#include "runtime/session/pasted_images.h"

#include <algorithm>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/session/workspace_folder.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

struct ImageType {
  std::string_view mime;      // as sent, after trimming and lower-casing
  std::string_view extension;
  std::string_view reported;
};

constexpr ImageType kImageTypes[] = {
    {"image/png", "png", "image/png"},    {"image/jpeg", "jpg", "image/jpeg"}, {"image/jpg", "jpg", "image/jpeg"},
    {"image/webp", "webp", "image/webp"}, {"image/gif", "gif", "image/gif"},   {"image/bmp", "bmp", "image/bmp"},
};

const ImageType* image_type(std::string_view mime) {
  const std::string key = ascii_lower(trim(mime));
  for (const ImageType& t : kImageTypes) {
    if (t.mime == key) return &t;
  }
  return nullptr;
}


// The Base64 text of a payload: a "data:" URL keeps what follows its first comma, and
// every white-space character is removed.
std::string base64_text(std::string_view payload) {
  std::string_view text = trim(payload);
  if (text.size() >= 5 && starts_with(text, "data:")) {
    if (const std::size_t comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  // Most payloads are one unbroken line: copy them whole.
  const char* const data = text.data();
  std::size_t first = 0;
  while (first < text.size()) {
    const unsigned char c = static_cast<unsigned char>(data[first]);
    if (c >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r')) break;
    ++first;
  }
  if (first == text.size()) return std::string(text);
  std::string out(text.substr(0, first));
  out.reserve(text.size());
  for (std::size_t pos = first; pos < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t scalar = next_scalar(text, pos);
    if (!is_unicode_whitespace(scalar)) out.append(text.substr(start, pos - start));
  }
  return out;
}

// Control characters (below U+0020 and U+007F to U+009F) become "_".
std::string replace_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out.push_back('_');
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string display_name(const std::optional<std::string>& name, std::int64_t stamp, std::size_t position,
                         std::string_view extension) {
  if (name) {
    const std::string_view whole = trim(*name);
    if (!whole.empty()) {
      const std::size_t sep = whole.find_last_of("/\\");
      std::string_view last = sep == std::string_view::npos ? whole : trim(whole.substr(sep + 1));
      if (last.empty()) last = whole;
      return replace_controls(last);
    }
  }
  return "pasted-image-" + std::to_string(stamp) + "-" + std::to_string(position) + "." + std::string(extension);
}

}  // namespace

Result<PastedImageInput> PastedImageInput::from_json(const Json& value) {
  PastedImageInput input;
  JsonObjectReader in(value, "struct PastedImageInput", JsonRecordOptions{.positional = true});
  in.optional("name", input.name).required("mimeType", input.mime_type).required("dataBase64", input.data_base64);
  return in.finish(std::move(input));
}

OrderedJson SavedPastedImage::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["path"] = path;
  out["size"] = size;
  out["mimeType"] = mime_type;
  return out;
}

std::string serialize_saved_pasted_images(std::span<const SavedPastedImage> images) {
  OrderedJson out = OrderedJson::array();
  for (const SavedPastedImage& image : images) out.push_back(image.to_json());
  return to_json_text(out);
}

std::string pasted_image_error(std::string_view code, std::string_view message) {
  OrderedJson out = OrderedJson::object();
  out["code"] = std::string(code);
  out["message"] = std::string(message);
  return to_json_text(out);
}

std::string pasted_image_write_error(const fs::path& path, std::string_view error) {
  return pasted_image_error("WRITE_FAILED",
                            "Failed to write pasted image '" + path.string() + "': " + std::string(error));
}

Result<std::vector<SavedPastedImage>> save_pasted_images_to_session(SessionTable& table,
                                                                    const std::optional<std::string>& session_id,
                                                                    std::span<const PastedImageInput> images) {
  if (images.empty()) return fail(pasted_image_error("EMPTY_IMAGES", "No pasted images were provided."));
  if (images.size() > kMaxPastedImages) {
    return fail(pasted_image_error("TOO_MANY_IMAGES", "Too many pasted images in one request (" +
                                                          std::to_string(images.size()) + " > " +
                                                          std::to_string(kMaxPastedImages) + ")."));
  }
  auto workspace = resolve_session_workspace_dir(table, session_id);
  if (!workspace) return fail(std::move(workspace.error()));
  const fs::path upload_dir = *workspace / "uploads" / "pasted";
  if (Status created = create_dir_all(upload_dir); !created) {
    return fail(pasted_image_error("CREATE_UPLOAD_DIR_FAILED", "Failed to create upload directory '" +
                                                                   upload_dir.string() + "': " + created.error()));
  }
  const std::int64_t stamp = std::max<std::int64_t>(0, now_epoch_ms());

  std::vector<SavedPastedImage> saved;
  saved.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const PastedImageInput& image = images[i];
    const std::size_t position = i + 1;
    const ImageType* type = image_type(image.mime_type);
    if (!type) {
      return fail(pasted_image_error("UNSUPPORTED_MIME", "Unsupported pasted image MIME type: " + image.mime_type));
    }
    const std::string text = base64_text(image.data_base64);
    if (text.empty()) return fail(pasted_image_error("INVALID_BASE64", "Pasted image payload is empty"));
    auto bytes = base64_decode(text);
    if (!bytes) return fail(pasted_image_error("INVALID_BASE64", "Invalid base64 payload: " + bytes.error()));
    if (bytes->empty()) return fail(pasted_image_error("IMAGE_TOO_LARGE_OR_EMPTY", "Pasted image is empty"));
    if (bytes->size() > kMaxPastedImageBytes) {
      return fail(pasted_image_error("IMAGE_TOO_LARGE_OR_EMPTY", "Pasted image exceeds size limit (" +
                                                                     std::to_string(bytes->size()) + " bytes > " +
                                                                     std::to_string(kMaxPastedImageBytes) +
                                                                     " bytes)"));
    }
    const fs::path file = upload_dir / ("paste-" + std::to_string(stamp) + "-" + std::to_string(position) + "-" +
                                        uuid_v4().substr(0, 8) + "." + std::string(type->extension));
    if (Status written = write_file_atomic_no_replace(file, *bytes); !written) {
      return fail(pasted_image_write_error(file, written.error()));
    }
    saved.push_back(SavedPastedImage{display_name(image.name, stamp, position, type->extension),
                                     path_to_string_lossy(file), bytes->size(), std::string(type->reported)});
  }
  return saved;
}

}  // namespace halvet
