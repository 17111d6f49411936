#pragma once
// The updater component: reads the region's release manifest, says whether it names a
// newer release than the running one, downloads that release's archive into memory with
// progress callbacks and hands the bytes over only once their minisign signature holds.
// Installing is not possible on this platform and says so.
//
// Manifest (JSON): "version" (semantic version, the release's), optional "notes",
// "pub_date", "notes_en", and "platforms": {"linux-x86_64": {"url", "signature"}}, where
// "signature" is the Base64 of the archive's .minisig file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_updates/minisign.h"
#include "infra/result.h"

namespace halvet {

// The platform key this build fills into the region's endpoint template and looks up in
// the manifest's "platforms".
inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";
// The placeholder of the endpoint templates.
inline constexpr std::string_view kUpdateEndpointPlaceholder = "{{target}}-{{arch}}";
inline constexpr std::uint64_t kDefaultUpdateArchiveLimit = 512ull * 1024 * 1024;

// A newer release as the check found it.
struct UpdateDescriptor {
  std::string version;
  std::optional<std::string> notes;  // the manifest's "notes", unchanged
  nlohmann::json manifest;           // the whole document as fetched
  std::string archive_url;
  std::string signature;  // Base64 of the .minisig text
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in order; the first that answers counts
  std::chrono::milliseconds timeout{30'000};  // per request: the manifest, the whole archive
  std::string public_key;  // Base64 of the minisign public key file
  std::string current_version;
  // Largest archive held in memory (HALVET_UPDATE_MAX_BYTES).
  std::uint64_t max_archive_bytes = kDefaultUpdateArchiveLimit;
};

// HALVET_UPDATE_MAX_BYTES as an unsigned decimal above 0; otherwise the 512 MiB default.
std::uint64_t update_archive_limit_from_env();

// Called once per received chunk: its length and the Content-Length of the response
// when that is a decimal number.
using UpdateChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using UpdateFinishCallback = std::function<void()>;

class Updater {
 public:
  // Fails with "updater public key is not configured" when the key is missing or is no
  // minisign public key, with "invalid updater version: ..." for a running version that
  // is no semantic version, and when there is no endpoint.
  static Result<Updater> build(UpdaterConfig config);

  // Nothing when the manifest's version is not newer than the running one.
  Result<std::optional<UpdateDescriptor>> check(std::stop_token stop = {}) const;

  // The archive bytes once the signature holds. Errors: "Download request failed with
  // status: <code> <reason>", "update archive exceeds <N> bytes", the HTTP client's
  // transport and time-out texts, "signature verification failed: <reason>" (also when the
  // signature's trusted comment names no "version:" or another version than the offer's).
  Result<std::string> download(const UpdateDescriptor& update, const UpdateChunkCallback& on_chunk,
                               const UpdateFinishCallback& on_finish, std::stop_token stop = {}) const;

  // Always "installing updates is unavailable on this platform": the archive is never
  // written out or run. Needs no built updater: the archive was verified when it arrived.
  static Status install(const UpdateDescriptor& update, std::string_view archive);

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  MinisignPublicKey key_;
};

// Reads a fetched manifest document; "invalid release manifest: <reason>".
Result<UpdateDescriptor> read_release_manifest(std::string_view body);

// https URLs, and http ones only to a loopback host (a stub on this machine).
Status check_update_url(std::string_view url, std::string_view what);

}  // namespace halvet
