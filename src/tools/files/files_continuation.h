#pragma once
// The proposed next read of a partial text read: `next_read_request` holds the exact files
// call that continues it (the next window of lines, the unread lines before a window, the
// next page of workbook rows or of grep matches), or null. Computed from the result's fields
// and the request's arguments alone; never fails, never touches the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "tools/files/files_args.h"

namespace halvet {

// Puts `next_read_request` into a map result of cat, head, tail or grep (replacing one that
// is there); other results and actions are left as they are.
void attach_next_read_request(Json& result, const FsArgs& args);

// The line-window rule: continue after the window, recover the unread lines before it, or
// nothing.
std::optional<Json> line_window_continuation(const Json& result, const FsArgs& args);

// {"tool_name":"files","input":input,"reason":reason}.
Json wrap_next_read_request(Json input, std::string_view reason);
Json head_read_request(std::string_view path_ref, std::uint64_t offset, std::uint64_t lines,
                       std::optional<std::uint64_t> end_offset, std::string_view reason);

}  // namespace halvet
