#pragma once
// The frame rules of a server-sent-event body as the streamed model call reads it: lines
// split by push_sse_chunk, trailing white space trimmed, `data:` values (trimmed, empty ones
// ignored) joined by line feeds, the last `event:` name kept, and a blank line closing the
// frame. "[DONE]" frames are handed over like any other, marked as such; a route that keeps
// event names keeps the name across "[DONE]" and clears it at a blank line without data.
// Prefixes are compared byte for byte; no space after the colon is needed.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet {

class SseFrameReader {
 public:
  // A completed frame: the event name as the `event:` line gave it (trimmed), its data and
  // whether the data is exactly "[DONE]". An error ends the reading.
  using FrameHandler = std::function<Status(std::string_view event, std::string_view data, bool done)>;

  SseFrameReader(bool keeps_event_names, FrameHandler on_frame, std::function<void()> on_first_payload = {});

  // Applies the lines a chunk completes. Errors: push_sse_chunk's, or the frame handler's.
  Status push(std::string_view chunk);
  // The end of the body: pending frame data is closed as a blank line would close it (the
  // unterminated rest of the line buffer is never read).
  Status finish();

  bool saw_payload() const { return saw_payload_; }
  const std::string& line_buffer() const { return line_buffer_; }
  const std::string& event_name() const { return event_name_; }
  const std::string& frame_data() const { return frame_data_; }

 private:
  Status on_line(std::string_view raw);
  Status end_frame();
  // Copies a frame's first data value that is still only a view into the chunk's lines.
  void keep_unread_data();

  bool keeps_event_names_;
  FrameHandler on_frame_;
  std::function<void()> on_first_payload_;
  static constexpr std::size_t kKeptLineCapacity = 1u << 20;

  std::string line_buffer_;
  std::string completed_lines_;               // the lines the last chunk completed
  std::vector<std::string_view> line_views_;  // views into completed_lines_
  std::string frame_data_;
  // A frame's only data value so far, read in place in completed_lines_ during push(): a
  // frame that ends in the chunk that completed its line is handed over without a copy.
  std::string_view unread_data_;
  std::string event_name_;
  bool saw_payload_ = false;
};

}  // namespace halvet
