/*
 * Turns the texts that name images into session image records, and the records into inputs and
 * JSON items for the images tool. The single-source and the batch entry point both sort a text by
 * its prefix, first "@image:", then other "@" handles, then URLs and paths, and share the lookups
 * below. Handles and local paths pass the same file checks before they are registered, while
 * stored references are looked up in the session's table and then in its manifest. A batch is
 * checked as a whole before its first source is resolved.
 */
#include "tools/images/image_sources.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/media_types.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/images/image_names.h"
#include "tools/images/session_images.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImageRefPrefix = "@image:";
// continuation_batches_completed in images_analyze.cpp infers batch counts in steps of 3, so a
// change here has to be made there too.
constexpr std::size_t kMaxAnalysisImages = 3;

std::string https_required(std::string_view source) { return concat("URL must be HTTPS: ", source); }

// An image file is read whole when staged and sent: larger ones are refused.
constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{20} << 20;

struct CheckedImageFile {
  fs::path path;  // links resolved: what is staged
  // Found from the path as it was passed in; the link target's own type is tested but not kept.
  std::string mime;
};

// The file checks that handles and local paths share. The file a link names must be an image
// by its own name too, and with a root given lie inside it.
Result<CheckedImageFile> checked_image_file(const fs::path& path, const std::optional<fs::path>& root) {
  const std::string shown = path_to_string_lossy(path);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) return fail(concat("File not found: ", shown));
  if (!fs::is_regular_file(status)) return fail(concat("Not a file: ", shown));
  auto mime = resolve_image_mime(path, std::nullopt);
  if (!mime) return fail(concat("Unsupported image type: ", shown));
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(concat("File not found: ", shown));
  if (root) {
    // The root has its links resolved as well: the file's path is already free of links, and
    // against a root that is itself reached through one, the comparison would refuse files that do
    // lie inside.
    const fs::path inside = fs::canonical(*root, ec);
    if (ec || !components_prefix(inside, resolved))
      return fail(concat("Image path leaves its folder through a link: ", shown));
  }
  // A path that differs from its resolved form may have gone through a link, so the target's name
  // is tested too: a.png linking to notes.txt is refused though a.png passed above.
  if (resolved != path && !resolve_image_mime(resolved, std::nullopt))
    return fail(concat("Unsupported image type: ", shown, " links to ", path_to_string_lossy(resolved)));
  // Measured on the resolved file, the one that gets staged. The limit itself passes: 20971520
  // bytes are accepted, 20971521 refused.
  const std::uintmax_t size = fs::file_size(resolved, ec);
  if (ec) return fail(concat("File not found: ", shown));
  if (size > kMaxImageFileBytes)
    return fail(concat("Image too large: ", shown, " has ", size, " bytes, at most ", kMaxImageFileBytes));
  return CheckedImageFile{.path = std::move(resolved), .mime = std::move(*mime)};
}

// An image already fetched from this URL is reused with its record; a URL without one is
// registered with the type its extension gives. A failed lookup ends the call and is not taken for
// a miss.
Result<SessionImageAsset> resolve_url_source(LiveSessionRuntime& runtime, std::string_view source) {
  auto fetched = find_fetched_image_by_url(runtime, source);
  if (!fetched) return fail(std::move(fetched.error()));
  if (*fetched) return std::move(**fetched);
  return register_remote_image(runtime, source, image_mime_from_url(source));
}

// A plain path names a picture of the session (relative paths are taken from its folder)
// or of a folder mounted into it; anything else must come through a handle the user gave.
Result<SessionImageAsset> resolve_local_path(LiveSessionRuntime& runtime, std::string_view source) {
  fs::path path = expand_home_path(source);
  if (path.is_relative() && runtime.folder.is_absolute()) path = runtime.folder / path;
  // The session folder comes first, and the loop below takes the first root that fits, so it wins
  // over a mount nested in it.
  std::vector<fs::path> roots{runtime.folder};
  for (const SessionFolderMount& mount : runtime.folder_mounts) roots.push_back(expand_home_path(mount.root_path));
  const std::optional<fs::path> inside = real_path_inside(path, roots);
  if (!inside) {
    // No value covers a missing file as well as one outside the roots, so existence decides which
    // message the caller sees.
    if (!fs::exists(path)) return fail(concat("File not found: ", path_to_string_lossy(path)));
    return fail(concat("IMAGE_PATH_OUTSIDE_SESSION: ", path_to_string_lossy(path),
                       " is outside the session folder and its mounted folders. Use a handle such as "
                       "@session/..., @upload:* or @image:*."));
  }
  // The file checks (type, link target, size) against the root the real path lies in.
  std::optional<fs::path> root;
  std::error_code ec;
  // Looks for the root because real_path_inside returns just the path. A root that cannot be
  // resolved, such as a mounted folder that is gone, is passed over and does not fail the call.
  for (const fs::path& candidate : roots) {
    const fs::path real_root = fs::canonical(candidate, ec);
    if (!ec && components_prefix(real_root, *inside)) {
      root = candidate;
      break;
    }
  }
  auto checked = checked_image_file(path, root);
  if (!checked) return fail(std::move(checked.error()));
  return register_local_image(runtime, path_to_string_lossy(checked->path), checked->mime);
}

// A stored reference's record: the table, else the manifest.
Result<std::optional<SessionImageAsset>> lookup_image_ref(LiveSessionRuntime& runtime, std::string_view source) {
  // Gives a copy, so callers can move from the result without touching the record in the table.
  if (auto it = runtime.image_assets.find(std::string(source)); it != runtime.image_assets.end())
    return std::optional<SessionImageAsset>(it->second);
  return find_fetched_image_by_ref(runtime, source);
}

// Where an analysis takes a stored reference's image from: a still valid signed URL when
// the record has no usable source of its own.
std::string image_ref_location(const SessionImageAsset& asset) {
  if (asset.source_type == "local") return asset.original_source;
  if (asset.source_type == "remote" && starts_with(asset.original_source, "https://")) return asset.original_source;
  if (!asset.latest_signed_url || trim(*asset.latest_signed_url).empty()) return asset.original_source;
  if (!asset.expires_at) return *asset.latest_signed_url;
  const auto expires = parse_rfc3339(*asset.expires_at);
  // The URL must outlive the present moment by more than five seconds, or it could lapse before it
  // is fetched: one expiring at 12:00:10 is used at 12:00:04 and no longer at 12:00:05. An expiry
  // that does not parse counts as lapsed.
  if (expires && *expires > now() + std::chrono::seconds(5)) return *asset.latest_signed_url;
  return asset.original_source;
}

Json image_item_nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// "@image:" texts give no value because they name records, not files; the callers look those up
// themselves.
Result<std::optional<std::pair<std::string, std::string>>> resolve_handle_image(LiveSessionRuntime& runtime,
                                                                                std::string_view source) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  const std::string_view text = trim(source);
  if (text.empty() || !starts_with(text, "@") || starts_with(text, kImageRefPrefix)) return Found();
  auto resolved = resolve_path_handle(runtime, text, FsPathIntent::read);
  if (!resolved) return fail(std::move(resolved.error()));
  auto checked = checked_image_file(*resolved, std::nullopt);
  if (!checked) return fail(std::move(checked.error()));
  return Found(std::pair{path_to_string_lossy(checked->path), std::move(checked->mime)});
}

// Texts with a leading "@" are settled before mode is looked at, so a reference or handle works
// whatever the mode, even "url". Mode then decides just how a URL or plain path is taken.
Result<SessionImageAsset> resolve_image_source(LiveSessionRuntime& runtime, std::string_view source,
                                               std::string_view mode) {
  const std::string_view text = trim(source);
  if (text.empty()) return fail("Image source cannot be empty");
  if (starts_with(text, kImageRefPrefix)) {
    auto found = lookup_image_ref(runtime, text);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(concat("IMAGE_REF_NOT_FOUND: ", text));
    return std::move(**found);
  }
  if (starts_with(text, "@")) {
    auto handle = resolve_handle_image(runtime, text);
    if (!handle) return fail(std::move(handle.error()));
    if (*handle) return register_local_image(runtime, (*handle)->first, (*handle)->second);
  }
  if (mode == "ref") {
    return fail(concat("Unsupported image ref: ", text,
                       ". Use @image:* or any readable file handle such as @session/... or @upload:* with mode=ref."));
  }
  if (mode == "url") {
    if (starts_with(text, "https://")) return resolve_url_source(runtime, text);
    return fail(https_required(text));
  }
  if (mode == "local") return resolve_local_path(runtime, text);
  if (mode == "auto") {
    if (starts_with(text, "https://")) return resolve_url_source(runtime, text);
    if (starts_with(text, "http://")) return fail(https_required(text));
    return resolve_local_path(runtime, text);
  }
  return fail(concat("Invalid mode: ", mode));
}

// Works in two passes over the sources. The first only reads, so a batch refused there leaves no
// image registered; the second resolves in request order and stops at the first error, keeping
// what earlier sources registered.
Result<std::vector<ResolvedAnalysisImage>> resolve_analyze_sources(LiveSessionRuntime& runtime, std::string_view mode,
                                                                   const std::vector<std::string>& sources,
                                                                   std::string_view label) {
  if (sources.empty()) return fail("At least one image is required");
  if (sources.size() > kMaxAnalysisImages) {
    return fail(concat(label, " supports at most ", kMaxAnalysisImages,
                       " images per call. Split into sequential batches and retry."));
  }
  // Views into sources, which stays unchanged for the whole call. Texts are compared after
  // trimming, so "@image:a" and " @image:a " count as duplicates.
  std::vector<std::string_view> seen;
  for (const std::string& raw : sources) {
    const std::string_view text = trim(raw);
    if (text.empty()) return fail("Image source cannot be empty");
    for (std::string_view earlier : seen) {
      if (earlier == text) {
        return fail(concat(label,
                           " does not allow duplicate image sources in the same batch. Remove repeated refs/URLs "
                           "and retry."));
      }
    }
    seen.push_back(text);
    if (starts_with(text, "http://")) return fail(https_required(text));
    if (starts_with(text, "https://") && contains_text(text, "...")) {
      return fail(
          "Image URL appears truncated (contains '...'). Use the full signed URL or returned @image ref from the "
          "fetch result and retry.");
    }
  }

  std::vector<ResolvedAnalysisImage> out;
  out.reserve(sources.size());
  for (const std::string& raw : sources) {
    const std::string_view text = trim(raw);
    if (text.empty()) return fail("Image source cannot be empty");
    SessionImageAsset asset;
    bool by_reference = false;
    if (starts_with(text, kImageRefPrefix)) {
      // A failed manifest lookup is reported like a miss here, whereas resolve_image_source passes
      // its error on.
      auto found = lookup_image_ref(runtime, text);
      if (!found || !*found) return fail(concat("IMAGE_REF_NOT_FOUND: ", text));
      asset = std::move(**found);
      by_reference = true;
    } else if (starts_with(text, "@upload:")) {
      // Has to come before the general "@" branch, which would otherwise take the upload as a file
      // handle.
      return fail(
          "images.analyze does not accept @upload: refs. Use images.inspect first to obtain an @image:* ref, then "
          "pass that to analyze.");
    } else if (starts_with(text, "@")) {
      auto handle = resolve_handle_image(runtime, text);
      if (!handle) return fail(std::move(handle.error()));
      if (!*handle) return fail("Image source cannot be empty");
      auto registered = register_local_image(runtime, (*handle)->first, (*handle)->second);
      if (!registered) return fail(std::move(registered.error()));
      asset = std::move(*registered);
    } else {
      const bool https = starts_with(text, "https://");
      const bool http = starts_with(text, "http://");
      if (mode == "ref") return fail("images.analyze with mode=ref only accepts @image:* references.");
      if (mode == "url" || mode == "auto") {
        if (!https) {
          if (mode == "url" || http) return fail(https_required(text));
          return fail("images.analyze only accepts @image:* refs or HTTPS URLs.");
        }
        auto resolved = resolve_url_source(runtime, text);
        if (!resolved) return fail(std::move(resolved.error()));
        asset = std::move(*resolved);
      } else if (mode == "local") {
        // A plain path is not taken in an analysis, not even in "local" mode; local images come in
        // by handle or by an "@image:" reference.
        if (http) return fail(https_required(text));
        return fail("images.analyze only accepts @image:* refs or HTTPS URLs.");
      } else {
        return fail(concat("Invalid mode: ", mode));
      }
    }
    ResolvedAnalysisImage image;
    // Just a stored reference may be answered with a signed URL; a source resolved in this call
    // keeps its original address.
    image.location = by_reference ? image_ref_location(asset) : asset.original_source;
    image.original_source = asset.original_source;
    image.analysis_input = analysis_input_of_asset(asset);
    // Moved last, because the lines above still read the asset.
    image.asset = std::move(asset);
    out.push_back(std::move(image));
  }
  return out;
}

AnalysisImageInput analysis_input_of_asset(const SessionImageAsset& asset) {
  AnalysisImageInput input;
  const bool staged = asset.source_type == "local" && asset.preview_source.source_type == "local" &&
                      !trim(asset.preview_source.path_or_url).empty();
  input.path_or_url = staged ? asset.preview_source.path_or_url : asset.original_source;
  input.source_type = asset.source_type == "remote" ? "remote" : "local";
  input.image_ref = asset.image_ref;
  input.mime = asset.mime;
  input.previewable = asset.preview_source.mime.has_value();
  return input;
}

// path_or_url gives the original source even when a staged copy exists; the copy shows up under
// preview_source. image_input_item_json differs, as its input already names the copy.
Json image_asset_item_json(const SessionImageAsset& asset) {
  Json item = Json::object();
  item["image_ref"] = asset.image_ref;
  item["source_type"] = asset.source_type;
  item["path_or_url"] = asset.original_source;
  item["origin_kind"] = asset.origin_kind;
  item["source_provider"] = image_item_nullable(asset.source_provider);
  item["preferred_transport"] = asset.preferred_transport;
  item["mime"] = image_item_nullable(asset.mime);
  item["previewable"] = asset.preview_source.mime.has_value();
  item["preview_source"] = Json{{"source_type", asset.preview_source.source_type},
                                {"path_or_url", asset.preview_source.path_or_url},
                                {"mime", image_item_nullable(asset.preview_source.mime)}};
  item["latest_signed_url"] = image_item_nullable(asset.latest_signed_url);
  item["expires_at"] = image_item_nullable(asset.expires_at);
  item["relay_object_key"] = image_item_nullable(asset.relay_object_key);
  return item;
}

Json image_input_item_json(const AnalysisImageInput& input) {
  Json item = Json::object();
  item["source_type"] = input.source_type;
  item["path_or_url"] = input.path_or_url;
  item["mime"] = image_item_nullable(input.mime);
  item["previewable"] = input.previewable;
  item["preview_source"] =
      Json{{"source_type", input.source_type}, {"path_or_url", input.path_or_url}, {"mime", image_item_nullable(input.mime)}};
  if (input.image_ref) item["image_ref"] = *input.image_ref;
  return item;
}

Json image_input_items_json(const std::vector<ResolvedAnalysisImage>& images) {
  Json items = Json::array();
  for (const ResolvedAnalysisImage& image : images) items.push_back(image_input_item_json(image.analysis_input));
  return items;
}

}  // namespace halvet
