/*
 * Turns the chat history and the step's inputs into the texts of a context pack. The request, the
 * dialogue lines and the tool lines come first, because the later lanes quote them: the phase lane
 * scans them for a progress hint, and the recap takes its anchor from the first tool line, or else
 * from the first dialogue line. A mission gives a recap of several lines, its absence a single
 * line made from the task and phase lanes. Recovery notes are passed over when message text is
 * read, so they become neither request nor dialogue.
 */
#include "chat/transcript/pack_lanes.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "chat/transcript/block_text.h"
#include "chat/transcript/tool_envelope_lines.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"
#include "infra/tool_result/result_digest.h"

namespace halvet {
namespace {

constexpr std::array<std::string_view, 6> kDefaultPhaseGraph = {"define",   "explore", "synthesize",
                                                                 "evaluate", "decide",  "report"};
constexpr std::string_view kDefaultAnchor = "no retained evidence anchor yet";
constexpr std::string_view kNextWithTools =
    "stay on the current task and continue synthesis from retained source results";
constexpr std::string_view kNextWithoutTools = "stay on the current task and continue synthesis from retained dialogue";
constexpr std::string_view kRetainedRequestNote = "latest user request retained in lane_task_state";

const std::vector<std::string>& long_pack_guardrails() {
  static const std::vector<std::string> lines = {
      "Evidence/source cards are UI display artifacts; factual grounding must come from original tool outputs.",
      "Count semantics: `matched_total` is query-scope total; `returned_count` and `results[]` are "
      "sample/page/subset counts.",
      "Time-trend guardrail: before saying \"no new layout/no new filings after YEAR\", finish result paging and "
      "verify max `publication_date`/`application_date`; if later-year rows exist, do not output absence "
      "conclusions.",
  };
  return lines;
}

bool is_recovery_note(std::string_view text) { return trim_start(text).starts_with(kRecoveryNotePrefix); }

// The cleaned text of a message's first text part that is not a recovery note; nothing
// when the message has no such part.
std::optional<std::string> first_request_text(const LlmMessage& message) {
  for (const LlmContentPart& part : message.parts) {
    const auto* text = part.get<LlmTextPart>();
    if (!text || is_recovery_note(text->text)) continue;
    // The first text part that is not a note decides, even if it cleans to an empty text; later
    // parts are not tried.
    return std::string(trim(normalize_block_text(text->text)));
  }
  return std::nullopt;
}

// Walks back to the newest user message with a usable text part. Messages that hold only tool
// results or recovery notes are passed over, but one whose text is blank ends the search, so an
// older request does not pass for the current one. Next in line is the fallback intent, and last
// the problem tag with blanks for underscores: "prior_art" gives "prior art".
std::string latest_request(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    auto text = first_request_text(*it);
    if (!text) continue;
    if (!text->empty()) return std::move(*text);
    break;
  }
  if (inputs.latest_intent_fallback && !trim(*inputs.latest_intent_fallback).empty())
    return std::string(trim(*inputs.latest_intent_fallback));
  std::string tag = inputs.problem_tag;
  std::ranges::replace(tag, '_', ' ');
  return tag;
}

// Reads from the newest message back and reverses at the end, so the limit keeps the newest lines
// while the result runs oldest first. A message uses up the limit only when it yields a line.
std::vector<std::string> recent_dialogue_lines(const std::vector<LlmMessage>& messages, std::uint64_t horizon) {
  // Two lines for each turn of the horizon and at least two: a horizon of 3 gives 6, one of 0
  // gives 2. The saturating product keeps a huge horizon from wrapping round to a small limit.
  const std::uint64_t limit = std::max<std::uint64_t>(saturating_mul(horizon, 2), 2);
  std::vector<std::string> lines;
  for (auto it = messages.rbegin(); it != messages.rend() && lines.size() < limit; ++it) {
    if (it->role != "assistant" && it->role != "user") continue;
    std::string line;
    for (const LlmContentPart& part : it->parts) {
      const auto* text = part.get<LlmTextPart>();
      if (!text || is_recovery_note(text->text)) continue;
      const std::string cleaned = normalize_block_text(text->text);
      const std::string_view piece = trim(cleaned);
      if (piece.empty()) continue;
      // The role is written once, before the first piece that has text, and further pieces follow
      // after a bar: "user: a | b".
      line += line.empty() ? it->role + ": " : std::string(" | ");
      line += piece;
    }
    if (!line.empty()) lines.push_back(std::move(line));
  }
  std::ranges::reverse(lines);
  return lines;
}

// Pools marker words over all lines, so their order does not matter; the order of the returns
// ranks the findings, image work before search and search before reading. The line "image_search
// remaining_count=0" sets both image flags and the search flag, and gives
// "visual_analysis_complete".
std::string_view progress_hint(const std::vector<std::string>& tool_lines,
                               const std::vector<std::string>& dialogue_lines) {
  bool visual_seen = false;
  bool visual_complete = false;
  bool retrieval_seen = false;
  bool source_read = false;
  auto scan = [&](const std::string& raw) {
    const std::string line = ascii_lower(raw);
    if (contains_text(line, "image")) {
      visual_seen = true;
      // A completion mark counts only on a line that also mentions an image, and one such line is
      // enough for the whole scan.
      if (contains_text(line, "remaining_count=0") || contains_text(line, "has_more=false") ||
          contains_text(line, "remaining=0"))
        visual_complete = true;
    }
    // Accepts "search" at the start of the line, after a blank or after an underscore, so
    // "web_search" matches and "research" does not.
    if (contains_text(line, " search") || line.starts_with("search") || contains_text(line, "_search"))
      retrieval_seen = true;
    if (contains_text(line, "fetch") || contains_text(line, "files cat") || contains_text(line, "result_reuse"))
      source_read = true;
  };
  std::ranges::for_each(tool_lines, scan);
  std::ranges::for_each(dialogue_lines, scan);
  if (visual_complete) return "visual_analysis_complete";
  if (visual_seen) return "visual_analysis_in_progress";
  if (retrieval_seen) return "retrieval_in_progress";
  if (source_read) return "source_read_in_progress";
  return "no_tool_progress";
}

// The result points into the first line of a list or at a constant, so the lists must outlive it
// and stay unchanged while it is used.
std::string_view recap_anchor(const std::vector<std::string>& tool_lines, const std::vector<std::string>& dialogue) {
  if (!tool_lines.empty()) return tool_lines.front();
  if (!dialogue.empty()) return dialogue.front();
  return kDefaultAnchor;
}

std::string recap_next_step(const std::optional<std::string>& next_step, bool has_tools) {
  if (next_step) return *next_step;
  return std::string(has_tools ? kNextWithTools : kNextWithoutTools);
}

// The objective, intent, source and phase lines are written in any case; constraints and progress
// appear only with text in them, the progress revision only when it is not zero. The 220 character
// cut comes on top of the recap's own limits and applies to each constraint separately, so the
// joined constraints line has no limit of its own.
std::string mission_recap_lines(const MissionRecap& mission, std::string_view phase, std::string_view anchor,
                                std::string_view next) {
  std::string out = "objective: " + take_chars(mission.objective, 220);
  out += "\nlatest_intent: " + take_chars(mission.latest_intent, 220);
  std::string constraints;
  for (const std::string& constraint : mission.constraints) {
    const std::string cut = take_chars(trim(constraint), 220);
    // The cut can end in white space, hence the second trim. The view points into `cut`, which has
    // to live until the item is appended.
    const std::string_view item = trim(cut);
    if (item.empty()) continue;
    if (!constraints.empty()) constraints += " | ";
    constraints += item;
  }
  if (!constraints.empty()) out += "\nconstraints: " + constraints;
  if (!trim(mission.progress).empty()) out += "\nprogress: " + take_chars(trim(mission.progress), 220);
  if (mission.progress_revision != 0) out += concat("\nprogress_revision: ", mission.progress_revision);
  out += concat("\nsource: ", mission_source_name(mission.source), "; revision: ", mission.revision);
  out += concat("\nphase: ", phase, "; anchor: ", anchor, "; next: ", next);
  return out;
}

}  // namespace

// The index is phases times finished steps, divided by the step limit and rounded down. With 6
// phases and 12 steps, step 1 gives 0, step 5 gives 24 / 12 = 2 and step 12 gives 66 / 12 = 5.
// Step 0 counts as step 1, a limit of 0 as 1, and a step beyond the limit stays in the last phase.
std::string active_phase(const ContextPolicy& policy, std::uint32_t step, std::uint32_t step_limit) {
  const std::size_t n = policy.phase_graph.empty() ? kDefaultPhaseGraph.size() : policy.phase_graph.size();
  const std::uint64_t steps_done = step > 0 ? step - 1 : 0;
  const std::uint64_t index = std::min<std::uint64_t>(n * steps_done / std::max<std::uint32_t>(step_limit, 1), n - 1);
  return policy.phase_graph.empty() ? std::string(kDefaultPhaseGraph[index]) : policy.phase_graph[index];
}

ContextPackLanes build_pack_lanes(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs) {
  ContextPackLanes lanes;
  const std::string phase = active_phase(inputs.policy, inputs.step, inputs.step_limit);
  lanes.task_state = latest_request(messages, inputs);
  lanes.evidence_cards = concat("frontend_only: ", inputs.evidence_card_count,
                                " cards captured; do not use evidence cards as answer corpus. Use structured tool "
                                "outputs instead.");
  lanes.recent_dialogue = recent_dialogue_lines(messages, inputs.policy.dialogue_horizon_turns);
  // Counts characters, not bytes, plus one for each gap between lines: lines of 10 and 5
  // characters give 16.
  for (std::size_t i = 0; i < lanes.recent_dialogue.size(); ++i)
    lanes.recent_dialogue_chars += scalar_count(lanes.recent_dialogue[i]) + (i > 0 ? 1 : 0);
  lanes.tool_envelopes = select_tool_envelope_lines(inputs.tool_envelope_lines);
  // With neither dialogue nor tool lines the request stands in as a dialogue line, so the recap
  // below finds an anchor. It comes after the count above and adds nothing to it.
  if (lanes.recent_dialogue.empty() && lanes.tool_envelopes.empty())
    lanes.recent_dialogue.push_back("user: " + lanes.task_state);
  lanes.phase_state = concat("active_phase=", phase, " problem_tag=", inputs.problem_tag, " step=", inputs.step, "/",
                             inputs.step_limit, " evidence_mode=", inputs.policy.evidence_mode,
                             " progress_hint=", progress_hint(lanes.tool_envelopes, lanes.recent_dialogue));
  if (inputs.mission) {
    const std::string anchor = recap_anchor_line(recap_anchor(lanes.tool_envelopes, lanes.recent_dialogue),
                                                 inputs.mission->latest_intent);
    lanes.mission_recap = mission_recap_lines(*inputs.mission, phase, anchor,
                                              recap_next_step(inputs.next_step, !lanes.tool_envelopes.empty()));
  } else {
    lanes.mission_recap = fallback_mission_recap(lanes.task_state, lanes.phase_state, lanes.tool_envelopes,
                                                 lanes.recent_dialogue, inputs.next_step);
  }
  lanes.guardrails = long_pack_guardrails();
  return lanes;
}

std::string fallback_mission_recap(std::string_view task_state, std::string_view phase_line,
                                   const std::vector<std::string>& tool_lines,
                                   const std::vector<std::string>& dialogue_lines,
                                   const std::optional<std::string>& next_step) {
  const std::string_view task = trim(task_state);
  // Up to 360 characters the task goes in whole; from 361 on the recap points to the task lane,
  // which holds the full text, and shows only a preview.
  const std::string goal =
      scalar_count(task) > 360 ? "see lane_task_state; preview=" + truncate_chars(task, 220) : std::string(task);
  const std::string anchor = recap_anchor_line(recap_anchor(tool_lines, dialogue_lines), task_state);
  return concat("fallback_goal_from_task_state: ", goal, "; phase: ", phase_line, "; anchor: ", anchor,
                "; next: ", recap_next_step(next_step, !tool_lines.empty()));
}

std::string recap_anchor_line(std::string_view anchor, std::string_view request) {
  anchor = trim(anchor);
  request = trim(request);
  // Same threshold as in fallback_mission_recap: a request of 361 characters quoted in the anchor
  // is replaced by the note, one of 360 leaves the anchor to the plain cut. Both texts are trimmed
  // first, since white space around the request would defeat the search.
  if (scalar_count(request) >= 361 && contains_text(anchor, request)) return std::string(kRetainedRequestNote);
  return truncate_chars(anchor, 260);
}

}  // namespace halvet
