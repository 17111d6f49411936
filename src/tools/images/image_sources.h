#pragma once
// Image sources of the images tool and of the python tool: classification of a source
// text (image reference, path handle, HTTPS URL, local path), its checks and messages, and
// its resolution into a session image asset.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/image_assets.h"
#include "runtime/session/live_session.h"

namespace halvet {

// What the multimodal call needs of one image.
struct AnalysisImageInput {
  std::string source_type;  // "remote" or "local"
  std::string path_or_url;  // the staged copy of a local file, else the original source
  std::optional<std::string> mime;
  bool previewable = false;
  std::optional<std::string> image_ref;
};

// One resolved source of an analysis call.
struct ResolvedAnalysisImage {
  std::optional<SessionImageAsset> asset;
  std::string location;  // where to take the image from
  std::string original_source;
  AnalysisImageInput analysis_input;
};

// The resolved file and its MIME type for a path-handle source ("@..." but not "@image:");
// none for any other text; the resolver's error unchanged; "File not found: {}", "Not a
// file: {}", "Unsupported image type: {}" for the resolved path.
Result<std::optional<std::pair<std::string, std::string>>> resolve_handle_image(LiveSessionRuntime& runtime,
                                                                                std::string_view source);

// One source for inspection (mode "auto", "ref", "url" or "local"); the python tool calls
// it with "local" for the images its scripts write.
Result<SessionImageAsset> resolve_image_source(LiveSessionRuntime& runtime, std::string_view source,
                                               std::string_view mode);

// The one to three sources of one analysis call, checked in a first pass (count,
// emptiness, duplicates, http, truncated URLs) before any is resolved.
Result<std::vector<ResolvedAnalysisImage>> resolve_analyze_sources(LiveSessionRuntime& runtime, std::string_view mode,
                                                                   const std::vector<std::string>& sources,
                                                                   std::string_view label);

AnalysisImageInput analysis_input_of_asset(const SessionImageAsset& asset);

// The inspect item of an asset: its transport and preview fields, absent texts as null.
Json image_asset_item_json(const SessionImageAsset& asset);
// The analysis item of an input; image_ref left out when it has none.
Json image_input_item_json(const AnalysisImageInput& input);
// image_input_item_json of every image's input, in order.
Json image_input_items_json(const std::vector<ResolvedAnalysisImage>& images);

}  // namespace halvet
