#pragma once
// Figures of fetched documents in a session's image asset table: one record per (document
// id, position), named "@image:<slug of the id>_<position + 1>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session/image_assets.h"
#include "runtime/session/live_session.h"

namespace halvet {

// ASCII letters lower-cased, ASCII digits kept, every run of other characters one "_",
// "_" trimmed from both ends (of the trimmed text); "image" when nothing is left.
std::string image_ref_slug(std::string_view text);

// Registers the figure at `position` of document `item_id`, or refreshes the record already
// held for that id and position (its reference and signed-URL fields stay), and returns
// the stored record.
SessionImageAsset register_fetched_image(LiveSessionRuntime& runtime, std::string_view item_id, std::uint64_t position,
                                         std::string_view url, std::optional<std::string> mime);

}  // namespace halvet
