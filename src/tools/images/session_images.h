#pragma once
// Turning images into records of a session's image asset table: remote URLs, local files
// (fingerprinted and staged once into the session's "images" folder) and figures of
// fetched documents found by reference or URL. Every operation that returns a record has
// stored it under its image_ref first; a failure leaves the table as it was.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/result.h"
#include "runtime/session/image_assets.h"
#include "runtime/session/live_session.h"

namespace halvet {

struct ImageAssetSpec {
  std::string source_type;
  std::string original_source;
  std::optional<std::string> mime;
  std::optional<std::string> image_ref;  // none: source_image_ref(original_source)
  std::optional<std::string> origin_kind;
  std::optional<std::string> source_provider;
  std::optional<std::string> preferred_transport;  // none: "direct"
  std::optional<std::pair<std::string, std::uint64_t>> manifest_position;
};

// A new record (not stored); its preview is the source itself.
SessionImageAsset build_image_asset(ImageAssetSpec spec);

// The local file as a session image: "@image:<slug>_1_<path hash>_<16 hex of SHA-256>",
// copied once into <session>/images/<slug>-<path hash>-<fingerprint>.<ext> (an existing
// staged file is reused, never overwritten). Errors: "Failed to open image '{}' for
// fingerprinting: {}", "Failed to fingerprint image '{}': {}", the folder's creation error,
// "Failed to stage image '{}' into session folder: {}".
Result<SessionImageAsset> register_local_image(LiveSessionRuntime& runtime, std::string_view path,
                                               const std::optional<std::string>& mime);

// At start: removes from <session>/images the copies a killed run never finished, named
// ".<name>.<8 lower-case hex>.part" by earlier versions (the current name is the atomic
// writers', which the start-up walk of the session removes). Returns how many were removed.
std::size_t remove_unfinished_image_copies(const std::filesystem::path& session_folder);

// The record of a remote URL: the one already held for the same URL ("\\" read as "/"),
// else a new one, "fetch_remote" from provider "lumetra" when the host is the selected
// environment's figure image host, else "user_remote".
SessionImageAsset register_remote_image(LiveSessionRuntime& runtime, std::string_view url,
                                        const std::optional<std::string>& mime);

// The figure that the manifest lists under this reference; none without a manifest or a
// match, the manifest's error when it does not read.
Result<std::optional<SessionImageAsset>> find_fetched_image_by_ref(LiveSessionRuntime& runtime,
                                                                   std::string_view reference);

// The figure whose manifest URL matches this one (as find_manifest_item_for_urls matches),
// registered with the manifest's own URL text.
Result<std::optional<SessionImageAsset>> find_fetched_image_by_url(LiveSessionRuntime& runtime, std::string_view url);

}  // namespace halvet
