#pragma once
// The pass over each tool result's payload after the call: explicit "@tool:" entries of
// its path_handles are checked and rewritten, refusals reach its warnings once, existing
// absolute paths it names under a fixed set of keys get generated "@tool:<call>:<field>"
// handles, and every accepted handle is registered in the session and listed in the
// payload. Only a file that lies, links resolved, under one of the session's own folders
// (the session folder, a mounted folder, a skill or script folder, a loaded skill, or an
// extra root such as the managed runtime's) is published: a result, a remote server's
// included, cannot expose any other readable file this way. The pass never fails.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "runtime/session/live_session.h"

namespace halvet {

// The session's folders under which outputs may be published, each canonicalised once.
class PublishableRoots {
 public:
  explicit PublishableRoots(const LiveSessionRuntime& runtime);
  // True when the existing path, links resolved, lies under one of the folders.
  bool holds(const std::filesystem::path& path) const;

 private:
  std::vector<std::filesystem::path> roots_;
};

// True when the existing path, links resolved, lies under one of the session's folders.
bool is_publishable_tool_output(const LiveSessionRuntime& runtime, const std::filesystem::path& path);

// One path a payload names: the field that named it and the path after home expansion.
struct PayloadPath {
  std::string field;
  std::filesystem::path path;
  bool operator==(const PayloadPath&) const = default;
};

struct HandleRegistration {
  std::string name;
  PathHandleEntry entry;
  Json standard_entry;
};

// Handles one call publishes at most, explicit ones first, then generated ones; further
// entries and paths are counted in "path_handles_omitted" with a warning. Equal to the
// session's cap on tool output handles, so one call never evicts a handle of its own.
inline constexpr std::size_t kHandlesPerCall = 256;

// The paths a payload names, checked until `limit` are kept; texts after that are counted
// in passed_over without touching the disk.
struct PayloadPathCollector {
  PublishableRoots roots;
  std::size_t limit = 0;
  std::stop_token stop;  // once requested, no further path is checked
  std::vector<PayloadPath> paths;
  std::size_t passed_over = 0;
};

// The whole pass; returns how many distinct handles it published. A stop requested during
// the pass ends it before anything is registered (0 returned): the caller, seeing its
// stop, ends the call as cancelled.
std::size_t publish_tool_output_handles(Json& payload, std::string_view tool_call_id, std::string_view tool_name,
                                        LiveSessionRuntime& runtime, std::stop_token stop = {});

// Rebuilds the object's path_handles list: explicit entries accepted become their standard
// entry, refused ones leave with their message, others stay. Messages in entry order.
// Entries reached after a stop is requested stay as they were.
std::vector<std::string> normalize_payload_path_handles(Json& object, const LiveSessionRuntime& runtime,
                                                        std::stop_token stop = {});

// The same walk without changing the list.
void collect_explicit_handle_registrations(const Json& object, const LiveSessionRuntime& runtime,
                                           std::vector<HandleRegistration>& registrations,
                                           std::vector<std::string>& messages, std::stop_token stop = {});

// The publishable paths one object names, in the order of the key table.
void collect_payload_paths(const Json& object, PayloadPathCollector& found);

// One candidate: trimmed; blank, handle-like ("@...") or relative texts, missing paths and
// paths outside the session's folders are passed over.
void push_payload_path(std::string field, const Json& value, PayloadPathCollector& found);

// Appends entries to path_handles without repeating a handle name.
void merge_payload_path_handles(Json& payload, const std::vector<Json>& entries);

// Appends one text to warnings (a missing or non-list member becomes a list).
void push_payload_warning(Json& payload, std::string text);

std::vector<std::string> dedupe_texts_keep_first(std::vector<std::string> texts);

// The turn's amendment of a broker MCP result that published nothing: empty path_handles,
// files_followup_allowed false and the one-line read guide. Objects only.
void mark_no_published_handles(Json& payload);

}  // namespace halvet
