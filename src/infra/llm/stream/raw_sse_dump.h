#pragma once
// Debug dump of what a streaming attempt received: every body chunk, every assembled
// event and the unterminated rest at the end, one JSON line each, in
// "{provider}_sse-{request}_step{step}_try{attempt}_{time}.jsonl" of the turn's
// payload_dumps folder, announced by a line in that folder's index.jsonl.
//
// On only when HALVET_DUMP_RAW_SSE is "1", "on", "yes" or "true" (trimmed, ASCII case
// ignored) and the log profile is "debug". Only received bytes are written, never a
// header, key or URL. No failure reaches the caller: each is one WARN "api.error" event
// with endpoint_group "llm_raw_sse_dump", and the first failed record ends the dump.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/llm/stream/stream_call_identity.h"

namespace halvet {

// One per streaming attempt; closes its file when dropped.
struct RawSseDump {
  std::string provider;      // for failure events
  int fd = -1;               // the dump file, opened for appending
  std::uint64_t seq = 0;     // records written so far, saturating
  bool failed = false;       // set at the first failure; nothing is written afterwards

  RawSseDump() = default;
  RawSseDump(std::string provider_name, int file);
  RawSseDump(RawSseDump&& other) noexcept;
  RawSseDump& operator=(RawSseDump&& other) noexcept;
  RawSseDump(const RawSseDump&) = delete;
  RawSseDump& operator=(const RawSseDump&) = delete;
  ~RawSseDump();
};

// True for "1", "on", "yes", "true" after trimming and ASCII lower-casing.
bool raw_sse_dump_switch_on(std::optional<std::string_view> value);

// Starts a dump for the call's attempt, or nothing when switched off or when the folder or
// the file cannot be made (each logged). The index line's endpoint_group is the route
// followed by "_raw_sse", e.g. "openai_chat_completions_raw_sse". An unwritable index
// line is logged and the dump goes ahead.
std::optional<RawSseDump> start_raw_sse_dump(const StreamCallIdentity& call,
                                             const std::optional<std::filesystem::path>& folder,
                                             const nlohmann::json* turn_diagnostics = nullptr);

// {"bytes_len", "data" (invalid UTF-8 as U+FFFD), "kind":"chunk", "seq", "ts_ms"}.
void raw_sse_dump_write_chunk(RawSseDump& dump, std::string_view bytes);
// {"data", "event" (trimmed, null when empty or missing), "kind":"frame", "seq", "ts_ms"}.
void raw_sse_dump_write_frame(RawSseDump& dump, std::optional<std::string_view> event, std::string_view data);
// As a chunk with kind "trailing_buffer"; nothing for zero bytes.
void raw_sse_dump_write_trailing_buffer(RawSseDump& dump, std::string_view bytes);
// The common writer: seq, ts_ms, kind and data plus the members of `extra` (an object).
void raw_sse_dump_write_record(RawSseDump& dump, std::string_view kind, std::string_view data,
                               const nlohmann::json& extra);

}  // namespace halvet
