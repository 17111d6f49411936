#include "mcp/mcp_servers/mcp_state_store.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "infra/files.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Created on first use and never destroyed, so that no guard outlives it at exit.
struct StateLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

StateLock& state_lock() {
  static StateLock* lock = new StateLock;
  return *lock;
}

// A probe that failed for want of a credential, or found no tools, leaves tools that are no
// longer offered by the server.
bool names_stale_tool_list(const std::optional<std::string>& last_error) {
  if (!last_error) return false;
  const std::string_view error = trim(*last_error);
  if (error.empty()) return false;
  return error.find("MCP_AUTH_REQUIRED") != std::string_view::npos ||
         error.find("MCP_SERVER_HAS_NO_TOOLS") != std::string_view::npos;
}

}  // namespace

McpStateLockGuard::McpStateLockGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

McpStateLockGuard::McpStateLockGuard(McpStateLockGuard&& other) noexcept
    : lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}

McpStateLockGuard::~McpStateLockGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
    state_lock().poisoned.store(true, std::memory_order_release);
  }
}

Result<McpStateLockGuard> acquire_mcp_state_lock() {
  StateLock& lock = state_lock();
  std::unique_lock<std::mutex> held(lock.mutex);
  if (lock.poisoned.load(std::memory_order_acquire)) return fail("MCP_STATE_FILE_LOCK_POISONED");
  return McpStateLockGuard(std::move(held));
}

// Steps after the read: parse, clean up stale tool lists, save at once when that changed
// something.
static Result<McpServersStateStore> load_mcp_state_from_text(const fs::path& path, std::string_view text) {
  auto parsed = parse_mcp_state_text(text);
  if (!parsed) return fail(concat("Failed to parse MCP state '", path.string(), "': ", parsed.error()));
  McpServersStateStore store = std::move(*parsed);

  bool cleaned = false;
  for (auto& [name, entry] : store.servers) {
    if (!entry.tool_snapshots.empty() && names_stale_tool_list(entry.last_error)) {
      entry.tool_snapshots.clear();
      cleaned = true;
    }
  }
  if (cleaned) {
    if (Status saved = save_mcp_state(path, store); !saved) return fail(std::move(saved.error()));
  }
  return store;
}

// The text of the file; nothing when it does not exist. A file whose existence cannot be
// told is read, and its error reported as a read error.
static Result<std::optional<std::string>> read_mcp_state_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::optional<std::string>{};
  auto text = read_file_text(path);
  if (!text) return fail(concat("Failed to read MCP state '", path.string(), "': ", text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<McpServersStateStore> load_mcp_state(const std::optional<fs::path>& path) {
  if (!path) return McpServersStateStore{};
  auto text = read_mcp_state_file(*path);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return McpServersStateStore{};
  return load_mcp_state_from_text(*path, **text);
}

Status save_mcp_state(const fs::path& path, McpServersStateStore store) {
  if (path.has_parent_path()) {
    if (Status made = create_private_dir_all(path.parent_path()); !made) return made;
  }
  store.updated_at = rfc3339_utc_offset(now());
  auto text = mcp_state_text(store);
  if (!text) return fail(std::move(text.error()));
  return write_file_atomic(path, *text, 0600);
}

Result<McpServersStateStore> with_state_lock(const std::optional<fs::path>& path) {
  auto guard = acquire_mcp_state_lock();
  if (!guard) return fail(std::move(guard.error()));
  return load_mcp_state(path);
}

McpServersStateStore load_mcp_state_or_empty(const std::optional<fs::path>& path) {
  auto store = with_state_lock(path);
  if (store) return std::move(*store);
  write_log_line(kLogInfo, "[mcp-state] Failed to read MCP state store: " + store.error());
  return McpServersStateStore{};
}

std::shared_ptr<const McpServersStateStore> load_mcp_state_or_empty_shared(const std::optional<fs::path>& path) {
  // The last parse, keyed by the file's path and exact bytes. Once the file's stamp has
  // settled (file_stamp_settled), an unchanged stamp stands for unchanged bytes and the file
  // is not read at all; a stamp too recent to tell is checked against the bytes instead.
  struct ParseCache {
    std::mutex mutex;
    fs::path path;
    std::string text;
    std::optional<FileStamp> stamp;
    bool stamp_settled = false;
    std::shared_ptr<const McpServersStateStore> store;
  };
  static ParseCache* cache = new ParseCache;
  static const auto empty = std::make_shared<const McpServersStateStore>();

  auto loaded = [&]() -> Result<std::shared_ptr<const McpServersStateStore>> {
    auto guard = acquire_mcp_state_lock();
    if (!guard) return fail(std::move(guard.error()));
    if (!path) return empty;
    const auto stamped_at = std::chrono::system_clock::now();
    const std::optional<FileStamp> stamp = file_stamp(*path);
    {
      std::lock_guard held(cache->mutex);
      if (stamp && cache->store && cache->stamp_settled && cache->stamp == stamp && cache->path == *path)
        return cache->store;
    }
    const bool settled = stamp && file_stamp_settled(*stamp, stamped_at);
    auto text = read_mcp_state_file(*path);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return empty;
    {
      std::lock_guard held(cache->mutex);
      if (cache->store && cache->path == *path && cache->text == **text) {
        cache->stamp = stamp;
        cache->stamp_settled = settled;
        return cache->store;
      }
    }
    auto store = load_mcp_state_from_text(*path, **text);
    if (!store) return fail(std::move(store.error()));
    auto shared = std::make_shared<const McpServersStateStore>(std::move(*store));
    std::lock_guard held(cache->mutex);
    cache->path = *path;
    cache->text = std::move(**text);
    cache->stamp = stamp;
    cache->stamp_settled = settled;
    cache->store = shared;
    return shared;
  }();
  if (loaded) return std::move(*loaded);
  write_log_line(kLogInfo, "[mcp-state] Failed to read MCP state store: " + loaded.error());
  return empty;
}

void reset_mcp_state_lock_for_tests() {
  StateLock& lock = state_lock();
  std::lock_guard<std::mutex> held(lock.mutex);
  lock.poisoned.store(false, std::memory_order_release);
}

}  // namespace halvet
