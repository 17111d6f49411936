#pragma once
// Image assets a session knows, where their previews come from, and the preview reply
// of the image preview commands.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>  // a member holds a Json: the struct needs the whole type

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct ImagePreviewSourceRecord {
  std::string source_type;
  std::string path_or_url;
  std::optional<std::string> mime;

  // source_type and path_or_url are required.
  static Result<ImagePreviewSourceRecord> from_json(const Json& value);
  OrderedJson to_json() const;  // mime written as null when absent
  bool operator==(const ImagePreviewSourceRecord&) const = default;
};

struct SessionImageAsset {
  std::string image_ref;
  std::string source_type;
  std::string original_source;
  std::string origin_kind;
  std::optional<std::string> source_provider;
  std::string preferred_transport = "direct";
  std::optional<std::string> manifest_item_id;
  std::optional<std::uint64_t> image_ordinal;
  std::optional<std::string> mime;
  ImagePreviewSourceRecord preview_source;
  std::optional<std::string> latest_signed_url;
  std::optional<std::string> expires_at;
  std::optional<std::string> relay_object_key;
  std::optional<Json> provenance;  // any value; null reads as absent

  // image_ref, source_type, original_source and preview_source are required; object or
  // an array of ten to fourteen values.
  static Result<SessionImageAsset> from_json(const Json& value);
  // Every key but provenance always written (optionals as null); provenance only when set.
  OrderedJson to_json() const;
  bool operator==(const SessionImageAsset&) const = default;
};

struct ImagePreview {
  std::string mime_type;
  std::string data_url;
  std::uint64_t size_bytes = 0;
};

// {"mimeType":..,"dataUrl":..,"sizeBytes":..} compact.
std::string serialize_image_preview(ImagePreview preview);

}  // namespace halvet
