#pragma once
// What follows an answered turn before `chat:done`: the memory notice, then the mission
// progress update and the evicted-history summary. Each of the two decides at once on the
// turn's thread whether background work is due and, if so, starts one detached task that
// owns its job (shared handles to the session table and the client settings included) and
// never reports back to the turn: a late, stale, blank or failed result changes nothing
// but its status line, and neither `progress_update_seq` nor `summarized_message_count`
// ever moves back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/messages.h"
#include "infra/llm/side_calls/side_call.h"
#include "runtime/session/live_session.h"

namespace halvet {

// ---- Memory notice ----------------------------------------------------------------------

// Logs `memory.update` with `status` "deferred_to_chat_sync": long-term memory is filled
// when the session's chat history is synchronised, not by the turn.
void finish_turn_memory();

// ---- What the background tasks share ----------------------------------------------------

struct PostTurnShared {
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<const http::Options> client;  // the side calls' client settings
  std::chrono::milliseconds curator_deadline = kMissionProgressDeadline;
  std::chrono::milliseconds summary_deadline = kHistorySummaryDeadline;
};

// ---- Mission progress update ------------------------------------------------------------

// The numbers of scheduled progress updates: one saturating counter that starts at the
// given value (the process's start time in milliseconds), so that updates of a new run are
// never older than what an earlier run stored.
class MissionProgressSequence {
 public:
  explicit MissionProgressSequence(std::uint64_t start) : value_(start) {}
  // The next number; the largest value stays once reached.
  std::uint64_t next();

 private:
  std::atomic<std::uint64_t> value_;
};

// The process's counter, started at the program's start time.
MissionProgressSequence& mission_progress_sequence();

struct MissionProgressJob {
  LlmConfig config;
  std::string session_id;
  SessionMission mission;
  std::string user_text;  // trimmed
  std::string answer;
  std::string request_id;
  std::uint64_t update_seq = 0;
  PostTurnShared shared;
};

// Logs "skipped_no_mission" or "skipped_no_user_text", or takes the next sequence number
// and starts run_mission_progress_update detached.
void schedule_mission_progress_update(const PostTurnShared& shared, std::string_view session_id,
                                      std::optional<std::string_view> user_text, std::string_view answer,
                                      const LlmConfig& config, const std::optional<SessionMission>& mission,
                                      std::string_view request_id,
                                      MissionProgressSequence& sequence = mission_progress_sequence());

// The curator under the job's deadline, then the revision-checked apply; every ending
// logs one `session.mission.progress` line ("persist_failed" is followed by "updated").
void run_mission_progress_update(const MissionProgressJob& job, std::stop_token stop = {});

// ---- Evicted-history summary ------------------------------------------------------------

inline constexpr std::size_t kSummaryKeptTail = 24;
inline constexpr std::uint64_t kSummaryBudgetFloor = 64000;
inline constexpr std::size_t kPriorSummaryTailChars = 600;

// Neither a context-pack message nor a user "Internal runtime recovery:" note.
bool is_summarizable_message(const LlmMessage& message);
std::vector<LlmMessage> collect_summarizable_messages(const std::vector<LlmMessage>& messages);

// One line per text, reasoning, tool-use and tool-result part, joined with "\n".
std::string render_span_transcript(const std::vector<LlmMessage>& messages);

// The span a summary would cover: [F, I - 24) of the summarisable messages, due only when
// there are at least 24, more than F + 24, and their estimate from F on reaches
// max(budget, 64000) * percent / 100.
struct EvictedSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
std::optional<EvictedSpan> evicted_span_due(const std::vector<const LlmMessage*>& summarizable,
                                            std::uint64_t summarized_count, const LlmConfig& config);

struct EvictedSpanJob {
  std::vector<LlmMessage> messages;  // the span's messages
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
  LlmConfig config;
  std::string request_id;
  std::optional<std::string> prior_summary;  // its last 600 characters at most
  std::string language;
  std::string session_id;
  PostTurnShared shared;
};

// Reads the session's summary state under the table's lock; when a span is due, starts
// run_evicted_span_summary detached. Nothing is logged when nothing is due.
void schedule_evicted_history_summary(const PostTurnShared& shared, std::string_view session_id,
                                      const std::vector<LlmMessage>& messages, const LlmConfig& config,
                                      std::string_view language, std::string_view request_id);

// The summary call under the job's deadline, then the append; logs one
// `session.history.evicted_span_summary` line (none for an empty transcript).
void run_evicted_span_summary(const EvictedSpanJob& job, std::stop_token stop = {});

}  // namespace halvet
