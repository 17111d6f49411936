/*
 * Handles the output of exec runs: settings, artifact files, the result fields that name them, and
 * the capture of a stream as it arrives. A foreground capture decodes each piece for its preview
 * and counts while holding the raw bytes; once the text passes the limit it moves those bytes to a
 * file and sends later pieces straight there through a capped sink. Background streams use the
 * create and append functions instead. The capture has to be finished before its artifact can be
 * read, because the record is built in that last step.
 */
#include "tools/exec/exec_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <utility>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDefaultInlineLimit = 8000;
constexpr std::uint64_t kDefaultArtifactMaxBytes = 268'435'456;

// An unsigned decimal with an optional leading "+" after trimming; none otherwise.
std::optional<std::uint64_t> parse_plus_decimal(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = trim(*value);
  // The plus sign is removed by hand because from_chars does not accept one.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Both checks are needed: "12k" parses as 12 but stops before the end, and a number above 64
  // bits sets the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

std::atomic<std::uint64_t>& artifact_cap_override() {
  static std::atomic<std::uint64_t> value{0};  // 0: none
  return value;
}

}  // namespace

std::size_t parse_inline_output_limit(const std::optional<std::string>& value) {
  const auto parsed = parse_plus_decimal(value);
  return parsed && *parsed > 0 ? static_cast<std::size_t>(*parsed) : kDefaultInlineLimit;
}

std::size_t inline_output_limit() {
  static const std::size_t limit = parse_inline_output_limit(env_get("HALVET_EXEC_STDIO_INLINE_MAX_CHARS"));
  return limit;
}

std::uint64_t parse_stream_artifact_max_bytes(const std::optional<std::string>& value) {
  // Unlike the inline limit, an explicit 0 is kept here; a sink with that cap accepts writes and
  // stores nothing.
  return parse_plus_decimal(value).value_or(kDefaultArtifactMaxBytes);
}

std::uint64_t stream_artifact_max_bytes() {
  static const std::uint64_t setting =
      parse_stream_artifact_max_bytes(env_get("HALVET_EXEC_STREAM_ARTIFACT_MAX_BYTES"));
  // The setting is read once, but the override is loaded on each call, so changing it takes effect
  // for the next caller.
  const std::uint64_t forced = artifact_cap_override().load();
  return forced != 0 ? forced : setting;
}

void override_stream_artifact_max_bytes(std::optional<std::uint64_t> bytes) {
  // Zero means "no override" in the atomic, so a requested 0 is raised to 1 to stay
  // distinguishable.
  artifact_cap_override().store(bytes ? std::max<std::uint64_t>(*bytes, 1) : 0);
}

fs::path stream_artifact_path(const fs::path& session_folder, std::string_view request_id,
                              std::string_view tool_call_id, std::string_view stream) {
  return session_folder / "tool_outputs" / "exec" / sanitize_slug(request_id) / sanitize_slug(tool_call_id) /
         (sanitize_slug(stream) + ".txt");
}

std::string stream_artifact_handle(std::string_view tool_call_id, std::string_view stream) {
  return "@tool:" + sanitize_slug(tool_call_id) + ":" + sanitize_slug(stream);
}

ExecPublishedPathHandle stream_artifact_path_handle(const ExecStreamArtifact& artifact) {
  return {artifact.handle, artifact.path, true, false, "tool_output"};
}

void attach_path_handles(Json& result, std::span<const ExecPublishedPathHandle> handles) {
  if (!result.is_object() || handles.empty()) return;
  Json list = Json::array();
  Json paths = Json::array();
  for (const auto& h : handles) {
    list.push_back({{"handle", h.handle}, {"path", h.path}, {"readable", h.readable}, {"writable", h.writable},
                    {"kind", h.kind}});
    paths.push_back(h.path);
  }
  result["path_handles"] = std::move(list);
  result["output_paths"] = std::move(paths);
}

void attach_stream_artifacts(Json& result, std::span<const ExecStreamArtifact> artifacts) {
  if (!result.is_object() || artifacts.empty()) return;
  Json list = Json::array();
  for (const auto& a : artifacts) {
    // The stream name becomes part of the field name, giving for example "stdout_ref".
    result[a.stream + "_ref"] = a.handle;
    Json item = {{"stream", a.stream}, {"handle", a.handle}, {"path", a.path}, {"size_bytes", a.size_bytes},
                 {"size_chars", a.size_chars}};
    if (a.stored_bytes) item["stored_bytes"] = *a.stored_bytes;
    list.push_back(std::move(item));
  }
  result["stream_artifacts"] = std::move(list);
}

namespace {

Status create_artifact_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (Status made = create_dir_all(parent); !made)
    return fail("EXEC_STREAM_ARTIFACT_CREATE_FAILED: failed to create '" + parent.string() + "': " + made.error());
  return ok();
}

}  // namespace

Result<ExecStreamArtifact> create_stream_artifact(const LiveSessionRuntime& session, std::string_view request_id,
                                                  std::string_view tool_call_id, std::string_view stream) {
  const fs::path path = stream_artifact_path(session.folder, request_id, tool_call_id, stream);
  if (Status s = create_artifact_parent(path); !s) return fail(std::move(s.error()));
  // This descriptor closes on return. The file then exists and is empty, and the writer opens it
  // again in append mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode_for(path, 0644)));
  if (!fd)
    return fail("EXEC_STREAM_ARTIFACT_WRITE_FAILED: failed to initialize '" + path.string() + "': " +
                os_error_text(errno));
  return ExecStreamArtifact{stream_artifact_handle(tool_call_id, stream), sanitize_utf8(path.native()),
                            std::string(stream), 0, 0, std::nullopt};
}

Result<UniqueFd> open_stream_artifact_for_append(const ExecStreamArtifact& artifact) {
  UniqueFd fd(::open(artifact.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                      file_mode_for(artifact.path, 0644)));
  if (!fd)
    return fail("EXEC_STREAM_ARTIFACT_OPEN_FAILED: failed to open '" + artifact.path + "': " + os_error_text(errno));
  return fd;
}

Status CappedFileSink::write(std::string_view bytes) {
  // A sink without a file, or one already at its cap, reports success, so callers can keep feeding
  // it without checking.
  if (!fd_ || written_ >= cap_) return ok();
  // With a cap of 10 and 8 bytes written, a piece of 5 is cut to 2. The test above guarantees that
  // the subtraction does not wrap.
  if (bytes.size() > cap_ - written_) bytes = bytes.substr(0, static_cast<std::size_t>(cap_ - written_));
  Status s = write_all_fd(fd_.get(), bytes);
  if (!s) {
    // Closing the file turns later writes into successful no-ops, so a failure is reported once.
    fd_.reset();
    return s;
  }
  written_ += bytes.size();
  return ok();
}

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
  std::string joined;
  if (!pending_.empty()) {
    // The waiting bytes are moved out first because pending_ is assigned again below, while the
    // view still points into joined. If "é" arrives as C3 and then A9, the first call holds C3
    // back and the second decodes the pair.
    joined = std::move(pending_);
    pending_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t keep = incomplete_utf8_tail(bytes);
  pending_.assign(bytes.substr(bytes.size() - keep));
  return sanitize_utf8(bytes.substr(0, bytes.size() - keep));
}

std::size_t Utf8StreamDecoder::count(std::string_view bytes) {
  std::string_view view = bytes;
  if (!pending_.empty()) {
    // Copied rather than moved, so both buffers keep their capacity for the next piece. The view
    // may point into scratch_, which stays untouched while pending_ is refilled.
    scratch_.assign(pending_);
    scratch_.append(bytes);
    view = scratch_;
  }
  const std::size_t keep = incomplete_utf8_tail(view);
  const std::size_t n = scalar_count(view.substr(0, view.size() - keep));
  pending_.assign(view.substr(view.size() - keep));
  return n;
}

std::string Utf8StreamDecoder::finish() {
  std::string out = sanitize_utf8(pending_);
  pending_.clear();
  return out;
}

ForegroundStreamCapture::ForegroundStreamCapture(std::string stream, fs::path artifact_path,
                                                 std::string artifact_handle, std::size_t limit, std::uint64_t cap)
    : stream_(std::move(stream)),
      path_(std::move(artifact_path)),
      handle_(std::move(artifact_handle)),
      limit_(limit),
      cap_(cap) {}

void ForegroundStreamCapture::add_text(std::string_view text) {
  if (text.empty()) return;
  size_chars_ += scalar_count(text);
  if (head_chars_ < limit_) {
    // Just the part that still fits is kept: with a limit of 10 and 7 characters in the head, 3
    // more are taken, while the total above counts the whole text.
    const std::string_view part = first_chars(text, limit_ - head_chars_);
    head_.append(part);
    head_chars_ += scalar_count(part);
  }
}

void ForegroundStreamCapture::spill() {
  // Set before anything can fail, so a failed spill is not tried again and feed stops collecting
  // raw bytes.
  spilled_ = true;
  std::string held = std::move(held_raw_);
  held_raw_.clear();
  held_raw_.shrink_to_fit();
  if (Status s = create_artifact_parent(path_); !s) {
    error_ = std::move(s.error());
    return;
  }
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode_for(path_, 0644)));
  if (!fd) {
    error_ = "EXEC_STREAM_ARTIFACT_WRITE_FAILED: failed to write '" + path_.string() + "': " + os_error_text(errno);
    return;
  }
  sink_ = CappedFileSink(std::move(fd), cap_);
  if (Status s = sink_.write(held); !s)
    error_ = "EXEC_STREAM_ARTIFACT_WRITE_FAILED: failed to write '" + path_.string() + "': " + s.error();
}

void ForegroundStreamCapture::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  size_bytes_ += bytes.size();
  // Once the preview is full only the count matters.
  if (head_chars_ < limit_) add_text(decoder_.decode(bytes));
  else size_chars_ += decoder_.count(bytes);
  // Raw bytes are held from the first piece on because the file must contain the whole stream, not
  // just what follows the limit. With a limit of 8000, a text of exactly 8000 characters stays in
  // memory and the next character spills everything.
  if (!spilled_) {
    held_raw_.append(bytes);
    if (size_chars_ > limit_) spill();
    return;
  }
  // After a file failure the sizes and preview still advance above; just the writing stops.
  if (error_) return;
  if (Status s = sink_.write(bytes); !s)
    error_ = "EXEC_STREAM_ARTIFACT_WRITE_FAILED: failed to write '" + path_.string() + "': " + s.error();
}

void ForegroundStreamCapture::finish() {
  // An unfinished character at the end of the stream counts now and can push the text past the
  // limit, so this has to come before the spill test.
  add_text(decoder_.finish());
  if (!spilled_ && size_bytes_ > 0 && size_chars_ > limit_) spill();
  sink_.close();
  held_raw_.clear();
  if (!spilled_ || error_) return;
  ExecStreamArtifact a{handle_, sanitize_utf8(path_.native()), stream_, size_bytes_, size_chars_, std::nullopt};
  // Fewer bytes in the file than were received means the cap cut it. Write failures have already
  // returned above.
  if (sink_.written() < size_bytes_) a.stored_bytes = sink_.written();
  artifact_ = std::move(a);
}

std::string ForegroundStreamCapture::preview() const { return truncated() ? head_ + "..." : head_; }

}  // namespace halvet
