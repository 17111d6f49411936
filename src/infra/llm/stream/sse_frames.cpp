/*
 * Assembles lines into frames and hands each frame with data to the handler. push feeds every
 * completed line to on_line, which gathers data and the event name until a blank line triggers
 * end_frame; finish does the same at the end of the body. A handler error stops the remaining
 * lines of that chunk.
 */
#include "infra/llm/stream/sse_frames.h"

#include <utility>

#include "infra/llm/stream/sse.h"
#include "infra/text.h"

namespace halvet {

SseFrameReader::SseFrameReader(bool keeps_event_names, FrameHandler on_frame, std::function<void()> on_first_payload)
    : keeps_event_names_(keeps_event_names),
      on_frame_(std::move(on_frame)),
      on_first_payload_(std::move(on_first_payload)) {}

Status SseFrameReader::push(std::string_view chunk) {
  if (auto taken = take_sse_lines(line_buffer_, chunk, completed_lines_, line_views_); !taken) return taken;
  Status result;
  for (std::string_view line : line_views_) {
    result = on_line(line);
    if (!result) break;
  }
  line_views_.clear();
  // Must run before completed_lines_ is released here or replaced by the next push, because
  // unread_data_ points into it.
  keep_unread_data();
  // A very long line is not kept beyond its chunk.
  if (completed_lines_.capacity() > kKeptLineCapacity) std::string().swap(completed_lines_);
  return result;
}

Status SseFrameReader::finish() { return end_frame(); }

Status SseFrameReader::on_line(std::string_view raw) {
  std::string_view line = trim_end(raw);
  if (line.empty()) return end_frame();
  if (line.size() >= 5 && line.starts_with("data:")) {
    std::string_view value = trim(line.substr(5));
    if (value.empty()) return {};
    if (!saw_payload_) {
      saw_payload_ = true;
      if (on_first_payload_) on_first_payload_();
    }
    // The first value stays a view; a second one forces the copy, so "a" and "b" become "a\nb".
    if (frame_data_.empty() && unread_data_.empty()) {
      unread_data_ = value;
      return {};
    }
    keep_unread_data();
    frame_data_ += '\n';
    frame_data_ += value;
  } else if (line.size() >= 6 && line.starts_with("event:")) {
    event_name_ = std::string(trim(line.substr(6)));
  }
  return {};
}

void SseFrameReader::keep_unread_data() {
  if (unread_data_.empty()) return;
  frame_data_.assign(unread_data_);
  unread_data_ = {};
}

Status SseFrameReader::end_frame() {
  // Only one of the two holds the frame's data.
  const std::string_view data = unread_data_.empty() ? std::string_view(frame_data_) : unread_data_;
  if (data.empty()) {
    if (keeps_event_names_) event_name_.clear();
    return {};
  }
  const bool done = data == "[DONE]";
  // The handler gets views into the reader's own state, so the clearing has to wait until it
  // returns, and a handler that keeps the text must copy it.
  Status result = on_frame_(event_name_, data, done);
  unread_data_ = {};
  frame_data_.clear();
  if (!(done && keeps_event_names_)) event_name_.clear();
  return result;
}

}  // namespace halvet
