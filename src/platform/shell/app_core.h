#pragma once
// Internal state behind App handles; shared by the shell's own translation units only.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/shell/app.h"

namespace halvet::shell {

class LoopbackServer;

// Where a command's answer lands. The server installs `on_done` before it hands the call
// over; it runs once, on the thread that answers.
struct CommandOutcome {
  std::mutex mutex;
  bool done = false;
  bool ok = false;
  std::string text;
  std::function<void(bool ok, std::string text)> on_done;
  // First answer wins; returns false when already answered.
  bool set(bool success, std::string body);
};

struct CommandResponder::Channel {
  std::shared_ptr<CommandOutcome> outcome = std::make_shared<CommandOutcome>();
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // The last copy of a responder dropped without an answer fails the call.
  ~Channel();
};

struct WindowRecord {
  std::string label;
  std::string token;  // 64 lower-case hex digits
  std::string title;
  std::string url;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool decorations = true;
  bool resizable = true;
  bool ever_shown = false;
  // A page of this window has opened its event stream since the browser was last opened
  // on it (so a missing stream means the tab went away, not that it is still loading).
  bool page_seen = false;
  LogicalSize inner{1200, 720};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  PhysicalPosition position{0, 0};
  bool fullscreen = false;
  // The settings the window was made with (its fixed properties).
  WindowConfig settings;
};

// One subscriber of the event stream (GET /events).
struct Subscriber {
  std::string window_label;
  std::uint64_t serial = 0;  // opening order: the lowest of a window is its oldest stream
  bool page = false;         // a page's own stream (the newest main page supersedes the rest)
  std::mutex mutex;
  std::deque<std::string> frames;  // formatted server-sent events
  bool closed = false;
  // Set by the server before the subscriber is listed; called (without locks held by the
  // caller on this subscriber) after frames were queued or the subscriber was closed.
  std::function<void()> wake;
  // Marks the subscriber closed and wakes its stream.
  void close();
};

// One sent event kept for replay to a stream that reconnects.
struct SentEvent {
  std::uint64_t seq = 0;
  std::optional<std::string> only_label;  // set for an event sent to one window
  std::string frame;
};

struct Listener {
  ListenerId id;
  std::string event;
  std::function<void(const std::string&)> fn;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  // Immutable after build.
  std::vector<std::string> args;
  ShellOptions options;
  AppInfo info;
  AssetStore assets;
  std::vector<MenuItem> menu;
  std::vector<Plugin> plugins;
  SetupHook setup_hook;
  CommandHandler command_handler;
  // Body caps of commands that carry more than the default (pasted images).
  std::map<std::string, std::size_t, std::less<>> body_limits;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  std::vector<WindowConfig> start_windows;
  std::shared_ptr<const PermissionAuthority> permissions;
  SecuritySettings security;
  PageServices services;

  // Managed state.
  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Windows.
  mutable std::mutex window_mutex;
  std::map<std::string, WindowRecord, std::less<>> windows;
  std::unordered_map<std::string, std::string> token_to_label;

  // Events.
  std::mutex event_mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::vector<Listener> listeners;
  std::uint64_t next_subscriber_serial = 0;
  ListenerId next_listener = 1;
  // Event ids are "<epoch>-<seq>": the epoch is new with every process, so an id from an
  // earlier run never matches this run's replay ring.
  std::string event_epoch;
  std::uint64_t next_event_seq = 1;
  std::deque<SentEvent> sent_events;  // the newest kEventReplayCapacity events

  // Event loop.
  std::mutex loop_mutex;
  std::condition_variable loop_cv;
  std::deque<std::function<void()>> jobs;
  std::deque<RunEvent> run_events;
  bool loop_running = false;
  bool loop_ended = false;
  std::thread::id main_thread;
  RunHandler run_handler;

  std::unique_ptr<LoopbackServer> server;
  int port = 0;

  // Where monitors come from; null: the virtual monitor.
  mutable std::mutex monitor_mutex;
  std::shared_ptr<const MonitorSource> monitor_source;
  std::shared_ptr<const MonitorSource> monitors() const {
    std::lock_guard lock(monitor_mutex);
    return monitor_source;
  }
  // The installed source's verdict on a window operation (ok without a source).
  Status check_window_operation(std::string_view label, std::string_view operation) const {
    auto source = monitors();
    if (!source || !source->window_operation) return {};
    return source->window_operation(label, operation);
  }

  // Window operations.
  Status window_op(std::string_view label, const std::function<Status(WindowRecord&)>& op);
  template <class T>
  Result<T> window_read(std::string_view label, const std::function<T(const WindowRecord&)>& read) const {
    std::lock_guard lock(window_mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + std::string(label));
    return read(it->second);
  }
  std::optional<std::string> label_for_token(std::string_view token);
  void post_run_event(RunEvent event);
  void emit_frame(std::string_view event, const std::string& payload_json, const std::string* only_label);
  // Opens the user's browser on a window's page (the launcher file keeps the token out
  // of every process's argument list).
  void open_browser(const WindowRecord& window);
  void request_exit(int code);
  // A show or focus of a window already shown: a connected page is asked to take focus;
  // a page that has gone away gets the browser opened on it again.
  void bring_forward(const std::string& label);
  // True while a stream of the window is open.
  bool has_stream(std::string_view label);
  void remove_window(const std::string& label);
  void close_subscribers();
};

// Builds the page address of a window: base URL, page path and the token fragment.
std::string page_address_for(int port, const WindowRecord& window);

// Events kept for replay.
inline constexpr std::size_t kEventReplayCapacity = 1024;

// Formats one server-sent event (with its id line when `id` is not empty).
std::string format_sse(std::string_view event, std::string_view data, std::string_view id = {});

// The frames a stream opening with `last_event_id` must receive first: the window's events
// after that id, or a "resync" event when the id is unknown, from another run or older
// than the ring. Called with event_mutex held.
std::vector<std::string> replay_frames(const AppCore& core, std::string_view window_label,
                                       std::string_view last_event_id);

}  // namespace halvet::shell
