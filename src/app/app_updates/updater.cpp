/*
 * Finds a newer release in a JSON manifest and fetches its archive into memory, giving the bytes
 * out only after their signature and signed version match the offer. Updater::build validates the
 * key and the running version first, which lets check and download use them without testing again.
 * check turns a manifest into an UpdateDescriptor through read_release_manifest, and download
 * takes that descriptor for the URL, signature and version. Both pass their URL through
 * check_update_url and share the same request options. An Updater's configuration does not change
 * after build, so these calls keep no state between them.
 */
#include "app/app_updates/updater.h"

#include <arpa/inet.h>

#include "infra/curl_url.h"
#include "infra/environment.h"
#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/semver.h"
#include "infra/text.h"

namespace halvet {

namespace {

// A code without a known reason phrase comes out as the bare number.
std::string status_text(int status) {
  const auto reason = http::http_status_reason(status);
  return reason ? concat(status, " ", *reason) : concat(status);
}

// "localhost", "[::1]" or an IPv4 literal in 127.0.0.0/8; a name that merely begins with
// "127." is somebody else's host.
bool is_loopback_host(std::string_view host) {
  // Expects a lower-case host, which check_update_url provides. The IPv6 form has brackets because
  // libcurl keeps them in the host part.
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  // inet_pton answers 1 only for a full four-part address, so "127.1" and "127.example.com" both
  // stop here.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// Since redirects are not followed, a 3xx answer reaches the callers as it is and fails their 200
// to 299 test.
http::Options update_request_options(std::chrono::milliseconds timeout) {
  http::Options options;
  options.connect_timeout = timeout;
  options.total_timeout = timeout;
  // A redirect to a plain-http host elsewhere would skip the https rule.
  options.follow_redirects = false;
  return options;
}

// JSON null counts as missing. An optional field that is missing yields an empty string, so a
// caller that must tell it from a real "" has to look at the document itself.
Result<std::string> manifest_text_field(const nlohmann::json& doc, std::string_view key, bool required) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    if (required) return fail(concat("invalid release manifest: missing `", key, "`"));
    return std::string();
  }
  if (!it->is_string()) return fail(concat("invalid release manifest: `", key, "` is not a string"));
  return it->get<std::string>();
}

}  // namespace

// Surrounding blanks are allowed. Text such as "64MB" is no plain decimal and, like 0, gives the
// default instead of an error.
std::uint64_t update_archive_limit_from_env() {
  const auto value = env_get("HALVET_UPDATE_MAX_BYTES");
  if (!value) return kDefaultUpdateArchiveLimit;
  const auto parsed = parse_decimal_u64(trim(*value));
  return parsed && *parsed > 0 ? *parsed : kDefaultUpdateArchiveLimit;
}

Status check_update_url(std::string_view url, std::string_view what) {
  CurlUrlPtr parsed = parse_curl_url(url);
  if (!parsed) return fail(concat("invalid ", what, " URL"));
  const auto scheme = curl_url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = curl_url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return fail(concat("invalid ", what, " URL"));
  const std::string lower_scheme = ascii_lower(*scheme);
  if (lower_scheme == "https") return ok();
  if (lower_scheme == "http" && is_loopback_host(ascii_lower(*host))) return ok();
  return fail(concat(what, " URL must use https"));
}

Result<UpdateDescriptor> read_release_manifest(std::string_view body) {
  auto doc = parse_json_strict(body);
  if (!doc) return fail("invalid release manifest: " + doc.error());
  if (!doc->is_object()) return fail("invalid release manifest: not a JSON object");
  UpdateDescriptor out;
  auto version = manifest_text_field(*doc, "version", true);
  if (!version) return fail(std::move(version.error()));
  // A view into `version`, which must stay in place until the text is copied into out.version.
  std::string_view version_text = trim(*version);
  // Release tools often write the tag ("v1.2.3").
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  // Parsed only to validate; the text itself is kept, because download later compares it with the
  // signed version character by character.
  if (auto parsed = parse_semantic_version(version_text); !parsed) {
    return fail("invalid release manifest: " + parsed.error());
  }
  out.version = std::string(version_text);
  auto notes = manifest_text_field(*doc, "notes", false);
  if (!notes) return fail(std::move(notes.error()));
  // Looks at the document again because an absent "notes" and an empty one both read as "". Only a
  // real string, even an empty one, sets out.notes.
  if (doc->contains("notes") && (*doc)["notes"].is_string()) out.notes = std::move(*notes);

  const auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) {
    return fail("invalid release manifest: missing `platforms`");
  }
  // Only this build's entry is looked at, so faulty entries for other platforms do not spoil the
  // manifest.
  const auto entry = platforms->find(kUpdatePlatformKey);
  if (entry == platforms->end() || !entry->is_object()) {
    return fail(concat("invalid release manifest: no entry for platform `", kUpdatePlatformKey, "`"));
  }
  auto url = manifest_text_field(*entry, "url", true);
  if (!url) return fail(std::move(url.error()));
  auto signature = manifest_text_field(*entry, "signature", true);
  if (!signature) return fail(std::move(signature.error()));
  out.archive_url = std::move(*url);
  out.signature = std::move(*signature);
  // Moved last, since `platforms` and `entry` point into the document. It carries along fields not
  // read here, such as "pub_date".
  out.manifest = std::move(*doc);
  return out;
}

Result<Updater> Updater::build(UpdaterConfig config) {
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return fail("updater public key is not configured");
  if (auto v = parse_semantic_version(config.current_version); !v) return fail("invalid updater version: " + v.error());
  if (config.endpoints.empty()) return fail("updater has no endpoint");
  return Updater(std::move(config), *key);
}

// A refused URL, a transport error or a status outside 200 to 299 moves on to the next endpoint. A
// successful answer settles the check: if its manifest is invalid, that is the result and later
// endpoints are not asked.
Result<std::optional<UpdateDescriptor>> Updater::check(std::stop_token stop) const {
  std::string last_error;
  for (const std::string& endpoint : config_.endpoints) {
    if (Status st = check_update_url(endpoint, "release manifest"); !st) {
      last_error = st.error();
      continue;
    }
    http::Request request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.options = update_request_options(config_.timeout);
    // A manifest is a few kilobytes; anything near this is not one.
    request.options.max_response_bytes = 4u * 1024u * 1024u;
    auto response = http::fetch(request, stop);
    if (!response) {
      last_error = std::move(response.error());
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last_error = "release manifest request failed with status: " + status_text(response->status);
      continue;
    }
    auto update = read_release_manifest(response->body);
    if (!update) return fail(std::move(update.error()));
    // Both can be dereferenced below: build has parsed the running version and
    // read_release_manifest the offered one.
    const auto running = parse_semantic_version(config_.current_version);
    const auto offered = parse_semantic_version(update->version);
    // Equal versions compare as 0 and count as no update, so running 1.3.0 accepts 1.3.1 but
    // neither 1.3.0 nor 1.2.9.
    if (compare_semantic_versions(*offered, *running) <= 0) return std::optional<UpdateDescriptor>();
    return std::optional<UpdateDescriptor>(std::move(*update));
  }
  // Reached only when each endpoint failed, with the error of the last one. build refuses an empty
  // list, so there is an error to report.
  return fail(std::move(last_error));
}

Result<std::string> Updater::download(const UpdateDescriptor& update, const UpdateChunkCallback& on_chunk,
                                      const UpdateFinishCallback& on_finish, std::stop_token stop) const {
  if (Status st = check_update_url(update.archive_url, "update archive"); !st) return fail(std::move(st.error()));
  http::Request request;
  request.url = update.archive_url;
  request.options = update_request_options(config_.timeout);
  std::string archive;
  std::optional<std::uint64_t> total;
  std::string refusal;  // why a callback ended the transfer
  const std::uint64_t limit = config_.max_archive_bytes;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refusal = "Download request failed with status: " + status_text(head.status);
      return false;
    }
    // Without a usable Content-Length `total` stays empty, and the limit is enforced by the chunk
    // handler alone.
    if (auto length = head.header("content-length")) total = parse_decimal_u64(*length);
    if (total && *total > limit) {
      refusal = concat("update archive exceeds ", limit, " bytes");
      return false;
    }
    // Comes after the limit test, so an announced length cannot make this reserve more than the
    // limit.
    if (total) archive.reserve(static_cast<std::size_t>(*total));
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Counts the bytes that really arrive, whatever length was announced. With a limit of 100 and
    // 90 bytes held, a chunk of 20 would make 110 and ends the transfer before it is appended.
    if (archive.size() + chunk.size() > limit) {
      refusal = concat("update archive exceeds ", limit, " bytes");
      return false;
    }
    archive.append(chunk);
    // Reports this chunk's length, not the running sum; adding up is left to the receiver.
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  auto head = http::fetch_stream(request, handler, stop);
  // Asked before `head`, so that a transfer ended by a handler is reported with the handler's
  // reason.
  if (!refusal.empty()) return fail(std::move(refusal));
  if (!head) return fail(std::move(head.error()));
  // Signals the end of the transfer only; the signature may still fail after it.
  if (on_finish) on_finish();
  auto comment = verify_minisign(archive, update.signature, key_);
  if (!comment) return fail(std::move(comment.error()));
  // The signature covers its trusted comment, and the release signing puts the version
  // there: an older signed archive cannot pass for the newer release a manifest offers.
  const std::optional<std::string> signed_version = trusted_comment_version(*comment);
  if (!signed_version) return fail("signature verification failed: the signed archive names no version");
  // An exact text comparison. Both sides have lost a leading "v", so "v1.3.0" matches "1.3.0", but
  // versions that differ only in build metadata do not match.
  if (*signed_version != update.version) {
    return fail(concat("signature verification failed: the archive is signed as version ", *signed_version,
                       ", not the offered ", update.version));
  }
  return archive;
}

Status Updater::install(const UpdateDescriptor&, std::string_view) {
  return fail("installing updates is unavailable on this platform");
}

}  // namespace halvet
