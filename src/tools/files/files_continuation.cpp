/*
 * Works out which files call would fetch the next part of a partial result.
 * attach_next_read_request picks a rule by action: line windows for head and tail, match pages for
 * grep, and for cat either workbook rows or line windows. Each rule reads the counters in the
 * result, falls back on the request's arguments or a default where one is missing, and yields a
 * wrapped request or nothing. The path_ref of the original call is reused, so the proposal can be
 * sent as it stands.
 */
#include "tools/files/files_continuation.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "documents/line_window.h"
#include "infra/text.h"

namespace halvet {
namespace {

// These stand in for arguments the caller left out. kHeadMaxLines also caps a proposed line
// window, and kRowsDefault is both default and cap for rows.
constexpr std::uint64_t kHeadDefaultLines = 320;
constexpr std::uint64_t kHeadMaxLines = 2000;
constexpr std::uint64_t kRowsDefault = 500;
constexpr std::uint64_t kGrepDefaultContext = 10;
constexpr std::uint64_t kGrepDefaultMatches = 500;

std::optional<Json> grep_continuation(const Json& result, const FsArgs& args) {
  if (!args.pattern) return std::nullopt;
  const auto total = get_u64_field(result, "total_matches");
  if (!total) return std::nullopt;
  const std::uint64_t returned = get_u64_field(result, "returned_count").value_or(0);
  const std::uint64_t base = get_u64_field(result, "match_offset").value_or(args.offset.value_or(0));
  // With match_offset 500, returned_count 500 and total_matches 1200, the next offset is 1000. At
  // a total of 1000 nothing is left and no request is made.
  const std::uint64_t next = saturating_add(base, returned);
  if (next >= *total) return std::nullopt;
  // Defaults are written out so the next page runs with the same context and page size as this
  // one; a max_matches of 0 becomes 1.
  Json input{{"action", "grep"},
             {"path_ref", args.path_ref},
             {"pattern", *args.pattern},
             {"recursive", args.recursive.value_or(false)},
             {"context_before", args.context_before.value_or(kGrepDefaultContext)},
             {"context_after", args.context_after.value_or(kGrepDefaultContext)},
             {"max_matches", std::max<std::uint64_t>(args.max_matches.value_or(kGrepDefaultMatches), 1)},
             {"offset", next}};
  return wrap_next_read_request(std::move(input), "continue_after_returned_matches");
}

Json rows_continuation(const Json& result, const FsArgs& args) {
  const std::uint64_t base = get_u64_field(result, "row_offset").value_or(args.offset.value_or(0));
  // The step is the page size, not a count of rows received. Without row_limit it comes from
  // `lines`: 800 is clamped to 500, so a page at offset 500 continues at 1000.
  const std::uint64_t limit = get_u64_field(result, "row_limit")
                                  .value_or(std::clamp<std::uint64_t>(args.lines.value_or(kRowsDefault), 1, kRowsDefault));
  Json input{{"action", "cat"}, {"path_ref", args.path_ref}, {"offset", saturating_add(base, limit)}, {"lines", limit}};
  return wrap_next_read_request(std::move(input), "continue_after_returned_rows");
}

bool has_more_rows(const Json& result) {
  const Json* kind = json_member(result, "content_kind");
  const Json* more = json_member(result, "has_more");
  return kind != nullptr && kind->is_string() && ascii_iequals(kind->get_ref<const std::string&>(), "excel") &&
         more != nullptr && more->is_boolean() && more->get<bool>();
}

}  // namespace

Json wrap_next_read_request(Json input, std::string_view reason) {
  return Json{{"tool_name", "files"}, {"input", std::move(input)}, {"reason", reason}};
}

// `offset` counts the lines to skip. `end_offset` is left out of the input when there is none, not
// sent as null.
Json head_read_request(std::string_view path_ref, std::uint64_t offset, std::uint64_t lines,
                       std::optional<std::uint64_t> end_offset, std::string_view reason) {
  Json input{{"action", "head"}, {"path_ref", path_ref}, {"offset", offset}, {"lines", lines}};
  if (end_offset) input["end_offset"] = *end_offset;
  return wrap_next_read_request(std::move(input), reason);
}

std::optional<Json> line_window_continuation(const Json& result, const FsArgs& args) {
  const auto total = get_u64_field(result, "total_lines");
  if (!total) return std::nullopt;
  const std::uint64_t start = get_u64_field(result, "start_line").value_or(0);
  const std::uint64_t end = get_u64_field(result, "end_line").value_or(0);
  const std::uint64_t limit = std::clamp<std::uint64_t>(args.lines.value_or(kHeadDefaultLines), 1, kHeadMaxLines);
  auto at_least_one = [](std::uint64_t n) { return std::max<std::uint64_t>(n, 1); };
  constexpr std::string_view kContinue = "continue_after_returned_line_window";
  // A bounded read continues only up to its bound, or to the end of the text if that comes first,
  // and carries the bound along. With end_line 320 and end_offset 400 the next call asks for 80
  // lines at offset 320. Once the bound is reached, no unread prefix is offered.
  if (args.end_offset) {
    const std::uint64_t stop = std::min(*total, *args.end_offset);
    if (end >= stop) return std::nullopt;
    return head_read_request(args.path_ref, end, at_least_one(std::min(stop - end, limit)), args.end_offset, kContinue);
  }
  if (end < *total) {
    return head_read_request(args.path_ref, end, at_least_one(std::min(*total - end, limit)), std::nullopt, kContinue);
  }
  // The window reaches the last line but starts later, as a tail does. For start_line 681 and the
  // default limit this asks for 320 lines from offset 0 with end_offset 680, so the calls that
  // follow stop before the lines already shown.
  if (start <= 1) return std::nullopt;
  return head_read_request(args.path_ref, 0, at_least_one(std::min(start - 1, limit)), start - 1,
                           "recover_unread_prefix");
}

void attach_next_read_request(Json& result, const FsArgs& args) {
  if (!result.is_object()) return;
  std::optional<Json> request;
  if (args.action == "head" || args.action == "tail") {
    request = line_window_continuation(result, args);
  } else if (args.action == "grep") {
    request = grep_continuation(result, args);
  } else if (args.action == "cat") {
    request = has_more_rows(result) ? std::optional<Json>(rows_continuation(result, args))
                                    : line_window_continuation(result, args);
  } else {
    return;
  }
  // For the handled actions the key is written even when nothing is left, as null.
  result["next_read_request"] = request ? std::move(*request) : Json(nullptr);
}

}  // namespace halvet
