#include "tools/results/process_record.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet {

using summary::text_at;

std::optional<Json> compact_exec_process_record(const Json& entry) {
  Json out = Json::object();
  for (std::string_view key : {"process_id", "status"}) {
    if (auto text = text_at(entry, key)) out[std::string(key)] = std::move(*text);
  }
  if (auto command = summary::command_and_args_of(entry)) out["command_preview"] = truncate_chars(*command, 280);
  for (std::string_view key : {"cwd_ref", "registry_scope"}) {
    if (auto text = text_at(entry, key)) out[std::string(key)] = std::move(*text);
  }
  for (std::string_view key : {"background", "stdin_open", "orphaned"}) {
    if (auto flag = summary::flag_at(entry, key)) out[std::string(key)] = *flag;
  }
  for (std::string_view key : {"pid", "started_at_ms", "finished_at_ms", "exit_code", "bytes_written"}) {
    if (const Json* value = summary::present_member(entry, key)) out[std::string(key)] = *value;
  }
  if (const Json* keys = json_member(entry, "env_keys"); keys != nullptr && keys->is_array()) {
    const std::uint64_t count = summary::collect_trimmed_strings(*keys).size();
    if (count > 0) out["env_keys_count"] = count;
  }
  if (auto message = text_at(entry, "message")) out["message"] = truncate_chars(*message, 240);
  for (std::string_view stream : {"stdout", "stderr"}) {
    const std::string preview_key = std::string(stream) + "_preview";
    auto text = text_at(entry, preview_key);
    if (!text) text = text_at(entry, stream);
    if (text) out[preview_key] = truncate_chars(*text, 280);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace halvet
