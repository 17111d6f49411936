/*
 * Runs a desktop-style application whose windows are records in memory and whose pages are served
 * on the loopback interface to a browser. Builder fills one shared AppCore, then build() starts
 * plugins, binds the server and creates the first windows; App::run must follow, since it drains
 * the queue of run events and jobs on the calling thread until an exit request. App and Window are
 * light handles over that core. Window changes go through window_op, and events leave through
 * emit_frame to page streams and in-process listeners. Where locks nest, the order is
 * window_mutex, event_mutex, then a subscriber's mutex.
 */
#include "platform/shell/app.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "infra/crypto.h"
#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/failure.h"
#include "infra/home.h"
#include "infra/json.h"
#include "platform/shell/app_core.h"
#include "platform/shell/http_server.h"

namespace halvet::shell {

// ---- commands ----------------------------------------------------------------------

bool CommandOutcome::set(bool success, std::string body) {
  // The first answer wins and later calls return false without touching it. The callback is moved
  // out under the lock but called after it is released, so it may query the outcome itself.
  // Without a callback the body is stored in `text` instead, for whoever holds the outcome.
  std::function<void(bool, std::string)> deliver;
  {
    std::lock_guard lock(mutex);
    if (done) return false;
    done = true;
    ok = success;
    deliver = std::move(on_done);
    on_done = nullptr;
    if (!deliver) text = std::move(body);
  }
  if (deliver) deliver(success, std::move(body));
  return true;
}

// Runs when the last copy of the responder sharing this channel goes away, so a command that drops
// its responder still gets an answer. After a real answer, set() finds `done` already true and
// this changes nothing.
CommandResponder::Channel::~Channel() { outcome->set(false, "command ended without an answer"); }

CommandResponder::CommandResponder(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

void CommandResponder::resolve(std::string json_text) const { channel_->outcome->set(true, std::move(json_text)); }

void CommandResponder::reject(std::string error_text) const { channel_->outcome->set(false, std::move(error_text)); }

bool CommandResponder::answered() const {
  std::lock_guard lock(channel_->outcome->mutex);
  return channel_->outcome->done;
}

App CommandInvocation::app() const { return App(core); }

// ---- helpers -----------------------------------------------------------------------

namespace {

// The monitor assumed wherever no MonitorSource supplies a real one. Its scale of 1.0 makes
// logical and physical sizes equal, and its work area is the full 1920 by 1080.
Monitor virtual_monitor() {
  Monitor m;
  m.name = "Virtual monitor";
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_area_position = {0, 0};
  m.work_area_size = {1920, 1080};
  m.scale_factor = 1.0;
  return m;
}

// Rounds to the nearest whole pixel and limits the result to the range of uint32_t before the
// cast, because converting an out-of-range double to an integer is undefined. For example, 801 at
// scale 1.25 is 1001.25 and becomes 1001.
PhysicalSize to_physical(LogicalSize s, double scale) {
  auto dim = [scale](double v) {
    double p = std::round(v * scale);
    if (p < 0) p = 0;
    if (p > 4294967295.0) p = 4294967295.0;
    return static_cast<std::uint32_t>(p);
  };
  return {dim(s.width), dim(s.height)};
}

// The maximum is applied after the minimum, so it wins when the two conflict: with min width 900
// and max width 800, a width of 1000 ends at 800.
LogicalSize clamp_size(LogicalSize s, const WindowRecord& w) {
  if (w.min_size) {
    s.width = std::max(s.width, w.min_size->width);
    s.height = std::max(s.height, w.min_size->height);
  }
  if (w.max_size) {
    s.width = std::min(s.width, w.max_size->width);
    s.height = std::min(s.height, w.max_size->height);
  }
  return s;
}

WindowRecord make_record(const WindowConfig& config) {
  WindowRecord w;
  w.label = config.label;
  w.token = random_hex(32);
  w.title = config.title;
  w.url = config.url;
  // A new record starts hidden whatever the config says; create_window shows it afterwards, so the
  // first show passes through the code that opens the page.
  w.visible = false;
  w.decorations = config.decorations;
  w.resizable = config.resizable;
  w.min_size = config.min_size;
  w.max_size = config.max_size;
  w.maximized = config.maximized;
  w.fullscreen = config.fullscreen;
  w.settings = config;
  // Needs the limits copied above, since clamp_size reads them from the record.
  w.inner = clamp_size(LogicalSize{config.width, config.height}, w);
  const Monitor m = virtual_monitor();
  const PhysicalSize size = to_physical(w.inner, m.scale_factor);
  // Centres the window in the work area: 800 by 600 lands at (560, 240). The subtraction is done
  // in 64-bit signed arithmetic because the sizes are unsigned; a window 2000 wide gets x = -40
  // instead of wrapping to a huge value.
  w.position = {static_cast<std::int32_t>((static_cast<std::int64_t>(m.work_area_size.width) - size.width) / 2),
                static_cast<std::int32_t>((static_cast<std::int64_t>(m.work_area_size.height) - size.height) / 2)};
  return w;
}

std::string demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The name is copied into the string before the buffer is released; __cxa_demangle allocates it
  // with malloc, so it needs free. If demangling fails, the mangled name is used, and freeing a
  // null pointer is harmless.
  std::string name = (status == 0 && out) ? out : mangled;
  std::free(out);
  return name;
}

// SIGINT and SIGTERM reach the loop through a pipe written by the signal handler.
// The write end while a loop runs, -1 otherwise (then the handler does nothing).
std::atomic<int> g_signal_write_fd{-1};

// Does only what a signal handler may do: an atomic load and a write(). errno is restored because
// the interrupted code may be about to read it. The byte is 1, since the watcher thread in
// App::run takes 0 as its order to stop.
extern "C" void on_exit_signal(int) {
  const int saved = errno;
  if (const int fd = g_signal_write_fd.load(); fd >= 0) {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

// Builds one server-sent event. A line break inside the data would end the field, so each line
// gets its own "data: " prefix: "a\nb" becomes "data: a" and "data: b", which the browser joins
// again. Empty data still yields one data line, and the closing blank line is what makes the
// browser dispatch the event.
std::string format_sse(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  out.reserve(event.size() + data.size() + id.size() + 24);
  if (!id.empty()) {
    out += "id: ";
    out += id;
    out += '\n';
  }
  out += "event: ";
  out += event;
  out += '\n';
  std::size_t start = 0;
  while (true) {
    std::size_t nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

// The token goes in the fragment, which a browser keeps to itself and leaves out of the HTTP
// request, so the page's script has to read it and pass it on. A url such as "settings.html" gains
// a leading slash, and "/index.html" is shortened to "/".
std::string page_address_for(int port, const WindowRecord& window) {
  std::string path = window.url;
  if (!path.starts_with("/")) path.insert(0, "/");
  if (path == "/index.html") path = "/";
  return "http://127.0.0.1:" + std::to_string(port) + path + "#token=" + window.token;
}

// ---- AppCore -----------------------------------------------------------------------

Status AppCore::window_op(std::string_view label, const std::function<Status(WindowRecord&)>& op) {
  // Holds a copy of the record if this operation makes the window visible for the first time.
  // `ever_shown` is set under the lock, so two threads showing the same window cannot both open a
  // page, and the browser is started from the copy after the lock is released.
  std::optional<WindowRecord> first_show;
  {
    std::lock_guard lock(window_mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + std::string(label));
    const bool was_shown = it->second.ever_shown;
    // `op` runs with window_mutex held, so it must not call Window or AppCore methods that take
    // that mutex. If it fails, fields it has already changed stay changed and no page is opened.
    Status st = op(it->second);
    if (!st) return st;
    if (it->second.visible && !was_shown) {
      it->second.ever_shown = true;
      first_show = it->second;
    }
  }
  if (first_show && options.open_browser) open_browser(*first_show);
  return ok();
}

std::optional<std::string> AppCore::label_for_token(std::string_view token) {
  std::lock_guard lock(window_mutex);
  std::optional<std::string> found;
  // Every token is compared, in constant time, so timing tells nothing about which matched.
  for (const auto& [label, w] : windows) {
    if (constant_time_equals(token, w.token)) found = label;
  }
  return found;
}

// Decides what a reconnecting stream missed from the id of the last event it saw,
// "epoch-sequence". An id that is malformed, from another epoch, or too old for the ring gets a
// single "resync" frame instead of a partial replay. It takes no lock, although emit_frame changes
// the same fields under event_mutex, so the caller must hold that mutex.
std::vector<std::string> replay_frames(const AppCore& core, std::string_view window_label,
                                       std::string_view last_event_id) {
  const std::size_t dash = last_event_id.rfind('-');
  std::uint64_t seq = 0;
  bool known = dash != std::string_view::npos && last_event_id.substr(0, dash) == core.event_epoch;
  if (known) {
    const std::string_view digits = last_event_id.substr(dash + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    // The digits must be consumed to the end, so "7x" is refused, as is an empty number. A
    // sequence not yet issued is refused too, which also keeps `seq + 1` below from overflowing.
    known = ec == std::errc() && ptr == digits.data() + digits.size() && seq < core.next_event_seq;
  }
  // The ring must still hold the event right after `seq`.
  const std::uint64_t oldest = core.sent_events.empty() ? core.next_event_seq : core.sent_events.front().seq;
  // If the ring holds 5 to 9, a client that saw 4 gets all five, since 5 < 5 is false; one that
  // saw 3 has lost event 4 and must resync. With an empty ring, `oldest` is the next number to be
  // issued, so only a client that is fully up to date passes, and it gets nothing.
  if (!known || seq + 1 < oldest) return {format_sse("resync", "null")};
  std::vector<std::string> out;
  for (const SentEvent& e : core.sent_events) {
    if (e.seq <= seq) continue;
    // Sequence numbers are shared by all windows, so frames aimed at another window are left out
    // and gaps in the ids one page sees are normal.
    if (e.only_label && *e.only_label != window_label) continue;
    out.push_back(e.frame);
  }
  return out;
}

// Numbers the event, records it for replay and queues it for the matching streams in one hold of
// event_mutex, so streams receive frames in sequence order and the replay ring agrees with them. A
// null `only_label` means every window.
void AppCore::emit_frame(std::string_view event, const std::string& payload_json, const std::string* only_label) {
  std::vector<std::function<void(const std::string&)>> targets;
  {
    std::lock_guard lock(event_mutex);
    const std::uint64_t seq = next_event_seq++;
    const std::string frame = format_sse(event, payload_json, event_epoch + "-" + std::to_string(seq));
    sent_events.push_back(SentEvent{seq, only_label ? std::optional<std::string>(*only_label) : std::nullopt, frame});
    // One frame is added per call, so dropping one is enough to keep the ring within its capacity.
    if (sent_events.size() > kEventReplayCapacity) sent_events.pop_front();
    for (const auto& sub : subscribers) {
      if (only_label && sub->window_label != *only_label) continue;
      {
        std::lock_guard sub_lock(sub->mutex);
        if (sub->closed) continue;
        if (sub->frames.size() >= kMaxQueuedEvents) {
          // A subscriber this far behind is disconnected rather than left to grow.
          sub->closed = true;
          sub->frames.clear();
          diag(DiagLevel::warn, "event subscriber of window " + sub->window_label + " fell behind; disconnected");
        } else {
          sub->frames.push_back(frame);
        }
      }
      // Called after the subscriber's own mutex is released, so the woken side can take it to
      // fetch frames. A stream just marked closed for falling behind is woken as well, which lets
      // it notice the closure; event_mutex is still held here.
      if (sub->wake) sub->wake();
    }
    // Listeners inside the program are matched by event name alone, so they also receive events
    // aimed at a single window. The functions are copied and called after the lock is released, so
    // a listener may itself emit, listen or unlisten.
    for (const auto& l : listeners) {
      if (l.event == event) targets.push_back(l.fn);
    }
  }
  for (const auto& fn : targets) fn(payload_json);
}

// Closing twice is harmless: only the call that changes the flag wakes the stream.
void Subscriber::close() {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
  }
  if (wake) wake();
}

void AppCore::close_subscribers() {
  std::lock_guard lock(event_mutex);
  for (const auto& sub : subscribers) sub->close();
}

void AppCore::post_run_event(RunEvent event) {
  {
    std::lock_guard lock(loop_mutex);
    // App::run sets `loop_ended` when it finishes, and later events are dropped because nothing
    // would read them. Events posted before run starts stay queued for its first passes.
    if (loop_ended) return;
    run_events.push_back(std::move(event));
  }
  loop_cv.notify_all();
}

// Only queues the request, so it returns at once from whichever thread calls it. The loop stops
// when it reaches the event.
void AppCore::request_exit(int code) {
  RunEvent e;
  e.kind = RunEventKind::exit_requested;
  e.exit_code = code;
  post_run_event(std::move(e));
}

bool AppCore::has_stream(std::string_view label) {
  std::lock_guard lock(event_mutex);
  for (const auto& sub : subscribers) {
    std::lock_guard sub_lock(sub->mutex);
    // A closed subscriber can still be in the list, so being listed alone does not count as a live
    // stream.
    if (sub->window_label == label && !sub->closed) return true;
  }
  return false;
}

// Brings back a window whose page has been seen before. If the page still has a live stream it is
// sent a focus event; otherwise its tab is taken as gone and the address is opened again. Windows
// never shown are left alone, since window_op opens those.
void AppCore::bring_forward(const std::string& label) {
  std::optional<WindowRecord> reopen;
  {
    std::lock_guard lock(window_mutex);
    auto it = windows.find(label);
    if (it == windows.end() || !it->second.ever_shown || !it->second.page_seen) return;
    if (!has_stream(label)) {
      // Clearing this stops repeated calls from opening one tab after another: they return at the
      // check above until the flag is set again.
      it->second.page_seen = false;
      reopen = it->second;
    }
  }
  if (reopen) {
    if (options.open_browser) open_browser(*reopen);
    return;
  }
  emit_frame(kFocusWindowEvent, "null", &label);
}

void AppCore::remove_window(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(window_mutex);
    // The erase decides which caller goes on, so two threads removing the same window post a
    // single `destroyed` event.
    if (windows.erase(label) == 0) return;
    last = windows.empty();
  }
  {
    std::lock_guard lock(event_mutex);
    for (const auto& sub : subscribers) {
      if (sub->window_label == label) sub->close();
    }
  }
  RunEvent destroyed;
  destroyed.kind = RunEventKind::window_event;
  destroyed.window_label = label;
  destroyed.window_event = WindowEventKind::destroyed;
  post_run_event(std::move(destroyed));
  // Queued after `destroyed`, so the run handler hears of the last window's end before the exit
  // request.
  if (last) request_exit(0);
}

// ---- Window ------------------------------------------------------------------------

Window::Window(App app, std::string label) : core_(app.core()), label_(std::move(label)) {}

// Expands to a return statement that evaluates `expr` on the window's record `w`, so it has to be
// the last statement of a getter. T must not hold a comma outside parentheses, because the
// preprocessor would split it into two arguments.
#define HALVET_WINDOW_READ(T, expr) \
  return core_->window_read<T>(label_, [&]([[maybe_unused]] const WindowRecord& w) -> T { return expr; })

Result<std::string> Window::title() const { HALVET_WINDOW_READ(std::string, w.title); }
Result<bool> Window::is_visible() const {
  if (Status st = core_->check_window_operation(label_, "is_visible"); !st) return fail(st.error());
  HALVET_WINDOW_READ(bool, w.visible);
}
Result<bool> Window::is_focused() const {
  if (Status st = core_->check_window_operation(label_, "is_focused"); !st) return fail(st.error());
  HALVET_WINDOW_READ(bool, w.focused);
}
Result<bool> Window::is_maximized() const { HALVET_WINDOW_READ(bool, w.maximized); }
Result<bool> Window::is_minimized() const { HALVET_WINDOW_READ(bool, w.minimized); }
Result<bool> Window::is_decorated() const { HALVET_WINDOW_READ(bool, w.decorations); }
Result<PhysicalSize> Window::inner_size() const {
  HALVET_WINDOW_READ(PhysicalSize, to_physical(w.inner, virtual_monitor().scale_factor));
}
// No frame or title bar is counted around the page, so both sizes are the same.
Result<PhysicalSize> Window::outer_size() const { return inner_size(); }
Result<PhysicalPosition> Window::outer_position() const { HALVET_WINDOW_READ(PhysicalPosition, w.position); }
Result<double> Window::scale_factor() const { HALVET_WINDOW_READ(double, virtual_monitor().scale_factor); }
Result<std::optional<Monitor>> Window::current_monitor() const {
  if (auto source = core_->monitors(); source && source->current_monitor) {
    // Checks that the window exists before asking the source, so a removed window gives the usual
    // error and not whatever the source would say about an unknown label.
    if (!core_->window_read<bool>(label_, [](const WindowRecord&) { return true; })) {
      return fail("window not found: " + label_);
    }
    return source->current_monitor(label_);
  }
  HALVET_WINDOW_READ(std::optional<Monitor>, virtual_monitor());
}
Result<std::string> Window::page_address() const {
  const int port = core_->port;
  HALVET_WINDOW_READ(std::string, page_address_for(port, w));
}

#undef HALVET_WINDOW_READ

Status Window::show() {
  if (Status st = core_->check_window_operation(label_, "show"); !st) return st;
  // Must come before window_op. On a first show bring_forward does nothing, because `ever_shown`
  // is still false, and window_op then opens the page; on later shows window_op opens nothing and
  // bring_forward does the work.
  core_->bring_forward(label_);
  return core_->window_op(label_, [](WindowRecord& w) {
    w.visible = true;
    return ok();
  });
}
// Leaves `ever_shown` set, so showing the window again focuses or reopens its page instead of
// counting as a first show.
Status Window::hide() {
  return core_->window_op(label_, [](WindowRecord& w) {
    w.visible = false;
    w.focused = false;
    return ok();
  });
}
Status Window::set_focus() {
  if (Status st = core_->check_window_operation(label_, "set_focus"); !st) return st;
  core_->bring_forward(label_);
  // Focus moves to this window; a hidden window is shown, as a native shell does.
  {
    std::lock_guard lock(core_->window_mutex);
    if (!core_->windows.contains(label_)) return fail("window not found: " + label_);
    // At most one window holds focus, so it is cleared everywhere first. The lock has to end with
    // this block because window_op takes window_mutex itself.
    for (auto& [label, w] : core_->windows) w.focused = false;
  }
  return core_->window_op(label_, [](WindowRecord& w) {
    w.visible = true;
    w.minimized = false;
    w.focused = true;
    return ok();
  });
}
Status Window::maximize() {
  return core_->window_op(label_, [](WindowRecord& w) {
    w.maximized = true;
    return ok();
  });
}
Status Window::unmaximize() {
  if (Status st = core_->check_window_operation(label_, "unmaximize"); !st) return st;
  return core_->window_op(label_, [](WindowRecord& w) {
    w.maximized = false;
    return ok();
  });
}
Status Window::minimize() {
  return core_->window_op(label_, [](WindowRecord& w) {
    w.minimized = true;
    w.focused = false;
    return ok();
  });
}
Status Window::unminimize() {
  if (Status st = core_->check_window_operation(label_, "unminimize"); !st) return st;
  return core_->window_op(label_, [](WindowRecord& w) {
    w.minimized = false;
    return ok();
  });
}
Status Window::set_title(std::string title) {
  return core_->window_op(label_, [&](WindowRecord& w) {
    w.title = std::move(title);
    return ok();
  });
}
Status Window::set_decorations(bool on) {
  return core_->window_op(label_, [on](WindowRecord& w) {
    w.decorations = on;
    return ok();
  });
}
Status Window::set_inner_size(LogicalSize size) {
  if (Status st = core_->check_window_operation(label_, "set_inner_size"); !st) return st;
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, is
  // refused along with negative values. Zero is accepted and then raised to the minimum size if
  // there is one.
  if (!(size.width >= 0) || !(size.height >= 0) || !std::isfinite(size.width) || !std::isfinite(size.height)) {
    return fail("invalid window size");
  }
  return core_->window_op(label_, [size](WindowRecord& w) {
    w.inner = clamp_size(size, w);
    return ok();
  });
}
Status Window::set_min_size(std::optional<LogicalSize> size) {
  return core_->window_op(label_, [size](WindowRecord& w) {
    w.min_size = size;
    // The current size is adjusted at once: a window of 800 by 600 given a minimum of 1024 by 500
    // becomes 1024 by 600. An absent size removes the limit and leaves the window as it is.
    w.inner = clamp_size(w.inner, w);
    return ok();
  });
}
Status Window::set_outer_position(PhysicalPosition position) {
  if (Status st = core_->check_window_operation(label_, "set_outer_position"); !st) return st;
  return core_->window_op(label_, [position](WindowRecord& w) {
    w.position = position;
    return ok();
  });
}
Status Window::center() {
  if (Status st = core_->check_window_operation(label_, "center"); !st) return st;
  Monitor m = virtual_monitor();
  if (auto source = core_->monitors(); source && source->current_monitor) {
    // The result can be an error or hold no monitor; in both cases the virtual monitor stays in
    // use.
    if (auto found = source->current_monitor(label_); found && *found) m = **found;
  }
  return core_->window_op(label_, [&m](WindowRecord& w) {
    const PhysicalSize s = to_physical(w.inner, m.scale_factor);
    // The work area's origin is added because a monitor need not start at zero. With a work area
    // at x = 1920, 2560 wide, and scale 1.5, a window of logical width 800 is 1200 pixels wide, so
    // x = 1920 + 680 = 2600.
    w.position.x = m.work_area_position.x +
                   static_cast<std::int32_t>((static_cast<std::int64_t>(m.work_area_size.width) - s.width) / 2);
    w.position.y = m.work_area_position.y +
                   static_cast<std::int32_t>((static_cast<std::int64_t>(m.work_area_size.height) - s.height) / 2);
    return ok();
  });
}
// Posts `close_requested` and then removes the window without waiting for the handler, so by the
// time the handler sees the event the record is normally gone and the close cannot be refused.
// destroy() does the same without the request event.
Status Window::close() {
  {
    std::lock_guard lock(core_->window_mutex);
    if (!core_->windows.contains(label_)) return fail("window not found: " + label_);
  }
  RunEvent requested;
  requested.kind = RunEventKind::window_event;
  requested.window_label = label_;
  requested.window_event = WindowEventKind::close_requested;
  core_->post_run_event(std::move(requested));
  core_->remove_window(label_);
  return ok();
}
Status Window::destroy() {
  {
    std::lock_guard lock(core_->window_mutex);
    if (!core_->windows.contains(label_)) return fail("window not found: " + label_);
  }
  core_->remove_window(label_);
  return ok();
}

// ---- App ---------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  // emplace keeps an existing value, so the first state of a type stays and the result is false
  // for a second one.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::find_state(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

void App::missing_state(const char* mangled) {
  fatal("state not managed for type " + demangle(mangled) + "; it must be managed before it is used");
}

void App::emit(std::string_view event, const Json& payload) const {
  core_->emit_frame(event, to_json_text(payload), nullptr);
}

// The payload is sent as it stands, so it must already be JSON text.
void App::emit_text(std::string_view event, std::string payload_json) const {
  core_->emit_frame(event, payload_json, nullptr);
}

void App::emit_to(std::string_view window_label, std::string_view event, const Json& payload) const {
  const std::string label(window_label);
  core_->emit_frame(event, to_json_text(payload), &label);
}

ListenerId App::listen(std::string event, std::function<void(const std::string&)> fn) const {
  std::lock_guard lock(core_->event_mutex);
  const ListenerId id = core_->next_listener++;
  core_->listeners.push_back(Listener{id, std::move(event), std::move(fn)});
  return id;
}

// An emit under way on another thread may already have copied the function, so it can still run
// once after this returns. What it captures must live long enough for that.
void App::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->event_mutex);
  std::erase_if(core_->listeners, [id](const Listener& l) { return l.id == id; });
}

// Counts listed subscribers, including closed ones not yet removed, unlike has_stream.
std::size_t App::event_stream_count() const {
  std::lock_guard lock(core_->event_mutex);
  return core_->subscribers.size();
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(core_->window_mutex);
  if (!core_->windows.contains(label)) return std::nullopt;
  // The handle carries only the label, not the record. Each later call looks the window up again
  // and fails if it has been removed in the meantime.
  return Window(*this, std::string(label));
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(core_->window_mutex);
  std::vector<std::string> out;
  for (const auto& [label, w] : core_->windows) out.push_back(label);
  return out;
}

// Ordinary labels must be unique. A label with the preview prefix may be reused: the existing
// window keeps its token and other settings and only its url changes, so repeated previews share
// one record.
Result<Window> App::create_window(const WindowConfig& config) const {
  if (config.label.empty()) return fail("window label must not be empty");
  const bool preview = config.label.starts_with(kPreviewLabelPrefix);
  std::optional<WindowRecord> shown;
  {
    std::lock_guard lock(core_->window_mutex);
    auto it = core_->windows.find(config.label);
    if (it != core_->windows.end() && !preview) return fail("a window labelled " + config.label + " already exists");
    if (it == core_->windows.end()) {
      it = core_->windows.emplace(config.label, make_record(config)).first;
    } else {
      it->second.url = config.url;
    }
    if (preview) {
      // The preview is marked as shown here and does not pass through window_op, which would open
      // the browser itself. Below, the main page is asked to open it if it has a live stream, and
      // the browser is used only when it has none.
      it->second.visible = true;
      it->second.ever_shown = true;
      shown = it->second;
    }
  }
  if (shown) {
    if (core_->has_stream("main")) {
      emit_to("main", kOpenWindowEvent, Json{{"label", shown->label}, {"url", page_address_for(core_->port, *shown)}});
    } else if (core_->options.open_browser) {
      core_->open_browser(*shown);
    }
    return Window(*this, config.label);
  }
  Window window(*this, config.label);
  if (config.visible) {
    // Runs after the lock above is released, because both calls take window_mutex. set_focus also
    // makes the window visible, so one call is enough.
    if (auto st = config.focused ? window.set_focus() : window.show(); !st) return fail(st.error());
  }
  return window;
}

Result<std::optional<Monitor>> App::primary_monitor() const {
  if (auto source = core_->monitors(); source && source->primary_monitor) return source->primary_monitor();
  return std::optional<Monitor>(virtual_monitor());
}

Result<std::optional<Monitor>> App::monitor_from_point(double x, double y) const {
  if (auto source = core_->monitors(); source && source->monitor_from_point) return source->monitor_from_point(x, y);
  const Monitor m = virtual_monitor();
  // The right and bottom edges are exclusive: x = 1919 is on the monitor and x = 1920 is not. A
  // point outside gives an empty value, not an error.
  if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
      y < m.position.y + static_cast<double>(m.size.height)) {
    return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

Result<std::vector<Monitor>> App::available_monitors() const {
  if (auto source = core_->monitors(); source && source->available_monitors) return source->available_monitors();
  return std::vector<Monitor>{virtual_monitor()};
}

void App::set_monitor_source(std::shared_ptr<const MonitorSource> source) const {
  std::lock_guard lock(core_->monitor_mutex);
  core_->monitor_source = std::move(source);
}

Result<PhysicalPosition> App::cursor_position() const {
  if (auto source = core_->monitors(); source && source->cursor_position) return source->cursor_position();
  // No pointer exists; the centre of the virtual monitor stands in for it.
  const Monitor m = virtual_monitor();
  return PhysicalPosition{static_cast<std::int32_t>(m.size.width / 2), static_cast<std::int32_t>(m.size.height / 2)};
}

// Success means the job was queued, not that it ran: jobs still waiting when the loop ends are
// discarded. Jobs added before run starts wait for it.
Status App::run_on_main(std::function<void()> job) const {
  {
    std::lock_guard lock(core_->loop_mutex);
    if (core_->loop_ended) return fail("event loop is not running");
    core_->jobs.push_back(std::move(job));
  }
  core_->loop_cv.notify_all();
  return ok();
}

void App::exit(int code) const { core_->request_exit(code); }

bool App::on_main_thread() const {
  std::lock_guard lock(core_->loop_mutex);
  // False before run() and after its loop has ended, even on the same thread.
  return core_->loop_running && std::this_thread::get_id() == core_->main_thread;
}

Result<std::filesystem::path> App::resource_dir() const {
  if (auto dir = env_get("HALVET_RESOURCE_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot determine the resource folder: " + ec.message());
  return exe.parent_path() / "resources";
}

Result<std::filesystem::path> App::app_data_dir() const {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is ignored, as is an empty one, since an empty path is not absolute;
  // both fall back to .local/share in the home folder. The folder is only named here, not created.
  if (auto xdg = env_get("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else {
    auto home = home_dir();
    if (!home) return fail(home.error());
    base = *home / ".local" / "share";
  }
  return base / core_->info.identifier;
}

const AppInfo& App::info() const { return core_->info; }
const AssetStore& App::assets() const { return core_->assets; }
const std::vector<std::string>& App::args() const { return core_->args; }
const std::vector<MenuItem>& App::menu() const { return core_->menu; }
int App::port() const { return core_->port; }
std::string App::base_url() const { return "http://127.0.0.1:" + std::to_string(core_->port); }
const ShellOptions& App::options() const { return core_->options; }

int App::run(RunHandler handler) {
  AppCore& core = *core_;
  {
    std::lock_guard lock(core.loop_mutex);
    core.main_thread = std::this_thread::get_id();
    core.loop_running = true;
  }
  core.run_handler = std::move(handler);
  const auto deliver = [this, &core](const RunEvent& e) {
    if (core.run_handler) core.run_handler(*this, e);
  };

  // Exit signals: the handler writes to a pipe; a watcher thread turns that into an exit
  // request on the loop.
  std::thread signal_watcher;
  const bool signals = core.options.handle_signals;
  int signal_pipe[2] = {-1, -1};
  if (signals) {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) fatal("cannot create the signal pipe");
    // The write end is published before the handlers are installed, so a signal arriving right
    // after sigaction already has a pipe to go to.
    g_signal_write_fd.store(signal_pipe[1]);
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const int read_fd = signal_pipe[0];
    signal_watcher = std::thread([read_fd, core_ptr = core_] {
      char b = 0;
      while (true) {
        const ssize_t n = ::read(read_fd, &b, 1);
        // A read interrupted by a signal is simply tried again; treating it as an error would end
        // the watcher and lose later exit requests.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // closed, or the stop byte
        core_ptr->request_exit(0);
      }
    });
  }

  if (core.setup_hook) {
    // The hook is moved out and cleared before the call, so it runs once and what it captured is
    // released when this block ends. It runs before the server's open() and the ready event; an
    // exit signal during setup is queued and handled when the loop starts.
    SetupHook hook = std::move(core.setup_hook);
    core.setup_hook = nullptr;
    if (Status st = hook(*this); !st) fatal("Failed to setup app: " + st.error());
  }
  if (core.server) core.server->open();
  deliver(RunEvent{RunEventKind::ready, std::nullopt, {}, WindowEventKind::close_requested});

  int exit_code = 0;
  bool exiting = false;
  while (!exiting) {
    std::function<void()> job;
    std::optional<RunEvent> event;
    {
      std::unique_lock lock(core.loop_mutex);
      core.loop_cv.wait(lock, [&] { return !core.jobs.empty() || !core.run_events.empty(); });
      // Events go ahead of jobs, so an exit request is handled even if jobs were queued before it,
      // and those jobs never run. One item is taken per pass and handled with the lock released,
      // so handlers and jobs can post more work.
      if (!core.run_events.empty()) {
        event = std::move(core.run_events.front());
        core.run_events.pop_front();
      } else {
        job = std::move(core.jobs.front());
        core.jobs.pop_front();
      }
    }
    if (job) {
      job();
      continue;
    }
    if (event->kind == RunEventKind::exit_requested) {
      exit_code = event->exit_code.value_or(0);
      // The handler is told of the request but cannot cancel it, as the loop ends right after. A
      // request without a code exits with 0.
      deliver(*event);
      exiting = true;
    } else {
      deliver(*event);
    }
  }

  // The server stops before the final event, so the handler's last cleanup runs after it has been
  // told to stop.
  if (core.server) core.server->stop();
  RunEvent exit_event;
  exit_event.kind = RunEventKind::exit;
  exit_event.exit_code = exit_code;
  deliver(exit_event);
  {
    std::lock_guard lock(core.loop_mutex);
    // Set in the same locked section that empties the queues, so nothing can be added after the
    // clearing: post_run_event drops its event and run_on_main returns an error.
    core.loop_ended = true;
    core.loop_running = false;
    core.jobs.clear();
    core.run_events.clear();
  }
  if (signals) {
    // The handlers stay installed and now do nothing: a second exit signal (a group kill
    // reaching the leader twice, an impatient user) never kills the program half-way
    // through its shutdown.
    g_signal_write_fd.store(-1);
    // Wakes the watcher from its blocking read with the stop byte. The join comes before the pipe
    // is closed, so the thread never reads from a descriptor that has been closed or reused.
    const char stop = 0;
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &stop, 1);
    signal_watcher.join();
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
  }
  return exit_code;
}

// ---- Builder -----------------------------------------------------------------------

std::vector<MenuItem> default_menu(const AppInfo& info) {
  return {
      MenuItem{"app", info.product_name, {{"about", "About " + info.product_name, {}}, {"quit", "Quit", {}}}},
      MenuItem{"edit",
               "Edit",
               {{"undo", "Undo", {}},
                {"redo", "Redo", {}},
                {"cut", "Cut", {}},
                {"copy", "Copy", {}},
                {"paste", "Paste", {}},
                {"select_all", "Select All", {}}}},
      MenuItem{"view", "View", {{"fullscreen", "Toggle Full Screen", {}}}},
      MenuItem{"window", "Window", {{"minimize", "Minimize", {}}, {"close", "Close Window", {}}}},
  };
}

Builder::Builder(std::vector<std::string> args, ShellOptions options) : core_(std::make_shared<AppCore>()) {
  core_->args = std::move(args);
  core_->options = options;
  // A fresh epoch for each Builder makes event ids from an earlier run of the program
  // unrecognisable, so a page that reconnects with one is told to resync instead of being matched
  // against unrelated sequence numbers.
  core_->event_epoch = random_hex(4);
}

Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::menu(std::vector<MenuItem> items) {
  core_->menu = std::move(items);
  return *this;
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core_->state_mutex);
  if (!core_->states.emplace(type, std::move(value)).second) {
    diag(DiagLevel::warn, "a state of this type is already managed; the second one is ignored");
  }
}

Builder& Builder::register_uri_scheme(std::string name, SchemeHandler handler) {
  // Registering the same name again replaces the earlier handler, unlike managed states, where the
  // first one stays.
  core_->schemes[std::move(name)] = std::move(handler);
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::command_body_limit(std::string name, std::size_t bytes) {
  core_->body_limits[std::move(name)] = bytes;
  return *this;
}

const std::vector<std::string>& Builder::args() const { return core_->args; }
const ShellOptions& Builder::options() const { return core_->options; }

Result<App> Builder::build(ShellContext context) {
  AppCore& core = *core_;
  core.info = std::move(context.info);
  core.assets = context.assets;
  core.start_windows = std::move(context.windows);
  core.permissions = std::move(context.permissions);
  core.security = std::move(context.security);
  core.services = std::move(context.services);
  App app(core_);

  // Plugins start before the port is bound and before any window exists, so an init function
  // cannot rely on either. The first failure ends the build.
  for (const Plugin& plugin : core.plugins) {
    if (!plugin.init) continue;
    if (Status st = plugin.init(app); !st) return fail("plugin " + plugin.name + ": " + st.error());
  }

  const int port = core.options.port.value_or(configured_shell_port());
  auto server = LoopbackServer::bind(core, port, port != 0, core.options.server_limits);
  if (!server) return fail(server.error());
  core.server = std::move(*server);
  // Read back from the server because port 0 lets the system choose a free one. It must be set
  // before the windows are created, since showing one can open an address that contains the port.
  core.port = core.server->port();

  for (const WindowConfig& config : core.start_windows) {
    if (!config.create_at_start) continue;
    if (auto w = app.create_window(config); !w) return fail(w.error());
  }

  if (core.options.print_address) {
    if (auto main = app.get_window("main")) {
      if (auto address = main->page_address()) {
        std::printf("Halvet Desktop: %s\n", address->c_str());
        // Standard output is fully buffered when it is not a terminal, so without the flush a
        // parent process reading the address through a pipe could wait for it indefinitely.
        std::fflush(stdout);
      }
    }
  }
  core.server->start();
  return app;
}

}  // namespace halvet::shell
