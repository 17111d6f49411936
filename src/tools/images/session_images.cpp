/*
 * Fills runtime.image_assets, the table that the register functions read and write without a lock
 * of their own. A local file is opened, hashed and staged on disk before its record is stored,
 * while a remote URL is first looked for among the records already held. The two find functions
 * turn a reference or URL into an item and position of the fetch manifest and leave the
 * registering to register_fetched_image. remove_unfinished_image_copies stands apart: it touches
 * the images folder and no table.
 */
#include "tools/images/session_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "infra/curl_url.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/service_env.h"
#include "runtime/session/fetched_images.h"
#include "tools/images/fetch_manifest.h"
#include "tools/images/image_names.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Gives a form used for comparing URLs; new records keep the text as it came. For example, "
// a\b.png" becomes "a/b.png".
std::string slashed_trimmed(std::string_view text) { return replace_all_text(std::string(trim(text)), "\\", "/"); }

// canonical fails for a path that does not exist, such as a staged copy not yet made; the path
// then stands as given.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Copies `source` to `target` only when nothing is there: the bytes go to a private
// temporary name first and are linked into place, so a failed copy never leaves a partial
// file under the staged name, and an existing file is never replaced.
Status stage_copy(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) return ok();
  // Sits in the target's own folder, because a hard link cannot cross file systems.
  const fs::path temporary = target.parent_path() / atomically_temp_name(target);
  if (!fs::copy_file(source, temporary, fs::copy_options::none, ec)) return fail(ec.message());
  // Linking fails when the name exists, where a rename would replace it, so a copy staged
  // meanwhile by another call stays; that case counts as success below.
  fs::create_hard_link(temporary, target, ec);
  std::error_code ignored;
  fs::remove(temporary, ignored);
  if (ec && ec != std::errc::file_exists) return fail(ec.message());
  return ok();
}

// The whole host must match, ignoring case, so a subdomain does not count. A URL that does not
// parse, or an environment without a figure host, gives false.
bool is_figure_image_host(std::string_view url) {
  CurlUrlPtr parsed = parse_web_url(url);
  if (!parsed) return false;
  const auto host = curl_url_host_lower(parsed.get());
  if (!host) return false;
  const std::string_view figure_host = service_environment(selected_environment_index()).figure_image_host;
  return !figure_host.empty() && ascii_iequals(*host, figure_host);
}

}  // namespace

SessionImageAsset build_image_asset(ImageAssetSpec spec) {
  SessionImageAsset asset;
  // original_source is copied here and for the record's own field, then moved into preview_source
  // at the end; the reference has to be derived before that move.
  asset.image_ref = spec.image_ref ? std::move(*spec.image_ref) : source_image_ref(spec.original_source);
  asset.source_type = spec.source_type;
  asset.original_source = spec.original_source;
  asset.origin_kind = spec.origin_kind.value_or("");
  asset.source_provider = std::move(spec.source_provider);
  asset.preferred_transport = spec.preferred_transport.value_or("direct");
  if (spec.manifest_position) {
    asset.manifest_item_id = spec.manifest_position->first;
    asset.image_ordinal = spec.manifest_position->second;
  }
  asset.mime = spec.mime;
  asset.preview_source = ImagePreviewSourceRecord{std::move(spec.source_type), std::move(spec.original_source),
                                                  std::move(spec.mime)};
  return asset;
}

Result<SessionImageAsset> register_local_image(LiveSessionRuntime& runtime, std::string_view path,
                                               const std::optional<std::string>& mime) {
  const fs::path source{std::string(path)};
  {
    // Opened only to test that the file can be read and to get errno for the message. O_NONBLOCK
    // keeps the open of a FIFO from waiting for a writer.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(concat("Failed to open image '", path, "' for fingerprinting: ", std::strerror(errno)));
    ::close(fd);
  }
  auto digest = sha256_file_hex(source);
  if (!digest) return fail(concat("Failed to fingerprint image '", path, "': ", digest.error()));
  const std::string fingerprint = digest->substr(0, 16);
  const std::string path_hash = source_path_hash(path);
  // Path and content both enter the reference: an edited file gets a new one, and equal files at
  // two paths get two.
  const std::string reference = concat(source_image_ref(path), "_", fingerprint);

  const fs::path folder = runtime.folder / "images";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());

  std::string last = path_to_string_lossy(source.filename());
  if (trim(last).empty()) last = "image";
  const std::string name = image_file_name(last, mime);
  // The extension starts after the last dot, unless that dot is the first character: "a.tar.gz"
  // splits into "a.tar" and "gz", while ".png" is all stem.
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  std::string_view stem = trim(has_extension ? std::string_view(name).substr(0, dot) : std::string_view(name));
  if (stem.empty()) stem = "image";
  const std::string_view extension = has_extension ? trim(std::string_view(name).substr(dot + 1)) : std::string_view();
  // The copy goes through a temporary name about 35 bytes longer than the staged one, and a
  // name holds at most 255 bytes: a long stem is cut (the slug is ASCII).
  constexpr std::size_t kStagedStemBytes = 180;
  std::string slug = sanitize_slug(stem);
  if (slug.size() > kStagedStemBytes) slug.resize(kStagedStemBytes);
  std::string staged_name = concat(slug, "-", path_hash, "-", fingerprint);
  if (!extension.empty()) staged_name += concat(".", extension);
  const fs::path staged = folder / staged_name;

  if (canonical_or_self(source) != canonical_or_self(staged)) {
    if (Status copied = stage_copy(source, staged); !copied) {
      return fail(concat("Failed to stage image '", path, "' into session folder: ", copied.error()));
    }
  }
  const std::string preview_path = path_to_string_lossy(staged);
  // The preview reads the staged copy, so it outlasts a change or removal of the original, whose
  // path stays in original_source.
  const ImagePreviewSourceRecord preview{"local", preview_path, mime};

  const std::string key(trim(reference));
  // A known reference keeps its record; only preview_source and mime are brought up to date, and a
  // mime of none replaces a held one.
  if (auto it = runtime.image_assets.find(key); it != runtime.image_assets.end()) {
    if (it->second.preview_source == preview) return it->second;
    it->second.preview_source = preview;
    it->second.mime = mime;
    return it->second;
  }
  SessionImageAsset asset = build_image_asset(ImageAssetSpec{.source_type = "local",
                                                             .original_source = std::string(path),
                                                             .mime = mime,
                                                             .image_ref = reference});
  asset.preview_source = preview;
  runtime.image_assets.insert_or_assign(asset.image_ref, asset);
  return asset;
}

std::size_t remove_unfinished_image_copies(const fs::path& session_folder) {
  constexpr std::string_view kSuffix = ".part";
  constexpr std::size_t kHexDigits = 8;
  std::size_t removed = 0;
  std::error_code ec;
  // A missing folder sets ec, so the loop body never runs and the count is 0.
  for (fs::directory_iterator it(session_folder / "images", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The shortest name that passes has 16 bytes, as in ".a.0123abcd.part": 2 + 1 + 8 + 5. Shorter
    // names must go first, or the subtractions below would wrap around.
    if (name.size() < 2 + 1 + kHexDigits + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    const std::string_view hex = stem.substr(stem.size() - kHexDigits);
    if (stem[stem.size() - kHexDigits - 1] != '.' || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      continue;
    }
    // A separate error code, so that one file that cannot be checked or removed does not end the
    // walk. Links are not followed and are left in place.
    std::error_code type_ec;
    if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
    if (fs::remove(it->path(), type_ec)) ++removed;
  }
  return removed;
}

SessionImageAsset register_remote_image(LiveSessionRuntime& runtime, std::string_view url,
                                        const std::optional<std::string>& mime) {
  const std::string wanted = slashed_trimmed(url);
  // A match returns the held record as it is, and the mime passed in is not used.
  for (const auto& [ref, asset] : runtime.image_assets) {
    if (asset.source_type == "remote" && slashed_trimmed(asset.original_source) == wanted) return asset;
  }
  const bool figure = is_figure_image_host(url);
  SessionImageAsset asset = build_image_asset(ImageAssetSpec{
      .source_type = "remote",
      .original_source = std::string(url),
      .mime = mime,
      .origin_kind = figure ? "fetch_remote" : "user_remote",
      .source_provider = figure ? std::optional<std::string>("lumetra") : std::nullopt,
  });
  runtime.image_assets.insert_or_assign(asset.image_ref, asset);
  return asset;
}

Result<std::optional<SessionImageAsset>> find_fetched_image_by_ref(LiveSessionRuntime& runtime,
                                                                   std::string_view reference) {
  std::error_code ec;
  if (!fs::exists(document_fetch_manifest_path(runtime), ec)) return std::optional<SessionImageAsset>();
  const std::string_view wanted = trim(reference);
  if (wanted.empty()) return std::optional<SessionImageAsset>();
  auto items = load_document_fetch_manifest(runtime);
  if (!items) return fail(std::move(items.error()));
  for (const DocumentFetchImageItem& item : *items) {
    for (std::size_t p = 0; p < item.image_refs.size(); ++p) {
      if (trim(item.image_refs[p]) != wanted) continue;
      // References and URLs pair up by position. A matched reference without a URL ends the search
      // with none; later items are not tried.
      if (p >= item.image_urls.size()) return std::optional<SessionImageAsset>();
      const std::string& url = item.image_urls[p];
      return std::optional<SessionImageAsset>(register_fetched_image(runtime, item.id, p, url, image_mime_from_url(url)));
    }
  }
  return std::optional<SessionImageAsset>();
}

Result<std::optional<SessionImageAsset>> find_fetched_image_by_url(LiveSessionRuntime& runtime, std::string_view url) {
  auto match = find_manifest_item_for_urls(runtime, {std::string(url)});
  if (!match) return fail(std::move(match.error()));
  if (!*match || (*match)->indices.empty()) return std::optional<SessionImageAsset>();
  const DocumentFetchImageItem& item = (*match)->item;
  // When several positions of the item match, the first one listed is taken.
  const std::uint64_t p = (*match)->indices.front();
  if (p >= item.image_urls.size()) return std::optional<SessionImageAsset>();
  const std::string& found = item.image_urls[p];
  // Whether found by reference or by URL, a figure is registered by its item id, position and
  // manifest URL, with the mime worked out from that URL.
  return std::optional<SessionImageAsset>(register_fetched_image(runtime, item.id, p, found, image_mime_from_url(found)));
}

}  // namespace halvet
