/*
 * Turns report records into JSON and back, and reads stored sessions for the report. The spec
 * leaves as an object and comes back through the model, so `from_json` checks it again before a
 * render uses it. The key names stand in both directions, and a change to one needs the same
 * change in the other. The two free functions touch no record: one converts a stored time, the
 * other gathers a session's assistant text.
 */
#include "tools/report/report_spec.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/session/session_folders.h"
#include "runtime/session/stored_chat.h"

namespace halvet {

Result<ReportSessionEntry> ReportSessionEntry::from_json(const Json& value) {
  ReportSessionEntry e;
  // With `kPositional` the order of the reads below is also the order of values in the array form,
  // so a new field belongs at the end.
  JsonObjectReader in(value, "struct ReportSessionEntry", kPositional);
  in.required("id", e.id)
      .required("title", e.title)
      .required("created_at_ms", e.created_at_ms)
      .required("created_at_display", e.created_at_display)
      .optional("transcript", e.transcript);
  return in.finish(std::move(e));
}

OrderedJson ReportSessionEntry::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["title"] = title;
  out["created_at_ms"] = created_at_ms;
  out["created_at_display"] = created_at_display;
  if (transcript) out["transcript"] = *transcript;
  return out;
}

Result<ReportSpec> ReportSpec::from_json(const Json& value) {
  ReportSpec s;
  JsonObjectReader in(value, "struct ReportSpec", kPositional);
  in.required("report_type", s.report_type)
      .required("report_label", s.report_label)
      .required("mode", s.mode)
      .required("sessions", s.sessions);
  return in.finish(std::move(s));
}

OrderedJson ReportSpec::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["report_type"] = report_type;
  out["report_label"] = report_label;
  out["mode"] = std::string(json_enum_name(mode));
  OrderedJson list = OrderedJson::array();
  for (const ReportSessionEntry& entry : sessions) list.push_back(entry.to_json());
  out["sessions"] = std::move(list);
  return out;
}

SystemTime local_datetime_from_ms(std::uint64_t ms) {
  using std::chrono::seconds;
  constexpr auto kMaxSeconds = std::chrono::duration_cast<seconds>(SystemTime::duration::max()).count();
  const std::uint64_t secs = ms / 1000;
  // The test comes before the conversion because `SystemTime` counts in finer ticks than seconds,
  // and scaling up a larger number would overflow. Fractions are dropped: 1999 ms becomes 1 s.
  if (secs > static_cast<std::uint64_t>(kMaxSeconds)) return SystemTime{};
  return SystemTime(seconds(static_cast<std::int64_t>(secs)));
}

Result<std::string> load_session_transcript(std::string_view session_id) {
  Result<std::optional<std::filesystem::path>> folder = find_session_dir(session_id);
  if (!folder) return fail(std::move(folder.error()));
  // Two layers are tested: the outer result holds a failed search, the inner optional a search
  // that found no folder.
  if (!*folder) return fail(concat("Session folder not found: ", session_id));
  Result<StoredChatSession> chat = read_stored_chat_session(**folder / kStoredChatFileName);
  if (!chat) return fail(std::move(chat.error()));
  std::string out;
  bool first = true;
  for (const Json& message : chat->messages) {
    const Json* role = json_member(message, "role");
    const Json* content = json_member(message, "content");
    // The type is tested first because `get_ref` throws on a value that is not a string.
    if (!role || !role->is_string() || role->get_ref<const std::string&>() != "assistant") continue;
    if (!content || !content->is_string()) continue;
    const std::string_view text = trim(content->get_ref<const std::string&>());
    if (text.empty()) continue;
    if (!first) out += "\n\n---\n\n";
    out += text;
    first = false;
  }
  return out;
}

}  // namespace halvet
