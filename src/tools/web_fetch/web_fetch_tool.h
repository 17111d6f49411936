#pragma once
// The reading mode of web_fetch: a page read as Markdown through the public reader
// service into the download cache that all sessions share and into the session's
// downloads folder, each copy with its metadata record, listed in the session's download
// index. A page costs no request when the cache holds its <stem>.md with a record of the
// same identity (for a web page: the same address, read less than 24 hours ago); any other
// read replaces the cache's text and record and the session's copy. The dispatcher checks the
// arguments and runs the download mode itself.
//
// Settings, read at each call from the environment (which the resource .env fills at
// start-up), never from the remote request profile:
//   HALVET_WEB_READER_BASE_URL    the reader's base address (default https://r.jina.ai/);
//   HALVET_WEB_FETCH_ALLOW_HOSTS  comma-separated hosts whose local or private addresses
//                                 both modes may reach (ASCII case ignored);
//   HALVET_WEB_FETCH_MAX_DOWNLOAD_BYTES  the largest body a download may write (512 MiB).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.h"
#include "infra/json.h"
#include "infra/result.h"
#include "tools/tool_call.h"

namespace halvet {

inline constexpr std::string_view kWebReaderBaseUrlSetting = "HALVET_WEB_READER_BASE_URL";
inline constexpr std::string_view kDefaultWebReaderBaseUrl = "https://r.jina.ai/";
inline constexpr std::string_view kWebFetchAllowHostsSetting = "HALVET_WEB_FETCH_ALLOW_HOSTS";
inline constexpr std::string_view kWebReaderUserAgent = "HalvetCoworkAgent/1.0";
// The largest page text the reader may send.
inline constexpr std::size_t kMaxReaderBodyBytes = 64u * 1024 * 1024;
// The largest body a download may write, unless the setting says otherwise.
inline constexpr std::string_view kWebFetchMaxDownloadBytesSetting = "HALVET_WEB_FETCH_MAX_DOWNLOAD_BYTES";
inline constexpr std::uint64_t kDefaultWebFetchMaxDownloadBytes = 512ull * 1024 * 1024;

// The time limits of both modes.
struct WebFetchTimeLimits {
  std::chrono::milliseconds download_idle{60'000};
  std::chrono::milliseconds download_total{15 * 60'000};
  std::chrono::milliseconds reading_total{120'000};
};
WebFetchTimeLimits web_fetch_time_limits();
// Tests shorten the limits; none puts the defaults back.
void set_web_fetch_time_limits(std::optional<WebFetchTimeLimits> limits);
// The setting when it is a whole number above zero, else the default.
std::uint64_t web_fetch_max_download_bytes();

// The trimmed non-blank entries of the allow-list setting.
std::vector<std::string> web_fetch_allowed_hosts();
// The trimmed setting when not blank, else the default.
std::string web_reader_base_url();

// "<status> <reason>", "<unknown status code>" for a code without a standard reason.
std::string http_status_with_reason(int status);

// The metadata record of a fetched text: a new one from the text (kind, identity, URLs,
// time, counts, sections), or the existing one completed with what it lacks (its counts,
// sections, time and url are never recomputed). Error: the text's read error.
Result<DocumentMetadata> ensure_download_metadata(const std::filesystem::path& text_file, std::string_view url,
                                                  const std::optional<std::string>& patent_id,
                                                  const std::optional<std::string>& patent_number);

// The reading mode for one URL into the session folder's downloads; `refresh` reads the
// page again whatever the cache holds.
Result<Json> web_fetch_read(const std::string& url, const std::filesystem::path& session_folder,
                            std::stop_token stop = {}, bool refresh = false);

// The dispatcher's web_fetch reading route: the call's URL and session runtime.
ToolOutcome run_web_fetch_route(const ToolHandlerCall& call, std::stop_token stop);

}  // namespace halvet
