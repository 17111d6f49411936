/*
 * Drives one HTTP transfer through libcurl and turns its callbacks into return values. send
 * attaches the easy handle and alternates perform and poll_until until the head is complete; the
 * callbacks store the head and body chunks in Impl, from where next or read_body hands them out.
 * send has to come first, since the other two treat a detached handle as the end of the body. The
 * transfer and its callbacks run on the caller's thread, so the queue and flags have no lock; only
 * the waker may run on another thread.
 */
#include "infra/llm/stream/stream_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "infra/text.h"

namespace halvet {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single poll: the progress callback stays a backstop for the stop token.
constexpr milliseconds kMaxPoll{1000};

}  // namespace

// Outside the anonymous namespace: StreamingRequest::Impl, a type with linkage, holds one.
struct StreamingRequestWaker {
  CURLM* multi;
  // Runs on whichever thread requests the stop. curl_multi_wakeup is the multi call libcurl allows
  // from another thread during a poll.
  void operator()() const { curl_multi_wakeup(multi); }
};

// libcurl keeps raw pointers to this object and its error buffer, so it must not move; the owning
// unique_ptr gives it a fixed address.
struct StreamingRequest::Impl {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {};
  http::Request request;           // owns the body libcurl sends from
  // Keeps what prepare_easy_transfer returned alive for as long as the easy handle may use it.
  std::shared_ptr<void> header_list;
  std::stop_token stop;
  std::optional<std::stop_callback<StreamingRequestWaker>> wake;
  bool attached = false;

  http::ResponseHead head;
  bool head_complete = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Set when the multi interface itself fails; such a failure counts even where result alone would
  // not tell.
  std::string multi_error;
  std::deque<std::string> queue;

  // Timers of the current wait.
  bool rearm = true;
  std::optional<SteadyClock::time_point> first_wait_from;  // the send, when the head wait counted
  SteadyClock::time_point chunk_deadline{};
  SteadyClock::time_point heartbeat_deadline{};
  milliseconds chunk_timeout{0};
  unsigned rotation = 0;

  // The order matters. Resetting the stop callback waits for one running on another thread, so no
  // wakeup reaches a freed multi handle. The easy handle is then removed before either handle is
  // cleaned up, and the request and buffers go last, as members.
  ~Impl() {
    wake.reset();
    detach();
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }

  // Goes from the most specific text to the most general: the multi error, the detail libcurl
  // wrote for this transfer, then the generic text of the result code.
  std::string curl_text() const {
    if (!multi_error.empty()) return multi_error;
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  }

  // The final head is complete at the blank line after a non-1xx status line.
  void finish_head() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim response such as 100 also ends in a blank line. Leaving head_complete false lets
    // the next blank line try again.
    if (status >= 100 && status < 200) return;
    head.status = static_cast<int>(status);
    head.headers.clear();
    curl_header* prev = nullptr;
    while (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, prev)) {
      std::string value = h->value ? h->value : "";
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      // Names are lowercased so that lookups need one spelling; repeated headers stay separate
      // entries in the order libcurl gives them.
      head.headers.push_back(http::Header{ascii_lower(h->name ? h->name : ""), std::move(value)});
      prev = h;
    }
    head.url = request.url;
    head_complete = true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    // Once the head is complete, later header lines such as trailers are ignored. Returning less
    // than len would abort the transfer.
    if (!self.head_complete && (line == "\r\n" || line == "\n")) self.finish_head();
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Impl*>(user);
    const size_t len = size * count;
    // Taking 0 bytes of a non-empty chunk makes libcurl abort with a write error; the waiting
    // methods check the stop token before they report that error.
    if (self.stop.stop_requested()) return 0;
    if (!self.head_complete) self.finish_head();
    // Empty chunks are not queued, so a chunk event always carries bytes.
    if (len > 0) self.queue.emplace_back(data, len);
    return len;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(user)->stop.stop_requested() ? 1 : 0;
  }

  // Lets libcurl move data without blocking and notes the end of the transfer.
  void perform() {
    if (!attached || done) return;
    int running = 0;
    // A failed multi call ends the transfer like a network error, so the loops stop instead of
    // polling a broken handle.
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      done = true;
      result = CURLE_RECV_ERROR;
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
  }

  void poll_until(SteadyClock::time_point deadline) {
    if (!attached || done) return;
    // Rounding up avoids a busy loop just before the deadline: 0.4 ms becomes 1 ms, not 0. A
    // deadline already past is raised to 0, and 5 seconds is cut to 1000 ms.
    auto wait = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
    wait = std::clamp(wait, milliseconds{0}, kMaxPoll);
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      done = true;
      result = CURLE_RECV_ERROR;
    }
  }

  // Called only with an empty queue, so chunks received before a failure are delivered first.
  StreamEvent body_end() const {
    StreamEvent ev;
    if (result == CURLE_OK && multi_error.empty()) {
      ev.kind = StreamEventKind::end;
    } else {
      ev.kind = StreamEventKind::failed;
      ev.error = ErrorWithCauses{std::string(kBodyDecodeError), {curl_text()}};
    }
    return ev;
  }
};

// Whole seconds are truncated, so 1500 ms reads as "1 seconds".
std::string stream_timeout_text(milliseconds timeout) {
  return concat(kStreamTimeoutPrefix, std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), " seconds");
}

StreamingRequest::StreamingRequest() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
StreamingRequest::~StreamingRequest() = default;

Result<http::ResponseHead> StreamingRequest::send(http::Request request, std::stop_token stop,
                                                  std::optional<milliseconds> initial_timeout) {
  Impl& s = *impl_;
  const auto sent_at = SteadyClock::now();
  // Without a timeout the deadline is never reached, so initial_timeout is not dereferenced below
  // when it is absent.
  const auto head_deadline = initial_timeout ? sent_at + *initial_timeout : SteadyClock::time_point::max();
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  if (!s.multi || !s.easy) return fail("could not create a libcurl handle");
  if (s.attached || s.done) return fail("a streamed request is sent once");
  // Moved into Impl before the handle is prepared, because libcurl reads the body from there
  // during the transfer.
  s.request = std::move(request);
  s.stop = stop;
  auto prepared = http::prepare_easy_transfer(s.easy, s.request, s.errbuf);
  if (!prepared) return fail(prepared.error());
  s.header_list = std::move(*prepared);
  curl_easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(s.easy, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
  // libcurl skips the progress callback unless this is set to 0.
  curl_easy_setopt(s.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(s.easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(s.easy, CURLOPT_XFERINFODATA, &s);
  if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return fail("could not start the request");
  s.attached = true;
  // If the stop came in since the first check, the callback runs right here and the first poll
  // returns at once.
  s.wake.emplace(s.stop, StreamingRequestWaker{s.multi});

  for (;;) {
    s.perform();
    if (s.stop.stop_requested()) {
      close();
      return fail(std::string(kRequestCancelled));
    }
    // Checked before done, since a short response can deliver its head and finish within one
    // perform; its body then waits in the queue.
    if (s.head_complete) {
      if (initial_timeout) s.first_wait_from = sent_at;
      return s.head;
    }
    if (s.done) {
      std::string text = s.result == CURLE_OK && s.multi_error.empty() ? "empty reply from server" : s.curl_text();
      close();
      return fail(std::move(text));
    }
    const auto now = SteadyClock::now();
    if (now >= head_deadline) {
      close();
      return fail(stream_timeout_text(*initial_timeout));
    }
    s.poll_until(std::min(now + kMaxPoll, head_deadline));
  }
}

Result<std::string> StreamingRequest::read_body() {
  Impl& s = *impl_;
  std::string body;
  for (;;) {
    // Drained before the end is checked, so chunks that arrived together with the end are not
    // lost.
    while (!s.queue.empty()) {
      body += s.queue.front();
      s.queue.pop_front();
    }
    if (s.stop.stop_requested()) {
      close();
      return fail(std::string(kRequestCancelled));
    }
    if (s.done || !s.attached) {
      if (s.result != CURLE_OK || !s.multi_error.empty()) return fail(std::string(kBodyDecodeError));
      return body;
    }
    s.poll_until(SteadyClock::now() + kMaxPoll);
    s.perform();
  }
}

StreamEvent StreamingRequest::next(const StreamTiming& timing, bool saw_payload) {
  Impl& s = *impl_;
  if (s.rearm) {
    const auto now = SteadyClock::now();
    s.chunk_timeout = timing.chunk_timeout(saw_payload);
    // If the head took 20 of 90 seconds, 70 remain for the first chunk. The heartbeat counts from
    // now in either case.
    s.chunk_deadline = s.first_wait_from.value_or(now) + s.chunk_timeout;
    s.heartbeat_deadline = now + timing.heartbeat_interval();
    s.rearm = false;
    s.first_wait_from.reset();
  }
  for (;;) {
    // One perform may queue several chunks; later calls hand those out before more is read, which
    // holds back a fast sender.
    if (s.queue.empty()) s.perform();
    const auto now = SteadyClock::now();
    // The positions match the case numbers of the switch below.
    const std::array<bool, 4> ready = {
        s.stop.stop_requested(),
        !s.queue.empty() || s.done || !s.attached,
        now >= s.chunk_deadline,
        now >= s.heartbeat_deadline,
    };
    for (unsigned k = 0; k < ready.size(); ++k) {
      // With rotation at 6 the order is 2, 3, 0, 1. Moving the start after each event keeps a
      // source that is always ready, such as a fast body, from hiding the others.
      const unsigned which = (s.rotation + k) % ready.size();
      if (!ready[which]) continue;
      ++s.rotation;
      StreamEvent ev;
      switch (which) {
        case 0:
          close();
          ev.kind = StreamEventKind::cancelled;
          return ev;
        case 1:
          s.rearm = true;
          if (!s.queue.empty()) {
            ev.kind = StreamEventKind::chunk;
            ev.bytes = std::move(s.queue.front());
            s.queue.pop_front();
            return ev;
          }
          if (s.stop.stop_requested()) {  // a stop makes libcurl abort; report the stop
            close();
            ev.kind = StreamEventKind::cancelled;
            return ev;
          }
          return s.body_end();
        case 2:
          // Neither closes the transfer nor re-arms the timer, so a further call still finds this
          // deadline expired until a chunk or the end is reported.
          ev.kind = StreamEventKind::chunk_timeout;
          ev.timeout = s.chunk_timeout;
          return ev;
        default:
          // Leaves chunk_deadline alone, so heartbeats cannot postpone a timeout.
          s.heartbeat_deadline = SteadyClock::now() + timing.heartbeat_interval();
          ev.kind = StreamEventKind::heartbeat;
          ev.timeout = s.chunk_timeout;
          return ev;
      }
    }
    // Nothing was ready. The poll may return early on data, a wakeup or its one second cap, so the
    // loop checks everything again.
    s.poll_until(std::min(s.chunk_deadline, s.heartbeat_deadline));
  }
}

// Drops unread chunks but keeps done and result, so an earlier failure is still reported
// afterwards. Repeated calls have no further effect.
void StreamingRequest::close() {
  Impl& s = *impl_;
  s.detach();
  s.queue.clear();
}

}  // namespace halvet
