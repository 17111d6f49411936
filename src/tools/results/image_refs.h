#pragma once
// Image references, image URLs and image counts of document fetch and search rows, and the
// image request state of a fetch call.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The trimmed texts of "image_refs" (at most `limit`), else the row's "first_image_ref".
std::vector<std::string> image_refs_of_payload(const Json& value, std::size_t limit);
// The trimmed texts of "image_urls", else the "image_url" (or, when that key is missing,
// "url") of each "images" element, else the row's "first_image_url"; at most `limit`.
std::vector<std::string> image_urls_of_payload(const Json& value, std::size_t limit);
// The explicit "first_image_ref" / "first_image_url" first, then the list readers.
std::optional<std::string> first_image_ref_of_payload(const Json& value);
std::optional<std::string> first_image_url_of_payload(const Json& value);
// The first of "image_count", "images_count", "doc_image_count" that reads as unsigned; else
// the usable "images" entries, else the "image_urls" texts, else 1 for a first image URL.
std::uint64_t image_count_of_payload(const Json& value);
// "status" error/failed (ASCII case ignored), else a false "success".
bool is_failed_row(const Json& value);

struct ImageRequestSummary {
  std::optional<std::string> first_image_url;
  std::optional<std::string> first_image_ref;
  std::string image_request_state;  // not_requested, returned, requested_but_empty, partial
  std::uint64_t rows_with_images = 0;
  std::uint64_t rows_requested_but_empty = 0;
  std::uint64_t total_image_count = 0;
  bool images_requested = false;

  bool operator==(const ImageRequestSummary&) const = default;
};

ImageRequestSummary derive_image_request_state(const Json& arguments, const Json& payload,
                                               std::span<const Json> rows);

}  // namespace halvet::summary
