/*
 * Reads and writes the JSON form of a session's image assets and their preview sources, and builds
 * the reply text for a preview. Reading fills a default record through a JsonObjectReader and lets
 * finish decide between the record and an error. An asset nests its preview source by calling that
 * record's own conversion.
 */
#include "runtime/session/image_assets.h"

#include <nlohmann/json.hpp>

#include "infra/json_records.h"

namespace halvet {
namespace {

// A text field that may be missing (keeping its default) but is never null.
void text_not_null(JsonObjectReader& in, std::string_view key, std::string& out) {
  // A missing key gives nullptr and a stored null gives a value that is null; the two are told
  // apart here because only the second is an error.
  if (const Json* v = in.find(key); v != nullptr && v->is_null()) {
    in.required(key, out);  // reports the type error
  } else {
    in.optional(key, out);
  }
}

}  // namespace

Result<ImagePreviewSourceRecord> ImagePreviewSourceRecord::from_json(const Json& value) {
  ImagePreviewSourceRecord r;
  JsonObjectReader in(value, "struct ImagePreviewSourceRecord", kPositional);
  in.required("source_type", r.source_type).required("path_or_url", r.path_or_url).optional("mime", r.mime);
  return in.finish(std::move(r));
}

OrderedJson ImagePreviewSourceRecord::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["source_type"] = source_type;
  out["path_or_url"] = path_or_url;
  out["mime"] = optional_text(mime);
  return out;
}

Result<SessionImageAsset> SessionImageAsset::from_json(const Json& value) {
  SessionImageAsset a;
  JsonObjectReader in(value, "struct SessionImageAsset", kPositional);
  // The order of these reads is also the order of the values in the array form, so it must not
  // change. preview_source is the tenth read and the last required one, hence at least ten values;
  // provenance is the fourteenth.
  in.required("image_ref", a.image_ref).required("source_type", a.source_type).required("original_source", a.original_source);
  text_not_null(in, "origin_kind", a.origin_kind);
  in.optional("source_provider", a.source_provider);
  text_not_null(in, "preferred_transport", a.preferred_transport);
  in.optional("manifest_item_id", a.manifest_item_id)
      .optional("image_ordinal", a.image_ordinal)
      .optional("mime", a.mime)
      .required("preview_source", a.preview_source)
      .optional("latest_signed_url", a.latest_signed_url)
      .optional("expires_at", a.expires_at)
      .optional("relay_object_key", a.relay_object_key)
      .optional("provenance", a.provenance);
  return in.finish(std::move(a));
}

OrderedJson SessionImageAsset::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["image_ref"] = image_ref;
  out["source_type"] = source_type;
  out["original_source"] = original_source;
  out["origin_kind"] = origin_kind;
  out["source_provider"] = optional_text(source_provider);
  out["preferred_transport"] = preferred_transport;
  out["manifest_item_id"] = optional_text(manifest_item_id);
  // An ordinal of 0 is a real position and is written as 0; null stands for no ordinal.
  out["image_ordinal"] = image_ordinal ? OrderedJson(*image_ordinal) : OrderedJson(nullptr);
  out["mime"] = optional_text(mime);
  out["preview_source"] = preview_source.to_json();
  out["latest_signed_url"] = optional_text(latest_signed_url);
  out["expires_at"] = optional_text(expires_at);
  out["relay_object_key"] = optional_text(relay_object_key);
  // An absent provenance leaves its key out, unlike the other optional fields, which are written
  // as null.
  if (provenance) out["provenance"] = to_ordered_json(*provenance);
  return out;
}

std::string serialize_image_preview(ImagePreview preview) {
  OrderedJson out = OrderedJson::object();
  // The preview is taken by value, so its strings can be moved into the JSON instead of copying a
  // possibly long data URL.
  out["mimeType"] = std::move(preview.mime_type);
  out["dataUrl"] = std::move(preview.data_url);
  out["sizeBytes"] = preview.size_bytes;
  return to_json_text(out);
}

}  // namespace halvet
