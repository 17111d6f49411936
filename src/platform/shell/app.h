#pragma once
// The desktop shell on Linux: managed state, windows, events, commands, URI schemes and
// the event loop. The pages run in the user's browser and reach the core through a
// loopback HTTP server (see http_server.h); windows are records kept here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"
#include "infra/version.h"
#include "platform/shell/asset_store.h"
#include "platform/shell/permissions.h"

namespace halvet::shell {

struct AppCore;
class App;

// ---- windows and monitors ---------------------------------------------------------

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

// A window's settings. The page runs in a browser tab, so the native properties (frame,
// sizes, shadow, stacking) are kept in the window's record and answered to the page, not
// drawn.
struct WindowConfig {
  std::string label = "main";
  std::string title = "Halvet Desktop";
  std::string url = "index.html";  // page path (and query) on the program's origin
  bool create_at_start = true;
  double width = 1200;
  double height = 720;
  std::optional<LogicalSize> min_size = LogicalSize{980, 600};
  std::optional<LogicalSize> max_size;
  bool center = false;
  bool visible = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool shadow = true;
  bool transparent = false;
  bool focused = true;
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  // Files dragged onto the page reach it as drag-and-drop events with absolute paths.
  bool file_drop = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;
  bool use_https_scheme = false;
  std::string title_bar_style = "visible";  // "visible", "transparent" or "overlay"
  bool link_previews = false;
};

// Sent to the main page when a window is opened for it to show (payload {label, url}),
// and to a page asked to take focus.
inline constexpr std::string_view kOpenWindowEvent = "shell://open-window";
inline constexpr std::string_view kFocusWindowEvent = "shell://focus";
// Labels of the document preview windows begin with this.
inline constexpr std::string_view kPreviewLabelPrefix = "document-preview-";

// Where the window operations find the monitors and the pointer. The program has none of
// its own: each member left empty answers from the one virtual monitor. Tests install a
// source with several monitors, scales, a cursor and failing queries or operations.
struct MonitorSource {
  std::function<Result<std::optional<Monitor>>()> primary_monitor;
  std::function<Result<std::optional<Monitor>>(double x, double y)> monitor_from_point;
  std::function<Result<std::vector<Monitor>>()> available_monitors;
  std::function<Result<PhysicalPosition>()> cursor_position;
  // The monitor a window is on.
  std::function<Result<std::optional<Monitor>>(std::string_view label)> current_monitor;
  // Asked before a window operation runs ("is_visible", "is_focused", "show", "set_focus",
  // "unmaximize", "unminimize", "set_inner_size", "set_outer_position", "center"); an
  // error fails the operation with its text.
  std::function<Status(std::string_view label, std::string_view operation)> window_operation;
};

enum class WindowEventKind { close_requested, destroyed, focused, blurred, resized, moved };

// A handle on one window record; every operation fails once the window is gone.
class Window {
 public:
  Window(App app, std::string label);

  const std::string& label() const { return label_; }
  Result<std::string> title() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_decorated() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;
  Result<std::optional<Monitor>> current_monitor() const;

  // The first show of a window opens the browser on its page (unless --no-browser).
  Status show();
  Status hide();
  Status set_focus();
  Status maximize();
  Status unmaximize();
  Status minimize();
  Status unminimize();
  Status set_title(std::string title);
  Status set_decorations(bool on);
  Status set_inner_size(LogicalSize size);
  Status set_min_size(std::optional<LogicalSize> size);
  Status set_outer_position(PhysicalPosition position);
  Status center();
  // Sends CloseRequested and then Destroyed; the record is removed.
  Status close();
  // Removes the window at once (Destroyed only).
  Status destroy();

  // The page address with the window's token in the fragment.
  Result<std::string> page_address() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// ---- commands ----------------------------------------------------------------------

// The arguments of one command call: a JSON value, or raw bytes for a non-JSON body.
struct InvokePayload {
  bool is_bytes = false;
  std::shared_ptr<const nlohmann::json> json;  // set when !is_bytes
  std::string bytes;                           // set when is_bytes
};

// One-shot answer channel of a command call. Copies share the channel; the first answer
// wins and later ones are ignored. If every copy is dropped unanswered the call fails
// with "command ended without an answer".
class CommandResponder {
 public:
  struct Channel;
  explicit CommandResponder(std::shared_ptr<Channel> channel);
  // Success: the result as JSON text.
  void resolve(std::string json_text) const;
  // Failure: the error text (sent to the page as a JSON string).
  void reject(std::string error_text) const;
  bool answered() const;

 private:
  std::shared_ptr<Channel> channel_;
};

struct CommandInvocation {
  std::string name;
  InvokePayload payload;
  std::string window_label;  // the calling window, from its token
  CommandResponder responder;
  // The application handle is made from the calling context.
  App app() const;
  std::shared_ptr<AppCore> core;
  // Stop is requested when the calling connection closes (the page went away or the server
  // stops) before the answer is written, so a long command can end early.
  std::stop_token stop;
};

// Returns true when the command exists (it has answered or will answer).
using CommandHandler = std::function<bool(CommandInvocation)>;

// ---- URI schemes -------------------------------------------------------------------

struct SchemeRequest {
  std::string method;
  std::string uri;  // "http://<scheme>.localhost/<rest>?<query>"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string window_label;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const App&, const SchemeRequest&)>;

// ---- run events --------------------------------------------------------------------

enum class RunEventKind { ready, exit_requested, exit, window_event };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  std::optional<int> exit_code;     // exit_requested / exit
  std::string window_label;         // window_event
  WindowEventKind window_event = WindowEventKind::close_requested;
};

using RunHandler = std::function<void(const App&, const RunEvent&)>;
using SetupHook = std::function<Status(App&)>;

// ---- application -------------------------------------------------------------------

struct AppInfo {
  std::string product_name = "Halvet Desktop";
  std::string version = std::string(kAppVersion);
  std::string identifier = "com.halvet.desktop";
};

// Header values the server sends with pages and scheme answers.
struct SecuritySettings {
  // Sent with every page; empty sends none.
  std::string content_security_policy;
  // Pages (asset keys such as "/document-preview.html") sent a policy of their own instead.
  std::map<std::string, std::string, std::less<>> page_content_security_policies;
  // A development build's page origin ("http://127.0.0.1:5173"), accepted as Origin too.
  std::optional<std::string> dev_origin;
};

// The shell's stand-ins for what a native window offers the page (file drops, a sealed
// credential store), main window only.
struct PageServices {
  // Largest dropped file, in bytes.
  std::size_t drop_limit = 512u * 1024u * 1024u;
  // Folder under which each drop gets a new random folder; empty: <app data>/drops.
  std::filesystem::path drop_dir;
  // Credential names the store accepts; none accepts no name.
  std::vector<std::string> credential_names;
  // Seal and open stored values; the store refuses every call while either is unset.
  std::function<Result<std::string>(std::string_view plain)> seal;
  std::function<Result<std::string>(std::string_view sealed)> open;
  // File of the sealed values; empty: <app data>/credentials.json.
  std::filesystem::path credential_file;
};

// What the shell needs from the application context.
struct ShellContext {
  AppInfo info;
  std::vector<WindowConfig> windows{WindowConfig{}};
  AssetStore assets;
  // Consulted for every shell operation; none refuses them all.
  std::shared_ptr<const PermissionAuthority> permissions;
  SecuritySettings security;
  PageServices services;
};

struct MenuItem {
  std::string id;
  std::string label;
  std::vector<MenuItem> children;
};
// The default application menu; recorded, not drawn.
std::vector<MenuItem> default_menu(const AppInfo& info);

struct Plugin {
  std::string name;
  std::function<Status(App&)> init;  // run at build, in registration order
};

// Limits of one connection. A connection that breaks one is answered (where it can be) and
// closed.
struct ServerLimits {
  std::size_t header_bytes = 64 * 1024;
  std::size_t header_fields = 100;
  // From the first byte of a request to the end of its header block.
  std::chrono::milliseconds header_time{10'000};
  // A keep-alive connection with no request under way.
  std::chrono::milliseconds idle_time{60'000};
  // A body must arrive within body_grace plus its size at body_min_rate.
  std::chrono::milliseconds body_grace{10'000};
  std::size_t body_min_rate = 64 * 1024;  // bytes per second
  std::chrono::milliseconds write_time{30'000};
  std::chrono::milliseconds keep_alive_ping{15'000};
  std::size_t max_connections = 1024;
  // Until a connection has shown a valid window token it is a stranger: each of its request
  // heads must be complete within head_time (from the accept or from its last answer), and
  // at most max_stranger_connections of them are open. A new connection beyond that closes
  // the oldest stranger, so a flood of silent sockets never keeps the page out, and the
  // connections with a token always have the rest of max_connections.
  std::chrono::milliseconds head_time{5'000};
  std::size_t max_stranger_connections = 256;
  // How long stop() lets commands under way finish and be answered.
  std::chrono::milliseconds stop_grace{1'000};
};

struct ShellOptions {
  bool open_browser = true;
  // Loopback port; nullopt reads HALVET_SHELL_PORT (default 28650). 0 = any free port.
  std::optional<int> port;
  bool print_address = true;  // the address line on stdout
  bool handle_signals = true;  // SIGINT / SIGTERM request exit
  ServerLimits server_limits;
};

using ListenerId = std::uint64_t;

// A copyable handle on the running application.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);

  // Managed state: one object per type. manage returns false for a second object of a type.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  T& state() const {
    auto p = find_state(std::type_index(typeid(T)));
    if (!p) missing_state(typeid(T).name());
    return *static_cast<T*>(p.get());
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

  // Events: to every subscriber of every window and to the in-process listeners, in
  // registration order, synchronously.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  void emit_text(std::string_view event, std::string payload_json) const;
  // Only to the subscribers of one window (and the in-process listeners).
  void emit_to(std::string_view window_label, std::string_view event, const nlohmann::json& payload) const;
  ListenerId listen(std::string event, std::function<void(const std::string& payload)> fn) const;
  void unlisten(ListenerId id) const;
  // Event streams open now (GET /events), all windows together.
  std::size_t event_stream_count() const;

  // Windows.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Creates a window record with its own token. A document preview label that exists is
  // reused (its page address updated). A preview window is shown by the main page: it gets
  // an open-window event with the tokenised address, or, with no main page connected, the
  // browser is opened on it.
  Result<Window> create_window(const WindowConfig& config) const;
  // The one virtual monitor.
  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
  Result<std::vector<Monitor>> available_monitors() const;
  Result<PhysicalPosition> cursor_position() const;
  // Replaces where monitors come from (tests); null restores the virtual monitor.
  void set_monitor_source(std::shared_ptr<const MonitorSource> source) const;

  // Event loop.
  Status run_on_main(std::function<void()> job) const;
  void exit(int code) const;  // requests exit: ExitRequested, then Exit
  bool on_main_thread() const;

  // Paths.
  Result<std::filesystem::path> resource_dir() const;
  Result<std::filesystem::path> app_data_dir() const;

  const AppInfo& info() const;
  const AssetStore& assets() const;
  const std::vector<std::string>& args() const;
  const std::vector<MenuItem>& menu() const;
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  const ShellOptions& options() const;

  // Runs the loop on the calling (main) thread: the set-up hook once, then Ready, then
  // every event until exit. Returns the exit code.
  int run(RunHandler handler);

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_state(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* mangled);

  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  // `args` is the whole command line, program path first; it is kept unchanged.
  explicit Builder(std::vector<std::string> args, ShellOptions options = {});
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& menu(std::vector<MenuItem> items);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  Builder& register_uri_scheme(std::string name, SchemeHandler handler);
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // A command whose body may exceed the server's default cap (one carrying files).
  Builder& command_body_limit(std::string name, std::size_t bytes);

  // Initialises the plugins in order, creates the windows marked for start and binds the
  // loopback server (requests wait until the set-up hook has returned).
  Result<App> build(ShellContext context);

  const std::vector<std::string>& args() const;
  const ShellOptions& options() const;

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<AppCore> core_;
};

// Parses the shell's own options from the command line (--no-browser); other arguments
// are left for the program.
ShellOptions parse_shell_options(const std::vector<std::string>& args);

// The text that --help/-h (usage) or --version/-V ("Halvet Desktop <version>") asks for,
// to print on stdout before anything starts; none when neither is given.
std::optional<std::string> shell_info_text(const std::vector<std::string>& args);

}  // namespace halvet::shell
