// The log writer: profile, filters, rotation, retention and the one-write append.
#include "infra/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/json.h"
#include "infra/text.h"

namespace halvet {
namespace {

using nlohmann::json;

// Character limit of one line's text.
constexpr std::size_t kLineLimit = 1024;
constexpr std::int64_t kLogRetentionDays = 7;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDefaultMaxFileMb = 10;

// Lines holding one of these (compared with the ASCII-lower-cased message) are never
// written, whatever the profile.
constexpr std::array<std::string_view, 9> kNoisyPhrases{
    "search payload:",
    "selected search tool",
    "schema: {",
    "[tool_fs] received input",
    "synced chat history to:",
    "loaded .env with override precedence from",
    "skip .env ",
    "[skill] skillmanager initialized",
    "[skill] discovered ",
};

struct LogState {
  std::string current_date;       // local "%Y-%m-%d" of the last day check
  std::string current_file_name;  // "app.log" or "support.log": where the last line went
  bool day_checked = false;       // the current file's date was checked since start / switch
  LogProfile profile = LogProfile::release;
  std::optional<SystemTime> override_expiry;
};

// The current file, kept open between lines. It is reopened when it was rotated, when the
// path no longer names it (deleted or moved by someone else), after a failed write, and
// when the home folder or the file name changes.
struct OpenLogFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string home;             // the home folder the logs folder below belongs to
  std::filesystem::path root;   // app data root, created
  std::filesystem::path dir;    // its logs folder, created
  std::string swept_date;       // local date of the last retention sweep

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Logger {
  std::mutex mutex;
  std::optional<LogState> state;                 // created at first use
  std::optional<std::int64_t> retention_days;    // read once, at first use
  std::optional<std::uint64_t> max_file_bytes;   // read once, at first use
  OpenLogFile file;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

// Set while this thread is inside the logger, so a diagnostic raised by code the logger
// calls cannot deadlock on the logger's own mutex; such a nested line is dropped.
thread_local bool t_inside_logger = false;

struct InsideLogger {
  InsideLogger() { t_inside_logger = true; }
  ~InsideLogger() { t_inside_logger = false; }
  InsideLogger(const InsideLogger&) = delete;
  InsideLogger& operator=(const InsideLogger&) = delete;
};

LogState& state_locked(Logger& lg) {
  if (!lg.state) {
    LogState st;
    const auto configured = env_get("HALVET_LOG_PROFILE");
    st.profile = configured ? parse_log_profile(*configured).value_or(LogProfile::release) : LogProfile::release;
    lg.state = std::move(st);
  }
  return *lg.state;
}

std::optional<std::string_view> env_view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

std::int64_t retention_days_locked(Logger& lg) {
  if (!lg.retention_days) lg.retention_days = parse_log_retention_days(env_view(env_get("HALVET_LOG_RETENTION_DAYS")));
  return *lg.retention_days;
}

std::uint64_t max_file_bytes_locked(Logger& lg) {
  if (!lg.max_file_bytes) lg.max_file_bytes = parse_log_max_file_bytes(env_view(env_get("HALVET_LOG_MAX_FILE_MB")));
  return *lg.max_file_bytes;
}

// Falls back to release once an override's time is up.
LogProfile profile_locked(LogState& st, SystemTime at) {
  if (st.override_expiry && at >= *st.override_expiry) {
    st.profile = LogProfile::release;
    st.override_expiry.reset();
  }
  return st.profile;
}

// The level as one line of valid UTF-8.
std::string clean_level(std::string_view level) { return escape_log_line_breaks(sanitize_utf8(level)); }

SystemTime from_timespec(const struct timespec& ts) {
  using namespace std::chrono;
  return SystemTime(duration_cast<SystemTime::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// now - days; absent when that point cannot be represented.
std::optional<SystemTime> retention_cutoff(SystemTime at, std::int64_t days) {
  using Rep = SystemTime::duration::rep;
  constexpr Rep kTicksPerDay = std::chrono::duration_cast<SystemTime::duration>(std::chrono::days(1)).count();
  Rep span = 0;
  if (__builtin_mul_overflow(static_cast<Rep>(days), kTicksPerDay, &span)) return std::nullopt;
  Rep cutoff = 0;
  if (__builtin_sub_overflow(at.time_since_epoch().count(), span, &cutoff)) return std::nullopt;
  return SystemTime(SystemTime::duration(cutoff));
}

// Deletes every regular file of the folder whose last change is before the cut-off.
// Folders and symbolic links stay; errors skip the entry.
void sweep_old_files(const std::filesystem::path& dir, SystemTime at, std::int64_t days) {
  const auto cutoff = retention_cutoff(at, days);
  if (!cutoff) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const struct dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (from_timespec(st.st_mtim) < *cutoff) ::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(d);
}

// Hands the whole line over with one write() where the system allows; a short write
// continues with the rest. False when the file refused it (full disk, I/O error).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool open_for_append(OpenLogFile& file, const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return false;
  }
  file.fd = fd;
  file.dev = info.st_dev;
  file.ino = info.st_ino;
  return true;
}

// The logs folder for the current home: created at the first line and whenever the home
// changed or the folder vanished; else the one found before.
const std::filesystem::path* logs_folder_locked(OpenLogFile& file) {
  auto home = home_dir();
  if (!home) return nullptr;
  if (file.dir.empty() || file.home != home->native()) {
    file.close();
    file.dir.clear();
    file.swept_date.clear();
    auto root = app_data_root();
    if (!root) return nullptr;
    auto dir = logs_dir(*root);
    if (!dir) return nullptr;
    file.home = home->native();
    file.root = std::move(*root);
    file.dir = std::move(*dir);
  }
  return &file.dir;
}

// Writes one line: redaction, file choice, the retention sweep once a day, day and size
// rotation, append. Called with the logger's mutex held; every failure loses the line
// silently.
void append_log_line_locked(Logger& lg, LogState& st, LogProfile profile, SystemTime at, std::string_view level,
                            std::string_view message) {
  auto text = redact_log_text_checked(message, kLineLimit);
  if (!text || text->empty()) return;

  const std::string stamp = format_local(at, "%Y-%m-%d %H:%M:%S");
  std::string line;
  line.reserve(stamp.size() + level.size() + text->size() + 8);
  line.append("[").append(stamp).append("] [").append(clean_level(level)).append("] ").append(*text).append("\n");
  // Warnings and errors also reach stderr, the journal of a desktop session, with the
  // same redacted text; a failed write is not retried.
  if (level == kLogWarn || level == kLogError) {
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  OpenLogFile& file = lg.file;
  const std::filesystem::path* dir = logs_folder_locked(file);
  if (dir == nullptr) return;
  const std::string today = stamp.substr(0, 10);

  // Retention: at the first line of the process and at the first line of each day.
  if (file.swept_date != today) {
    sweep_old_files(*dir, at, retention_days_locked(lg));
    file.swept_date = today;
  }

  const std::string name = profile == LogProfile::support ? "support.log" : "app.log";
  if (name != st.current_file_name) {
    st.current_file_name = name;
    st.day_checked = false;
    st.current_date.clear();
    file.close();
  }
  const std::filesystem::path path = *dir / name;

  struct stat info{};
  bool exists = ::stat(path.c_str(), &info) == 0;
  // The open file is still the one at the path, or someone deleted, moved or replaced it.
  if (file.fd >= 0 && (!exists || info.st_dev != file.dev || info.st_ino != file.ino)) file.close();

  if (st.day_checked) {
    if (st.current_date != today) {
      if (!archive_log_file(file.root, path, "day", at)) return;
      file.close();
      st.current_date = today;
      exists = false;
    }
  } else if (!exists) {
    st.day_checked = true;
    st.current_date = today;
  } else {
    const std::string file_day = format_local(from_timespec(info.st_mtim), "%Y-%m-%d");
    if (file_day != today) {
      if (!archive_log_file(file.root, path, "day", at)) return;
      file.close();
      exists = false;
    }
    st.day_checked = true;
    st.current_date = today;
  }

  // The size comes from the stat above: a file archived for the day no longer exists.
  if (exists && static_cast<std::uint64_t>(info.st_size) > max_file_bytes_locked(lg)) {
    if (!archive_log_file(file.root, path, "size", at)) return;
    file.close();
  }

  if (file.fd < 0 && !open_for_append(file, path)) {
    // The folder may have gone with the file: make it again once.
    if (!create_dir_all(*dir) || !open_for_append(file, path)) return;
  }
  // A refused write loses the line; the next line opens the file again.
  if (!write_all(file.fd, line)) file.close();
}

bool has_noisy_phrase(std::string_view message) {
  const std::string lower = ascii_lower(message);
  for (std::string_view phrase : kNoisyPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Parses an optional sign and decimal digits of the whole text.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text, bool allow_minus) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  } else if (!text.empty() && text.front() == '-' && !allow_minus) {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view log_profile_name(LogProfile profile) {
  switch (profile) {
    case LogProfile::release: return "release";
    case LogProfile::support: return "support";
    case LogProfile::debug: return "debug";
  }
  return "release";
}

std::optional<LogProfile> parse_log_profile(std::string_view text) {
  const std::string name = ascii_lower(trim(text));
  if (name == "release") return LogProfile::release;
  if (name == "support") return LogProfile::support;
  if (name == "debug") return LogProfile::debug;
  return std::nullopt;
}

std::int64_t parse_log_retention_days(std::optional<std::string_view> value) {
  if (!value) return kLogRetentionDays;
  const auto days = parse_decimal<std::int64_t>(trim(*value), true);
  if (!days || *days < 1) return kLogRetentionDays;
  return *days;
}

std::uint64_t parse_log_max_file_bytes(std::optional<std::string_view> value) {
  std::uint64_t mb = kDefaultMaxFileMb;
  if (value) {
    const auto parsed = parse_decimal<std::uint64_t>(trim(*value), false);
    if (parsed && *parsed > 0) mb = *parsed;
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(mb, kMiB, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

LogProfile current_log_profile() {
  try {
    Logger& lg = logger();
    std::lock_guard lock(lg.mutex);
    return profile_locked(state_locked(lg), now());
  } catch (...) {
    return LogProfile::release;
  }
}

Status set_log_profile_override(LogProfile profile, std::optional<std::uint64_t> ttl_minutes) {
  Logger& lg = logger();
  std::lock_guard lock(lg.mutex);
  LogState& st = state_locked(lg);
  st.profile = profile;
  st.override_expiry.reset();
  if (ttl_minutes && *ttl_minutes > 0) {
    using Rep = SystemTime::duration::rep;
    constexpr Rep kTicksPerMinute =
        std::chrono::duration_cast<SystemTime::duration>(std::chrono::minutes(1)).count();
    Rep span = 0;
    Rep expiry = 0;
    // An expiry past the end of the time representation means no expiry.
    if (*ttl_minutes <= static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) &&
        !__builtin_mul_overflow(static_cast<Rep>(*ttl_minutes), kTicksPerMinute, &span) &&
        !__builtin_add_overflow(now().time_since_epoch().count(), span, &expiry)) {
      st.override_expiry = SystemTime(SystemTime::duration(expiry));
    }
  }
  return ok();
}

void write_log_line(std::string_view level, std::string_view message) {
  if (t_inside_logger) return;
  try {
    InsideLogger inside;
    Logger& lg = logger();
    std::lock_guard lock(lg.mutex);
    LogState& st = state_locked(lg);
    const SystemTime at = now();
    const LogProfile profile = profile_locked(st, at);
    if (has_noisy_phrase(message)) return;
    if (profile == LogProfile::release && level != kLogError && level != kLogWarn) return;
    append_log_line_locked(lg, st, profile, at, level, message);
  } catch (...) {
    // The line is lost; logging never fails its caller.
  }
}

void emit_log_event(std::string_view level, std::string_view event, nlohmann::json fields) {
  if (t_inside_logger) return;
  try {
    InsideLogger inside;
    Logger& lg = logger();
    std::lock_guard lock(lg.mutex);
    LogState& st = state_locked(lg);
    const SystemTime at = now();
    const LogProfile profile = profile_locked(st, at);
    const bool keep_all = profile == LogProfile::debug;
    if (!keep_all && !is_allowed_log_event(event)) return;

    json out = json::object();
    std::uint64_t dropped = 0;
    if (fields.is_object()) {
      for (auto& [name, value] : fields.items()) {
        if (!keep_all && !is_allowed_log_field(name)) {
          ++dropped;
          continue;
        }
        auto redacted = redact_log_value_checked(value);
        if (!redacted) return;  // never write what redaction could not clean
        out[name] = std::move(*redacted);
      }
    }
    if (dropped > 0) out["dropped_fields"] = dropped;

    json record = json::object();
    record["event"] = std::string(event);
    record["fields"] = std::move(out);
    const std::string message = "[event] " + to_json_text(record);
    append_log_line_locked(lg, st, profile, at, level, message);
  } catch (...) {
    // The event is lost; logging never fails its caller.
  }
}

Result<std::filesystem::path> logs_dir(const std::filesystem::path& app_data_root) {
  auto dir = app_data_root / "logs";
  if (auto made = create_dir_all(dir); !made) return fail(made.error());
  return dir;
}

std::string log_archive_name(const std::filesystem::path& current_file, std::string_view reason, SystemTime at) {
  std::string name = current_file.stem().string();
  name.append("-")
      .append(format_local(at, "%Y%m%d-%H%M%S"))
      .append("-")
      .append(reason)
      .append("-")
      .append(std::to_string(epoch_ms(at)))
      .append(".log");
  return name;
}

Status archive_log_file(const std::filesystem::path& app_data_root, const std::filesystem::path& path,
                        std::string_view reason, SystemTime at) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return ok();
  auto dir = logs_dir(app_data_root);
  if (!dir) return fail(dir.error());
  const auto target = *dir / log_archive_name(path, reason, at);
  if (::rename(path.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  return ok();
}

void install_log_diag_sink() {
  set_diag_sink([](DiagLevel level, std::string_view message) { write_log_line(diag_level_name(level), message); });
}

void reset_log_state_for_tests() {
  Logger& lg = logger();
  std::lock_guard lock(lg.mutex);
  lg.state.reset();
  lg.retention_days.reset();
  lg.max_file_bytes.reset();
  lg.file.close();
  lg.file = OpenLogFile{};
}

std::string event_error_code(std::string_view error) { return truncate_with_marker(error, 120); }

}  // namespace halvet
