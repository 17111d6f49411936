/*
 * Condenses an exec result into a small flat object. A "list" action gets totals and a bounded
 * process list; other actions get one record built from the arguments and the result together.
 * Which side is asked first depends on the member: the action and command come from the arguments
 * if they are there, state and identity from the result. Members found on neither side are mostly
 * left out rather than written as null.
 */
#include "tools/results/exec_summary.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/text.h"
#include "tools/results/summary_values.h"
#include "tools/results/process_record.h"

namespace halvet::summary {

namespace {

Json summarize_exec_list(const Json& result) {
  const Json* list = json_member(result, "processes");
  // A missing or malformed list becomes an empty array, so the totals below come out as 0 instead
  // of failing.
  const Json processes = list != nullptr && list->is_array() ? *list : Json::array();
  std::uint64_t running = 0;
  std::uint64_t orphaned = 0;
  Json entries = Json::array();
  for (const Json& process : processes) {
    if (text_at(process, "status") == "running") ++running;
    if (flag_at(process, "orphaned") == true) ++orphaned;
    // The totals cover every process but only eight entries are listed: twelve running ones give
    // running_count 12 and eight entries. A record that cannot be compacted takes no slot.
    if (entries.size() < 8) {
      if (auto compact = compact_exec_process_record(process)) entries.push_back(std::move(*compact));
    }
  }
  Json out = Json::object();
  out["action"] = "list";
  // The count stated by the result wins over the array length, so the two can differ.
  out["count"] = unsigned_at(result, "count").value_or(processes.size());
  out["running_count"] = running;
  out["orphaned_count"] = orphaned;
  out["processes"] = std::move(entries);
  return out;
}

std::uint64_t env_key_count(const Json& value) {
  const Json* keys = json_member(value, "env_keys");
  return keys == nullptr ? 0 : collect_trimmed_strings(*keys).size();
}

}  // namespace

Json summarize_exec_result(const Json& arguments, const Json& result) {
  // The requested action wins over the reported one, and "run" applies when neither side names
  // any.
  std::string action = text_at(arguments, "action").value_or("");
  if (action.empty()) action = text_at(result, "action").value_or("run");
  if (action == "list") return summarize_exec_list(result);

  Json out = Json::object();
  out["action"] = action;
  if (auto status = text_at(result, "status")) out["status"] = std::move(*status);

  std::optional<std::string> command = text_at(arguments, "command");
  if (!command) command = text_at(result, "command");
  if (command) {
    // The args are looked up apart from the command, so the preview can join a command from one
    // side with args from the other.
    const Json* args = json_member(arguments, "args");
    if (args == nullptr) args = json_member(result, "args");
    const std::vector<std::string> list = args == nullptr ? std::vector<std::string>{} : collect_trimmed_strings(*args);
    out["command_preview"] = format_command_line(*command, list);
  }
  for (std::string_view key : {"process_id", "cwd_ref", "registry_scope"}) {
    auto text = text_at(result, key);
    if (!text) text = text_at(arguments, key);
    if (text) out[std::string(key)] = std::move(*text);
  }
  for (std::string_view key : {"background", "stdin_open", "orphaned", "success"}) {
    auto flag = flag_at(result, key);
    if (!flag) flag = flag_at(arguments, key);
    if (flag) out[std::string(key)] = *flag;
  }
  for (std::string_view key :
       {"pid", "exit_code", "duration_ms", "timeout_sec", "started_at_ms", "finished_at_ms", "bytes_written"}) {
    // These are read from the result alone; a timeout_sec found only in the arguments does not
    // appear.
    if (const Json* value = present_member(result, key)) out[std::string(key)] = *value;
  }
  // The larger count is taken, not the sum, because both sides may list the same keys: 3 and 3
  // give 3. Only the number is shown, not the key names.
  const std::uint64_t env_keys = std::max(env_key_count(result), env_key_count(arguments));
  if (env_keys > 0) out["env_keys_count"] = env_keys;
  if (auto message = text_at(result, "message")) out["message"] = truncate_chars(*message, 240);
  for (std::string_view stream : {"stdout", "stderr"}) {
    const std::string preview_key = std::string(stream) + "_preview";
    // A ready-made preview is preferred to the full stream, and either one is cut to the same
    // limit.
    auto text = text_at(result, preview_key);
    if (!text) text = text_at(result, stream);
    if (text) out[preview_key] = truncate_chars(*text, 280);
  }
  return out;
}

}  // namespace halvet::summary
