/*
 * Runs the work that follows an answer: a log line about memory, a mission progress update and a
 * summary of older history. The two scheduling functions decide on the caller's thread, copy what
 * the task needs into a shared job and spawn it. The run functions then make the side call, sort
 * its outcome by how it ended and hand a value to the session table. Tasks may finish in a
 * different order than they were started, so each job carries a number fixed before the spawn, a
 * sequence number or a span end, which goes along when its result is stored.
 */
#include "chat/answer/post_turn_followups.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "chat/mission/mission_calls.h"
#include "chat/transcript/block_text.h"
#include "chat/transcript/context_pack.h"
#include "chat/transcript/pack_lanes.h"
#include "infra/json.h"
#include "infra/llm/side_calls/history_summary.h"
#include "infra/llm/token_estimate.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace {

// Limit passed to truncate_with_marker for the error text in a "reason" field, so that a long
// error does not swell the log line.
constexpr std::size_t kFollowupReasonChars = 160;

// Taken when the program is loaded, before any turn can run.
const std::uint64_t kFollowupProcessStartMs = now_epoch_ms_clamped();

// Whole seconds for the log; the cast drops the fraction, so 1500 ms is logged as 1.
std::uint64_t deadline_secs(std::chrono::milliseconds deadline) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

void log_mission_progress(std::string_view level, Json fields) {
  emit_log_event(level, "session.mission.progress", std::move(fields));
}

void log_span_summary(std::string_view level, Json fields) {
  emit_log_event(level, "session.history.evicted_span_summary", std::move(fields));
}

}  // namespace

void finish_turn_memory() {
  emit_log_event(kLogInfo, "memory.update", Json{{"status", "deferred_to_chat_sync"}});
}

// ---- Mission progress update ------------------------------------------------------------

std::uint64_t MissionProgressSequence::next() {
  // Relaxed order is enough because the counter publishes no other data; only its own value has to
  // be consistent.
  std::uint64_t current = value_.load(std::memory_order_relaxed);
  while (true) {
    // Tested before adding, since a wrap to 0 would make later updates look older than stored
    // ones.
    if (current == std::numeric_limits<std::uint64_t>::max()) return current;
    // On failure the exchange reloads current, so the loop retries with the fresh value. If two
    // threads both read 1000, one returns 1001 and the other reloads 1001 and returns 1002.
    if (value_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current + 1;
  }
}

MissionProgressSequence& mission_progress_sequence() {
  // Built on the first call, but from the time captured at load, so a late first call does not
  // shift the starting number.
  static MissionProgressSequence sequence(kFollowupProcessStartMs);
  return sequence;
}

void schedule_mission_progress_update(const PostTurnShared& shared, std::string_view session_id,
                                      std::optional<std::string_view> user_text, std::string_view answer,
                                      const LlmConfig& config, const std::optional<SessionMission>& mission,
                                      std::string_view request_id, MissionProgressSequence& sequence) {
  if (!mission) {
    log_mission_progress(kLogInfo, Json{{"request_id", request_id}, {"status", "skipped_no_mission"}});
    return;
  }
  // Absent and blank user text both end up as an empty view and take the same skip below.
  const std::string_view user = user_text ? trim(*user_text) : std::string_view{};
  if (user.empty()) {
    log_mission_progress(kLogInfo, Json{{"request_id", request_id}, {"status", "skipped_no_user_text"}});
    return;
  }
  // The views point into the caller's memory, which may be gone when the task runs, so the job
  // holds its own strings. The sequence number is taken here rather than in the task, so numbers
  // follow scheduling order whichever curator finishes first; skipped turns have returned above
  // and use none.
  auto job = std::make_shared<MissionProgressJob>(MissionProgressJob{config, std::string(session_id), *mission,
                                                                     std::string(user), std::string(answer),
                                                                     std::string(request_id), sequence.next(), shared});
  spawn([job](std::stop_token stop) { run_mission_progress_update(*job, std::move(stop)); });
}

void run_mission_progress_update(const MissionProgressJob& job, std::stop_token stop) {
  const http::Options client = job.shared.client ? *job.shared.client : http::Options{};
  SideCallOutcome<MissionProgress> outcome =
      call_mission_progress_curator(job.config, client, job.request_id, job.mission, job.user_text, job.answer,
                                    std::move(stop), job.shared.curator_deadline);
  // Only the value case leaves the switch, so outcome.value is read further down only after a
  // successful call.
  switch (outcome.end) {
    case SideCallEnd::timed_out:
      log_mission_progress(kLogWarn, Json{{"request_id", job.request_id},
                                          {"status", "timeout"},
                                          {"timeout_secs", deadline_secs(job.shared.curator_deadline)},
                                          {"update_seq", job.update_seq}});
      return;
    case SideCallEnd::cancelled:
      return;  // the program is shutting down
    case SideCallEnd::error:
      log_mission_progress(kLogWarn, Json{{"request_id", job.request_id},
                                          {"status", "curator_failed"},
                                          {"reason", truncate_with_marker(outcome.error, kFollowupReasonChars)}});
      return;
    case SideCallEnd::value: break;
  }
  // A job without a session table is logged with the same status as a session that has no mission.
  if (!job.shared.sessions) {
    log_mission_progress(kLogWarn, Json{{"request_id", job.request_id}, {"status", "dropped_no_current_mission"}});
    return;
  }
  // The curator worked on the job's copy of the mission, and the session may have moved on
  // meanwhile. The apply step therefore gets update_seq and reports through the variant whether
  // the update was taken.
  const MissionProgressUpdateResult applied = apply_mission_progress_update(
      *job.shared.sessions, job.session_id, std::move(*outcome.value), job.update_seq, now_epoch_ms_clamped());
  if (std::holds_alternative<MissionProgressNoMission>(applied)) {
    log_mission_progress(kLogWarn, Json{{"request_id", job.request_id}, {"status", "dropped_no_current_mission"}});
    return;
  }
  if (const auto* stale = std::get_if<MissionProgressStale>(&applied)) {
    log_mission_progress(kLogWarn, Json{{"request_id", job.request_id},
                                        {"status", "dropped_stale_revision"},
                                        {"current_revision", stale->revision},
                                        {"current_progress_update_seq", stale->progress_update_seq},
                                        {"update_seq", job.update_seq}});
    return;
  }
  // std::get throws if the variant holds another type; the no-mission and stale results have
  // already returned.
  const auto& done = std::get<MissionProgressApplied>(applied);
  if (!done.save) {
    log_mission_progress(kLogWarn, Json{{"request_id", job.request_id},
                                        {"status", "persist_failed"},
                                        {"reason", truncate_with_marker(done.save.error(), kFollowupReasonChars)}});
  }
  log_mission_progress(kLogInfo, Json{{"request_id", job.request_id},
                                      {"status", "updated"},
                                      {"progress_revision", done.progress_revision},
                                      {"update_seq", job.update_seq}});
}

// ---- Evicted-history summary ------------------------------------------------------------

bool is_summarizable_message(const LlmMessage& message) {
  // Tested before the role, so a context pack is left out whoever sent it.
  if (messages_contain_context_pack(message.parts)) return false;
  if (message.role != "user") return true;
  // One matching text part, wherever it stands in the message, excludes the whole message; leading
  // blanks before the prefix are ignored. Other roles have returned above and may start with the
  // same words.
  for (const LlmContentPart& part : message.parts) {
    const auto* text = part.get<LlmTextPart>();
    if (text && trim_start(text->text).starts_with(kRecoveryNotePrefix)) return false;
  }
  return true;
}

std::vector<LlmMessage> collect_summarizable_messages(const std::vector<LlmMessage>& messages) {
  std::vector<LlmMessage> out;
  for (const LlmMessage& message : messages) {
    if (is_summarizable_message(message)) out.push_back(message);
  }
  return out;
}

// Text and reasoning look alike in the result, and a tool use shows only its name. A user text
// "Hi" followed by an assistant's use of a tool "search" gives "user: Hi" and "assistant:
// [tool_use search]" on separate lines. Blank parts add no line.
std::string render_span_transcript(const std::vector<LlmMessage>& messages) {
  std::string out;
  auto add_line = [&out](std::string_view a, std::string_view b, std::string_view c) {
    if (!out.empty()) out += '\n';
    out += a;
    out += b;
    out += c;
  };
  for (const LlmMessage& message : messages) {
    for (const LlmContentPart& part : message.parts) {
      if (const auto* text = part.get<LlmTextPart>()) {
        const std::string clean = normalize_block_text(text->text);
        if (!trim(clean).empty()) add_line(message.role, ": ", trim(clean));
      } else if (const auto* reasoning = part.get<LlmReasoningPart>()) {
        const std::string clean = normalize_block_text(reasoning->text);
        if (!trim(clean).empty()) add_line(message.role, ": ", trim(clean));
      } else if (const auto* use = part.get<LlmToolUsePart>()) {
        add_line(message.role, ": [tool_use ", use->name + "]");
      } else if (const auto* result = part.get<LlmToolResultPart>()) {
        const std::string content = json_value_text(result->content);
        if (!trim(content).empty()) add_line("tool-result: ", trim(content), "");
      }
    }
  }
  return out;
}

std::optional<EvictedSpan> evicted_span_due(const std::vector<const LlmMessage*>& summarizable,
                                            std::uint64_t summarized_count, const LlmConfig& config) {
  const std::uint64_t count = summarizable.size();
  // The first test guards the unsigned subtraction, which would wrap with fewer than 24 messages.
  // With 6 already summarised, 30 messages give 30 - 24 = 6 and nothing is due, while 31 leave the
  // span [6, 7) to the estimate below.
  if (count < kSummaryKeptTail || count - kSummaryKeptTail <= summarized_count) return std::nullopt;
  // The message list's share of the request estimate: 8 per message plus its parts.
  std::uint64_t estimate = 0;
  // The sum runs to count, so the kept tail weighs in the decision although the span leaves it
  // out.
  for (std::uint64_t i = std::min(summarized_count, count); i < count; ++i)
    estimate = saturating_add(estimate, estimate_message_tokens(*summarizable[i]));
  // A budget of 20000 is raised to 64000; at 80 percent the threshold is then 51200, and an
  // estimate of exactly 51200 is due.
  const std::uint64_t budget = std::max<std::uint64_t>(config.input_token_budget, kSummaryBudgetFloor);
  const std::uint64_t threshold = budget * config.context_autocompact_pct / 100;
  if (estimate < threshold) return std::nullopt;
  return EvictedSpan{summarized_count, count - kSummaryKeptTail};
}

void schedule_evicted_history_summary(const PostTurnShared& shared, std::string_view session_id,
                                      const std::vector<LlmMessage>& messages, const LlmConfig& config,
                                      std::string_view language, std::string_view request_id) {
  if (!shared.sessions) return;
  // Pointers into the caller's list avoid copying the whole history just to decide; they must not
  // outlive this call. Span positions index this filtered list, not messages.
  std::vector<const LlmMessage*> summarizable;
  summarizable.reserve(messages.size());
  for (const LlmMessage& message : messages) {
    if (is_summarizable_message(message)) summarizable.push_back(&message);
  }
  std::uint64_t summarized_count = 0;
  std::optional<std::string> prior;
  {
    // The lock covers only the reading of the count and the copying of the latest summary;
    // estimating and building the job happen after its release.
    std::lock_guard lock(shared.sessions->mutex);
    auto it = shared.sessions->sessions.find(std::string(session_id));
    if (it == shared.sessions->sessions.end()) return;
    const HistorySummaryState& state = it->second.history_summary;
    summarized_count = state.summarized_message_count;
    if (!state.evicted_span_summaries.empty()) prior = state.evicted_span_summaries.back();
  }
  const std::optional<EvictedSpan> span = evicted_span_due(summarizable, summarized_count, config);
  if (!span) return;
  if (prior) {
    const std::size_t chars = scalar_count(*prior);
    if (chars > kPriorSummaryTailChars) {
      std::string_view rest = *prior;
      // Drops the leading characters by their byte length, so the cut falls between characters: of
      // 1000 characters the first 400 go.
      rest.remove_prefix(first_chars(rest, chars - kPriorSummaryTailChars).size());
      prior = std::string(rest);
    }
  }
  auto job = std::make_shared<EvictedSpanJob>();
  job->messages.reserve(span->end - span->start);
  // Copies the span's messages, because the task may run after the caller's list is gone.
  for (std::uint64_t i = span->start; i < span->end; ++i) job->messages.push_back(*summarizable[i]);
  job->span_start = span->start;
  job->span_end = span->end;
  job->config = config;
  job->request_id = std::string(request_id);
  job->prior_summary = std::move(prior);
  job->language = std::string(language);
  job->session_id = std::string(session_id);
  job->shared = shared;
  spawn([job](std::stop_token stop) { run_evicted_span_summary(*job, std::move(stop)); });
}

void run_evicted_span_summary(const EvictedSpanJob& job, std::stop_token stop) {
  const std::string transcript = render_span_transcript(job.messages);
  // Parts that render to nothing can leave a span without text; no side call is made then.
  if (trim(transcript).empty()) return;
  const http::Options client = job.shared.client ? *job.shared.client : http::Options{};
  SideCallOutcome<std::string> outcome =
      summarize_history_within(job.config, client, job.request_id, transcript, job.prior_summary.value_or(""),
                               job.language, std::move(stop), job.shared.summary_deadline);
  switch (outcome.end) {
    case SideCallEnd::timed_out:
      log_span_summary(kLogWarn, Json{{"request_id", job.request_id}, {"status", "summary_timeout"}});
      return;
    case SideCallEnd::cancelled:
      return;  // the program is shutting down
    case SideCallEnd::error:
      log_span_summary(kLogWarn, Json{{"request_id", job.request_id},
                                      {"status", "summary_failed"},
                                      {"reason", truncate_with_marker(outcome.error, kFollowupReasonChars)}});
      return;
    case SideCallEnd::value: break;
  }
  // Without a session table the call is short-circuited and the line reads as skipped. The span's
  // end goes along so that the summary can be checked against what the session has already
  // covered.
  const bool appended = job.shared.sessions &&
                        persist_evicted_span_summary(*job.shared.sessions, job.session_id, *outcome.value, job.span_end);
  log_span_summary(kLogInfo, Json{{"request_id", job.request_id},
                                  {"status", appended ? "appended" : "skipped_stale_or_empty"},
                                  {"span_start", job.span_start},
                                  {"span_end", job.span_end}});
}

}  // namespace halvet
