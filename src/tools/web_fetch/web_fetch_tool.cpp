/*
 * Turns a URL into a Markdown text in a shared cache plus a copy in the session's folder, and
 * answers with counts, section titles, a preview and a hint. web_fetch_read drives it: it refuses
 * private addresses, settles the file names, and either accepts the cached text or asks the reader
 * for a new one. The metadata record beside the text makes that choice, so a new text must lose
 * its old record before complete_download_metadata runs. Settings are read from the environment at
 * each call, while the time limits sit in one mutex-guarded override shared by all threads.
 */
#include "tools/web_fetch/web_fetch_tool.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/text.h"
#include "infra/time.h"
#include "tools/web_fetch/download_cache.h"
#include "tools/web_fetch/patent_pages.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadingPreviewLines = 20;
constexpr std::size_t kReadingPreviewMaxChars = 4'000;
// A web page read longer ago than this is read again; patent pages do not age.
constexpr auto kWebPageMaxAge = std::chrono::hours{24};
constexpr std::string_view kReadingHintTail =
    "Use files tool only with `path_ref` handles explicitly listed in `path_handles`. Structure shows section line "
    "ranges. Read with adaptive windows (default 320, cap 2,000), follow `next_read_request` when present, and use "
    "checklist coverage for completeness tasks.";

// A patent id wins over the address and is trimmed and lowercased, so " US123B2 " gives
// "patent:us123b2". Without an id the address supplies the identity, also when only a patent
// number is known. An address with an empty match key gives none, and then no cached record can
// serve.
std::optional<std::string> reading_identity(std::string_view url, const std::optional<std::string>& patent_id) {
  if (patent_id) return "patent:" + ascii_lower(trim(*patent_id));
  if (std::string key = url_match_key(url); !key.empty()) return web_page_identity(url);
  return std::nullopt;
}

// Whether the cache's record belongs to this request: the same identity, and for a web page
// the same address as given (the identity ignores letter case, a path does not) read less
// than a day ago.
bool cache_record_serves(const DocumentMetadata& record, std::string_view url,
                         const std::optional<std::string>& identity, bool patent) {
  // The test for a missing identity has to come first: two empty optionals compare equal, so a
  // record without an identity would otherwise serve a request without one.
  if (!identity || record.source_identity != identity) return false;
  if (patent) return true;
  if (record.url != url) return false;
  // A time that cannot be parsed makes the page count as too old. A page read on Monday at 10:00
  // serves until just before 10:00 on Tuesday; at exactly 24 hours it is read again.
  const std::optional<SystemTime> read_at = parse_rfc3339(record.downloaded_at);
  return read_at && now() - *read_at < kWebPageMaxAge;
}

// The session's copy shows what the cache holds: the same file, or a copy of the same read.
bool session_copy_current(const fs::path& session_file, const fs::path& cache_file, const DocumentMetadata& cached) {
  std::error_code ec;
  if (!path_exists(session_file)) return false;
  // A hard link to the cache file is the same file and needs no comparison of records. For a
  // separate copy the identity, read time and size must all agree, and a copy whose record cannot
  // be read counts as out of date.
  if (fs::equivalent(session_file, cache_file, ec) && !ec) return true;
  Result<DocumentMetadata> own = read_document_metadata(session_file);
  return own && own->source_identity == cached.source_identity && own->downloaded_at == cached.downloaded_at &&
         own->file_size == cached.file_size;
}

void remove_document_with_meta(const fs::path& text_file) {
  std::error_code ec;
  fs::remove(text_file, ec);
  fs::remove(document_metadata_path(text_file), ec);
}

bool lists_url_candidate(const std::vector<std::string>& candidates, std::string_view url) {
  for (const std::string& c : candidates)
    if (ascii_iequals(c, url)) return true;
  return false;
}

// The first 20 lines, at most 4,000 characters: a page of one long line stays small.
std::string reading_preview(std::string_view text) {
  // Characters are cut before lines are split, so a huge page costs no more than a small one to
  // split, and the last line may be partial. With lines of 300 characters and a newline each,
  // 4,000 characters hold 13 whole lines and 87 characters of the next, so the limit of 20 lines
  // is not reached.
  const std::string_view head = first_chars(text, kReadingPreviewMaxChars);
  const std::vector<std::string_view> lines = text_lines(head);
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < kReadingPreviewLines; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

Json text_or_null_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// One GET of the reader base followed by the URL, headers User-Agent and Host only.
Result<std::string> read_through_reader(const std::string& url, std::stop_token stop) {
  const std::string base = web_reader_base_url();
  http::Request get;
  get.method = "GET";
  // The two parts are joined without a separator, so a base address from the setting must bring
  // its own trailing slash, as the default does.
  get.url = base + url;
  get.headers = {{"User-Agent", std::string(kWebReaderUserAgent)}};
  get.options.connect_timeout = std::chrono::milliseconds{30'000};
  get.options.idle_timeout = std::chrono::milliseconds{60'000};
  get.options.total_timeout = web_fetch_time_limits().reading_total;
  get.options.max_redirects = 10;
  get.options.max_response_bytes = kMaxReaderBodyBytes;
  get.options.default_accept = false;
  get.options.refuse_private_addresses = true;
  get.options.private_address_allowed_hosts = web_fetch_allowed_hosts();
  // The reader's own host is exempt from the refusal, so a reader configured on a local address
  // works without an entry in the allow list. The page's address gets no exemption from this;
  // web_fetch_read checks it with its own rule.
  if (auto host = http::url_host(base)) get.options.private_address_allowed_hosts.push_back(*host);

  Result<http::Response> response = http::fetch(get, stop);
  if (!response) {
    if (is_request_cancelled(response.error())) return fail(std::string(kRequestCancelled));
    if (http::is_private_address_refusal(response.error())) return fail("web_fetch " + response.error());
    // The size limit is recognised by the start of the HTTP client's message, so a change to that
    // wording must be made here too, or the raw message reaches the caller.
    if (response.error().starts_with("response too large: "))
      return fail("Fetch failed: response body exceeds " + std::to_string(kMaxReaderBodyBytes) + " bytes");
    return fail(std::move(response.error()));
  }
  if (response->status < 200 || response->status > 299)
    return fail("Fetch failed: HTTP " + http_status_with_reason(response->status));
  return http::decode_body_text(response->body, response->header("content-type"));
}

std::mutex& web_fetch_limits_mutex() {
  static std::mutex m;
  return m;
}
std::optional<WebFetchTimeLimits>& web_fetch_limits_override() {
  static std::optional<WebFetchTimeLimits> limits;
  return limits;
}

}  // namespace

WebFetchTimeLimits web_fetch_time_limits() {
  std::lock_guard lock(web_fetch_limits_mutex());
  // The limits are copied out under the lock, so a request already under way keeps the ones it
  // started with when the override changes.
  return web_fetch_limits_override().value_or(WebFetchTimeLimits{});
}

void set_web_fetch_time_limits(std::optional<WebFetchTimeLimits> limits) {
  std::lock_guard lock(web_fetch_limits_mutex());
  web_fetch_limits_override() = limits;
}

std::uint64_t web_fetch_max_download_bytes() {
  if (const std::optional<std::string> value = env_get(kWebFetchMaxDownloadBytesSetting)) {
    // A value of 0 is treated like one that does not parse: both fall through to the default of
    // 536,870,912 bytes.
    if (const auto n = parse_decimal_u64(trim(*value)); n && *n > 0) return *n;
  }
  return kDefaultWebFetchMaxDownloadBytes;
}

std::vector<std::string> web_fetch_allowed_hosts() {
  std::vector<std::string> hosts;
  const std::optional<std::string> value = env_get(kWebFetchAllowHostsSetting);
  if (!value) return hosts;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    // When no comma is left, substr with npos takes all of the rest, so the last entry needs no
    // comma after it. The setting "alpha, ,beta" yields alpha and beta; the blank piece between
    // them is dropped.
    const std::string_view host = trim(rest.substr(0, comma));
    if (!host.empty()) hosts.emplace_back(host);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return hosts;
}

std::string web_reader_base_url() {
  if (std::optional<std::string> value = env_get(kWebReaderBaseUrlSetting)) {
    if (std::string_view t = trim(*value); !t.empty()) return std::string(t);
  }
  return std::string(kDefaultWebReaderBaseUrl);
}

std::string http_status_with_reason(int status) {
  return std::to_string(status) + " " + std::string(http::http_status_reason(status).value_or("<unknown status code>"));
}

namespace {
// Declared ahead so that ensure_download_metadata can call it. The body stands in a later unnamed
// namespace, which is the same namespace within one source file.
Result<DocumentMetadata> complete_download_metadata(const fs::path& text_file, std::optional<DocumentMetadata> known,
                                                    std::string_view url, const std::optional<std::string>& patent_id,
                                                    const std::optional<std::string>& patent_number);
}  // namespace

Result<DocumentMetadata> ensure_download_metadata(const fs::path& text_file, std::string_view url,
                                                  const std::optional<std::string>& patent_id,
                                                  const std::optional<std::string>& patent_number) {
  return complete_download_metadata(text_file, std::nullopt, url, patent_id, patent_number);
}

namespace {

// ensure_download_metadata with the record already read, when the caller has it.
Result<DocumentMetadata> complete_download_metadata(const fs::path& text_file, std::optional<DocumentMetadata> known,
                                                    std::string_view url, const std::optional<std::string>& patent_id,
                                                    const std::optional<std::string>& patent_number) {
  const std::string kind = patent_id || patent_number ? "patent" : "web";
  const std::optional<std::string> identity = reading_identity(url, patent_id);
  const std::string_view trimmed_url = trim(url);

  // A record that cannot be read is treated as absent, and a new one is then built from the text.
  if (!known) {
    if (Result<DocumentMetadata> existing = read_document_metadata(text_file)) known = std::move(*existing);
  }
  if (known) {
    DocumentMetadata record = std::move(*known);
    bool changed = false;
    // Only empty fields are filled: a kind already recorded as web stays web even when the request
    // now carries a patent id. changed keeps the record file from being rewritten when nothing was
    // missing.
    const auto fill = [&changed](std::optional<std::string>& field, const std::optional<std::string>& value) {
      if (!field && value) {
        field = value;
        changed = true;
      }
    };
    fill(record.source_kind, kind);
    fill(record.source_identity, identity);
    fill(record.patent_id, patent_id);
    fill(record.patent_number, patent_number);
    if (!trimmed_url.empty()) fill(record.canonical_url, std::string(trimmed_url));
    // Both spellings of the address are kept. For " x " the loop adds "x" and then " x "; for an
    // address without outer blanks the second pass finds it listed and adds nothing.
    for (std::string_view candidate : {trimmed_url, url}) {
      if (trim(candidate).empty() || lists_url_candidate(record.canonical_url_candidates, candidate)) continue;
      record.canonical_url_candidates.emplace_back(candidate);
      changed = true;
    }
    // A failed write is ignored because the caller gets the completed record from memory; the
    // missing fields are filled again at the next call.
    if (changed) (void)write_document_metadata(text_file, record);
    return record;
  }

  Result<std::string> text = read_file_text(text_file);
  if (!text) return fail(std::move(text.error()));
  DocumentMetadata record;
  record.source_kind = kind;
  record.source_identity = identity;
  record.patent_id = patent_id;
  record.patent_number = patent_number;
  if (!trimmed_url.empty()) {
    record.canonical_url = std::string(trimmed_url);
    record.canonical_url_candidates.emplace_back(trimmed_url);
  }
  if (!trim(url).empty()) record.canonical_url_candidates.emplace_back(url);
  record.url = std::string(url);
  record.downloaded_at = rfc3339_utc_offset(now());
  record.file_size = text->size();
  record.line_count = text_lines(*text).size();
  record.char_count = text->size();
  record.sections = scan_markdown_sections(*text);
  (void)write_document_metadata(text_file, record);
  return record;
}

}  // namespace

Result<Json> web_fetch_read(const std::string& url, const fs::path& session_folder, std::stop_token stop,
                            bool refresh) {
  // The page's own address is checked before anything is made: a reader of the user's
  // network would reach it.
  http::Options rule;
  rule.refuse_private_addresses = true;
  rule.private_address_allowed_hosts = web_fetch_allowed_hosts();
  if (auto refused = http::private_host_refusal(url, rule)) return fail("web_fetch " + *refused);

  Result<fs::path> cache_dir = download_cache_dir();
  if (!cache_dir) return fail(std::move(cache_dir.error()));
  Result<fs::path> downloads = session_downloads_dir(session_folder);
  if (!downloads) return fail(std::move(downloads.error()));

  const bool patent_page = is_patent_page_url(url);
  const PatentFields patent = resolve_patent_fields(url, patent_page, *downloads);
  // One stem names the cache file, the session file and the index entry, which is how the three
  // are matched. It depends on the patent fields, so those are resolved first.
  const std::string stem = document_stem(url, patent_page, patent.patent_id, patent.patent_number);
  const fs::path cache_file = *cache_dir / (stem + ".md");
  const fs::path session_file = *downloads / (stem + ".md");

  // A cache that lost a file the session still has gets it back, record included.
  if (path_exists(session_file) && !path_exists(cache_file)) {
    (void)copy_file_if_absent(session_file, cache_file);
    // This must happen before the cache is consulted below. A restored record gets no special
    // treatment: a web page read more than a day ago is still read again.
    const fs::path session_meta = document_metadata_path(session_file);
    const fs::path cache_meta = document_metadata_path(cache_file);
    if (path_exists(session_meta) && !path_exists(cache_meta)) (void)copy_file_if_absent(session_meta, cache_meta);
  }
  const bool patent_record = patent.patent_id || patent.patent_number;
  const std::optional<std::string> identity = reading_identity(url, patent.patent_id);
  std::optional<DocumentMetadata> cache_record;
  // With refresh the record is not even looked at, so cache_record stays empty and the reader is
  // asked.
  if (!refresh && path_exists(cache_file)) {
    Result<DocumentMetadata> existing = read_document_metadata(cache_file);
    if (existing && cache_record_serves(*existing, url, identity, patent_record)) cache_record = std::move(*existing);
  }
  // Kept as a flag of its own because cache_record is moved away below, while the hint and the
  // result still need the answer.
  const bool cached = cache_record.has_value();
  if (!cached) {
    // Names are resolved here too, just before the reader is asked: a page whose name
    // leads to this machine or its network is not passed on.
    if (auto refused = http::named_target_refusal(url, rule)) return fail("web_fetch " + *refused);
    Result<std::string> text = read_through_reader(url, stop);
    if (!text) return fail(std::move(text.error()));
    // The new read replaces the text and its record; a session copy linked to the old
    // text is replaced below.
    if (Status written = write_file_atomic(cache_file, *text); !written) return fail(std::move(written.error()));
    std::error_code ec;
    // If the old record stayed, complete_download_metadata would only fill its gaps and keep the
    // old time, counts and sections: a page grown from 200 to 300 lines would still be reported
    // with 200.
    fs::remove(document_metadata_path(cache_file), ec);
  }

  Result<DocumentMetadata> record =
      complete_download_metadata(cache_file, std::move(cache_record), url, patent.patent_id, patent.patent_number);
  if (!record) return fail(std::move(record.error()));
  // The comparison needs the completed cache record, so it comes after that step. Text and record
  // go together, so the copy that follows does not meet half of an older read.
  if (!session_copy_current(session_file, cache_file, *record)) remove_document_with_meta(session_file);
  if (Status copied = copy_cached_document_with_meta(cache_file, session_file); !copied)
    return fail(std::move(copied.error()));
  // The session's record is completed on its own account and only its failure matters here; the
  // counts and sections in the result come from the cache's record.
  if (Result<DocumentMetadata> session_record =
          ensure_download_metadata(session_file, url, patent.patent_id, patent.patent_number);
      !session_record) {
    return fail(std::move(session_record.error()));
  }
  Result<std::string> session_text = read_file_text(session_file);
  if (!session_text) return fail(std::move(session_text.error()));

  Json sections = Json::array();
  for (const auto& [title, info] : record->sections) sections.push_back(title);
  const std::string file_path = sanitize_utf8(session_file.native());

  // The index entry is written last, once both files and their records are in place, and a failure
  // to write it does not fail the read.
  DownloadIndexItem item;
  item.id = stem;
  item.url = url;
  item.cache_path = sanitize_utf8(cache_file.native());
  item.session_path = file_path;
  item.downloaded_at = record->downloaded_at;
  item.file_size = record->file_size;
  item.line_count = record->line_count;
  item.char_count = record->char_count;
  (void)upsert_download_index(*downloads, item);

  std::string hint = cached ? "✓ CACHED" : "✓ DOWNLOADED";
  hint += " - File ready at: ";
  hint += file_path;
  hint += "\\n";
  hint += kReadingHintTail;
  return Json{
      {"success", true},
      {"url", url},
      {"cached", cached},
      {"patent_id", text_or_null_json(patent.patent_id)},
      {"patent_number", text_or_null_json(patent.patent_number)},
      {"file_path", file_path},
      {"line_count", record->line_count},
      {"char_count", record->char_count},
      {"sections", std::move(sections)},
      {"preview", reading_preview(*session_text)},
      {"hint", std::move(hint)},
  };
}

ToolOutcome run_web_fetch_route(const ToolHandlerCall& call, std::stop_token stop) {
  // Both values are tested before they are dereferenced below, so a call lacking either one ends
  // with this error and touches neither network nor disk.
  if (!call.url || !call.session_runtime) return fail(std::string("web_fetch needs a URL and a session"));
  return web_fetch_read(*call.url, call.session_runtime->folder, std::move(stop), call.refresh);
}

}  // namespace halvet
