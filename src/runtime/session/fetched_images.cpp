/*
 * Keeps the figures of fetched documents in the session's image table under stable references.
 * Registration looks for a record with the same document id and position, starts from it or from a
 * fresh record named with the slug, then overwrites the source fields and stores the result under
 * its reference.
 */
#include "runtime/session/fetched_images.h"

#include <limits>

#include "infra/text.h"

namespace halvet {

std::string image_ref_slug(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : trim(text)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves a lower-case letter
      // unchanged.
      out += letter ? static_cast<char>(c | 0x20) : c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "image";
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

SessionImageAsset register_fetched_image(LiveSessionRuntime& runtime, std::string_view item_id, std::uint64_t position,
                                         std::string_view url, std::optional<std::string> mime) {
  SessionImageAsset record;
  bool found = false;
  for (const auto& [ref, asset] : runtime.image_assets) {
    if (asset.manifest_item_id && *asset.manifest_item_id == item_id && asset.image_ordinal == position) {
      record = asset;
      found = true;
      break;
    }
  }
  if (!found) {
    // Position 0 gives the suffix "_1"; the largest value is kept as it is, because adding 1 would
    // wrap to 0.
    const std::uint64_t ordinal = position == std::numeric_limits<std::uint64_t>::max() ? position : position + 1;
    record.image_ref = concat("@image:", image_ref_slug(item_id), "_", ordinal);
  }
  record.source_type = "remote";
  record.original_source = std::string(url);
  record.origin_kind = "fetch_remote";
  record.source_provider = "lumetra";
  record.preferred_transport = "direct";
  record.manifest_item_id = std::string(item_id);
  record.image_ordinal = position;
  record.mime = mime;
  // The mime is moved here, so record.mime has to take its copy first.
  record.preview_source = ImagePreviewSourceRecord{"remote", std::string(url), std::move(mime)};
  runtime.image_assets.insert_or_assign(record.image_ref, record);
  return record;
}

}  // namespace halvet
