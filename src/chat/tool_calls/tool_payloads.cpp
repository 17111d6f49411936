/*
 * Gives files named in a tool result handles that later calls can use. The publishing function
 * first rewrites the handle lists in the payload, then gathers explicit handles and plain paths
 * from the payload and its MCP primary payload, and finally registers them in the session runtime
 * and lists them in the payload. Explicit handles take their share of the per-call limit before
 * generated ones. A path qualifies only when it resolves inside one of the session's folders,
 * which are collected once per pass so that each candidate needs just one lookup.
 */
#include "chat/tool_calls/tool_payloads.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_output_handle.h"
#include "infra/files.h"
#include "infra/logger.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "mcp/mcp_result.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// For JSON and messages only: a path may hold bytes that are not valid UTF-8, and the text can
// then differ from it. Handle entries keep the real path.
std::string path_text(const fs::path& path) { return sanitize_utf8(path.native()); }

// An explicit entry's outcome with the rule on the session's folders added.
ToolHandleOutcome check_explicit_entry(const Json& element, const PublishableRoots& roots) {
  ToolHandleOutcome outcome = register_tool_output_handle(element);
  if (auto* published = std::get_if<ToolHandlePublished>(&outcome)) {
    // Only a publishable entry is held against the folders; a dropped one already has its message,
    // and one that does not apply passes through unchanged.
    if (!roots.holds(published->entry.resolved_path)) {
      return ToolHandleDropped{"dropped explicit path_handle `" + published->handle +
                               "` because the target is outside the session's folders: " +
                               path_text(published->entry.resolved_path)};
    }
  }
  return outcome;
}

const Json* text_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_string() ? v : nullptr;
}

}  // namespace

PublishableRoots::PublishableRoots(const LiveSessionRuntime& runtime) {
  std::vector<fs::path> roots;
  if (!runtime.folder.empty()) roots.push_back(runtime.folder);
  for (const auto& [name, entry] : runtime.path_handles) {
    // Only kinds that stand for folders of the session count. The tool_output kind falls to the
    // default, so a file published earlier does not become a root that widens what may be
    // published next.
    switch (entry.kind) {
      case PathHandleKind::session:
      case PathHandleKind::mounted_folder:
      case PathHandleKind::skill:
      case PathHandleKind::skill_workspace:
      case PathHandleKind::script_dir:
        roots.push_back(entry.resolved_path);
        break;
      default:
        break;
    }
  }
  for (const auto& [name, record] : runtime.loaded_skill_records) roots.push_back(record.skill_dir);
  // Tool outputs under the managed runtime's folder may be published too.
  if (Result<fs::path> managed = runtime_root()) roots.push_back(std::move(*managed));
  std::set<std::string> seen;
  for (const fs::path& root : roots) {
    // A relative root would be resolved against the process's working directory, and an empty one
    // names nothing, so neither may become a root.
    if (root.empty() || !root.is_absolute()) continue;
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    // A root that does not exist cannot be resolved and is left out. Two spellings of one folder
    // resolve to the same path and are kept once.
    if (ec || !seen.insert(canonical_root.native()).second) continue;
    roots_.push_back(std::move(canonical_root));
  }
}

bool PublishableRoots::holds(const fs::path& path) const {
  std::error_code ec;
  // Resolving links first makes the real location decide: a link inside the session folder that
  // leads to a file outside it is not held. A path that does not exist is never held.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const fs::path& root) { return components_prefix(root, target); });
}

// Resolves all roots again on each call; code with many paths to test should keep one
// PublishableRoots instead.
bool is_publishable_tool_output(const LiveSessionRuntime& runtime, const fs::path& path) {
  return PublishableRoots(runtime).holds(path);
}

std::vector<std::string> normalize_payload_path_handles(Json& object, const LiveSessionRuntime& runtime,
                                                        std::stop_token stop) {
  std::vector<std::string> messages;
  if (!object.is_object()) return messages;
  auto it = object.find("path_handles");
  if (it == object.end() || !it->is_array()) return messages;
  const PublishableRoots roots(runtime);
  Json rebuilt = Json::array();
  for (Json& element : *it) {
    // Once stopped, the rest of the list stays as it came.
    if (stop.stop_requested()) {
      rebuilt.push_back(std::move(element));
      continue;
    }
    // Elements are moved out of the old list into `rebuilt`. A publishable entry is replaced by
    // its standard JSON, a dropped one leaves only its message, and anything else is kept in its
    // place.
    ToolHandleOutcome outcome = check_explicit_entry(element, roots);
    if (auto* published = std::get_if<ToolHandlePublished>(&outcome)) {
      rebuilt.push_back(std::move(published->json));
    } else if (auto* dropped = std::get_if<ToolHandleDropped>(&outcome)) {
      messages.push_back(std::move(dropped->message));
    } else {
      rebuilt.push_back(std::move(element));
    }
  }
  *it = std::move(rebuilt);
  return messages;
}

void collect_explicit_handle_registrations(const Json& object, const LiveSessionRuntime& runtime,
                                           std::vector<HandleRegistration>& registrations,
                                           std::vector<std::string>& messages, std::stop_token stop) {
  const Json* list = json_member(object, "path_handles");
  if (!list || !list->is_array()) return;
  const PublishableRoots roots(runtime);
  for (const Json& element : *list) {
    // Leaves the output lists partly filled, so the caller has to test the stop before it
    // registers anything from them.
    if (stop.stop_requested()) return;
    ToolHandleOutcome outcome = check_explicit_entry(element, roots);
    if (auto* published = std::get_if<ToolHandlePublished>(&outcome)) {
      registrations.push_back({published->handle, published->entry, std::move(published->json)});
    } else if (auto* dropped = std::get_if<ToolHandleDropped>(&outcome)) {
      messages.push_back(std::move(dropped->message));
    }
  }
}

void push_payload_path(std::string field, const Json& value, PayloadPathCollector& found) {
  if (!value.is_string()) return;
  const std::string_view t = trim(value.get_ref<const std::string&>());
  // A leading '@' marks a handle, not a file path. The empty test must come first, because front()
  // on an empty view is undefined.
  if (t.empty() || t.front() == '@' || found.stop.stop_requested()) return;
  // Once the limit is reached, further candidates are counted without being looked up on disk, so
  // the count can include texts that name no existing file.
  if (found.paths.size() >= found.limit) {
    ++found.passed_over;
    return;
  }
  if (!check_path_text(t)) return;
  fs::path path = expand_home_path(t);
  if (!path.is_absolute() || !path_exists(path)) return;
  if (!found.roots.holds(path)) return;
  found.paths.push_back({std::move(field), std::move(path)});
}

void collect_payload_paths(const Json& object, PayloadPathCollector& found) {
  if (!object.is_object()) return;
  // The order matters when the limit is short: keys listed earlier get their handles first. The
  // key also becomes the field part of the generated handle name.
  for (const char* key : {"file_path", "saved_to", "session_file_path", "manifest_path", "output_path",
                          "package_path", "repaired_package_path", "workspace", "workspace_path", "path"}) {
    if (const Json* v = text_member(object, key)) push_payload_path(key, *v, found);
  }
  if (const Json* preview = json_member(object, "preview"); preview && preview->is_object()) {
    if (const Json* v = text_member(*preview, "package_path")) {
      push_payload_path("preview_package_path", *v, found);
    }
  }
  if (const Json* files = json_member(object, "result_files"); files && files->is_object()) {
    for (const auto& [key, value] : files->items()) {
      if (value.is_string()) push_payload_path("result_files_" + key, value, found);
    }
  }
  if (const Json* outputs = json_member(object, "output_paths"); outputs && outputs->is_array()) {
    // Counts from 1 and includes elements that are not text, so the number matches the position in
    // the list: in ["/a", 5, "/b"] the last one becomes output_paths_3.
    std::size_t i = 0;
    for (const Json& value : *outputs) {
      ++i;
      if (value.is_string()) push_payload_path("output_paths_" + std::to_string(i), value, found);
    }
  }
  if (const Json* results = json_member(object, "results"); results && results->is_array()) {
    std::size_t i = 0;
    for (const Json& row : *results) {
      ++i;
      if (!row.is_object()) continue;
      for (const char* key : {"session_file_path", "file_path", "manifest_path", "path"}) {
        if (const Json* v = text_member(row, key)) {
          // The row number keeps equal keys apart: `file_path` in the second row gives the field
          // row2_file_path.
          push_payload_path("row" + std::to_string(i) + "_" + key, *v, found);
        }
      }
    }
  }
}

void merge_payload_path_handles(Json& payload, const std::vector<Json>& entries) {
  if (entries.empty() || !payload.is_object()) return;
  std::set<std::string> names;
  Json list = Json::array();
  auto it = payload.find("path_handles");
  if (it != payload.end() && it->is_array()) {
    list = *it;
    for (const Json& entry : list) {
      if (entry.is_string()) {
        names.insert(entry.get<std::string>());
      } else if (const Json* handle = text_member(entry, "handle")) {
        names.insert(handle->get<std::string>());
      }
    }
  }
  for (const Json& entry : entries) {
    // With "@tool:a" already listed, entries for "@tool:a" and "@tool:b" add only the second, and
    // a name repeated within `entries` is added once. An entry without a handle name is appended
    // without this test.
    const Json* handle = text_member(entry, "handle");
    const std::string name = handle ? std::string(trim(handle->get_ref<const std::string&>())) : std::string();
    if (!name.empty()) {
      if (names.contains(name)) continue;
      names.insert(name);
    }
    list.push_back(entry);
  }
  // A `path_handles` member that was not an array is replaced by the new list.
  payload["path_handles"] = std::move(list);
}

void push_payload_warning(Json& payload, std::string text) {
  if (!payload.is_object()) return;
  auto it = payload.find("warnings");
  if (it != payload.end() && it->is_array()) {
    it->push_back(std::move(text));
  } else {
    payload["warnings"] = Json::array({std::move(text)});
  }
}

std::vector<std::string> dedupe_texts_keep_first(std::vector<std::string> texts) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& t : texts) {
    // insert copies the text into the set, so moving it into `out` afterwards leaves the set
    // intact.
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

std::size_t publish_tool_output_handles(Json& payload, std::string_view tool_call_id, std::string_view tool_name,
                                        LiveSessionRuntime& runtime, std::stop_token stop) {
  if (!payload.is_object()) return 0;

  // 1. Normalise the payload's own list and that of its structuredContent object.
  std::vector<std::string> messages_a = normalize_payload_path_handles(payload, runtime, stop);
  if (auto it = payload.find("structuredContent"); it != payload.end() && it->is_object()) {
    for (auto& m : normalize_payload_path_handles(*it, runtime, stop)) messages_a.push_back(std::move(m));
  }

  // 2. Explicit registrations from the payload and from its MCP primary payload.
  std::vector<HandleRegistration> explicit_regs;
  std::vector<std::string> messages_b;
  collect_explicit_handle_registrations(payload, runtime, explicit_regs, messages_b, stop);
  const McpPrimaryPayload primary = extract_mcp_result_payload(payload);
  const bool primary_object = primary.value && primary.value->is_object();
  if (primary_object) collect_explicit_handle_registrations(*primary.value, runtime, explicit_regs, messages_b, stop);
  {
    std::set<std::string> names;
    // The first registration of a name stays, so the payload's own entry wins over one of the same
    // name from the primary payload.
    std::erase_if(explicit_regs, [&](const HandleRegistration& r) { return !names.insert(r.name).second; });
  }
  messages_b = dedupe_texts_keep_first(std::move(messages_b));

  // 3. Warnings, each text once.
  std::vector<std::string> messages = std::move(messages_a);
  for (auto& m : messages_b) messages.push_back(std::move(m));
  for (auto& m : dedupe_texts_keep_first(std::move(messages))) push_payload_warning(payload, std::move(m));

  // 4. Paths the payload names: as many as there are handles to give, the rest counted.
  std::size_t omitted = 0;
  if (explicit_regs.size() > kHandlesPerCall) {
    omitted += explicit_regs.size() - kHandlesPerCall;
    explicit_regs.resize(kHandlesPerCall);
  }
  // The subtraction cannot wrap, because the list was cut to the limit just above. With two
  // explicit handles too many, `omitted` is 2, the limit for paths is 0, and further path
  // candidates are only counted.
  PayloadPathCollector found{
      .roots = PublishableRoots(runtime), .limit = kHandlesPerCall - explicit_regs.size(), .stop = stop};
  collect_payload_paths(payload, found);
  if (primary_object) collect_payload_paths(*primary.value, found);
  // Every check above gives up once the stop is requested: nothing half-checked is published.
  if (stop.stop_requested()) return 0;
  {
    // The payload and its primary payload can name the same file under the same field, which would
    // give it two handles. One file under two different fields keeps both.
    std::set<std::pair<std::string, std::string>> seen;
    std::erase_if(found.paths, [&](const PayloadPath& p) { return !seen.insert({p.field, p.path.native()}).second; });
  }
  omitted += found.passed_over;

  // 5. Explicit handles first, 6. then generated ones.
  std::set<std::string> used;
  std::vector<std::pair<std::string, PathHandleEntry>> registrations;
  std::vector<Json> explicit_entries;
  std::vector<Json> generated_entries;
  for (auto& r : explicit_regs) {
    used.insert(r.name);
    registrations.emplace_back(r.name, r.entry);
    explicit_entries.push_back(std::move(r.standard_entry));
  }
  const std::string call_slug = sanitize_slug(tool_call_id);
  std::map<std::string, std::size_t> counters;
  for (const PayloadPath& p : found.paths) {
    const std::string field_slug = sanitize_slug(p.field);
    // For the slugs c1 and path, the first file becomes "@tool:c1:path" and the second
    // "@tool:c1:path_2"; the suffix starts at 2 because the first name carries none.
    const std::size_t n = counters[field_slug]++;
    std::string name = "@tool:" + call_slug + ":" + field_slug;
    if (n > 0) name += "_" + std::to_string(n + 1);
    // Explicit names were reserved above, so a generated name that is already taken is skipped and
    // the explicit handle keeps its target.
    if (!used.insert(name).second) continue;
    registrations.emplace_back(name, PathHandleEntry{p.path, PathHandleKind::tool_output, true, false, false});
    generated_entries.push_back(Json{{"field", p.field},
                                     {"handle", name},
                                     {"kind", "tool_output"},
                                     {"path", path_text(p.path)},
                                     {"readable", true},
                                     {"writable", false}});
  }

  // 7. Register, 8. list, 9. log.
  register_path_handles(runtime, registrations);
  std::set<std::string> distinct;
  for (const auto& [name, entry] : registrations) distinct.insert(name);
  // Explicit handles from the payload's own list are already there after the normalisation and are
  // skipped by name, so this mainly adds those found in the primary payload. Generated ones follow
  // them.
  merge_payload_path_handles(payload, explicit_entries);
  merge_payload_path_handles(payload, generated_entries);
  if (omitted > 0) {
    payload["path_handles_omitted"] = omitted;
    push_payload_warning(payload, concat(omitted, " more output path(s) got no handle; list their folder with files "
                                                  "to reach them."));
  }
  if (!distinct.empty()) {
    write_log_line("INFO", concat("[path-handle] Registered ", distinct.size(), " tool output handle(s) for tool=",
                                  tool_name, " id=", tool_call_id));
  }
  return distinct.size();
}

// Overwrites any list already present, so the handles, the follow-up flag and the guide text agree
// with each other.
void mark_no_published_handles(Json& payload) {
  if (!payload.is_object()) return;
  payload["path_handles"] = Json::array();
  payload["files_followup_allowed"] = false;
  payload["read_guide"] = Json::array(
      {"No file handles were published for this tool result. Do not call files unless path_handles contains a "
       "handle."});
}

}  // namespace halvet
