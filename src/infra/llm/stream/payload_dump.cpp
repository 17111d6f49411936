/*
 * Saves the body of a model request as a JSON file for debugging, adds a summary line to
 * index.jsonl in the same folder, then prunes old files there. The summary holds sizes, flags and
 * hashes, so two requests can be compared without opening their dumps. The body is written before
 * its index line, so a failed write leaves no line behind, and pruning comes last so that the new
 * file counts toward the size limit. Failures of these steps become log events and are not
 * returned to the caller of the dump.
 */
#include "infra/llm/stream/payload_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/environment.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kPrefixSampleLimit = 4;
constexpr std::int64_t kDumpRetentionDays = 3;
constexpr std::uint64_t kDefaultMaxTotalMb = 100;
constexpr std::int64_t kMsPerDay = 86'400'000;

// The status names the step that failed. Text from outside is made valid UTF-8 first, because
// serializing a JSON string with invalid bytes throws.
void payload_dump_failure(std::string_view provider, std::string_view status, std::string_view error) {
  emit_log_event(kLogWarn, "api.error",
                 json{{"provider", sanitize_utf8(provider)},
                      {"endpoint_group", "llm_payload_dump"},
                      {"status", std::string(status)},
                      {"error_code", truncate_with_marker(sanitize_utf8(error), 120)}});
}

// The pointer refers into the given object and lasts only as long as that object stays alive and
// unchanged. Null means a missing key or a value that is no object; a key holding JSON null still
// gives a pointer.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-null result is known to be a string, so callers can take a string reference from it
// without a type error.
const json* dump_string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value : nullptr;
}

// Compact text with keys in byte order and non-ASCII kept; nothing when the value holds
// invalid UTF-8.
std::optional<std::string> compact(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool is_system_message(const json& message) {
  const json* role = dump_string_member(message, "role");
  return role && role->get_ref<const std::string&>() == "system";
}

// Gives nothing only when there is no content member. Array elements are joined by newlines, using
// their text member, the string itself, or else their JSON: [{"text":"a"},"b",{"x":1}] becomes a,
// b and {"x":1} on three lines.
std::optional<std::string> message_text(const json& message) {
  const json* content = member(message, "content");
  if (!content) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    bool first = true;
    for (const json& element : *content) {
      if (!first) out += '\n';
      first = false;
      if (const json* text = dump_string_member(element, "text")) {
        out += text->get_ref<const std::string&>();
      } else if (element.is_string()) {
        out += element.get_ref<const std::string&>();
      } else {
        out += compact(element).value_or("");
      }
    }
    return out;
  }
  return compact(*content).value_or("");
}

// A top-level system string or array wins, even when it is empty; only without one is the first
// system message used. Blocks without text are skipped, and no blank line is added for them.
std::string system_prompt_text(const json& body) {
  if (const json* system = member(body, "system")) {
    if (system->is_string()) return system->get<std::string>();
    if (system->is_array()) {
      std::string out;
      bool first = true;
      for (const json& block : *system) {
        const json* text = dump_string_member(block, "text");
        if (!text) continue;
        if (!first) out += "\n\n";
        first = false;
        out += text->get_ref<const std::string&>();
      }
      return out;
    }
  }
  if (const json* messages = member(body, "messages"); messages && messages->is_array()) {
    for (const json& message : *messages) {
      if (is_system_message(message)) return message_text(message).value_or("");
    }
  }
  return "";
}

// Names keep the order of the request, so reordering the tools changes the hash made from this
// text.
std::string tool_names_text(const json& body) {
  std::string out;
  const json* tools = member(body, "tools");
  if (!tools || !tools->is_array()) return out;
  bool first = true;
  for (const json& tool : *tools) {
    const json* function = member(tool, "function");
    // A name nested under "function" takes precedence over one on the tool itself, which covers
    // both shapes of tool list.
    const json* name = function && member(*function, "name") ? member(*function, "name") : member(tool, "name");
    if (!name || !name->is_string()) continue;
    if (!first) out += '\n';
    first = false;
    out += name->get_ref<const std::string&>();
  }
  return out;
}

std::optional<std::string_view> lane_of_mode(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& mode = value.get_ref<const std::string&>();
  if (mode == "working_set_v1") return "working_set";
  if (mode == "registry_v1") return "registry";
  if (mode == "progress_v1") return "progress";
  return std::nullopt;
}

// A typed runtime_payload part is the first evidence, then a JSON object in the message text;
// whatever matches neither is transcript. The returned views are literals, so they can serve as
// map keys after the message is gone.
std::string_view classify_lane(const json& message) {
  if (const json* content = member(message, "content"); content && content->is_array()) {
    for (const json& part : *content) {
      const json* type = dump_string_member(part, "type");
      if (!type || type->get_ref<const std::string&>() != "runtime_payload") continue;
      const json* mode = member(part, "mode");
      if (mode) {
        // An unknown mode does not settle the matter: later parts, and then the text, still get
        // their turn.
        if (auto lane = lane_of_mode(*mode)) return *lane;
      }
    }
  }
  const auto text = message_text(message);
  if (!text) return "transcript";
  const std::string_view rest = trim_start(*text);
  // Plain prose is turned away here without the cost of a parse.
  if (rest.empty() || rest.front() != '{') return "transcript";
  const Result<json> parsed = parse_json_lenient(rest);
  if (!parsed || !parsed->is_object()) return "transcript";
  // The first of these keys that is present decides, even with an unknown value:
  // {"mode":"x","schema":"registry_v1"} is transcript, not registry.
  for (const char* key : {"mode", "schema_version", "schema"}) {
    if (const json* value = member(*parsed, key)) {
      return lane_of_mode(*value).value_or("transcript");
    }
  }
  return "transcript";
}


Status write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, file_mode_for(path, 0644));
  if (fd < 0) return fail(os_error_text(errno));
  Status written = write_all_fd(fd, bytes);
  // Closing can report a write error that did not show earlier, so it is checked too. An error
  // from the write itself is kept, not overwritten by this one.
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  return written;
}

// The file clock may count from a different epoch, so the time is converted to the system clock
// before it is compared with the current epoch milliseconds.
std::int64_t file_time_ms(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// Takes the whole text or nothing: an empty string, "12x" and a number too large for Int all give
// no value. std::from_chars accepts neither leading blanks nor a plus sign, so callers strip those
// first.
template <typename Int>
std::optional<Int> parse_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  Int value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// Dots, slashes and spaces become underscores, so the result is a single path component. Outer
// underscores are trimmed but inner runs stay: "/a b//c." gives "a_b__c". Empty input, or input
// with nothing left after trimming, gives "unknown".
std::string sanitize_dump_name_part(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      out += kept ? static_cast<char>(c) : '_';
      ++pos;
    } else {
      // Moves past the whole character, so a multi-byte one yields a single underscore instead of
      // one per byte.
      next_scalar(text, pos);
      out += '_';
    }
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "unknown";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string dump_file_time(SystemTime t) {
  const std::int64_t ms = epoch_ms(t);
  // The remainder is negative for times before 1970; the second step brings it back into 0 to 999,
  // so -1 ms gives 999.
  const std::int64_t millis = ((ms % 1000) + 1000) % 1000;
  std::string out = format_utc(t, "%Y%m%dT%H%M%S") + ".";
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  return out + "Z";
}

// One pass over the messages gathers all per-lane figures, and the line is written only at the
// end. System messages are left out of the lanes, the sample and the count; the system prompt has
// its own hash.
Status append_payload_dump_index_entry(const fs::path& folder, const StreamCallIdentity& call,
                                       std::string_view file_name, std::string_view created_at_utc,
                                       const json& body, const json* turn_diagnostics) {
  json sample = json::array();
  std::uint64_t non_system = 0;
  std::map<std::string_view, std::uint64_t> lane_bytes;
  std::map<std::string_view, std::string> lane_text;
  bool has_raw_payload = false;
  bool has_prompt_view = false;
  bool has_search_rows = false;
  std::int64_t cache_breakpoint = -1;
  if (const json* messages = member(body, "messages"); messages && messages->is_array()) {
    std::int64_t position = 0;
    for (const json& message : *messages) {
      // Counts system messages too, so the recorded breakpoint is a position in the body's full
      // message array.
      const std::int64_t index = position++;
      if (is_system_message(message)) continue;
      ++non_system;
      // The sample is the first four non-system messages. Its hash stays equal between requests as
      // long as that beginning is unchanged, whatever is appended later.
      if (sample.size() < kPrefixSampleLimit) sample.push_back(message);
      // A message with invalid UTF-8 cannot be serialized and adds zero bytes to its lane.
      const std::string text = compact(message).value_or("");
      const std::string_view lane = classify_lane(message);
      lane_bytes[lane] += text.size();
      lane_text[lane] += text;
      // These flags come from a text search in the serialized message, so the words count wherever
      // they occur in it. Rows are noted only in a message that also mentions prompt_view.
      if (lane == "transcript") {
        if (contains_text(text, "raw_payload") || contains_text(text, "raw_excerpt")) has_raw_payload = true;
        if (contains_text(text, "prompt_view")) {
          has_prompt_view = true;
          if (contains_text(text, "rows")) has_search_rows = true;
        }
      }
      if (const json* content = member(message, "content"); content && content->is_array()) {
        const bool marked = std::any_of(content->begin(), content->end(),
                                        [](const json& part) { return member(part, "cache_control") != nullptr; });
        // The last marked message wins; -1 remains when no content part carries the mark.
        if (marked) cache_breakpoint = index;
      }
    }
  }

  json bytes = json::object();
  json hashes = json::object();
  // Only lanes that had a message appear. Each hash covers the lane's messages joined in request
  // order.
  for (const auto& [lane, total] : lane_bytes) {
    bytes[std::string(lane)] = total;
    hashes[std::string(lane)] = short_sha256_hex(lane_text[lane]);
  }
  const auto working_set = lane_bytes.find("working_set");

  json entry = {
      {"attempt", call.attempt},
      {"cache_breakpoint_msg_index", cache_breakpoint},
      {"created_at_utc", std::string(created_at_utc)},
      {"endpoint_group", call.route},
      {"file_name", std::string(file_name)},
      {"lane_bytes", std::move(bytes)},
      {"lane_hashes", std::move(hashes)},
      {"message_prefix_sample_count", sample.size()},
      {"message_prefix_sample_hash", short_sha256_hex(compact(sample).value_or(""))},
      {"message_prefix_sample_limit", kPrefixSampleLimit},
      {"non_system_message_count", non_system},
      {"provider", call.provider},
      {"request_id", call.request_id},
      {"session_id", call.session_id},
      {"step", call.step},
      {"system_prompt_hash", short_sha256_hex(system_prompt_text(body))},
      {"tool_names_hash", short_sha256_hex(tool_names_text(body))},
      {"transcript_has_prompt_view", has_prompt_view},
      {"transcript_has_raw_payload", has_raw_payload},
      {"transcript_has_search_rows", has_search_rows},
      {"working_set_bytes", working_set == lane_bytes.end() ? 0 : working_set->second},
  };
  if (turn_diagnostics && turn_diagnostics->is_object()) entry["turn_diagnostics"] = *turn_diagnostics;

  std::string line;
  // Invalid UTF-8 in an identity field or in the diagnostics makes this throw; the call then fails
  // before anything is appended.
  try {
    line = entry.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (auto appended = append_line(folder / "index.jsonl", line); !appended) {
    return fail(std::move(appended.error().text));
  }
  return ok();
}

// Unset, "0", "-7" and "7d" all give the default of 3 days, while " +7 " gives 7.
std::int64_t parse_dump_retention_days(std::optional<std::string_view> value) {
  if (!value) return kDumpRetentionDays;
  std::string_view text = trim(*value);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto days = parse_decimal<std::int64_t>(text);
  if (!days || negative || *days == 0) return kDumpRetentionDays;
  return *days;
}

std::uint64_t parse_dump_max_total_bytes(std::optional<std::string_view> value) {
  std::uint64_t mb = kDefaultMaxTotalMb;
  if (value) {
    std::string_view text = trim(*value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (const auto parsed = parse_decimal<std::uint64_t>(text); parsed && *parsed != 0) mb = *parsed;
  }
  constexpr std::uint64_t kMiB = 1'048'576;
  // Clamps to the largest value, since the multiplication would otherwise wrap around to a small
  // limit and delete far too much. The default of 100 gives 104,857,600 bytes.
  if (mb > std::numeric_limits<std::uint64_t>::max() / kMiB) return std::numeric_limits<std::uint64_t>::max();
  return mb * kMiB;
}

// Works in two passes: files past the retention age go first, then the oldest of the rest until
// the total fits the limit. Both limits are read from the environment on each run, so a change
// applies at the next dump.
void prune_payload_dumps(const fs::path& folder, std::string_view provider) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return;

  const auto retention_value = env_get("LLM_DEBUG_DUMP_RETENTION_DAYS");
  const std::int64_t days = parse_dump_retention_days(retention_value);
  const auto limit_value = env_get("LLM_DEBUG_DUMP_MAX_TOTAL_MB");
  const std::uint64_t limit = parse_dump_max_total_bytes(limit_value);
  // A retention too long to subtract from now deletes nothing by age.
  std::optional<std::int64_t> cutoff_ms;
  // Checked before multiplying, because a huge day count would overflow the milliseconds. The
  // default of 3 days is 259,200,000 ms.
  if (days <= std::numeric_limits<std::int64_t>::max() / kMsPerDay) {
    std::int64_t cutoff = 0;
    if (!__builtin_sub_overflow(now_epoch_ms(), days * kMsPerDay, &cutoff)) cutoff_ms = cutoff;
  }

  // A file that passed the age test, with its time and size read once so that sorting and summing
  // need no further disk access.
  struct Kept {
    fs::path path;
    std::int64_t mtime_ms;
    std::uint64_t size;
  };
  std::vector<Kept> kept;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // Does not follow symbolic links, so a link is skipped here and its target is left alone.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) break;
    if (!fs::is_regular_file(status)) continue;
    const std::string name = path.filename().string();
    const std::string extension = path.extension().string();
    // The index is neither deleted nor counted toward the limit, and files with other extensions
    // are ignored.
    if (name == "index.jsonl" || (extension != ".json" && extension != ".jsonl")) continue;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) break;
    const std::int64_t mtime_ms = file_time_ms(mtime);
    // A file exactly at the cutoff is kept. A failed removal is ignored, and that file is left out
    // of the size pass.
    if (cutoff_ms && mtime_ms < *cutoff_ms) {
      std::error_code ignored;
      fs::remove(path, ignored);
      continue;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) break;
    kept.push_back({path, mtime_ms, static_cast<std::uint64_t>(size)});
  }
  // With an incomplete listing the total would be too low, so the size pass is skipped. Files
  // already removed by age stay removed.
  if (ec) {
    payload_dump_failure(provider, "cleanup_failed", os_error_text(ec));
    return;
  }

  std::uint64_t total = 0;
  for (const Kept& file : kept) {
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + file.size;
  }
  if (total <= limit) return;
  // Oldest first. With a limit of 100 and sizes 40, 50 and 30 in that order, removing the first
  // brings 120 down to 80 and the loop stops.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.mtime_ms < b.mtime_ms; });
  for (const Kept& file : kept) {
    if (total <= limit) break;
    std::error_code remove_ec;
    // The total drops only when a file was really removed; otherwise the loop moves on to the next
    // oldest. A single file larger than the whole limit is removed as well.
    if (fs::remove(file.path, remove_ec)) total -= std::min(total, file.size);
  }
}

void write_llm_payload_dump(const StreamCallIdentity& call, const std::optional<fs::path>& folder, const json& body,
                            const json* turn_diagnostics) {
  const std::string& provider = call.provider;
  const std::string& request_id = call.request_id;
  const std::uint32_t step = call.step;
  const std::uint64_t attempt = call.attempt;
  // Nothing touches the disk unless the log profile is debug and the session has a dump folder.
  if (current_log_profile() != LogProfile::debug || !folder) return;
  if (Status created = create_dir_all(*folder); !created) {
    payload_dump_failure(provider, "create_dir_failed", created.error());
    return;
  }
  // For provider "openai", request "r/1", step 2 and attempt 1 the name starts with
  // "openai_req-r_1_step2_try1_", followed by the UTC time to the millisecond, which tells
  // repeated dumps of one attempt apart.
  const std::string file_name = sanitize_dump_name_part(provider) + "_req-" + sanitize_dump_name_part(request_id) +
                                "_step" + std::to_string(step) + "_try" + std::to_string(attempt) + "_" +
                                dump_file_time(now()) + ".json";
  std::string text;
  try {
    text = body.dump(2);
  } catch (const json::exception&) {
    // Strict output throws on invalid UTF-8. The fallback puts replacement characters in its place
    // and writes a single line without indentation, so such a body still gets a dump.
    text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (Status written = write_whole_file(*folder / file_name, text); !written) {
    payload_dump_failure(provider, "write_failed", written.error());
    return;
  }
  // A failed index line does not end the call: the dump itself exists by now, so pruning and the
  // log line still follow.
  if (Status indexed =
          append_payload_dump_index_entry(*folder, call, file_name, rfc3339_utc(now()), body, turn_diagnostics);
      !indexed) {
    payload_dump_failure(provider, "index_write_failed", indexed.error());
  }
  prune_payload_dumps(*folder, provider);
  write_log_line(kLogInfo, "[llm] payload_dump_written provider=" + std::string(provider) +
                               " request=" + std::string(request_id) + " step=" + std::to_string(step) +
                               " attempt=" + std::to_string(attempt));
}

}  // namespace halvet
