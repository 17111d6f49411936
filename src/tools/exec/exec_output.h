#pragma once
// Output of exec runs: the inline limit, the stream artifact files in the session folder
// (each capped in size), their handles and the result fields that carry them, and the
// streaming capture of a foreground stream, which keeps only the preview in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/unique_fd.h"
#include "runtime/session/live_session.h"
#include "tools/exec/exec_prepare.h"

namespace halvet {

// HALVET_EXEC_STDIO_INLINE_MAX_CHARS, read once: a trimmed decimal with an optional "+";
// anything else, 0 or a missing value gives 8000.
std::size_t inline_output_limit();
std::size_t parse_inline_output_limit(const std::optional<std::string>& value);

// HALVET_EXEC_STREAM_ARTIFACT_MAX_BYTES, read once (default 268,435,456): the most bytes
// one stream artifact file receives; later bytes are still read and counted.
std::uint64_t stream_artifact_max_bytes();
std::uint64_t parse_stream_artifact_max_bytes(const std::optional<std::string>& value);
// Replaces the value in force (tests and benchmarks); none restores the setting's value.
void override_stream_artifact_max_bytes(std::optional<std::uint64_t> bytes);

struct ExecStreamArtifact {
  std::string handle;  // "@tool:<call slug>:<stream slug>"
  std::string path;
  std::string stream;  // "stdout" or "stderr"
  std::uint64_t size_bytes = 0;
  std::uint64_t size_chars = 0;
  // Bytes in the file when the cap cut it; absent when the file holds the whole stream.
  std::optional<std::uint64_t> stored_bytes;
  bool operator==(const ExecStreamArtifact&) const = default;
};

std::filesystem::path stream_artifact_path(const std::filesystem::path& session_folder, std::string_view request_id,
                                           std::string_view tool_call_id, std::string_view stream);
std::string stream_artifact_handle(std::string_view tool_call_id, std::string_view stream);
// readable, not writable, kind "tool_output".
ExecPublishedPathHandle stream_artifact_path_handle(const ExecStreamArtifact& artifact);

// path_handles and output_paths when `result` is an object and the list is not empty.
void attach_path_handles(Json& result, std::span<const ExecPublishedPathHandle> handles);
// <stream>_ref per artifact and stream_artifacts when `result` is an object and the list
// is not empty.
void attach_stream_artifacts(Json& result, std::span<const ExecStreamArtifact> artifacts);

// A background stream file, created empty (an existing one is emptied), with both sizes 0.
Result<ExecStreamArtifact> create_stream_artifact(const LiveSessionRuntime& session, std::string_view request_id,
                                                  std::string_view tool_call_id, std::string_view stream);
// Opens the artifact's file for appending, creating it when missing.
Result<UniqueFd> open_stream_artifact_for_append(const ExecStreamArtifact& artifact);

// Writes into an open file until `cap` bytes are in it; later bytes are dropped.
class CappedFileSink {
 public:
  CappedFileSink() = default;
  CappedFileSink(UniqueFd fd, std::uint64_t cap) : fd_(std::move(fd)), cap_(cap) {}
  // The first failure's system text, or nothing; a failed write is not retried.
  Status write(std::string_view bytes);
  std::uint64_t written() const { return written_; }
  bool open() const { return fd_.valid(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::uint64_t cap_ = 0;
  std::uint64_t written_ = 0;
};

// Decodes UTF-8 fed in pieces exactly as the whole text decodes (each ill-formed sequence
// becomes U+FFFD): a character split between pieces waits for its remaining bytes.
class Utf8StreamDecoder {
 public:
  std::string decode(std::string_view bytes);
  // The number of characters decode would give, without building the text (no
  // allocation once the buffers have grown).
  std::size_t count(std::string_view bytes);
  // The bytes still waiting, decoded as they stand.
  std::string finish();

 private:
  std::string pending_;
  std::string scratch_;
};

// One foreground stream while the child runs: counts, the first `limit` characters, and
// the raw bytes, held in memory only until the text passes the limit and then written
// to the stream's artifact file. Fed from one thread; read after finish().
class ForegroundStreamCapture {
 public:
  ForegroundStreamCapture(std::string stream, std::filesystem::path artifact_path, std::string artifact_handle,
                          std::size_t limit, std::uint64_t cap);
  void feed(std::string_view bytes);
  void finish();

  std::string preview() const;  // truncate_chars of the whole text with the limit
  std::uint64_t size_bytes() const { return size_bytes_; }
  std::uint64_t size_chars() const { return size_chars_; }
  bool truncated() const { return size_chars_ > limit_; }
  // The file record once the text passed the limit.
  const std::optional<ExecStreamArtifact>& artifact() const { return artifact_; }
  // The first artifact folder or file failure.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void add_text(std::string_view text);
  void spill();

  std::string stream_;
  std::filesystem::path path_;
  std::string handle_;
  std::size_t limit_;
  std::uint64_t cap_;
  Utf8StreamDecoder decoder_;
  std::string head_;  // at most limit_ characters
  std::size_t head_chars_ = 0;
  std::string held_raw_;
  bool spilled_ = false;
  CappedFileSink sink_;
  std::uint64_t size_bytes_ = 0;
  std::uint64_t size_chars_ = 0;
  std::optional<ExecStreamArtifact> artifact_;
  std::optional<std::string> error_;
};

}  // namespace halvet
