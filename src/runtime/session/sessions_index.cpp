/*
 * Keeps the session list file in step with the session folders, using the folders as the source
 * and the file as a cache. A rebuild lists the sessions root, reads each stored chat, reduces the
 * chats to one row per id, attaches usage and writes the rows. A reconcile does the same but
 * merges with the rows already in the file, while the single-row writers go through one load,
 * change, sort and write cycle. These cycles share one recursive lock, and the usage loader sits
 * in a process-wide slot. Paths that return rows from the file sort them after parsing, so callers
 * need not rely on the order on disk.
 */
#include "runtime/session/sessions_index.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <system_error>

#include "infra/files.h"
#include "infra/hook_slot.h"
#include "infra/logger.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Recursive: a writer such as the reconcile loads the index, which may rebuild and write
// it, all inside one cycle.
std::recursive_mutex& index_mutex() {
  // A function-local static is built on first use and its initialisation is thread-safe, so the
  // lock works even when another static's constructor calls in here.
  static std::recursive_mutex mutex;
  return mutex;
}

HookSlot<SessionUsageLoader>& usage_loader_slot() {
  static HookSlot<SessionUsageLoader> slot;
  return slot;
}

SessionUsageLoader current_usage_loader() { return usage_loader_slot().get(); }


// Only input and output decide. A summary with input 0, output 0 and cache_read_input 500 counts
// as having no tokens, so apply_usage_summary clears the row's usage.
bool has_tokens(const SessionUsageSummary& summary) {
  return summary.provider_tokens.input != 0 || summary.provider_tokens.output != 0;
}

void apply_usage_summary(SessionIndexEntry& entry, const SessionUsageSummary& summary) {
  if (has_tokens(summary)) {
    entry.usage = summary;
  } else {
    entry.usage.reset();
  }
}

// Ids come from the chat files, not from folder names, so two folders can yield the same id here.
// index_entries_from_sessions settles such duplicates later.
std::vector<StoredChatSession> collect_from(const SessionFolderListing& listing) {
  std::vector<StoredChatSession> sessions;
  sessions.reserve(listing.folders().size());
  for (const fs::path& folder : listing.folders()) {
    const fs::path file = folder / kStoredChatFileName;
    if (!path_exists(file)) continue;
    Result<StoredChatSession> session = read_stored_chat_session(file);
    // The session arrives already normalised, so rows made from it have a non-blank title and
    // non-zero times.
    if (!session) {
      write_log_line(kLogInfo,
                     "[session] Skip invalid stored session " + path_to_string_lossy(file) + ": " + session.error());
      continue;
    }
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

std::vector<SessionIndexEntry> attach_usage_with(std::vector<SessionIndexEntry> entries,
                                                 const SessionFolderListing& listing) {
  // Without a loader the rule changes nothing, so the folders need not be ranked.
  if (!current_usage_loader()) return entries;
  for (SessionIndexEntry& entry : entries) {
    // A row for which the listing has no best folder keeps the usage it came with; it is not
    // cleared.
    if (std::optional<fs::path> folder = listing.best(entry.id)) session_usage_for_index(*folder, entry);
  }
  return entries;
}

Result<SessionFolderListing> list_sessions_root() {
  Result<fs::path> root = sessions_dir();
  if (!root) return fail(std::move(root.error()));
  return SessionFolderListing::read(*root);
}

// The rebuild's steps on a listing already made; the caller holds the index lock.
Result<std::vector<SessionIndexEntry>> rebuild_from(const SessionFolderListing& listing) {
  // Collecting and usage lookup work on the same listing, so a folder created in between is seen
  // by neither step. The next reconcile picks it up.
  std::vector<SessionIndexEntry> entries =
      attach_usage_with(index_entries_from_sessions(collect_from(listing)), listing);
  // A failed write fails the whole rebuild, although the rows are complete in memory, so a caller
  // never takes unsaved rows for the file's content.
  if (Status written = write_sessions_index(entries); !written) return fail(std::move(written.error()));
  return entries;
}

Result<std::vector<SessionIndexEntry>> rebuild_locked() {
  Result<SessionFolderListing> listing = list_sessions_root();
  if (!listing) return fail(std::move(listing.error()));
  return rebuild_from(*listing);
}

}  // namespace

// ---- Usage ------------------------------------------------------------------------------

void set_session_usage_loader(SessionUsageLoader loader) {
  usage_loader_slot().set(std::move(loader));
}

void session_usage_for_index(const fs::path& folder, SessionIndexEntry& entry) {
  // Works on its own copy of the loader, so the function tested for emptiness is the one called,
  // even if set_session_usage_loader replaces it meanwhile.
  SessionUsageLoader loader = current_usage_loader();
  if (!loader) return;
  Result<SessionUsageSummary> summary = loader(folder);
  if (!summary) {
    write_log_line(kLogInfo,
                   "[session_usage] Failed to load usage summary for session " + entry.id + ": " + summary.error());
    return;
  }
  apply_usage_summary(entry, *summary);
}

// ---- The file ---------------------------------------------------------------------------

Result<fs::path> sessions_index_path() {
  Result<fs::path> root = sessions_dir();
  if (!root) return fail(std::move(root.error()));
  return *root / kSessionsIndexFileName;
}

Status write_sessions_index(const std::vector<SessionIndexEntry>& entries) {
  // Cycles such as update_sessions_index already hold this lock when they get here; taking it
  // again on the same thread works only because the mutex is recursive.
  std::lock_guard lock(index_mutex());
  Result<fs::path> path = sessions_index_path();
  if (!path) return fail(std::move(path.error()));
  const fs::path parent = path->parent_path();
  if (parent.empty()) return fail("Invalid sessions index directory");
  if (Status made = create_dir_all(parent); !made) return made;
  return write_file_atomic(*path, serialize_sessions_index(entries));
}

namespace {

// The full load; a rebuild uses `listing` when given, else lists the root itself. The
// caller holds the index lock.
Result<std::vector<SessionIndexEntry>> load_locked(const SessionFolderListing* listing) {
  // Both branches end in the same steps. The reconcile passes its listing so that the rows it
  // merges and the folders it checks come from one view of the disk.
  auto rebuild = [listing] { return listing != nullptr ? rebuild_from(*listing) : rebuild_locked(); };
  Result<fs::path> path = sessions_index_path();
  if (!path) return fail(std::move(path.error()));
  if (!path_exists(*path)) return rebuild();
  Result<std::string> text = read_file_text(*path);
  // A read error is returned instead of triggering a rebuild, so a file that exists but cannot be
  // read is not overwritten. Only a missing or unparsable file is replaced.
  if (!text) return fail(std::move(text.error()));
  Result<std::vector<SessionIndexEntry>> entries = parse_sessions_index(*text);
  if (!entries) {
    write_log_line(kLogInfo, "[session] Failed to parse sessions index " + path_to_string_lossy(*path) +
                                 "; rebuilding: " + entries.error());
    return rebuild();
  }
  sort_session_index_entries(*entries);
  return entries;
}

}  // namespace

Result<std::vector<SessionIndexEntry>> load_sessions_index() {
  std::lock_guard lock(index_mutex());
  return load_locked(nullptr);
}

Result<std::vector<SessionIndexEntry>> list_sessions_fast() {
  Result<fs::path> path = sessions_index_path();
  if (!path) return fail(std::move(path.error()));
  const std::string shown = path_to_string_lossy(*path);
  if (!path_exists(*path)) {
    write_log_line(kLogInfo, "[session] Sessions index " + shown +
                                 " is missing; returning fast empty list and waiting for background reconcile");
    return std::vector<SessionIndexEntry>{};
  }
  // The lambda folds read and parse failures into one result, so both take the same
  // log-and-return-empty path below.
  Result<std::vector<SessionIndexEntry>> entries = [&]() -> Result<std::vector<SessionIndexEntry>> {
    Result<std::string> text = read_file_text(*path);
    if (!text) return fail(std::move(text.error()));
    Result<std::vector<SessionIndexEntry>> parsed = parse_sessions_index(*text);
    if (!parsed) return fail("Failed to parse " + shown + ": " + parsed.error());
    return parsed;
  }();
  if (!entries) {
    write_log_line(kLogInfo,
                   "[session] Failed to load sessions index fast path; returning empty list and waiting for "
                   "background reconcile: " +
                       entries.error());
    return std::vector<SessionIndexEntry>{};
  }
  sort_session_index_entries(*entries);
  return entries;
}

Result<std::vector<SessionIndexEntry>> rebuild_sessions_index() {
  std::lock_guard lock(index_mutex());
  return rebuild_locked();
}

Result<std::vector<StoredChatSession>> collect_stored_sessions() {
  Result<SessionFolderListing> listing = list_sessions_root();
  if (!listing) return fail(std::move(listing.error()));
  return collect_from(*listing);
}

// Works in one pass over the chats. For id "a" with updatedAt 5, then 9, then 9 again, the second
// replaces the first in its slot, and the third is dropped because the comparison is strict.
std::vector<SessionIndexEntry> index_entries_from_sessions(std::vector<StoredChatSession> sessions) {
  std::vector<SessionIndexEntry> kept;
  std::unordered_map<std::string, std::size_t> position;  // id -> index in kept
  kept.reserve(sessions.size());
  for (StoredChatSession& session : sessions) {
    SessionIndexEntry entry = session_index_entry_of(session);
    // kept.size() is the index the new row will get if the id is new, so the push_back must follow
    // at once. The key is copied from entry.id, which leaves the entry whole for the move below.
    auto [it, inserted] = position.try_emplace(entry.id, kept.size());
    if (inserted) {
      kept.push_back(std::move(entry));
    } else if (entry.updated_at > kept[it->second].updated_at) {
      kept[it->second] = std::move(entry);
    }
  }
  sort_session_index_entries(kept);
  return kept;
}

Result<std::vector<SessionIndexEntry>> attach_usage_to_index_entries(std::vector<SessionIndexEntry> entries) {
  if (!current_usage_loader()) return entries;
  Result<SessionFolderListing> listing = list_sessions_root();
  if (!listing) return fail(std::move(listing.error()));
  return attach_usage_with(std::move(entries), *listing);
}

bool index_entries_equal(const std::vector<SessionIndexEntry>& a, const std::vector<SessionIndexEntry>& b) {
  return a == b;
}

// Holds the lock from listing to write, so no single-row writer can slip a change in between the
// load and the write and have it overwritten.
Result<std::vector<SessionIndexEntry>> reconcile_sessions_index() {
  std::lock_guard lock(index_mutex());
  Result<fs::path> root = sessions_dir();
  if (!root) return fail(std::move(root.error()));
  // One listing serves the rebuild of a missing index, the sessions and the folders.
  Result<SessionFolderListing> listing = SessionFolderListing::read(*root);
  if (!listing) return fail(std::move(listing.error()));
  Result<std::vector<SessionIndexEntry>> existing = load_locked(&*listing);
  if (!existing) return fail(std::move(existing.error()));

  // The last old row of an id gives the usage carried over to that id's disk row.
  std::unordered_map<std::string, const SessionIndexEntry*> old_by_id;
  // The pointers refer to elements of *existing, so that vector must not be resized or reordered
  // while this map is in use.
  for (const SessionIndexEntry& row : *existing) old_by_id[row.id] = &row;

  // Keyed by id so that disk rows and old rows merge without duplicates. Its id order is
  // temporary, as the sort below puts the rows in index order.
  std::map<std::string, SessionIndexEntry> result;
  for (SessionIndexEntry& row : index_entries_from_sessions(collect_from(*listing))) {
    // Rows made from chats carry no usage. Without this copy, every row with usage would look
    // changed, and usage would be lost when no loader is set or a load fails.
    if (auto it = old_by_id.find(row.id); it != old_by_id.end()) row.usage = it->second->usage;
    // The id is copied first because the row is moved in the same call, and a key read from the
    // moved row could be empty.
    std::string id = row.id;
    result.emplace(std::move(id), std::move(row));
  }
  // An old row without a session on disk stays, unchanged, while a folder of its id
  // exists; of several such rows the first stays.
  for (const SessionIndexEntry& row : *existing) {
    // Disk rows went in first, so they win over old rows of the same id. This test also drops the
    // later ones among old duplicates.
    if (result.contains(row.id)) continue;
    if (!listing->matching(row.id).empty()) result.emplace(row.id, row);
  }

  std::vector<SessionIndexEntry> reconciled;
  reconciled.reserve(result.size());
  for (auto& [id, row] : result) reconciled.push_back(std::move(row));
  sort_session_index_entries(reconciled);

  // Compared before usage is attached, which separates a change in the rows from a change in
  // usage. Since *existing was sorted on load, a file that differs only in row order counts as
  // unchanged.
  const bool unchanged = index_entries_equal(*existing, reconciled);
  // Takes a copy, because reconciled is needed again for the comparison on the next line.
  std::vector<SessionIndexEntry> attached = attach_usage_with(reconciled, *listing);
  if (unchanged && index_entries_equal(attached, reconciled)) return attached;
  if (Status written = write_sessions_index(attached); !written) return fail(std::move(written.error()));
  return attached;
}

// ---- Single-row writers -----------------------------------------------------------------

Result<std::vector<SessionIndexEntry>> update_sessions_index(
    const std::function<bool(std::vector<SessionIndexEntry>&)>& change) {
  // Spans load, change and write as one unit. The inner calls lock again on this thread, and
  // `change` may call other index functions for the same reason.
  std::lock_guard lock(index_mutex());
  Result<std::vector<SessionIndexEntry>> entries = load_sessions_index();
  if (!entries) return entries;
  // When `change` returns false, the rows go back just as it left them, unsorted and unsaved, so
  // it should return false only if it altered nothing.
  if (!change(*entries)) return entries;
  sort_session_index_entries(*entries);
  if (Status written = write_sessions_index(*entries); !written) return fail(std::move(written.error()));
  return entries;
}

Result<std::vector<SessionIndexEntry>> upsert_session_index_entry(const SessionIndexEntry& entry) {
  return update_sessions_index([&entry](std::vector<SessionIndexEntry>& rows) {
    for (SessionIndexEntry& row : rows) {
      if (row.id != entry.id) continue;
      // The old usage has to be taken out before the assignment overwrites the whole row. A save
      // made from a chat alone has no usage, and this keeps the known figures.
      std::optional<SessionUsageSummary> kept = std::move(row.usage);
      row = entry;
      if (!row.usage) row.usage = std::move(kept);
      return true;
    }
    rows.push_back(entry);
    return true;
  });
}

Status update_session_index_usage(std::string_view session_id, const SessionUsageSummary& summary) {
  Result<std::vector<SessionIndexEntry>> rows =
      update_sessions_index([session_id, &summary](std::vector<SessionIndexEntry>& rows) {
        for (SessionIndexEntry& row : rows) {
          if (row.id != session_id) continue;
          apply_usage_summary(row, summary);
          return true;
        }
        // No row has the id, so the file is not written. A usage refresh never adds a row, as it
        // has no title or times to fill one with.
        return false;
      });
  if (!rows) return fail(std::move(rows.error()));
  return ok();
}

Result<std::vector<SessionIndexEntry>> remove_session_from_index(std::string_view session_id) {
  return update_sessions_index([session_id](std::vector<SessionIndexEntry>& rows) {
    std::erase_if(rows, [session_id](const SessionIndexEntry& row) { return row.id == session_id; });
    return true;
  });
}

}  // namespace halvet
