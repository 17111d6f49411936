/*
 * Turns one entry of a tool's handle list into a verdict: not an explicit tool handle, dropped
 * with a message, or ready to publish. The text checks come first and the lookup of the target
 * last, and nothing is registered here.
 */
#include "chat/tool_calls/tool_output_handle.h"

#include <nlohmann/json.hpp>

#include "infra/path_util.h"
#include "infra/text.h"

namespace halvet {

ToolHandleOutcome register_tool_output_handle(const Json& element) {
  if (!element.is_object()) return ToolHandleNotApplicable{};
  const Json* handle_value = json_member(element, "handle");
  if (!handle_value || !handle_value->is_string()) return ToolHandleNotApplicable{};
  const std::string handle(trim(handle_value->get_ref<const std::string&>()));
  if (handle.empty() || !handle.starts_with("@tool:")) return ToolHandleNotApplicable{};

  const Json* path_value = json_member(element, "path");
  const std::string_view path_text =
      path_value && path_value->is_string() ? trim(path_value->get_ref<const std::string&>()) : std::string_view();
  if (path_text.empty()) {
    return ToolHandleDropped{"dropped explicit path_handle `" + handle + "` because `path_handles[].path` is missing"};
  }
  // Expansion comes before the absolute test, so "~/out.txt" can pass while "out.txt" is dropped:
  // a relative path has no agreed base folder here.
  const std::filesystem::path expanded = expand_home_path(path_text);
  if (!expanded.is_absolute()) {
    return ToolHandleDropped{"dropped explicit path_handle `" + handle +
                             "` because the target path is not absolute: " + expanded.string()};
  }
  PersistedPathHandleRecord record;
  record.handle = handle;
  record.entry = PathHandleEntry{expanded, PathHandleKind::tool_output, true, false, false};
  auto restored = restore_persisted_path_handle(std::move(record));
  if (!restored) {
    return ToolHandleDropped{"dropped explicit path_handle `" + handle +
                             "` because the target does not exist: " + expanded.string()};
  }
  ToolHandlePublished published;
  published.handle = restored->handle;
  published.entry = restored->entry;
  // Built anew from the restored record, so other members of the incoming element do not survive.
  // The path is sanitized because the JSON library's dump throws on invalid UTF-8 by default.
  published.json = Json{{"handle", restored->handle},
                        {"kind", "tool_output"},
                        {"path", sanitize_utf8(restored->entry.resolved_path.native())},
                        {"readable", true},
                        {"writable", false}};
  return published;
}

}  // namespace halvet
