/*
 * Runs HTTP requests over libcurl, blocking the caller until each one ends. fetch and fetch_stream
 * both enter perform, which validates the request and loops over redirects; every hop is one
 * run_hop that drives a multi handle while the callbacks fill a Hop with the head, the body and
 * the reason for any early stop. Redirects, cookies, proxy choice, the private address rule and
 * all time limits but the connect limit are handled here instead of by libcurl. Connections stay
 * with the calling thread, and only resolved names and TLS sessions are shared between threads.
 */
#include "infra/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "infra/curl_url.h"
#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/text.h"
#include "infra/version.h"

namespace halvet::http {

namespace {

// The client's error text for a stop request.
std::string cancelled_error() { return concat(kRequestCancelled, ": request cancelled"); }

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kAllowedProtocols = "http,https";

std::string lower(std::string_view s) { return ascii_lower(s); }
bool iequals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The end also loses CR and LF, while the front loses only spaces and tabs.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token (method and header names).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_redirect_status(int status) {
  // 300 and 304 are left out, so such answers are returned to the caller like any other status.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string ms_text(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// run_hop builds its messages with these markers, and is_head_timeout and is_body_pause_timeout
// search for them. Sharing the constants keeps the writer and the readers of the text in step.
constexpr std::string_view kHeadTimeoutMarker = " timed out: no response head within ";
constexpr std::string_view kBodyPauseMarker = " timed out: the body paused for ";

// curl_global_init is run once per process; its outcome is remembered.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  // A failed start is not retried: each later caller gets the same error code back.
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// ---- URLs -----------------------------------------------------------------------------

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  // Scheme and host are stored in lower case and parse_url always fills in the port, so https
  // without a port and https with port 443 on the same host are one origin.
  bool operator==(const Origin&) const = default;
  std::string authority() const { return host + ":" + port; }
};

struct Url {
  std::string text;
  Origin origin;
};

// Parses `target`, resolved against `base` when base is given (a Location value), and
// accepts only http and https.
Result<Url> parse_url(const std::string* base, const std::string& target) {
  const std::string what = base ? "redirect to " : "";
  CurlUrlPtr u(curl_url());
  if (!u) return fail("out of memory parsing a URL");
  // Once the base is in the handle, the next set resolves the target against it: "c" against a
  // base path of "/a/b" gives "/a/c", and a full URL replaces everything.
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
    return fail("invalid URL");
  // The flag lets a scheme unknown to libcurl through the parser, so that the check below can
  // refuse it by name instead of with a general parse error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(what + "invalid URL: " + curl_url_strerror(rc));
  auto scheme = curl_url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return fail(what + "invalid URL: no scheme");
  std::string s = lower(*scheme);
  if (s != "http" && s != "https")
    return fail(what + "unsupported URL scheme \"" + s + "\": only http and https are allowed");
  auto host = curl_url_part(u.get(), CURLUPART_HOST);
  // The flag yields the scheme's usual port when the URL names none; comparing origins depends on
  // a port always being there.
  auto port = curl_url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto text = curl_url_part(u.get(), CURLUPART_URL);
  if (!host || host->empty() || !port || !text) return fail(what + "invalid URL: no host");
  return Url{*text, Origin{s, lower(*host), *port}};
}

// ---- proxies ----------------------------------------------------------------------------

// The first of the variables that is set; a set but empty one ends the search (libcurl's rule).
std::optional<std::string> first_env(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (auto value = env_get(name)) return value;
  return std::nullopt;
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string_view without_trailing_dot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

// An address text as 16 bytes (IPv4 as IPv4-mapped IPv6) and the length of its own form in
// bits; none for a name.
std::optional<std::pair<std::array<unsigned char, 16>, int>> address_bytes(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not guarantee.
  const std::string owned(text);
  std::array<unsigned char, 16> bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, owned.c_str(), &v4) == 1) {
    // Bytes 10 and 11 set to 0xff with the IPv4 address in bytes 12 to 15 make the IPv4-mapped
    // form. The returned 32 or 128 still tells which family the text was written in.
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return std::pair{bytes, 32};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, owned.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return std::pair{bytes, 128};
  }
  return std::nullopt;
}

// One no_proxy entry against a host, as libcurl matches them: "*" every host; an address
// (with an optional "/bits" prefix length) by value; a name (a leading "." ignored) as the
// host itself or a domain above it; letter case and trailing dots ignored.
bool no_proxy_entry_matches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  entry = without_trailing_dot(without_brackets(entry));
  // Once the host is an address, only address entries can match it; the domain rules further down
  // are for names.
  if (const auto address = address_bytes(host)) {
    int bits = address->second;
    std::string_view net = entry;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      const auto parsed = parse_decimal_u64(entry.substr(slash + 1));
      // A prefix length beyond the family's own, such as /33 for IPv4, makes the entry match
      // nothing.
      if (!parsed || *parsed > static_cast<std::uint64_t>(bits)) return false;
      bits = static_cast<int>(*parsed);
      net = entry.substr(0, slash);
    }
    const auto network = address_bytes(net);
    if (!network || network->second != address->second) return false;
    const int skip = address->second == 32 ? 96 : 0;
    for (int bit = 0; bit < bits; ++bit) {
      const int at = skip + bit;
      const int mask = 0x80 >> (at % 8);
      if ((address->first[at / 8] & mask) != (network->first[at / 8] & mask)) return false;
    }
    return true;
  }
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (ascii_iequals(entry, host)) return true;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com", where
  // index 3 is the dot, but not "badexample.com", where index 2 is "d".
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         ascii_iequals(host.substr(host.size() - entry.size()), entry);
}

// "localhost" or a name under it (the caller drops brackets and a trailing dot).
bool local_host_name(std::string_view host) {
  constexpr std::string_view kUnder = ".localhost";
  return ascii_iequals(host, "localhost") ||
         (host.size() > kUnder.size() && ascii_iequals(host.substr(host.size() - kUnder.size()), kUnder));
}

bool loopback_host(std::string_view host) {
  if (local_host_name(host)) return true;
  const auto address = address_bytes(host);
  if (!address) return false;
  const auto& b = address->first;
  static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (address->second == 32) return b[12] == 127;
  return std::equal(b.begin(), b.end(), loopback6);
}

// The proxy libcurl would take for this origin from the environment: <scheme>_proxy (for
// https also HTTPS_PROXY; http_proxy only in lower case), else all_proxy or ALL_PROXY;
// none when no_proxy (or NO_PROXY) names the host. Loopback hosts are always reached
// directly. The choice is then set explicitly, so the private address rule knows it.
std::optional<std::string> proxy_for(const Origin& origin) {
  const std::string_view host = without_trailing_dot(without_brackets(origin.host));
  if (loopback_host(host)) return std::nullopt;
  std::optional<std::string> proxy = origin.scheme == "https" ? first_env({"https_proxy", "HTTPS_PROXY"})
                                                               : first_env({"http_proxy"});
  if (!proxy) proxy = first_env({"all_proxy", "ALL_PROXY"});
  // An empty https_proxy means a direct connection even when all_proxy is set, because first_env
  // returned the empty value and all_proxy was never asked.
  if (!proxy || trim(*proxy).empty()) return std::nullopt;
  if (const auto no_proxy = first_env({"no_proxy", "NO_PROXY"})) {
    std::string_view rest = *no_proxy;
    while (!rest.empty()) {
      // Entries may be separated by commas, spaces or both. ", " yields an empty entry between the
      // two characters, which is skipped below.
      const std::size_t cut = rest.find_first_of(", ");
      const std::string_view entry = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      if (!entry.empty() && no_proxy_entry_matches(entry, host)) return std::nullopt;
    }
  }
  return std::string(trim(*proxy));
}

// ---- libcurl handles ----------------------------------------------------------------

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    // The easy handle goes first, because its connections live in the multi handle, which must
    // still exist at that moment.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  bool ensure() {
    // Each handle is made only when missing, so a call after a partial failure retries just the
    // half that failed.
    if (!multi) multi = curl_multi_init();
    if (!easy) easy = curl_easy_init();
    return multi && easy;
  }
};

// One process-wide cache of resolved names and TLS sessions that every handle uses.
// Connections themselves stay per thread: libcurl documents sharing the connection cache
// between concurrent threads as unsafe.
class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    // Without a share object the client still works; configure_easy then leaves the option unset
    // and the handle uses its own caches.
    if (!share_) return;
    // The lock callbacks are installed before any data is marked as shared, because from then on
    // handles of several threads enter the caches through these mutexes.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;
  // Never cleaned up: handles of other threads may still use it at exit.
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[slot(data)].unlock();
  }
  static std::size_t slot(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    // Lock and unlock compute the slot in the same way, so even a value past the known kinds
    // releases the mutex it took.
    return i < kSlots ? i : 0;
  }
  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mutexes_[kSlots];
};

CURLSH* shared_caches() {
  static SharedCaches* caches = new SharedCaches();
  return caches->get();
}

// Each thread keeps one pair of handles, so its sequential requests reuse connections.
// A request made while that pair is busy (from inside a callback) gets a fresh pair.
thread_local Handles tl_handles;
thread_local bool tl_handles_busy = false;

class HandleLease {
 public:
  HandleLease() {
    // Reusing the thread's pair during a callback would re-enter a transfer that is still running,
    // so a nested request works on handles of its own and gives up connection reuse.
    if (!tl_handles_busy) {
      tl_handles_busy = true;
      shared_ = true;
      handles_ = &tl_handles;
    } else {
      own_ = std::make_unique<Handles>();
      handles_ = own_.get();
    }
  }
  ~HandleLease() {
    // Only the lease that took the thread's pair clears the flag. A nested lease ending first must
    // not mark the pair free while the outer transfer still uses it.
    if (shared_) tl_handles_busy = false;
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  // Null means libcurl could not create a handle. The pointer is valid only while the lease lives.
  Handles* get() { return handles_->ensure() ? handles_ : nullptr; }

 private:
  Handles* handles_ = nullptr;
  std::unique_ptr<Handles> own_;
  bool shared_ = false;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// ---- one hop ------------------------------------------------------------------------

enum class Halt { none, cancelled, too_large, receiver, follow_redirect, exception };

struct Hop {
  // Inputs.
  const StreamHandler* stream = nullptr;  // null: collect the body
  std::string* body = nullptr;
  // Zero means no limit; body_bytes enforces any other value.
  std::size_t cap = 0;
  bool follow_redirects = true;
  std::stop_token stop;
  CookieStore* cookies = nullptr;  // keeps the Set-Cookie lines of every head
  const std::string* url_text = nullptr;

  // What arrived.
  ResponseHead head;
  bool head_complete = false;
  bool head_delivered = false;
  std::size_t received = 0;
  Clock::time_point last_activity;
  Clock::time_point last_body;  // the head's arrival, then each body chunk's
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;

  // Records why the program itself ended the transfer. run_hop reads it before libcurl's result
  // code, which for such a stop only says that a callback failed.
  Halt halt = Halt::none;
  std::exception_ptr error;
  // The private address rule is in force for this hop; it refused an address.
  bool refuse_private = false;
  bool refused_private = false;
};

// Hands the head to the stream receiver; false aborts the transfer.
bool deliver_head(Hop& hop) {
  // Set before the receiver is called, so the head is handed over at most once even if the
  // receiver refuses it or throws.
  hop.head_delivered = true;
  hop.last_body = Clock::now();
  if (!hop.stream || !hop.stream->on_head) return true;
  try {
    if (hop.stream->on_head(hop.head)) return true;
    hop.halt = Halt::receiver;
  } catch (...) {
    hop.error = std::current_exception();
    hop.halt = Halt::exception;
  }
  return false;
}

size_t header_line(Hop& hop, char* data, size_t len) {
  // Trailer fields arrive through the same callback after the body. Ignoring them keeps a head
  // that was already delivered from changing.
  if (hop.head_complete) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: a 1xx block or the real response starts over.
    hop.head.headers.clear();
    // Stays 0 when the status line holds no number after its first space, so no status of an
    // earlier block leaks into this one.
    hop.head.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      hop.head.status = status;
    }
    return len;
  }
  if (line.empty()) {
    // A 1xx block ends with an empty line too, but the real head is still to come. The next status
    // line clears what this block collected.
    if (hop.head.status >= 100 && hop.head.status < 200) return len;  // interim response
    hop.head_complete = true;
    // Runs before the redirect test, so a cookie set by a redirect answer is stored in time for
    // the request that follows it.
    if (hop.cookies) hop.cookies->keep_from(*hop.url_text, hop.head.headers);
    if (hop.follow_redirects && is_redirect_status(hop.head.status) && hop.head.header("location")) {
      // The body of a redirect is never read; the next hop starts at once.
      hop.halt = Halt::follow_redirect;
      // Returning anything but the given length makes libcurl abort. Here the abort is intended,
      // and run_hop reports it as success because of the halt value.
      return 0;
    }
    return deliver_head(hop) ? len : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop.head.headers.empty()) {
    // Obsolete line folding: continues the previous value.
    auto& value = hop.head.headers.back().value;
    value += ' ';
    value += trim_ows(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Names are stored in lower case and values without surrounding blanks. A repeated field gets an
  // entry of its own, which matters for Set-Cookie, since its values cannot be joined.
  hop.head.headers.push_back(
      Header{lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

size_t body_bytes(Hop& hop, char* data, size_t len) {
  // Covers body bytes that arrive before any head was delivered, so a receiver sees its head
  // before the first chunk.
  if (!hop.head_delivered && !deliver_head(hop)) return 0;
  hop.last_body = Clock::now();
  hop.received += len;
  // Checked before the bytes are stored or passed on, so neither the collected body nor the stream
  // receiver ever gets more than cap bytes. With decompression on, the count is of decompressed
  // bytes.
  if (hop.cap != 0 && hop.received > hop.cap) {
    hop.halt = Halt::too_large;
    return 0;
  }
  if (!hop.stream) {
    hop.body->append(data, len);
    return len;
  }
  if (hop.stream->on_chunk && !hop.stream->on_chunk(std::string_view(data, len))) {
    hop.halt = Halt::receiver;
    return 0;
  }
  return len;
}

// No exception may cross libcurl's C frames: it is kept and rethrown after the transfer.
template <class Fn>
size_t guarded(void* user, size_t len, Fn fn) {
  auto& hop = *static_cast<Hop*>(user);
  // Counts as activity for the idle limit whether a header or body bytes arrived, and whatever the
  // handler then decides.
  hop.last_activity = Clock::now();
  try {
    return fn(hop);
  } catch (...) {
    hop.error = std::current_exception();
    hop.halt = Halt::exception;
    // libcurl takes any result other than len as failure. For a zero-length call 0 would read as
    // success, so 1 is returned.
    return len == 0 ? 1 : 0;
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  const size_t len = size * count;
  return guarded(user, len, [&](Hop& hop) { return header_line(hop, data, len); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  const size_t len = size * count;
  return guarded(user, len, [&](Hop& hop) { return body_bytes(hop, data, len); });
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& hop = *static_cast<Hop*>(user);
  // Bytes sent count as well as bytes received, so a long upload does not run into the idle limit
  // while it moves.
  if (dlnow != hop.last_dl || ulnow != hop.last_ul) {
    hop.last_dl = dlnow;
    hop.last_ul = ulnow;
    hop.last_activity = Clock::now();
  }
  if (hop.stop.stop_requested()) {
    hop.halt = Halt::cancelled;
    return 1;
  }
  return 0;
}

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty if none.
std::string declared_charset(std::string_view content_type) {
  std::string lowered = ascii_lower(content_type);
  std::string_view rest(lowered);
  // Each round drops everything up to the next ";" and looks at one parameter. 'text/html;
  // Charset="ISO-8859-1"' is lower-cased first and gives iso-8859-1 with the quotes removed.
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    std::string_view param = rest.substr(0, rest.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    if (!param.starts_with("charset=")) continue;
    param.remove_prefix(8);
    while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
    return std::string(param);
  }
  return {};
}

// Converts `bytes` from `charset` to UTF-8, each undecodable byte becoming U+FFFD. Nothing
// when the charset is unknown to the system.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open reports failure as the value -1 cast to its handle type, not as null.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Whatever was converted is kept before looking at the result, because iconv can fill part of
    // the buffer and still report an error.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) break;
    // The buffer was full, which is no fault of the input. The next round continues where in now
    // points, with an empty buffer.
    if (errno == E2BIG) continue;
    // One bad byte becomes one U+FFFD and decoding resumes at the next byte. A sequence cut off at
    // the end of the input gives a single U+FFFD however many bytes are left.
    append_utf8(out, U'\uFFFD');
    if (errno == EINVAL) break;  // truncated sequence at the end
    ++in;                        // EILSEQ: skip one byte
    --in_left;
  }
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);  // flush any shift state
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  iconv_close(cd);
  return out;
}

// ---- private address rule ----------------------------------------------------------------

bool private_v4(std::uint32_t a) {  // host byte order
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
  };
  return in(0x00000000, 8) ||   // "this network", 0.0.0.0
         in(0x0A000000, 8) ||   // 10/8
         in(0x64400000, 10) ||  // 100.64/10 carrier-grade NAT (also Alibaba's metadata service)
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local, 169.254.169.254 metadata included
         in(0xAC100000, 12) ||  // 172.16/12
         in(0xC0000000, 24) ||  // 192.0.0/24 protocol assignments
         in(0xC0A80000, 16) ||  // 192.168/16
         in(0xC6120000, 15) ||  // 198.18/15 benchmarking
         in(0xE0000000, 4) ||   // multicast
         in(0xF0000000, 4);     // reserved and broadcast
}

// Expects 16 bytes in network order. Forms that embed an IPv4 address are unpacked and passed to
// private_v4, so writing a private IPv4 address in IPv6 notation does not change the verdict.
bool private_v6(const unsigned char* b) {
  // ::/96: "::", "::1" and the deprecated IPv4-compatible ::a.b.c.d, which some stacks
  // still carry to the IPv4 address; none is a public destination.
  static const unsigned char zero[12] = {};
  if (std::equal(b, b + 12, zero)) return true;
  const auto v4_tail = [b] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  };
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, mapped)) return private_v4(v4_tail());
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b, b + 12, nat64)) return private_v4(v4_tail());
  // Every other form that carries an IPv4 address is judged by that address.
  const auto v4_at = [b](int i, int j, int k, int l) {
    return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[j]} << 16) | (std::uint32_t{b[k]} << 8) | b[l];
  };
  static const unsigned char translated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};  // ::ffff:0:0/96
  if (std::equal(b, b + 12, translated)) return private_v4(v4_tail());
  static const unsigned char local_nat64[6] = {0, 0x64, 0xff, 0x9b, 0, 0x01};  // 64:ff9b:1::/48
  // A local-use translation prefix: where its IPv4 address sits depends on the length the
  // site chose, and it never reaches a public address outside that site.
  if (std::equal(b, b + 6, local_nat64)) return true;
  if (b[0] == 0x20 && b[1] == 0x02) return private_v4(v4_at(2, 3, 4, 5));  // 6to4 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {            // Teredo 2001::/32
    // Teredo stores the client address with all its bits inverted, so a tail of f5ff:fffe means
    // 10.0.0.1. Bytes 4 to 7 hold the server's address, and either one being private is enough.
    const std::uint32_t client = ~v4_tail();
    return private_v4(v4_at(4, 5, 6, 7)) || private_v4(client);
  }
  if ((b[0] & 0xfe) == 0xfc) return true;                  // unique-local fc00::/7 (AWS metadata fd00:ec2::254)
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // site-local fec0::/10
  if (b[0] == 0xff) return true;                            // multicast
  return false;
}

bool private_sockaddr(const struct sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    // The socket structure keeps the address in network order, while private_v4 compares numbers
    // in host order.
    return private_v4(ntohl(in->sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return private_v6(in6->sin6_addr.s6_addr);
  }
  return true;  // any other family is not an internet address
}

// A host judged by its name: a local name or a private address written out (trailing dot
// ignored), or, with `resolve`, a name that resolves here to a private address, is
// refused. A name that does not resolve here is left to whoever connects (a proxy).
std::optional<std::string> named_host_refusal(std::string_view host, bool resolve) {
  const std::string_view bare = without_trailing_dot(without_brackets(host));
  // A host that is nothing but a dot or empty brackets leaves no name to judge and is refused.
  if (bare.empty()) return private_address_refusal(host);
  if (local_host_name(bare)) return private_address_refusal(host);
  // IPv4 comes as its IPv4-mapped form, which private_v6 judges by the IPv4 part.
  if (const auto address = address_bytes(bare)) {
    if (private_v6(address->first.data())) return private_address_refusal(host);
    // An address that passed needs no lookup, whatever resolve says.
    return std::nullopt;
  }
  if (!resolve) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(bare);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  bool refused = false;
  // One private address among the results is enough to refuse the name, since the party that
  // connects may pick any of them.
  for (const addrinfo* a = found; a != nullptr && !refused; a = a->ai_next) refused = private_sockaddr(a->ai_addr);
  ::freeaddrinfo(found);
  if (refused) return private_address_refusal(host);
  return std::nullopt;
}

struct HopRequest {
  // The pointers borrow from perform's frame and are valid for one run_hop call only.
  const Url* url = nullptr;
  const std::string* method = nullptr;
  const Headers* headers = nullptr;
  const std::string* body = nullptr;
  const Options* options = nullptr;
  std::optional<Clock::time_point> deadline;
  // Counted from the start of the whole request, like deadline, so redirects use up the same
  // allowance instead of starting a new one.
  std::optional<Clock::time_point> head_deadline;
};

Result<SlistPtr> build_header_list(const Headers& headers, const Options& options) {
  SlistPtr list;
  auto add = [&](const std::string& line) -> bool {
    // Append returns the first node of the list, which is usually the pointer already held. The
    // old ownership is released before reset, or reset would free the very list it is given. When
    // append fails, the old list is untouched and still owned.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  bool has_expect = false;
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& h : headers) {
    if (iequals(h.name, "expect")) has_expect = true;
    if (iequals(h.name, "content-type")) has_content_type = true;
    if (iequals(h.name, "accept")) has_accept = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return fail("out of memory");
  }
  // No "Expect: 100-continue" round trip, and no made-up form content type for bodies.
  if (!has_expect && !add("Expect:")) return fail("out of memory");
  if (!has_content_type && !add("Content-Type:")) return fail("out of memory");
  // "Accept:" with nothing after it removes libcurl's own Accept line.
  if (!options.default_accept && !has_accept && !add("Accept:")) return fail("out of memory");
  return list;
}

void set_method(CURL* easy, const std::string& method, const std::string& body) {
  if (method == "HEAD") {
    // NOBODY makes libcurl send HEAD and expect no body; a request body given with HEAD is not
    // sent.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  // POST, PUT and PATCH count as having a body even when it is empty, so that they go out with an
  // explicit length of zero.
  const bool has_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (!has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps this pointer instead of copying the bytes, so the body string must stay alive
    // and unchanged until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // The options above choose how the transfer behaves, and this changes only the word that is
  // sent: PUT runs as a POST named PUT, and DELETE without a body as a GET named DELETE. The
  // second branch restores GET when a body switched the transfer to POST.
  if (method != "GET" && method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  else if (method == "GET" && has_body) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
}

std::string curl_failure(CURLcode code, const char* errbuf, const Origin& origin, const Options& options) {
  // The error buffer holds the more specific text when libcurl filled it; otherwise the general
  // text of the code is used.
  const std::string detail = (errbuf && *errbuf) ? std::string(errbuf) : curl_easy_strerror(code);
  const std::string where = origin.authority();
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not resolve host " + origin.host + ": " + detail;
    case CURLE_COULDNT_CONNECT:
      return "could not connect to " + where + ": " + detail;
    case CURLE_OPERATION_TIMEDOUT:
      // The wrapper enforces the total and idle limits itself, so libcurl only ever
      // times out the connect phase.
      return "connecting to " + where + " timed out after " + ms_text(options.connect_timeout);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return "TLS error with " + where + ": " + detail;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported URL scheme: " + detail;
    case CURLE_URL_MALFORMAT:
      return "invalid URL: " + detail;
    case CURLE_GOT_NOTHING:
      return "empty reply from " + where;
    default:
      return "request to " + where + " failed: " + detail;
  }
}

// URL, protocol, TLS, proxy, user-agent, method, body and header options shared by every
// transfer; no callbacks, no redirects followed by libcurl.
// Returns whether the transfer goes through a proxy.
bool configure_easy(CURL* easy, const Url& url, const std::string& method, curl_slist* header_list,
                    const std::string& body, const Options& opt, char* errbuf) {
  // Clears every option left by the previous request, so callers must set their own options after
  // this call. Open connections survive a reset, which is what lets a thread reuse them.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.text.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate name the requested host; the peer check above covers only the
  // chain of trust.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opt.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The proxy is decided here; libcurl's own reading of the environment is switched off
  // ("" is no proxy, and no host skips the one given).
  const std::optional<std::string> proxy = proxy_for(url.origin);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (CURLSH* share = shared_caches()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  // Zero would select libcurl's own default limit, so a zero or negative setting becomes 1 ms.
  long connect_ms = static_cast<long>(std::max<milliseconds::rep>(opt.connect_timeout.count(), 1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  const std::string user_agent =
      opt.user_agent.empty() ? "Halvet-Desktop/" + std::string(kAppVersion) : opt.user_agent;
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  // An empty string offers every encoding this libcurl was built with, and the body callback then
  // receives decoded bytes.
  if (opt.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  set_method(easy, method, body);
  // run_hop needs this answer because with a proxy the socket's address is the proxy's and says
  // nothing about the target.
  return proxy.has_value();
}

// Runs one request without following redirects. On success hop.halt is none or
// follow_redirect.
curl_socket_t open_checked_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(user);
  // libcurl calls this with the exact address it is about to connect to, so the verdict holds for
  // the connection itself and not for an earlier lookup. A refusal fails this address only, and
  // libcurl may go on to the host's next one.
  if (hop.refuse_private && private_sockaddr(&address->addr)) {
    hop.refused_private = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

bool host_allowed(const Options& opt, std::string_view host) {
  // Bracketed IPv6 hosts are compared without their brackets too.
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // An entry must equal the whole host, apart from letter case and surrounding white space. It
  // does not cover names below it.
  return std::any_of(opt.private_address_allowed_hosts.begin(), opt.private_address_allowed_hosts.end(),
                     [&](const std::string& allowed) {
                       return ascii_iequals(trim(allowed), host) || ascii_iequals(trim(allowed), bare);
                     });
}

// Performs one request and leaves what arrived in hop. Success covers both a complete answer and a
// redirect that perform has to follow; hop.halt tells them apart. Exceptions thrown by the
// receiver come out of here once libcurl has let go of the transfer.
Status run_hop(Handles& handles, const HopRequest& req, Hop& hop) {
  CURL* easy = handles.easy;
  CURLM* multi = handles.multi;
  const Options& opt = *req.options;

  auto list = build_header_list(*req.headers, opt);
  if (!list) return fail(list.error());

  char errbuf[CURL_ERROR_SIZE] = {};
  const bool proxied = configure_easy(easy, *req.url, *req.method, list->get(), *req.body, opt, errbuf);
  // These must follow configure_easy, whose reset would wipe them. They all get the same Hop, so
  // the callbacks and the loop below share one state.
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  // libcurl skips the progress callback by default, and without it neither upload activity nor a
  // stop request would be noticed from inside a transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  // The head limit bounds the connect phase too; a connect cut short by it is reported
  // as the head limit's failure.
  bool connect_capped_by_head = false;
  if (req.head_deadline) {
    // Can be zero or negative when earlier hops used up the allowance; the maximum with 1 below
    // then makes the connect phase fail almost at once instead of selecting the default limit.
    const auto left = std::chrono::ceil<milliseconds>(*req.head_deadline - Clock::now());
    if (left < opt.connect_timeout) {
      connect_capped_by_head = true;
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<milliseconds::rep>(left.count(), 1)));
    }
  }
  // A host on the allowed list is exempt from everything in this block, including the demand for a
  // fresh connection.
  hop.refuse_private = opt.refuse_private_addresses && !host_allowed(opt, req.url->origin.host);
  if (hop.refuse_private) {
    // Through a proxy the socket leads to the proxy, which the user chose: the target is
    // judged by its name (resolved here too) before anything is sent. Directly, the name
    // is judged as written and the socket's address once it is known.
    if (auto refused = named_host_refusal(req.url->origin.host, proxied)) {
      // errbuf and the header list die with this frame.
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      return fail(std::move(*refused));
    }
    if (!proxied) {
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
    }
    // A kept-alive connection was checked for another request, if at all.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }

  diag(DiagLevel::debug, "http " + *req.method + " " + req.url->origin.authority());

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail("could not start the request");
  hop.last_activity = Clock::now();
  CURLcode code = CURLE_OK;
  bool done = false;
  bool total_timed_out = false;
  bool idle_timed_out = false;
  bool head_timed_out = false;
  bool body_paused = false;
  std::string multi_error;
  {
    // A stop request wakes the wait at once instead of at the next poll.
    std::stop_callback wake(hop.stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      // Does whatever work is ready without blocking. The header, body and progress callbacks run
      // inside this call, on the calling thread.
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          done = true;
        }
      }
      // Looks for a finished transfer before the stop request, so an answer that completed in this
      // round is not thrown away unless a callback had already recorded a halt.
      if (done || hop.halt != Halt::none) break;
      if (hop.stop.stop_requested()) {
        hop.halt = Halt::cancelled;
        break;
      }
      const auto now = Clock::now();
      // An upper bound for one sleep. Each limit below can only shorten it, so the loop wakes in
      // time for whichever comes first.
      milliseconds wait{1000};
      if (req.deadline) {
        if (now >= *req.deadline) {
          total_timed_out = true;
          break;
        }
        // Rounded up so that the wait does not end just before the deadline: with 0.4 ms left it
        // sleeps 1 ms, not 0.
        wait = std::min(wait, std::chrono::ceil<milliseconds>(*req.deadline - now));
      }
      // Stops applying once the head is delivered. A redirect's head is not delivered, so the
      // limit runs on across the whole chain until the final head.
      if (req.head_deadline && !hop.head_delivered) {
        if (now >= *req.head_deadline) {
          head_timed_out = true;
          break;
        }
        wait = std::min(wait, std::chrono::ceil<milliseconds>(*req.head_deadline - now));
      }
      // Measured from the head's arrival or the last body chunk. Unlike the idle limit below it is
      // not extended by other traffic, such as upload progress.
      if (hop.head_delivered && opt.body_pause_timeout.count() > 0) {
        const auto pause_end = hop.last_body + opt.body_pause_timeout;
        if (now >= pause_end) {
          body_paused = true;
          break;
        }
        wait = std::min(wait, std::chrono::ceil<milliseconds>(pause_end - now));
      }
      // Zero switches this limit off. on_progress and the data callbacks move last_activity
      // forward, so any traffic in either direction restarts it.
      if (opt.idle_timeout.count() > 0) {
        const auto idle_end = hop.last_activity + opt.idle_timeout;
        if (now >= idle_end) {
          idle_timed_out = true;
          break;
        }
        wait = std::min(wait, std::chrono::ceil<milliseconds>(idle_end - now));
      }
      wait = std::max(wait, milliseconds{1});
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
    }
  }
  // Detaches the transfer however the loop ended, so the pair can serve the next hop. The multi
  // handle lives on and keeps reusable connections open.
  curl_multi_remove_handle(multi, easy);
  // errbuf and the header list die with this frame; make sure the handle forgets them.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  const std::string where = req.url->origin.authority();
  // The halt reason comes first because a stop by a callback also leaves a libcurl error in code,
  // and that error would hide the real cause.
  switch (hop.halt) {
    case Halt::cancelled: return fail(cancelled_error());
    // Thrown only now, after the handle has been detached and cleaned of pointers into this frame,
    // so it remains usable.
    case Halt::exception: std::rethrow_exception(hop.error);
    case Halt::receiver: return fail(std::string(kAbortedByReceiver));
    case Halt::too_large:
      return fail("response too large: more than " + std::to_string(hop.cap) + " bytes from " + where);
    case Halt::follow_redirect: return ok();
    case Halt::none: break;
  }
  // Both ways of hitting the head limit give the same message: the loop's own check, and a connect
  // timeout that had been shortened to fit the limit.
  if (head_timed_out || (code == CURLE_OPERATION_TIMEDOUT && connect_capped_by_head))
    return fail(concat("request to ", where, kHeadTimeoutMarker, ms_text(opt.head_timeout)));
  if (body_paused) return fail(concat("request to ", where, kBodyPauseMarker, ms_text(opt.body_pause_timeout)));
  if (total_timed_out)
    return fail("request to " + where + " timed out after " + ms_text(opt.total_timeout) + " (total time limit)");
  if (idle_timed_out)
    return fail("request to " + where + " timed out: nothing received for " + ms_text(opt.idle_timeout));
  if (!multi_error.empty()) return fail("request to " + where + " failed: " + multi_error);
  // The refusal counts only if the transfer failed. When libcurl was refused one address but
  // connected to another, the answer stands.
  if (code != CURLE_OK && hop.refused_private) return fail(private_address_refusal(req.url->origin.host));
  if (code != CURLE_OK) return fail(curl_failure(code, errbuf, req.url->origin, opt));
  // A transfer can end well without its head having been handed over. The receiver still gets it
  // here, and its refusal or exception is treated as it would be during the transfer.
  if (!hop.head_delivered && !deliver_head(hop)) {
    if (hop.halt == Halt::exception) std::rethrow_exception(hop.error);
    return fail(std::string(kAbortedByReceiver));
  }
  return ok();
}

Status validate(const Request& request) {
  if (!is_token(request.method)) return fail("invalid HTTP method \"" + request.method + "\"");
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return fail("invalid header name \"" + h.name + "\"");
    // A line break would end the header early and turn the rest into another one. The explicit
    // length 3 is needed because the NUL would otherwise end the set of characters.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("invalid value for header " + h.name + ": line breaks and NUL are not allowed");
    // A tab is allowed, and so are bytes from 0x80 up; the cast keeps those from looking negative
    // and being taken for control characters.
    if (std::any_of(h.value.begin(), h.value.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }))
      return fail("invalid value for header " + h.name + ": control characters are not allowed");
  }
  return ok();
}

// The headers perform drops when a redirect leads away from the first origin.
bool is_credential_header(std::string_view name) { return iequals(name, "authorization") || iequals(name, "cookie"); }

// These describe a body, so they must go when a redirect turns the request into a GET without one.
bool is_body_header(std::string_view name) {
  return iequals(name, "content-type") || iequals(name, "content-length") || iequals(name, "content-encoding") ||
         iequals(name, "transfer-encoding");
}

// The redirect loop shared by both modes.
Result<ResponseHead> perform(const Request& request, const StreamHandler* stream, std::string* body,
                             std::stop_token stop) {
  if (stop.stop_requested()) return fail(cancelled_error());
  if (auto valid = validate(request); !valid) return fail(valid.error());
  if (global_init() != CURLE_OK) return fail("could not initialise libcurl");
  auto first = parse_url(nullptr, request.url);
  if (!first) return fail(first.error());

  const Options& opt = request.options;
  if (opt.https_only && first->origin.scheme != "https")
    return fail("unsupported URL scheme \"" + first->origin.scheme + "\": only https is allowed");
  std::optional<Clock::time_point> deadline;
  // Set once before the loop, so the total limit covers all redirects together. A limit of zero
  // leaves the deadline empty, meaning none.
  if (opt.total_timeout.count() > 0) deadline = Clock::now() + opt.total_timeout;
  std::optional<Clock::time_point> head_deadline;
  if (opt.head_timeout.count() > 0) head_deadline = Clock::now() + opt.head_timeout;

  HandleLease lease;
  Handles* handles = lease.get();
  if (!handles) return fail("could not create a libcurl handle");

  Url url = std::move(*first);
  // Redirects are compared with this first origin, not with the previous hop's.
  const Origin origin = url.origin;
  std::string method = request.method;
  Headers headers = request.headers;
  std::string hop_body = request.body;
  int redirects = 0;
  // With a limit of 5 the sixth redirect fails; zero or a negative value makes the first one fail.
  const int limit = std::max(opt.max_redirects, 0);

  for (;;) {
    if (stop.stop_requested()) return fail(cancelled_error());
    if (deadline && Clock::now() >= *deadline)
      return fail("request to " + url.origin.authority() + " timed out after " + ms_text(opt.total_timeout) +
                  " (total time limit)");

    Hop hop;
    hop.stream = stream;
    hop.body = body;
    hop.cap = opt.max_response_bytes;
    hop.follow_redirects = opt.follow_redirects;
    hop.stop = stop;
    hop.cookies = opt.cookies.get();
    hop.url_text = &url.text;
    // A fresh start for each hop, so the caller's text holds bytes of the final answer only.
    if (body) body->clear();
    // The store's cookies for this hop's URL go out with it; a redirect asks again.
    Headers hop_headers;
    const Headers* send_headers = &headers;
    if (opt.cookies) {
      if (std::string cookie = opt.cookies->header_for(url.text); !cookie.empty()) {
        // The cookie goes into a copy, so it is not carried along in headers to a later hop with a
        // different URL.
        hop_headers = headers;
        hop_headers.push_back({"Cookie", std::move(cookie)});
        send_headers = &hop_headers;
      }
    }
    HopRequest req{&url, &method, send_headers, &hop_body, &opt, deadline, head_deadline};
    if (auto st = run_hop(*handles, req, hop); !st) return fail(st.error());

    if (hop.halt != Halt::follow_redirect) {
      // The address after all redirects, which may differ from the one requested.
      hop.head.url = url.text;
      return std::move(hop.head);
    }

    if (redirects >= limit)
      return fail("too many redirects: more than " + std::to_string(limit) + " (from " + url.origin.authority() + ")");
    ++redirects;
    const int status = hop.head.status;
    // header_line asks for a redirect only when a Location header is present, so the dereference
    // is valid. The value may be relative and is resolved against the URL just fetched.
    auto next = parse_url(&url.text, std::string(*hop.head.header("location")));
    if (!next) return fail(next.error());
    if (opt.https_only && next->origin.scheme != "https")
      return fail("redirect to a non-HTTPS URL refused: " + next->origin.authority());

    if (next->origin != origin && opt.refuse_cross_origin_redirects) {
      return fail(cross_origin_redirect_refusal(origin.authority(), next->origin.authority()));
    }
    if (next->origin != origin) {
      // Removed from the working list for good: if a later redirect leads back to the first
      // origin, these headers are not restored.
      std::erase_if(headers, [](const Header& h) { return is_credential_header(h.name); });
    }
    // 303 turns everything but HEAD into GET, and 301 and 302 do so for POST only. A PUT answered
    // with 302 stays a PUT, and 307 and 308 always repeat the method and body.
    const bool to_get = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
    if (to_get) {
      method = "GET";
      hop_body.clear();
      std::erase_if(headers, [](const Header& h) { return is_body_header(h.name); });
    }
    url = std::move(*next);
  }
}

}  // namespace

std::string cross_origin_redirect_refusal(std::string_view from, std::string_view to) {
  return concat("redirect to another origin refused: ", from, " to ", to);
}

// Codes without an entry, such as 299 or 306, give nothing, so the caller has to cope with a
// status that has no phrase.
std::optional<std::string_view> http_status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// The result is in lower case, and an IPv6 host keeps its square brackets, which callers must
// strip before parsing it as an address.
std::optional<std::string> url_host(std::string_view url) {
  if (global_init() != CURLE_OK) return std::nullopt;
  CurlUrlPtr u = parse_curl_url(url);
  if (!u) return std::nullopt;
  auto host = curl_url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return lower(*host);
}

// Recognises run_hop's message by its text, so the opening words here and there must stay the
// same.
bool is_head_timeout(std::string_view text) {
  return text.starts_with("request to ") && text.find(kHeadTimeoutMarker) != std::string_view::npos;
}

bool is_body_pause_timeout(std::string_view text) {
  return text.starts_with("request to ") && text.find(kBodyPauseMarker) != std::string_view::npos;
}

// ---- cookie store ----------------------------------------------------------------------

struct CookieStore::Impl {
  struct Cookie {
    std::string name, value;
    std::string domain;  // lower-cased host, or the Domain attribute without its dot
    bool host_only = true;
    std::string path;
    bool secure = false;
    std::optional<std::time_t> expires;
  };
  struct Target {
    std::string scheme, host, path;
  };

  mutable std::mutex mutex;
  std::vector<Cookie> cookies;  // in the order they were first set

  static std::optional<Target> target(std::string_view url) {
    if (global_init() != CURLE_OK) return std::nullopt;
    CurlUrlPtr u(curl_url());
    // Copied because libcurl needs a terminated string.
    const std::string text(url);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = curl_url_part(u.get(), CURLUPART_SCHEME);
    auto host = curl_url_part(u.get(), CURLUPART_HOST);
    auto path = curl_url_part(u.get(), CURLUPART_PATH);
    if (!scheme || !host || host->empty()) return std::nullopt;
    return Target{lower(*scheme), lower(*host), path && !path->empty() ? *path : "/"};
  }

  static bool domain_matches(const Cookie& c, const std::string& host) {
    if (host == c.domain) return true;
    // A host_only cookie goes back to exactly the host that set it. With a Domain attribute of
    // "example.com" it also goes to "a.example.com", but not to "badexample.com", because a dot
    // must stand before the suffix.
    return !c.host_only && host.size() > c.domain.size() && host.ends_with(c.domain) &&
           host[host.size() - c.domain.size() - 1] == '.';
  }

  static bool path_matches(const std::string& cookie_path, const std::string& path) {
    if (path == cookie_path) return true;
    // "/app" covers "/app/x" but not "/apple". The index is in range because the path starts with
    // the cookie's path and is not equal to it, so it is longer.
    return path.starts_with(cookie_path) && (cookie_path.ends_with('/') || path[cookie_path.size()] == '/');
  }

  // The directory of the request path: up to its last "/", "/" when that is the first.
  static std::string default_path(const std::string& path) {
    const auto slash = path.rfind('/');
    // "/a/b" gives "/a", and both "/a" and "/" give "/".
    if (!path.starts_with('/') || slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
  }

  // Parses one Set-Cookie line and stores, replaces or removes a cookie. Parsing works on local
  // data, so the lock is taken only for the change at the end.
  void keep(const Target& t, std::string_view line, std::time_t now) {
    std::string_view pair = line.substr(0, line.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    Cookie c;
    c.name = std::string(trim(pair.substr(0, eq)));
    c.value = std::string(trim(pair.substr(eq + 1)));
    if (c.name.empty()) return;
    c.domain = t.host;
    c.path = default_path(t.path);
    bool max_age_seen = false;
    // Skips the ";" after the pair. When the line ends with the pair there is nothing to skip, and
    // an unguarded substr would throw.
    std::string_view rest = line.size() > pair.size() ? line.substr(pair.size() + 1) : std::string_view();
    while (!rest.empty()) {
      std::string_view attr = rest.substr(0, rest.find(';'));
      rest = attr.size() < rest.size() ? rest.substr(attr.size() + 1) : std::string_view();
      const auto aeq = attr.find('=');
      const std::string key = lower(trim(attr.substr(0, aeq)));
      const std::string_view val = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
      if (key == "domain" && !val.empty()) {
        std::string domain = lower(val);
        while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
        if (domain.empty()) continue;
        Cookie probe;
        // A throwaway cookie lets domain_matches apply the same rule used for sending: the setting
        // host must be the named domain or lie below it.
        probe.domain = domain;
        probe.host_only = false;
        if (!domain_matches(probe, t.host)) return;  // a cookie for a foreign domain is refused
        c.domain = std::move(domain);
        c.host_only = false;
      } else if (key == "path" && val.starts_with('/')) {
        c.path = std::string(val);
      } else if (key == "secure") {
        c.secure = true;
      } else if (key == "max-age") {
        long long seconds = 0;
        auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), seconds);
        // The whole value must be a number. Trailing text or a number too large for long long
        // makes the attribute count as missing.
        if (ec != std::errc() || end != val.data() + val.size()) continue;
        max_age_seen = true;
        // Zero or less puts the expiry in the past, which deletes the cookie below. Larger values
        // are cut to 400 days, that is 34560000 seconds.
        c.expires = seconds <= 0 ? now - 1 : now + static_cast<std::time_t>(std::min<long long>(seconds, 400LL * 86400));
      } else if (key == "expires" && !max_age_seen) {
        const std::string date(val);
        const std::time_t when = curl_getdate(date.c_str(), nullptr);
        if (when != -1) c.expires = when;
      }
    }
    std::lock_guard lock(mutex);
    // Name, domain and path together identify a cookie. The old one is removed first, so an
    // already expired replacement acts as a deletion and a live one goes to the end of the list.
    std::erase_if(cookies, [&](const Cookie& old) {
      return old.name == c.name && old.domain == c.domain && old.path == c.path;
    });
    if (!c.expires || *c.expires > now) cookies.push_back(std::move(c));
  }
};

// The constructor and destructor are defined here because unique_ptr needs the complete Impl to
// destroy it.
CookieStore::CookieStore() : impl_(std::make_unique<Impl>()) {}
CookieStore::~CookieStore() = default;

std::string CookieStore::header_for(std::string_view url) const {
  const auto t = Impl::target(url);
  if (!t) return {};
  const std::time_t now = std::time(nullptr);
  std::vector<const Impl::Cookie*> matching;
  // Held until the function returns, because matching stores pointers into the vector, which a
  // concurrent keep could move or erase.
  std::lock_guard lock(impl_->mutex);
  for (const auto& c : impl_->cookies) {
    // Expired cookies are skipped but stay in the list; this function is const and only reads.
    if (c.expires && *c.expires <= now) continue;
    if (c.secure && t->scheme != "https") continue;
    if (!Impl::domain_matches(c, t->host) || !Impl::path_matches(c.path, t->path)) continue;
    matching.push_back(&c);
  }
  // Longer paths first, as browsers send them.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const Impl::Cookie* a, const Impl::Cookie* b) { return a->path.size() > b->path.size(); });
  std::string out;
  for (const auto* c : matching) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

void CookieStore::keep_from(std::string_view url, const Headers& response_headers) {
  std::optional<Impl::Target> t;
  const std::time_t now = std::time(nullptr);
  for (const auto& h : response_headers) {
    if (!iequals(h.name, "set-cookie")) continue;
    // The URL is parsed at the first Set-Cookie line, so a response without cookies costs no
    // parsing. If it cannot be parsed, none of the cookies is stored.
    if (!t) t = Impl::target(url);
    if (!t) return;
    impl_->keep(*t, h.value, now);
  }
}

std::string private_address_refusal(std::string_view host) {
  return "refused: " + std::string(host) + " resolves to a local or private address";
}

// Recognises the text of private_address_refusal by its two fixed parts; the wording of both
// functions has to change together.
bool is_private_address_refusal(std::string_view text) {
  return text.starts_with("refused: ") && text.ends_with(" resolves to a local or private address");
}

// Answers for a written-out address only. A host name is not looked up and gives false.
bool is_private_address_text(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return private_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return private_v6(v6.s6_addr);
  return false;
}

// Judges the host as it is written, without a name lookup, so it does not block on the network. A
// URL without a readable host gives no refusal here.
std::optional<std::string> private_host_refusal(std::string_view url, const Options& options) {
  if (!options.refuse_private_addresses) return std::nullopt;
  const std::optional<std::string> host = url_host(url);
  if (!host || host_allowed(options, *host)) return std::nullopt;
  std::string_view bare = *host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const bool local_name = bare == "localhost" || bare.ends_with(".localhost");
  if (local_name || is_private_address_text(bare)) return private_address_refusal(*host);
  return std::nullopt;
}

std::optional<std::string> named_target_refusal(std::string_view url, const Options& options) {
  if (!options.refuse_private_addresses) return std::nullopt;
  const std::optional<std::string> host = url_host(url);
  if (!host) return std::nullopt;
  // The allowed list is tried with and without a trailing dot, so an entry also covers the fully
  // qualified spelling of the same name.
  if (host_allowed(options, *host) || host_allowed(options, without_trailing_dot(*host))) return std::nullopt;
  // Unlike private_host_refusal this looks the name up, so it can block while the resolver works.
  return named_host_refusal(*host, true);
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  const std::string charset = content_type ? declared_charset(*content_type) : std::string();
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    // A charset the system does not know falls through, and the bytes are then read as UTF-8 with
    // ill-formed parts replaced.
    if (auto converted = convert_to_utf8(bytes, charset)) return sanitize_utf8(*converted);
  }
  return sanitize_utf8(bytes);
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // The first match wins; later headers of the same name are not seen through this function. The
  // view points into headers and is valid only as long as they are.
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Result<Response> fetch(const Request& request, std::stop_token stop) {
  Response response;
  auto head = perform(request, nullptr, &response.body, std::move(stop));
  if (!head) return fail(head.error());
  // Assigns just the head part of the response, because perform has already written the body
  // straight into response.body.
  static_cast<ResponseHead&>(response) = std::move(*head);
  return response;
}

// Runs the handler's callbacks on the calling thread and returns when the transfer is over, so the
// handler need only outlive this call.
Result<ResponseHead> fetch_stream(const Request& request, const StreamHandler& handler, std::stop_token stop) {
  return perform(request, &handler, nullptr, std::move(stop));
}

// Prepares a handle that the caller runs. The returned pointer owns the header list, which libcurl
// does not copy, so it must outlive the transfer, as must errbuf and the request's body.
Result<std::shared_ptr<void>> prepare_easy_transfer(void* easy, const Request& request, char* errbuf) {
  if (auto valid = validate(request); !valid) return fail(valid.error());
  if (global_init() != CURLE_OK) return fail("could not initialise libcurl");
  auto url = parse_url(nullptr, request.url);
  if (!url) return fail(url.error());
  auto list = build_header_list(request.headers, request.options);
  if (!list) return fail(list.error());
  // This resets the handle first, so the caller has to set its callbacks and other options after
  // this function returns.
  configure_easy(static_cast<CURL*>(easy), *url, request.method, list->get(), request.body, request.options,
                 errbuf);
  curl_slist* raw = list->release();
  return std::shared_ptr<void>(raw, [](void* l) { curl_slist_free_all(static_cast<curl_slist*>(l)); });
}

}  // namespace halvet::http
