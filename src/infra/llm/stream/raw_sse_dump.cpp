#include "infra/llm/stream/raw_sse_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/llm/stream/payload_dump.h"
#include "infra/logger.h"
#include "infra/result.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSwitchVariable = "HALVET_DUMP_RAW_SSE";

void dump_failure(std::string_view provider, std::string_view status, std::string_view error) {
  emit_log_event(kLogWarn, "api.error",
                 json{{"provider", sanitize_utf8(provider)},
                      {"endpoint_group", "llm_raw_sse_dump"},
                      {"status", std::string(status)},
                      {"error_code", truncate_with_marker(sanitize_utf8(error), 120)}});
}

int open_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, file_mode_for(path, 0644));
}

Status append_index_record(const fs::path& folder, const json& record) {
  std::string line;
  try {
    line = record.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (auto appended = append_line(folder / "index.jsonl", line); !appended) {
    return fail(std::move(appended.error().text));
  }
  return ok();
}

}  // namespace

RawSseDump::RawSseDump(std::string provider_name, int file) : provider(std::move(provider_name)), fd(file) {}

RawSseDump::RawSseDump(RawSseDump&& other) noexcept
    : provider(std::move(other.provider)), fd(std::exchange(other.fd, -1)), seq(other.seq), failed(other.failed) {}

RawSseDump& RawSseDump::operator=(RawSseDump&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    provider = std::move(other.provider);
    fd = std::exchange(other.fd, -1);
    seq = other.seq;
    failed = other.failed;
  }
  return *this;
}

RawSseDump::~RawSseDump() {
  if (fd >= 0) ::close(fd);
}

bool raw_sse_dump_switch_on(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string text = ascii_lower(trim(*value));
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

std::optional<RawSseDump> start_raw_sse_dump(const StreamCallIdentity& call, const std::optional<fs::path>& folder,
                                             const json* turn_diagnostics) {
  const std::string& provider = call.provider;
  const std::string& request_id = call.request_id;
  const std::uint32_t step = call.step;
  const std::uint64_t attempt = call.attempt;
  const auto switch_value = env_get(kSwitchVariable);
  if (!raw_sse_dump_switch_on(switch_value)) return std::nullopt;
  if (current_log_profile() != LogProfile::debug || !folder) return std::nullopt;
  if (Status created = create_dir_all(*folder); !created) {
    dump_failure(provider, "create_dir_failed", created.error());
    return std::nullopt;
  }
  const SystemTime created_at = now();
  const std::string file_name = sanitize_dump_name_part(provider) + "_sse-" + sanitize_dump_name_part(request_id) +
                                "_step" + std::to_string(step) + "_try" + std::to_string(attempt) + "_" +
                                dump_file_time(created_at) + ".jsonl";
  const int fd = open_append(*folder / file_name);
  if (fd < 0) {
    dump_failure(provider, "open_failed", os_error_text(errno));
    return std::nullopt;
  }
  RawSseDump dump(std::string(provider), fd);

  json record = {
      {"attempt", attempt},
      {"created_at_utc", rfc3339_utc(created_at)},
      {"enabled_by", std::string(kSwitchVariable)},
      {"endpoint_group", call.route + "_raw_sse"},
      {"file_name", file_name},
      {"provider", std::string(provider)},
      {"raw_sse", true},
      {"request_id", std::string(request_id)},
      {"session_id", call.session_id},
      {"step", step},
  };
  if (turn_diagnostics && turn_diagnostics->is_object()) record["turn_diagnostics"] = *turn_diagnostics;
  if (Status indexed = append_index_record(*folder, record); !indexed) {
    dump_failure(provider, "index_write_failed", indexed.error());
  }
  write_log_line(kLogInfo, "[llm] raw_sse_dump_enabled provider=" + std::string(provider) +
                               " request=" + std::string(request_id) + " step=" + std::to_string(step) +
                               " attempt=" + std::to_string(attempt) + " file=" + file_name);
  return dump;
}

void raw_sse_dump_write_record(RawSseDump& dump, std::string_view kind, std::string_view data, const json& extra) {
  if (dump.failed) return;
  if (dump.seq < std::numeric_limits<std::uint64_t>::max()) ++dump.seq;
  json record = {
      {"seq", dump.seq},
      {"ts_ms", std::max<std::int64_t>(0, now_epoch_ms())},
      {"kind", std::string(kind)},
      {"data", std::string(data)},
  };
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) record[key] = value;
  }
  std::string line;
  try {
    line = record.dump();
  } catch (const json::exception& e) {
    dump.failed = true;
    dump_failure(dump.provider, "serialize_failed", e.what());
    return;
  }
  line += '\n';
  if (Status written = write_all_fd(dump.fd, line); !written) {
    dump.failed = true;
    dump_failure(dump.provider, "write_failed", written.error());
  }
}

void raw_sse_dump_write_chunk(RawSseDump& dump, std::string_view bytes) {
  if (dump.failed) return;
  raw_sse_dump_write_record(dump, "chunk", sanitize_utf8(bytes), json{{"bytes_len", bytes.size()}});
}

void raw_sse_dump_write_frame(RawSseDump& dump, std::optional<std::string_view> event, std::string_view data) {
  if (dump.failed) return;
  json name = nullptr;
  if (event) {
    const std::string trimmed = sanitize_utf8(trim(*event));
    if (!trimmed.empty()) name = trimmed;
  }
  raw_sse_dump_write_record(dump, "frame", sanitize_utf8(data), json{{"event", std::move(name)}});
}

void raw_sse_dump_write_trailing_buffer(RawSseDump& dump, std::string_view bytes) {
  if (dump.failed || bytes.empty()) return;
  raw_sse_dump_write_record(dump, "trailing_buffer", sanitize_utf8(bytes), json{{"bytes_len", bytes.size()}});
}

}  // namespace halvet
