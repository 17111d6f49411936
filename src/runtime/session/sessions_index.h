#pragma once
// sessions.index.json: the list of every session that the session list shows, a cache
// derived from the session folders and rebuilt from them whenever it is missing or
// broken.
//
// Every read-modify-write of the file (save, deletion, rebuild, reconcile, usage refresh)
// runs under one process-wide index lock, so writers on different threads never lose
// each other's rows; the file itself is replaced atomically, so a reader never sees a
// partial file. The fast list only reads and takes no lock.
//
// The rebuild, the reconcile and the usage attachment list the sessions root once per
// run and find each id's folder from that listing (SessionFolderListing), with the same
// matching and ranking as find_session_dir.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "runtime/session/session_folders.h"
#include "runtime/session/stored_chat.h"

namespace halvet {

// ---- Usage summary source ---------------------------------------------------------------

// Loads the usage summary of a session folder. Until the usage ledger registers one,
// none is set: the usage rule then leaves every row's usage as it is and logs nothing.
using SessionUsageLoader = std::function<Result<SessionUsageSummary>(const std::filesystem::path& folder)>;
// Replaces the loader; an empty function removes it.
void set_session_usage_loader(SessionUsageLoader loader);

// The usage rule: the folder's summary becomes the entry's usage when its input or output
// count is non-zero, and clears it otherwise. A failed load logs "[session_usage] Failed
// to load usage summary for session <id>: <error>" and leaves the usage as it was.
void session_usage_for_index(const std::filesystem::path& folder, SessionIndexEntry& entry);

// ---- The file ---------------------------------------------------------------------------

// <sessions root>/sessions.index.json (the root is created).
Result<std::filesystem::path> sessions_index_path();

// Stores the rows in the order given (callers pass index order), atomically.
Status write_sessions_index(const std::vector<SessionIndexEntry>& entries);

// The rows in index order. A missing file, or one that does not parse as the index
// ("[session] Failed to parse sessions index <path>; rebuilding: <error>"), is rebuilt
// and written; a file that cannot be read as UTF-8 text fails with the read error.
Result<std::vector<SessionIndexEntry>> load_sessions_index();

// The rows in index order for the session list. Never writes: a missing, unreadable or
// invalid file gives an empty list and one log line, leaving the repair to a reconcile.
// Fails only when the sessions root cannot be had.
Result<std::vector<SessionIndexEntry>> list_sessions_fast();

// The rows made from every readable chat.session.json, with usage attached, written and
// returned.
Result<std::vector<SessionIndexEntry>> rebuild_sessions_index();

// The stored chat of every session folder that holds a readable chat.session.json, in
// listing order. A folder without the file is skipped silently; one whose file fails to
// read is skipped with "[session] Skip invalid stored session <path>: <error>".
Result<std::vector<StoredChatSession>> collect_stored_sessions();

// One row per session id (the greater updatedAt wins, the first on a tie), in index order.
std::vector<SessionIndexEntry> index_entries_from_sessions(std::vector<StoredChatSession> sessions);

// Applies the usage rule to each row whose session folder is found; order unchanged.
Result<std::vector<SessionIndexEntry>> attach_usage_to_index_entries(std::vector<SessionIndexEntry> entries);

// Brings the index in line with the folders: sessions on disk replace their rows (keeping
// the old usage until the usage rule says otherwise), rows without a readable chat stay
// while a folder of theirs exists, others are dropped. The file is written only when the
// result differs from what it held.
Result<std::vector<SessionIndexEntry>> reconcile_sessions_index();

// Same length and equal rows at every position, usage included.
bool index_entries_equal(const std::vector<SessionIndexEntry>& a, const std::vector<SessionIndexEntry>& b);

// ---- Single-row writers -----------------------------------------------------------------

// Under the index lock: loads the rows, runs `change` on them and, when it returns true,
// sorts them in index order and writes them. Returns the rows as they stand afterwards.
// This is the one way to change rows from outside this file.
Result<std::vector<SessionIndexEntry>> update_sessions_index(
    const std::function<bool(std::vector<SessionIndexEntry>&)>& change);

// The save rule: replaces the first row with the entry's id by the entry (keeping that
// row's usage when the entry has none), or appends the entry.
Result<std::vector<SessionIndexEntry>> upsert_session_index_entry(const SessionIndexEntry& entry);

// The usage refresh rule: the first row with the id gets the summary as usage when its
// input or output count is non-zero, else its usage is cleared; without such a row
// nothing is written.
Status update_session_index_usage(std::string_view session_id, const SessionUsageSummary& summary);

// Removes every row with the id (exact text) and writes the rest, also when no row was
// removed. Returns the remaining rows.
Result<std::vector<SessionIndexEntry>> remove_session_from_index(std::string_view session_id);

}  // namespace halvet
