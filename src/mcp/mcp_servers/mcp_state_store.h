#pragma once
// servers.json on disk: the one process-wide lock that serialises every load-modify-save of
// it, loading (a missing file is an empty registry) with the clean-up of stale tool lists,
// and the crash-safe save. Changes always read the file again; only the shared read below
// keeps its last parse.
//
// A change follows: lock, load_mcp_state, change the store, save_mcp_state, unlock. The lock
// is held for file work only, never across a probe, a child process or a network call.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "infra/result.h"
#include "mcp/mcp_servers/mcp_server_records.h"

namespace halvet {

// Holds the state lock until it ends. An exception that unwinds past a live guard poisons
// the lock for the rest of the process.
class McpStateLockGuard {
 public:
  McpStateLockGuard(McpStateLockGuard&& other) noexcept;
  McpStateLockGuard& operator=(McpStateLockGuard&&) = delete;
  McpStateLockGuard(const McpStateLockGuard&) = delete;
  McpStateLockGuard& operator=(const McpStateLockGuard&) = delete;
  ~McpStateLockGuard();

 private:
  friend Result<McpStateLockGuard> acquire_mcp_state_lock();
  explicit McpStateLockGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int exceptions_;  // uncaught exceptions when the guard was taken
};

// Takes the lock (blocking). Once poisoned, it takes and releases the lock and fails with
// "MCP_STATE_FILE_LOCK_POISONED".
Result<McpStateLockGuard> acquire_mcp_state_lock();

// The registry at `path`; the caller holds the lock. No path or no file: the empty store,
// nothing touched. Fails "Failed to read MCP state '<path>': <os text>" or "Failed to parse
// MCP state '<path>': <reader text>" (an empty file included). Empties the tool list of
// every entry whose trimmed last_error is not blank and names MCP_AUTH_REQUIRED or
// MCP_SERVER_HAS_NO_TOOLS, and when it emptied one saves the cleaned store at once (a failed
// save fails the load). Returns the cleaned store.
Result<McpServersStateStore> load_mcp_state(const std::optional<std::filesystem::path>& path);

// Writes the store to `path` (parent folders created, the last at mode 0700; the file 0600) through a temporary file
// renamed into place, with updated_at set to now; the caller holds the lock. Fails with the
// operating system's or the writer's text; the old file then stays as it was.
Status save_mcp_state(const std::filesystem::path& path, McpServersStateStore store);

// Lock, load_mcp_state, unlock.
Result<McpServersStateStore> with_state_lock(const std::optional<std::filesystem::path>& path);

// with_state_lock, or after any failure the empty store with the INFO line
// "[mcp-state] Failed to read MCP state store: <error>". Never fails.
McpServersStateStore load_mcp_state_or_empty(const std::optional<std::filesystem::path>& path);

// The same tolerant read for readers that only look: the store is shared, and a file whose
// bytes are those of the previous read is not parsed again (nor read, once its file stamp
// is old enough to show any later write). Never fails.
std::shared_ptr<const McpServersStateStore> load_mcp_state_or_empty_shared(
    const std::optional<std::filesystem::path>& path);

// The order every change of the registry follows: without a path fail
// "MCP_STATE_PATH_UNAVAILABLE"; lock; load; `change` (a callable taking the store and
// returning Result<T>); save, also when nothing changed; unlock. An error of any step is
// returned unchanged and leaves the file as it was.
template <class T, class Change>
Result<T> change_mcp_state(const std::optional<std::filesystem::path>& path, Change&& change) {
  if (!path) return fail("MCP_STATE_PATH_UNAVAILABLE");
  auto guard = acquire_mcp_state_lock();
  if (!guard) return fail(std::move(guard.error()));
  auto store = load_mcp_state(*path);
  if (!store) return fail(std::move(store.error()));
  Result<T> result = change(*store);
  if (!result) return result;
  if (Status saved = save_mcp_state(*path, std::move(*store)); !saved) return fail(std::move(saved.error()));
  return result;
}

// Clears the poisoned flag of the state lock (tests only).
void reset_mcp_state_lock_for_tests();

}  // namespace halvet
