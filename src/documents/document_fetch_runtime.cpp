/*
 * Turns the rows of a document fetch result into Markdown files, metadata and a JSON summary.
 * `read_fetch_result_row` normalises a loose JSON row; `materialize_document_fetch` then derives a
 * file stem for it, takes the document from the shared cache or decodes it into the cache, and
 * copies it into the session folder. The newest stored search results fill in URLs and patent
 * identifiers a row lacks. The stem joins the steps: it names the cached file, the session copy,
 * the index entry and the registered images. The session index is written after the last row,
 * because an error on the way ends the call early.
 */
#include "documents/document_fetch_runtime.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "documents/document_links.h"
#include "documents/documents.h"
#include "documents/line_window.h"
#include "infra/crypto.h"
#include "infra/failure.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/json_fields.h"
#include "infra/media_types.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/session/fetched_images.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

bool has_any_member(const Json& object, std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view key) { return json_member(object, key) != nullptr; });
}

// ---- gzip ----

// Checks what zlib would silently cut: a name or comment longer than the accepted bound.
Status check_gzip_header_fields(std::string_view bytes) {
  if (bytes.size() < 10 || static_cast<unsigned char>(bytes[0]) != 0x1f || static_cast<unsigned char>(bytes[1]) != 0x8b) {
    return ok();  // zlib reports the header itself
  }
  const auto flags = static_cast<unsigned char>(bytes[3]);
  // The fixed gzip header takes 10 bytes, and the optional fields follow in the order extra, name,
  // comment. The walk has to keep that order, since a field's start is known only once the one
  // before it is passed.
  std::size_t pos = 10;
  if ((flags & 0x04) != 0) {
    if (pos + 2 > bytes.size()) return ok();
    // The extra field starts with its own length, two bytes with the low byte first. Length bytes
    // 05 00 move `pos` from 10 to 17: two for the length, five for the data.
    const std::size_t extra = static_cast<unsigned char>(bytes[pos]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[pos + 1])) << 8);
    pos += 2 + extra;
  }
  // 0x08 flags the name and 0x10 the comment. A header cut off before a flagged field is passed
  // over here, and `inflate` then finds the input too short.
  for (unsigned char field : {0x08, 0x10}) {
    if ((flags & field) == 0 || pos >= bytes.size()) continue;
    // An unterminated field is measured up to the end of the input, so it can still be refused as
    // too long. Below the bound it passes, and the truncation shows up during inflation.
    const std::size_t end = bytes.find('\0', pos);
    const std::size_t length = (end == std::string_view::npos ? bytes.size() : end) - pos;
    if (length > kMaxGzipHeaderFieldBytes) return fail(std::string("gzip header field too long"));
    if (end == std::string_view::npos) return ok();
    pos = end + 1;
  }
  return ok();
}

std::string gzip_fault_text(const char* message) {
  // The branches match zlib's own message wording exactly. A null or unlisted message ends up as
  // the general "corrupt deflate stream".
  const std::string_view text = message == nullptr ? "" : message;
  if (text == "incorrect header check" || text == "unknown compression method" || text == "unknown header flags set" ||
      text == "header crc mismatch" || text == "invalid window size") {
    return "invalid gzip header";
  }
  if (text == "incorrect data check" || text == "incorrect length check") {
    return "corrupt gzip stream does not have a matching checksum";
  }
  return "corrupt deflate stream";
}

// The content of the first gzip member; what follows it is ignored.
Result<std::string> gunzip_first_member(std::string_view bytes) {
  if (Status s = check_gzip_header_fields(bytes); !s) return fail(std::move(s.error()));
  // Zeroed fields matter before `inflateInit2`: null allocator members make zlib use its own, and
  // `avail_in` of 0 makes the loop below load the first slice of input.
  z_stream zs{};
  // Adding 16 to the window bits tells zlib to expect a gzip wrapper and to verify its checksum
  // and length; a plain zlib stream is rejected.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(std::string("out of memory"));
  // Declared once initialisation has succeeded, so the inflate state is released on every return
  // below.
  struct InflateEnd {
    z_stream* zs;
    ~InflateEnd() { inflateEnd(zs); }
  } end{&zs};
  std::string out;
  // Starts at four times the packed size, at least 65536 bytes and at most one byte over the
  // limit. With a limit well above these, 10,000 packed bytes start at 65536 and 100,000 at
  // 400,000. The extra byte tells a document exactly at the limit, which is accepted, from one
  // that exceeds it.
  out.resize(std::min<std::uint64_t>(kMaxFetchedDocumentBytes + 1, std::max<std::uint64_t>(bytes.size() * 4, 65536)));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  std::size_t input_left = bytes.size();
  std::size_t produced = 0;
  for (;;) {
    // A full buffer doubles up to the limit plus one, so `inflate` always gets room to write and
    // an unfinished stream cannot stall on output space.
    if (produced == out.size()) {
      if (out.size() > kMaxFetchedDocumentBytes) break;
      out.resize(std::min<std::uint64_t>(kMaxFetchedDocumentBytes + 1, out.size() * 2));
    }
    // `avail_in` is a `uInt`, narrower than `size_t` on 64-bit platforms, so the input goes in as
    // slices of at most 2^30 bytes. `inflate` advances `next_in` itself, which is why only the
    // count is refilled.
    if (zs.avail_in == 0 && input_left > 0) {
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(input_left, 1u << 30));
      zs.avail_in = chunk;
      input_left -= chunk;
    }
    const auto room = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
    // Set anew on each pass, because `resize` may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = room;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    // Tested before the end of the stream, so a document that finishes one byte over the limit is
    // refused too.
    if (produced > kMaxFetchedDocumentBytes) break;
    if (ret == Z_STREAM_END) {
      out.resize(produced);
      return out;
    }
    if (ret == Z_OK) continue;
    // This code means no progress was possible. A truncated stream uses up its input with `Z_OK`,
    // and the next call lands here with nothing left to feed; an empty payload gets here on the
    // first call.
    if (ret == Z_BUF_ERROR) {
      if (zs.avail_in == 0 && input_left == 0) return fail(std::string("unexpected end of file"));
      continue;
    }
    if (ret == Z_MEM_ERROR) return fail(std::string("out of memory"));
    return fail(gzip_fault_text(zs.msg));
  }
  return fail("decompressed document exceeds " + std::to_string(kMaxFetchedDocumentBytes) + " bytes");
}

// ---- patent numbers in URLs ----

const Regex& patent_url_pattern(std::size_t index) {
  // Each pattern takes a country code, a fixed range of digits and a kind code. US10123456B2 fits
  // the first as eight digits, the letter B and the digit 2; for CN the letter may be missing.
  // `index` must be below 4.
  static constexpr std::array<std::string_view, 4> kSources{
      R"(\b(US\d{7,10}[A-Z]\d?)\b)", R"(\b(EP\d{7}[A-Z]\d?)\b)", R"(\b(WO\d{4}\d{6}[A-Z]\d?)\b)", R"(\b(CN\d{9}[A-Z]?)\b)"};
  static constexpr std::array<std::string_view, 4> kLabels{"US patent number regex", "EP patent number regex",
                                                           "WO patent number regex", "CN patent number regex"};
  static std::array<std::once_flag, 4> once;
  static std::array<std::optional<Regex>, 4> compiled;
  // A pattern is compiled on first use, and concurrent first callers wait for that one
  // compilation. The sources are constants, so a compile error is a programming mistake and ends
  // the program. The returned reference stays valid because the array is static.
  std::call_once(once[index], [index] {
    Result<Regex> regex = Regex::compile(kSources[index]);
    if (!regex) fatal(concat(kLabels[index], ": ", regex.error()));
    compiled[index].emplace(std::move(*regex));
  });
  return *compiled[index];
}

// ---- the link seam ----

std::mutex& hard_link_fault_mutex() {
  static std::mutex m;
  return m;
}

// Read or swap the slot only while holding `hard_link_fault_mutex`.
HardLinkFaultInjector& hard_link_fault_slot() {
  static HardLinkFaultInjector injector;
  return injector;
}

// Gives 0 when no injector is set. The injector runs with the mutex held, so it must not call
// `set_hard_link_fault_injector` itself.
int hard_link_fault(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(hard_link_fault_mutex());
  return hard_link_fault_slot() ? hard_link_fault_slot()(from, to) : 0;
}

// Looks at the link itself instead of its target, so a dangling symbolic link still counts as
// present. A path that cannot be examined counts as absent.
bool something_at(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// ---- search lookup ----

// The first present member among `keys` decides; it counts when it holds a non-blank string.
std::optional<std::string> first_present_text(const Json& object, std::initializer_list<std::string_view> keys) {
  // A present but unusable member ends the search instead of passing to the next key: with
  // `patent_id` set to the number 5 and `id` to a string, the result is empty.
  for (std::string_view key : keys) {
    const Json* value = json_member(object, key);
    if (value == nullptr) continue;
    if (!value->is_string()) return std::nullopt;
    const std::string_view text = trim(value->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

// ---- the fetch ----

bool key_type_is(std::string_view key_type, std::string_view word) { return ascii_iequals(key_type, word); }

bool is_plain_key_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Tries the most specific name first: the row's patent number, a key of type "pn", a paper id, and
// last a hash of the URL. Cached files are found by this name alone, so changing the order or the
// spelling makes existing cache entries unreachable.
std::string fetch_row_stem(const FetchResultRow& row, std::string_view input_key, std::string_view input_key_type) {
  if (row.patent_number) {
    if (auto stem = patent_number_slug(*row.patent_number)) return *stem;
  }
  if (key_type_is(input_key_type, "pn")) {
    if (auto stem = patent_number_slug(input_key)) return *stem;
  }
  if (key_type_is(trim(row.source), "paper")) {
    std::string value;
    if (auto param = url_query_param(input_key, "paperId")) value = lowercase_trimmed(*param);
    if (value.empty()) {
      if (auto param = url_query_param(row.url, "paperId")) value = lowercase_trimmed(*param);
    }
    // A key typed as a URL may be a bare paper id. At least eight letters, digits, underscores or
    // hyphens qualify; a real URL fails on its colon and slashes and goes on to the hash.
    if (value.empty() && key_type_is(input_key_type, "url") && input_key.size() >= 8 && is_plain_key_text(input_key)) {
      value = lowercase_trimmed(input_key);
    }
    if (!value.empty()) return sanitize_slug(value);
  }
  return url_document_stem(key_type_is(input_key_type, "url") ? input_key : std::string_view(row.url));
}

std::optional<std::string> nonblank(const std::optional<std::string>& value) {
  // Blank text becomes absent, while other text is returned untrimmed.
  if (!value || trim(*value).empty()) return std::nullopt;
  return value;
}

Json optional_json_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// What a fetch row shows, delivered or failed; both the result row and the index entry are
// made from it.
struct FetchedDocumentValues {
  // The row's own URL or, when that is blank, the one from the matching search hit; `url` below
  // keeps what the row said.
  std::string canonical_url;
  // `image_refs` runs parallel to this list: the reference at a position belongs to the URL at the
  // same position.
  std::vector<std::string> image_urls;
  std::vector<std::string> image_refs;
  std::string image_state;
  bool images_requested = false;
  std::string input_key;
  std::string input_key_type;
  std::string message;
  std::optional<std::string> paper_id;
  std::optional<std::string> patent_id;
  std::optional<std::string> patent_number;
  std::string source;
  std::optional<std::string> source_identity;
  std::string source_kind;
  std::string url;
  // Delivered rows only.
  std::optional<std::string> status;
  std::optional<std::string> global_cache_path;
  std::optional<std::string> session_file_path;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
};

// The members a result row and an index entry share (name order, as Json keeps them).
Json fetched_document_members(const FetchedDocumentValues& v) {
  Json out = Json::object();
  out["canonical_url"] = v.canonical_url;
  out["first_image_ref"] = v.image_refs.empty() ? Json(nullptr) : Json(v.image_refs.front());
  out["first_image_url"] = v.image_urls.empty() ? Json(nullptr) : Json(v.image_urls.front());
  out["global_cache_path"] = optional_json_text(v.global_cache_path);
  out["image_count"] = v.image_urls.size();
  out["image_refs"] = v.image_refs;
  out["image_state"] = v.image_state;
  out["image_urls"] = v.image_urls;
  out["images_count"] = v.image_urls.size();
  out["images_requested"] = v.images_requested;
  out["input_key"] = v.input_key;
  out["input_key_type"] = v.input_key_type;
  out["message"] = v.message;
  out["paper_id"] = optional_json_text(v.paper_id);
  out["patent_id"] = optional_json_text(v.patent_id);
  out["patent_number"] = optional_json_text(v.patent_number);
  out["session_file_path"] = optional_json_text(v.session_file_path);
  out["sha256"] = optional_json_text(v.sha256);
  out["size_bytes"] = v.size_bytes ? Json(*v.size_bytes) : Json(nullptr);
  out["source"] = v.source;
  out["source_identity"] = optional_json_text(v.source_identity);
  out["source_kind"] = v.source_kind;
  // `status` is set only for delivered rows, so a missing one is written as "failed".
  out["status"] = v.status ? *v.status : std::string("failed");
  out["url"] = v.url;
  return out;
}

Json fetch_result_row_json(const FetchedDocumentValues& v, const std::string& manifest_path) {
  Json out = fetched_document_members(v);
  // Unlike the shared `status` member, this one stays null for a failed row.
  out["cache_status"] = optional_json_text(v.status);
  out["manifest_path"] = manifest_path;
  return out;
}

// `id` is the file stem. Failed rows get no entry here, since the caller builds one only after
// delivery.
Json fetch_index_item_json(const FetchedDocumentValues& v, const std::string& id, const std::string& updated_at) {
  Json out = fetched_document_members(v);
  out["id"] = id;
  out["updated_at"] = updated_at;
  return out;
}

// A row that is processed to its end raises exactly one of `fetched`, `cache_hits` and `failed`.
// The image counts are raised before success is tested, so `rows_with_images` and `total_images`
// include failed rows.
struct FetchCounters {
  std::uint64_t fetched = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t failed = 0;
  std::uint64_t rows_with_images = 0;
  std::uint64_t rows_requested_but_empty = 0;
  std::uint64_t total_images = 0;
  std::optional<std::string> first_image_url;
  std::optional<std::string> first_image_ref;
};

// Sums up the whole call, and the order of the tests matters. With images requested and three rows
// delivered, one with images and two without, the answer is "partial". If no row was delivered it
// is "not_requested" even though images were asked for. Images that came unasked still give
// "returned".
std::string call_image_state(bool include_images, const FetchCounters& c) {
  if (!include_images) return c.rows_with_images > 0 ? "returned" : "not_requested";
  if (c.fetched + c.cache_hits == 0) return "not_requested";
  if (c.rows_with_images == 0) return "requested_but_empty";
  if (c.rows_requested_but_empty > 0) return "partial";
  return "returned";
}

std::vector<std::string> row_image_urls(const FetchResultRow& row) {
  std::vector<std::string> urls;
  // Unusable elements are dropped, so positions in the result count the kept URLs and can differ
  // from those in `row.images`. `url` is read only when `image_url` is missing, not when it has
  // the wrong type.
  for (const Json& element : row.images) {
    if (!element.is_object()) continue;
    const Json* member = json_member(element, "image_url");
    if (member == nullptr) member = json_member(element, "url");
    if (member == nullptr || !member->is_string()) continue;
    const std::string_view text = trim(member->get_ref<const std::string&>());
    if (!text.empty()) urls.emplace_back(text);
  }
  return urls;
}

}  // namespace

// ---- identities ----

std::string lowercase_trimmed(std::string_view text) { return ascii_lower(trim(text)); }

// Lowercases the path and query as well, so the result is a key for comparing and hashing, not a
// URL to request. For example, " Host/Path// " becomes "host/path". The search lookup and the URL
// stem both depend on this exact form.
std::string trim_trailing_slashes(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return ascii_lower(t);
}

// Makes different spellings of a number equal: "us 10-123_456 b2" becomes "US10123456B2".
std::string compact_patent_number(std::string_view text) {
  std::string out;
  for (char c : trim(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == '_') continue;
    out += c;
  }
  return ascii_upper(out);
}

std::optional<std::string> patent_number_slug(std::string_view text) {
  const std::string compact = compact_patent_number(text);
  // Text made only of separators, such as " - ", leaves nothing, and the caller moves on to its
  // next source for a stem.
  if (compact.empty()) return std::nullopt;
  return sanitize_slug(compact);
}

// The first value that is not blank after normalising wins, and its prefix keeps the kinds from
// colliding. With no patent id, a paper id of " " and the number "us 123", the result is
// "pn:US123".
std::optional<std::string> document_source_identity(std::optional<std::string_view> patent_id,
                                                    std::optional<std::string_view> paper_id,
                                                    std::optional<std::string_view> patent_number,
                                                    std::optional<std::string_view> url) {
  if (patent_id) {
    if (std::string v = lowercase_trimmed(*patent_id); !v.empty()) return "patent:" + v;
  }
  if (paper_id) {
    if (std::string v = lowercase_trimmed(*paper_id); !v.empty()) return "paper:" + v;
  }
  if (patent_number) {
    if (std::string v = compact_patent_number(*patent_number); !v.empty()) return "pn:" + v;
  }
  if (url) {
    if (std::string v = trim_trailing_slashes(*url); !v.empty()) return "url:" + v;
  }
  return std::nullopt;
}

// `n` counts bytes, not digits, so 10 gives 20 hex characters; shorter input is used whole.
std::string hex_prefix(std::string_view bytes, std::size_t n) { return hex_encode(bytes.substr(0, std::min(n, bytes.size()))); }

std::string url_document_stem(std::string_view url) {
  // URLs that differ only in letter case, outer blanks or trailing slashes get the same stem.
  return "url_" + hex_prefix(sha256_bytes(trim_trailing_slashes(url)), 10);
}

std::optional<std::string> patent_id_from_url(std::string_view url) {
  // The patterns are tried in the order US, EP, WO, CN, so a US number wins over an EP number that
  // stands earlier in the URL. A failed search counts as no match.
  for (std::size_t i = 0; i < 4; ++i) {
    Result<std::optional<Match>> found = patent_url_pattern(i).find(url);
    if (found && *found) {
      if (auto group = (**found).group(1)) return std::string(*group);
    }
  }
  return std::nullopt;
}

// ---- payloads ----

Result<std::string> decode_fetch_payload(std::string_view payload, bool compress) {
  // Uncompressed payloads are taken verbatim. Compressed ones are gzip inside base64, and the
  // error prefix tells which layer failed.
  if (!compress) return std::string(payload);
  Result<std::string> packed = base64_decode_described(payload);
  if (!packed) return fail("base64 decode failed: " + packed.error());
  Result<std::string> content = gunzip_first_member(*packed);
  if (!content) return fail("gzip decode failed: " + content.error());
  return content;
}

// ---- rows ----

std::optional<FetchResultRow> read_fetch_result_row(const Json& row, const Json* arguments, const Json& result) {
  if (!row.is_object() || row.empty()) return std::nullopt;
  // A row needs two things to be accepted: something a fetch delivers, and something that
  // identifies it. The second can be a key member or, failing that, a `source` of "paper" or
  // "patent".
  if (!has_any_member(row, {"markdown", "success", "images"})) return std::nullopt;
  bool keyed = has_any_member(row, {"key", "input_key", "patent_number", "paper_id"});
  if (!keyed) {
    const Json* source = json_member(row, "source");
    if (source != nullptr && source->is_string()) {
      const std::string word = lowercase_trimmed(source->get_ref<const std::string&>());
      keyed = word == "paper" || word == "patent";
    }
  }
  if (!keyed) return std::nullopt;

  FetchResultRow out;
  // `url` ranks above `patent_number` and `paper_id`, so a row holding both a URL and a patent
  // number is keyed by the URL. The key stays empty if none of them has text.
  if (auto key = first_nonempty_string_field(row, {"key", "input_key", "url"})) {
    out.key = std::move(*key);
  } else if (auto alt = first_nonempty_string_field(row, {"patent_number", "paper_id"})) {
    out.key = std::move(*alt);
  }
  out.key_type = first_nonempty_string_field(row, {"key_type", "input_key_type"});
  if (!out.key_type && arguments != nullptr) out.key_type = first_nonempty_string_field(*arguments, {"key_type"});
  if (const Json* source = json_member(row, "source"); source != nullptr && source->is_string()) {
    out.source = std::string(trim(source->get_ref<const std::string&>()));
  }
  if (const Json* success = json_member(row, "success"); success != nullptr && success->is_boolean()) {
    out.success = success->get<bool>();
  }
  // The row's own flag wins over the one on the whole result; a flag that is not a boolean is
  // treated as missing.
  if (const Json* compress = json_member(row, "compress"); compress != nullptr && compress->is_boolean()) {
    out.compress = compress->get<bool>();
  } else if (const Json* top = json_member(result, "compress"); top != nullptr && top->is_boolean()) {
    out.compress = top->get<bool>();
  }
  if (const Json* message = json_member(row, "message"); message != nullptr && message->is_string()) {
    out.message = std::string(trim(message->get_ref<const std::string&>()));
  }
  // The key type tells what the key is, so a key of type "url" or "pn" can stand in for a missing
  // URL or patent number.
  const bool url_keyed = out.key_type && key_type_is(*out.key_type, "url");
  const bool pn_keyed = out.key_type && key_type_is(*out.key_type, "pn");
  if (auto url = first_nonempty_string_field(row, {"url"})) {
    out.url = std::move(*url);
  } else if (url_keyed) {
    out.url = out.key;
  }
  if (auto pn = first_nonempty_string_field(row, {"patent_number"})) {
    out.patent_number = std::move(*pn);
  } else if (pn_keyed) {
    out.patent_number = out.key;
  }
  // Kept untrimmed, since it may be a document whose exact bytes are later hashed, or a base64
  // payload.
  if (const Json* markdown = json_member(row, "markdown"); markdown != nullptr && markdown->is_string()) {
    out.markdown = markdown->get_ref<const std::string&>();
  }
  if (const Json* images = json_member(row, "images"); images != nullptr && images->is_array()) {
    out.images.assign(images->begin(), images->end());
  }
  out.raw = row;
  return out;
}

// ---- files ----

HardLinkFaultInjector set_hard_link_fault_injector(HardLinkFaultInjector injector) {
  std::lock_guard lock(hard_link_fault_mutex());
  // Swapping hands back the previous injector, so the caller can restore it; an empty one switches
  // injection off.
  std::swap(hard_link_fault_slot(), injector);
  return injector;
}

Status copy_file_if_absent(const fs::path& from, const fs::path& to) {
  // An existing target is left as it is, even when its content differs from the source.
  if (something_at(to)) return ok();
  if (to.has_parent_path()) {
    if (Status made = create_dir_all(to.parent_path()); !made) return made;
  }
  // A hard link avoids a second copy on disk, but both names then share one content, so an
  // in-place write through either shows in both. Linking fails across file systems, among other
  // cases, and then the bytes are copied; a nonzero injected fault forces that path.
  if (hard_link_fault(from, to) == 0) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec) return ok();
  }
  Result<std::string> bytes = read_file_bytes(from);
  if (!bytes) return fail(std::move(bytes.error()));
  return write_file_atomic_no_replace(to, *bytes);
}

Status copy_cached_document_with_meta(const fs::path& cached, const fs::path& session_copy) {
  if (Status copied = copy_file_if_absent(cached, session_copy); !copied) return copied;
  const fs::path cached_meta = document_metadata_path(cached);
  // Metadata is optional: a cached document without it still counts as copied.
  if (!something_at(cached_meta)) return ok();
  return copy_file_if_absent(cached_meta, document_metadata_path(session_copy));
}

bool has_search_results_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec) || ec) return false;
  return something_at(path / "results.ndjson");
}

Result<fs::path> write_fetch_index(const fs::path& folder, const std::vector<Json>& items) {
  const fs::path path = folder / "index.json";
  Json index = Json::object();
  // The index is built from `items` alone, so it describes one call; entries of earlier calls are
  // not merged in.
  index["items"] = items;
  index["updated_at"] = rfc3339_utc_offset(now());
  Result<std::string> text = checked_json_text(index, 2);
  if (!text) return fail(std::move(text.error()));
  if (Status written = write_file_replace(path, *text); !written) return fail(std::move(written.error()));
  return path;
}

// ---- search lookup ----

const DocumentSearchHit* DocumentSearchLookup::find_by_patent_id(const std::string& lower_id) const {
  // The caller must pass the id in lower case, the form in which the map is filled. `find_by_url`
  // normalises its argument itself.
  const auto it = by_patent_id.find(lower_id);
  return it == by_patent_id.end() ? nullptr : &it->second;
}

const DocumentSearchHit* DocumentSearchLookup::find_by_url(std::string_view url) const {
  const std::string key = trim_trailing_slashes(url);
  if (key.empty()) return nullptr;
  const auto it = by_url.find(key);
  return it == by_url.end() ? nullptr : &it->second;
}

DocumentSearchLookup load_document_search_lookup(const fs::path& session_folder) {
  return load_search_rows_lookup(session_folder / "downloads" / "document-search");
}

DocumentSearchLookup load_search_rows_lookup(const fs::path& root) {
  DocumentSearchLookup lookup;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // The lookup only enriches rows, so a missing folder or an unreadable file gives an empty lookup
  // instead of an error.
  if (ec) return lookup;
  std::vector<fs::path> sets;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_search_results_file(it->path())) sets.push_back(it->path());
  }
  if (sets.empty()) return lookup;
  // The newest set is the one with the greatest path, compared character by character. That holds
  // only while folder names sort in order of creation: "9" would beat "10".
  const fs::path newest = *std::max_element(sets.begin(), sets.end(), [](const fs::path& a, const fs::path& b) {
    return a.native() < b.native();
  });
  Result<std::string> text = read_file_text(newest / "results.ndjson");
  if (!text) return lookup;
  for (std::string_view line : text_lines(*text)) {
    line = trim(line);
    if (line.empty()) continue;
    Result<Json> value = parse_json_lenient(line);
    // A malformed line is skipped, so one bad record does not cost the others.
    if (!value || !value->is_object()) continue;
    // Paper rows are left out; a row without a `source` is kept as a patent.
    const Json* source = json_member(*value, "source");
    if (source != nullptr && source->is_string() && lowercase_trimmed(source->get_ref<const std::string&>()) == "paper") {
      continue;
    }
    DocumentSearchHit hit;
    hit.patent_id = first_present_text(*value, {"patent_id", "id"});
    hit.patent_number = first_present_text(*value, {"patent_number", "publication_number"});
    std::optional<std::string> url = first_present_text(*value, {"url"});
    // A hit is useful only if it ties a URL to some patent identifier, so a row lacking either
    // side is dropped.
    if (!url || (!hit.patent_id && !hit.patent_number)) continue;
    hit.url = std::move(*url);
    // When an id or URL repeats, the later line replaces the earlier one. Both maps hold their own
    // copy of the hit.
    if (hit.patent_id) lookup.by_patent_id.insert_or_assign(ascii_lower(*hit.patent_id), hit);
    lookup.by_url.insert_or_assign(trim_trailing_slashes(hit.url), hit);
  }
  return lookup;
}

// ---- the fetch ----

Result<Json> materialize_document_fetch(LiveSessionRuntime& runtime, std::string_view tool_name,
                                        std::string_view key_type, const std::vector<std::string>& requested_keys,
                                        bool include_images, const std::vector<FetchResultRow>& rows) {
  // A row marked unsuccessful is only counted, but a decoding, text or file error ends the whole
  // call. Documents cached before that point stay and are cache hits on a retry.
  Result<fs::path> cache = app_cache_dir(fs::path("document-fetch") / "docs");
  if (!cache) return fail(std::move(cache.error()));
  const fs::path cache_dir = std::move(*cache);
  const fs::path session_dir = runtime.folder / "downloads" / "document-fetch";
  if (Status made = create_dir_all(session_dir); !made) return fail(std::move(made.error()));
  // The result rows carry this path before the index exists, so it must match the one
  // `write_fetch_index` builds.
  const std::string manifest_path = path_to_string_lossy(session_dir / "index.json");
  const DocumentSearchLookup lookup = load_document_search_lookup(runtime.folder);

  std::vector<Json> index_items;
  Json results = Json::array();
  FetchCounters counters;
  for (const FetchResultRow& row : rows) {
    FetchedDocumentValues v;
    v.input_key = std::string(trim(row.key));
    v.input_key_type = row.key_type ? *row.key_type : std::string(key_type);
    v.images_requested = include_images;
    v.message = row.message;
    v.source = row.source;
    v.url = row.url;
    v.image_urls = row_image_urls(row);
    // A failed row without images stays "not_requested" even when images were asked for, so it
    // does not count towards "requested_but_empty".
    if (!v.image_urls.empty()) {
      v.image_state = "returned";
      ++counters.rows_with_images;
      counters.total_images += v.image_urls.size();
    } else if (include_images && row.success) {
      v.image_state = "requested_but_empty";
      ++counters.rows_requested_but_empty;
    } else {
      v.image_state = "not_requested";
    }

    const std::string stem = fetch_row_stem(row, v.input_key, v.input_key_type);
    const fs::path cached = cache_dir / (stem + ".md");
    const fs::path session_copy = session_dir / (stem + ".md");
    std::error_code stat_error;
    // Checked anew for each row, so a second row with the same stem in one call finds the first
    // one's file and is a cache hit. An error while checking counts as absent and leads to
    // decoding.
    const fs::file_status cached_status = fs::status(cached, stat_error);
    const bool cached_exists = !stat_error && fs::exists(cached_status);

    v.source_kind = lowercase_trimmed(row.source);
    std::optional<std::string> patent_id;
    const DocumentSearchHit* hit = nullptr;
    if (v.source_kind == "paper") {
      if (auto param = url_query_param(row.url, "paperId")) {
        if (std::string id = lowercase_trimmed(*param); !id.empty()) v.paper_id = std::move(id);
      }
    } else {
      // An explicit `patentId` parameter wins over a number recognised in the URL text. The id is
      // lowercased to match the lookup's keys.
      std::optional<std::string> found = url_query_param(row.url, "patentId");
      if (!found) found = patent_id_from_url(row.url);
      if (found) {
        if (std::string id = lowercase_trimmed(*found); !id.empty()) patent_id = std::move(id);
      }
      if (patent_id) hit = lookup.find_by_patent_id(*patent_id);
    }
    // The URL is the second way to find a hit, and the only one for papers.
    if (hit == nullptr) hit = lookup.find_by_url(row.url);

    const std::string row_url = std::string(trim(row.url));
    v.canonical_url = !row_url.empty() ? row_url : hit != nullptr ? hit->url : std::string();
    v.patent_id = patent_id ? patent_id : hit != nullptr ? nonblank(hit->patent_id) : std::nullopt;
    // A patent number on the row decides even when it is blank; the search hit is consulted only
    // when the row has none.
    v.patent_number = row.patent_number ? nonblank(row.patent_number) : hit != nullptr ? nonblank(hit->patent_number) : std::nullopt;
    v.source_identity = document_source_identity(v.patent_id, v.paper_id, v.patent_number, v.canonical_url);
    std::vector<std::string> candidates;
    for (const std::string& candidate : {v.canonical_url, row_url, hit != nullptr ? hit->url : std::string()}) {
      if (!trim(candidate).empty()) candidates.push_back(candidate);
    }

    // Images are registered before success is tested, so a failed row gets references too. One is
    // added per URL, which is why `image_refs.front()` below exists whenever there are URLs.
    for (std::size_t position = 0; position < v.image_urls.size(); ++position) {
      const std::string& image_url = v.image_urls[position];
      v.image_refs.push_back(register_fetched_image(runtime, stem, position, image_url, image_mime_from_url(image_url)).image_ref);
    }
    if (!counters.first_image_url && !v.image_urls.empty()) {
      counters.first_image_url = v.image_urls.front();
      counters.first_image_ref = v.image_refs.front();
    }

    // A failed row appears in the results but not in the index, and the loop goes on with the next
    // row.
    if (!row.success) {
      ++counters.failed;
      results.push_back(fetch_result_row_json(v, manifest_path));
      continue;
    }
    // On a cache hit the row's `markdown` is not even decoded, so the cached text wins over newly
    // delivered text.
    if (!cached_exists) {
      Result<std::string> bytes = decode_fetch_payload(row.markdown, row.compress);
      if (!bytes) return fail(std::move(bytes.error()));
      // A document that is not text would fail every later read of this stem; it is refused
      // before anything is kept.
      if (!is_valid_utf8(*bytes)) return fail(std::string("stream did not contain valid UTF-8"));
      if (Status written = write_file_replace(cached, *bytes); !written) return fail(std::move(written.error()));
      v.status = "fetched";
      ++counters.fetched;
    } else {
      v.status = "cache_hit";
      ++counters.cache_hits;
    }
    if (Status copied = copy_cached_document_with_meta(cached, session_copy); !copied) return fail(std::move(copied.error()));
    // Hash, size and sections come from the session copy, which may be older than the cached file
    // because an existing copy is not overwritten.
    Result<std::string> text = read_file_text(session_copy);
    if (!text) return fail(std::move(text.error()));
    const std::string when = rfc3339_utc_offset(now());
    v.sha256 = sha256_hex(*text);
    v.size_bytes = text->size();
    v.global_cache_path = path_to_string_lossy(cached);
    v.session_file_path = path_to_string_lossy(session_copy);

    // The record is rebuilt on a cache hit as well, so `downloaded_at` is then the time of this
    // call.
    DocumentMetadata record;
    record.source_kind = v.source_kind;
    record.source_identity = v.source_identity;
    record.patent_id = v.patent_id;
    record.paper_id = v.paper_id;
    record.patent_number = v.patent_number;
    record.canonical_url = nonblank(v.canonical_url);
    record.canonical_url_candidates = std::move(candidates);
    record.url = v.canonical_url;
    record.downloaded_at = when;
    record.file_size = text->size();
    record.char_count = text->size();
    record.line_count = count_text_lines(*text);
    record.sections = scan_markdown_sections(*text);
    // An unwritable metadata file leaves the document usable; readers treat it as absent.
    (void)write_document_metadata(cached, record);
    (void)write_document_metadata(session_copy, record);

    index_items.push_back(fetch_index_item_json(v, stem, when));
    results.push_back(fetch_result_row_json(v, manifest_path));
  }

  // Written after all rows, so a call that fails midway leaves the previous index in place.
  Result<fs::path> index_path = write_fetch_index(session_dir, index_items);
  if (!index_path) return fail(std::move(index_path.error()));

  Json summary = Json::object();
  summary["cache_hit_count"] = counters.cache_hits;
  summary["failed_count"] = counters.failed;
  summary["fetched_count"] = counters.fetched;
  summary["first_image_ref"] = optional_json_text(counters.first_image_ref);
  summary["first_image_url"] = optional_json_text(counters.first_image_url);
  summary["image_request_state"] = call_image_state(include_images, counters);
  summary["images_requested"] = include_images;
  summary["key_type"] = std::string(key_type);
  summary["manifest_path"] = path_to_string_lossy(*index_path);
  summary["requested_keys"] = requested_keys;
  summary["results"] = std::move(results);
  summary["rows_requested_but_empty"] = counters.rows_requested_but_empty;
  summary["rows_with_images"] = counters.rows_with_images;
  // One failed row makes this false, while a call with no rows at all counts as successful.
  summary["success"] = counters.failed == 0;
  summary["success_count"] = counters.fetched + counters.cache_hits;
  summary["tool_name"] = std::string(tool_name);
  // Keys that got no row still count: three requested keys and two rows give a total of 3, while
  // the success and failure counts add up to 2.
  summary["total"] = std::max<std::uint64_t>(requested_keys.size(), rows.size());
  summary["total_image_count"] = counters.total_images;
  return summary;
}

}  // namespace halvet
