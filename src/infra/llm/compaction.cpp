/*
 * Brings a model conversation under a token target through successively harsher stages, all acting
 * on one Working object that keeps messages, their estimates and the running sum in step. The
 * first pass cuts an oversized question, shrinks older plain messages, drops the oldest, and
 * shrinks in rounds only if dropping could not reach the trigger. The second pass takes the first
 * one's result, subtracts the tool schema from the target and repeats the shrinking without any
 * dropping, so it must run after the first. History blocks are rebuilt through a process-wide
 * renderer slot, which falls back to plain truncation.
 */
#include "infra/llm/compaction.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/hook_slot.h"
#include "infra/llm/token_estimate.h"
#include "infra/llm/tool_result_fit.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::string_view kHistoryTailTag = "<history_tail>";
constexpr std::string_view kContextPackTag = "<ucmf_context_pack>";
constexpr std::string_view kLongTermMemoryTag = "<long_term_memory>";
constexpr std::string_view kRegistryLabel = "registry_v1";
// Bounds the work when the target cannot be reached, since every round rebuilds and re-estimates
// the messages it may shrink.
constexpr int kMaxShrinkRounds = 8;

using u64 = std::uint64_t;
using u128 = unsigned __int128;

u64 clamp_u64(u128 value) { return value > UINT64_MAX ? UINT64_MAX : static_cast<u64>(value); }

bool holds_history_block(std::string_view text) {
  return text.find(kHistoryTailTag) != std::string_view::npos || text.find(kContextPackTag) != std::string_view::npos;
}

// A user message that the rounds never shrink: a history block or the registry part.
bool is_spared_in_rounds(const LlmMessage& message) {
  // Narrower than is_pinned_context_message: a long-term memory block is not spared here, so a
  // message that is never dropped can still lose text in the rounds.
  if (message.role != "user") return false;
  for (const auto& part : message.parts) {
    if (const auto* t = part.get<LlmTextPart>(); t != nullptr && holds_history_block(t->text)) return true;
    if (const auto* c = part.get<LlmContextPart>(); c != nullptr && c->label == kRegistryLabel) return true;
  }
  return false;
}

bool has_history_block_text(const LlmMessage& message) {
  // Picks the messages that fit_history_blocks_to_budget re-renders; a registry part or memory
  // block alone does not qualify.
  if (message.role != "user") return false;
  for (const auto& part : message.parts) {
    if (const auto* t = part.get<LlmTextPart>(); t != nullptr && holds_history_block(t->text)) return true;
  }
  return false;
}

bool has_nonblank_text(const LlmMessage& message) {
  for (const auto& part : message.parts) {
    if (const auto* t = part.get<LlmTextPart>(); t != nullptr && !trim(t->text).empty()) return true;
  }
  return false;
}

// A text the user wrote: not blank and holding no history or long-term memory block.
bool is_user_written_text(std::string_view text) {
  return !trim(text).empty() && !holds_history_block(text) && text.find(kLongTermMemoryTag) == std::string_view::npos;
}

// The question of the step: the latest message with role "user" that holds a text the user
// wrote and no tool result (its attachment blocks are part of that text); npos when there is
// none. The transcript, context-pack and memory messages that follow the question hold no
// such text, so the search from the end passes over them.
std::size_t latest_question_index(const std::vector<LlmMessage>& messages) {
  // The index is unsigned, so the test runs before the decrement: the body sees size - 1 down to
  // 0, and an empty list never enters it.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const LlmMessage& m = messages[i];
    if (m.role != "user" || m.has_tool_result()) continue;
    for (const auto& part : m.parts) {
      if (const auto* t = part.get<LlmTextPart>(); t != nullptr && is_user_written_text(t->text)) return i;
    }
  }
  return std::string::npos;
}

// The message with every text part cut to `limit` characters by truncate_chars.
LlmMessage cut_texts(const LlmMessage& message, std::size_t limit) {
  // The limit holds for each text part by itself, so two long parts with limit 100 keep about 200
  // characters. Other parts are copied whole and set a floor under the estimate.
  LlmMessage out{message.role, {}};
  out.parts.reserve(message.parts.size());
  for (const auto& part : message.parts) {
    if (const auto* t = part.get<LlmTextPart>()) {
      out.parts.push_back(LlmContentPart::text(truncate_chars(t->text, limit)));
    } else {
      out.parts.push_back(part);
    }
  }
  return out;
}

// The protected tail over any random-access view of a message list.
template <class At>
std::size_t tail_length(std::size_t n, At at) {
  // Shared by protected_tail_length, which reads a plain vector, and drop_oldest, which reads a
  // list with gaps through its own accessor.
  if (n == 0) return 0;
  std::size_t i = n;
  std::size_t exchanges = 0;
  // Walks back two messages at a time while they form a call and its result. A list ending in
  // call, result, call, result gives 4, and the messages before them are not protected.
  while (i >= 2 && is_tool_exchange_pair(at(i - 2), at(i - 1))) {
    exchanges += 2;
    i -= 2;
  }
  if (exchanges > 0) return exchanges;
  // Without trailing exchanges the walk stops once it has seen both an answer and a user text. For
  // question, answer, question it returns 2, the answer and the latest question; for question,
  // answer it also returns 2. If no such pair exists it returns the whole length, and nothing can
  // be dropped.
  bool assistant_seen = false;
  bool user_text_seen = false;
  std::size_t count = 0;
  for (std::size_t k = n; k-- > 0;) {
    const LlmMessage& message = at(k);
    ++count;
    if (message.role == "assistant") assistant_seen = true;
    if (message.role == "user" && has_nonblank_text(message)) {
      if (assistant_seen) return count;
      user_text_seen = true;
      assistant_seen = false;
      continue;
    }
    if (assistant_seen && user_text_seen) return count;
  }
  return count;
}

u64 ceil_ratio(u64 total, ShrinkRatio ratio) {
  // Rounds up, so a nonzero ratio of a nonzero total never gives 0: 10 characters at 1/3 give (10
  // + 2) / 3 = 4. Holding the numerator to the denominator keeps the result within the total, and
  // the 128-bit product cannot overflow.
  if (total == 0 || ratio.den == 0) return 0;
  const u64 num = std::min(ratio.num, ratio.den);
  const u128 scaled = (static_cast<u128>(total) * num + (ratio.den - 1)) / ratio.den;
  return std::min<u64>(total, clamp_u64(scaled));
}

// The message list being compacted, with the estimate of every message and their running
// sum, so that a drop or a replaced message costs only its own estimate.
struct Working {
  std::vector<LlmMessage> messages;
  std::vector<u64> estimates;
  u64 system_estimate = 0;
  // Covers the messages only; prompt() adds the system estimate. It is wider than 64 bits so that
  // adding and later subtracting estimates stays exact, and clamping happens only on reading.
  u128 sum = 0;

  Working(std::vector<LlmMessage> list, std::string_view system_prompt)
      : messages(std::move(list)), system_estimate(estimate_text_tokens(system_prompt)) {
    estimates.reserve(messages.size());
    for (const auto& m : messages) {
      estimates.push_back(estimate_message_tokens(m));
      sum += estimates.back();
    }
    find_question();
  }

  u64 prompt() const { return clamp_u64(sum + system_estimate); }

  // The question is spared by every shrinking stage; `question` is npos without one.
  std::size_t question = std::string::npos;
  bool spared(std::size_t i) const { return i == question; }
  // Stores a position, so it must be called again after messages are removed. Replacing a message
  // in place keeps the position valid.
  void find_question() { question = latest_question_index(messages); }

  // A question estimated above half the budget is cut alone to the longest head (the
  // same character limit for each of its text parts) that fits in half the budget.
  void cut_question_to_half_budget(u64 budget) {
    if (question == std::string::npos) return;
    const u64 half = budget / 2;
    if (estimates[question] <= half) return;
    const LlmMessage& m = messages[question];
    // The longest text part is the upper bound of the search, because a higher limit would change
    // nothing.
    std::size_t longest = 0;
    for (const auto& part : m.parts) {
      if (const auto* t = part.get<LlmTextPart>()) longest = std::max(longest, scalar_count(t->text));
    }
    std::size_t low = 0;  // the answer when no head fits
    std::size_t high = longest;
    while (low < high) {
      // Rounds the middle up so that the search always advances: with low 4 and high 5 it tries 5,
      // where rounding down would try 4 again and never end. It also keeps mid at 1 or more, so
      // mid - 1 cannot wrap. The search relies on the estimate not falling as the limit grows.
      const std::size_t mid = low + (high - low + 1) / 2;
      if (estimate_message_tokens(cut_texts(m, mid)) <= half) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    replace(question, cut_texts(m, low));
  }

  // The one way to change a message in place. The old estimate leaves the sum before it is
  // overwritten; assigning to messages directly would leave the sum and prompt() stale.
  void replace(std::size_t i, LlmMessage message) {
    sum -= estimates[i];
    estimates[i] = estimate_message_tokens(message);
    sum += estimates[i];
    messages[i] = std::move(message);
  }
};

std::vector<std::size_t> collect_shrinkable_messages(const Working& w, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < end && i < w.messages.size(); ++i) {
    // Tool calls and results are left out here, so at this stage exchanges stay whole and can only
    // be removed as pairs by drop_oldest.
    const auto& m = w.messages[i];
    if (!w.spared(i) && !is_pinned_context_message(m) && !m.has_tool_use() && !m.has_tool_result()) out.push_back(i);
  }
  return out;
}

void shrink_older_messages_in_proportion(Working& w, u64 target, std::size_t tail) {
  const std::size_t n = w.messages.size();
  if (n <= tail) return;
  const u64 estimate = w.prompt();
  if (estimate <= target) return;
  const auto indexes = collect_shrinkable_messages(w, n - tail);
  if (indexes.empty()) return;
  u64 m = 0;
  for (std::size_t i : indexes) m = saturating_add(m, w.estimates[i]);
  if (m == 0) return;
  // The shrinkable messages carry the whole excess. With an estimate of 1000, a target of 800 and
  // 500 tokens shrinkable, the excess is 200 and each message is shrunk by 300/500. When they hold
  // no more than the excess, the ratio is 0. It is a token ratio applied to character counts, so
  // the result is approximate and callers measure again.
  const u64 excess = estimate - target;
  const ShrinkRatio ratio{m > excess ? m - excess : 0, m};
  for (std::size_t i : indexes) w.replace(i, shrink_message(w.messages[i], ratio));
}

// Returns whether any round lowered the estimate, not whether the target was reached; callers
// compare the new estimate themselves.
bool shrink_messages_in_rounds(Working& w, u64 target) {
  u64 d = w.prompt();
  u64 goal = target;
  bool lowered = false;
  for (int rounds = 0; rounds < kMaxShrinkRounds && d > target;) {
    // Keeps h below the current estimate so that each round asks for a real cut. As d is above
    // target, it is at least 1 and d - 1 cannot wrap.
    const u64 h = goal < d ? goal : d - 1;
    if (h >= d) break;
    // The spared question stays whole, so the other messages take the whole cut.
    const u64 q = w.question == std::string::npos ? 0 : std::min(w.estimates[w.question], h);
    // Takes the question out of both sides. With d 1000, h 600 and a question of 200, the others
    // are shrunk by 400/800. Because q is at most h and h is below d, neither subtraction wraps
    // and the denominator is not 0.
    const ShrinkRatio ratio{h - q, d - q};
    for (std::size_t i = 0; i < w.messages.size(); ++i) {
      if (!w.spared(i) && !is_spared_in_rounds(w.messages[i])) w.replace(i, shrink_message(w.messages[i], ratio));
    }
    ++rounds;
    const u64 now = w.prompt();
    if (now < d) {
      lowered = true;
      d = now;
      // After progress the next round aims at the real target again, working on messages that are
      // already shortened.
      goal = target;
    } else {
      if (h == 0) break;
      // A round without progress lowers the goal by one so that the next ratio is slightly
      // smaller; at 0 there is nothing lower to ask for.
      goal = h - 1;
    }
  }
  return lowered;
}

// The drop loop. Every drop removes the first message that is neither pinned nor the
// question (with its tool results when they form an exchange), so the dropped positions
// only move forward: the live list is the kept survivors before `cursor` followed by
// everything from `cursor` on, and the list is rebuilt once at the end.
bool drop_oldest(Working& w, u64 trigger, u64& dropped) {
  const std::size_t n = w.messages.size();
  // Indexes into w.messages of the messages passed over, in order. Nothing in w.messages moves
  // until the rebuild, so these indexes and the cursor stay valid.
  std::vector<std::size_t> survivors;
  std::size_t cursor = 0;
  auto live_size = [&] { return survivors.size() + (n - cursor); };
  auto at = [&](std::size_t i) -> const LlmMessage& {
    return i < survivors.size() ? w.messages[survivors[i]] : w.messages[cursor + (i - survivors.size())];
  };
  std::size_t tail = tail_length(live_size(), at);
  bool fits = false;
  for (;;) {
    // Tested before every drop, so a prompt that already fits loses nothing and dropping stops as
    // soon as the trigger is met.
    if (w.prompt() <= trigger) {
      fits = true;
      break;
    }
    const std::size_t len = live_size();
    if (len <= tail) break;
    // First protected position in the live list. For memory, Q1, A1, Q2, A2, Q3 the tail is 2 and
    // the limit 4: memory is kept, then Q1, A1 and Q2 may go, after which the limit is 1 and the
    // loop ends.
    const std::size_t limit = len - tail;
    while (cursor < n && survivors.size() < limit &&
           (w.spared(cursor) || is_pinned_context_message(w.messages[cursor]))) {
      survivors.push_back(cursor++);
    }
    const std::size_t r = survivors.size();
    if (r >= limit) break;
    std::size_t removed = 1;
    // A call and its result leave together, since a result without its call would be left
    // dangling. If the result already belongs to the tail, the pair stays and the loop ends.
    if (cursor + 1 < n && is_tool_exchange_pair(w.messages[cursor], w.messages[cursor + 1])) {
      if (r + 1 >= limit) break;
      removed = 2;
    }
    // Only the sum is adjusted here; the per-message estimates are copied over in the rebuild.
    for (std::size_t k = 0; k < removed; ++k) w.sum -= w.estimates[cursor + k];
    cursor += removed;
    dropped += removed;
    // The tail's walk reads only its own messages and the two before them (it reaches the
    // start only when nothing can be dropped), so only a drop next to it is re-checked.
    if (r + removed + 2 >= limit) tail = tail_length(live_size(), at);
  }
  // The survivors all lie before the cursor, so the two loops move each kept message exactly once
  // and in its original order. The test relies on the caller passing a counter that starts at 0.
  if (dropped > 0) {
    std::vector<LlmMessage> kept;
    std::vector<u64> kept_estimates;
    kept.reserve(live_size());
    kept_estimates.reserve(live_size());
    for (std::size_t i : survivors) {
      kept.push_back(std::move(w.messages[i]));
      kept_estimates.push_back(w.estimates[i]);
    }
    for (std::size_t i = cursor; i < n; ++i) {
      kept.push_back(std::move(w.messages[i]));
      kept_estimates.push_back(w.estimates[i]);
    }
    w.messages = std::move(kept);
    w.estimates = std::move(kept_estimates);
    // The question is never dropped, but its position shifts when earlier messages go.
    w.find_question();
  }
  return fits;
}

HookSlot<ContextPackRenderer>& renderer_slot() {
  // A function-local static is built on first use, so a renderer can be installed during static
  // initialization of another source file.
  static HookSlot<ContextPackRenderer> slot;
  return slot;
}

// Hands back the renderer that was installed before, which ScopedContextPackRenderer keeps for its
// destructor.
ContextPackRenderer exchange_renderer(ContextPackRenderer next) { return renderer_slot().exchange(std::move(next)); }

std::string tool_schema_text(const Json& tools) {
  // nlohmann's dump throws on strings that are not valid UTF-8; catching here keeps a bad tool
  // description from failing the call.
  try {
    return tools.dump();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

CompactionReport ContextCompaction::report() const {
  // The status and the over-budget flag are settled only by fit_history_blocks_to_budget; before
  // that the status reads "none" even when compaction was triggered.
  return CompactionReport{autocompact_status, before, after, autocompact_triggered, total_prompt_over_budget};
}

std::uint32_t clamp_autocompact_pct(std::uint32_t pct) { return std::clamp<std::uint32_t>(pct, 75, 100); }

std::uint64_t compaction_trigger(std::uint64_t budget, std::uint32_t autocompact_pct) {
  // Rounds down: a budget of 1001 at 75 percent gives 750. A percent of 50 counts as 75 and one of
  // 120 as 100, so the trigger never exceeds the budget.
  return clamp_u64(static_cast<u128>(budget) * clamp_autocompact_pct(autocompact_pct) / 100);
}

bool is_pinned_context_message(const LlmMessage& message) {
  // Only the user role counts, so an assistant message that quotes one of the tags can still be
  // dropped.
  if (message.role != "user") return false;
  for (const auto& part : message.parts) {
    if (const auto* t = part.get<LlmTextPart>()) {
      if (holds_history_block(t->text) || t->text.find(kLongTermMemoryTag) != std::string::npos) return true;
    } else if (const auto* c = part.get<LlmContextPart>(); c != nullptr && c->label == kRegistryLabel) {
      return true;
    }
  }
  return false;
}

std::size_t protected_tail_length(const std::vector<LlmMessage>& messages) {
  return tail_length(messages.size(), [&](std::size_t i) -> const LlmMessage& { return messages[i]; });
}

LlmMessage shrink_message(const LlmMessage& message, ShrinkRatio ratio) {
  // First pass: measure the message, because the limits derive from its totals. Tool uses and
  // context payloads count towards the totals although the second pass copies them unchanged.
  u64 text_total = 0;
  u64 payload_total = 0;
  for (const auto& part : message.parts) {
    if (const auto* t = part.get<LlmTextPart>()) {
      text_total = saturating_add(text_total, scalar_count(t->text));
    } else if (const auto* r = part.get<LlmReasoningPart>()) {
      text_total = saturating_add(text_total, scalar_count(r->text));
    } else if (const auto* u = part.get<LlmToolUsePart>()) {
      text_total = saturating_add(text_total, scalar_count(u->id));
      text_total = saturating_add(text_total, scalar_count(u->name));
      text_total = saturating_add(text_total, scalar_count(to_json_text(u->input)));
    } else if (const auto* res = part.get<LlmToolResultPart>()) {
      payload_total = saturating_add(payload_total, scalar_count(json_value_text(res->content)));
    } else if (const auto* c = part.get<LlmContextPart>()) {
      payload_total = saturating_add(payload_total, scalar_count(json_value_text(c->payload)));
    }
  }
  // Each limit comes from the message total but applies to every part separately. Texts of 100 and
  // 20 characters at 1/2 give a limit of 60: the first is cut to 60 and the second already fits. A
  // ratio below 1 may therefore leave a message of many small parts unchanged.
  const u64 text_limit = ceil_ratio(text_total, ratio);
  const u64 payload_limit = ceil_ratio(payload_total, ratio);

  LlmMessage out{message.role, {}};
  out.parts.reserve(message.parts.size());
  for (const auto& part : message.parts) {
    if (const auto* t = part.get<LlmTextPart>()) {
      out.parts.push_back(LlmContentPart::text(holds_history_block(t->text)
                                                   ? render_context_pack(t->text, text_limit)
                                                   : truncate_chars(t->text, text_limit)));
    } else if (const auto* r = part.get<LlmReasoningPart>()) {
      out.parts.push_back(LlmContentPart::reasoning(truncate_chars(r->text, text_limit)));
    } else if (const auto* res = part.get<LlmToolResultPart>()) {
      // The call id and error flag are carried over so that the shortened result still answers its
      // tool use.
      out.parts.push_back(LlmContentPart::tool_result(
          res->tool_use_id, fit_tool_result_to_budget(res->content, payload_limit), res->is_error));
    } else {
      out.parts.push_back(part);
    }
  }
  return out;
}

ContextCompaction compact_context_to_budget(std::string_view system_prompt, const std::vector<LlmMessage>& messages,
                                            std::uint64_t budget, bool retry_mode, std::uint32_t autocompact_pct) {
  Working w(clone_messages(messages), system_prompt);
  ContextCompaction c;
  c.before = w.prompt();
  c.budget = budget;
  c.trigger = compaction_trigger(budget, autocompact_pct);
  c.retry_mode = retry_mode;
  // Reaching the trigger exactly already compacts. The early return leaves the totals without the
  // tool schema, which fit_history_blocks_to_budget adds.
  if (c.before < c.trigger) {
    c.after = c.total_before = c.total_after = c.before;
    c.messages = std::move(w.messages);
    return c;
  }
  c.autocompact_triggered = true;
  // Runs first so that the later stages work from the reduced estimate and cut or drop less of the
  // other messages.
  w.cut_question_to_half_budget(budget);
  shrink_older_messages_in_proportion(w, c.trigger, protected_tail_length(w.messages));
  // The rounds also touch tool results and the protected tail, so they run only when dropping ends
  // above the trigger.
  if (!drop_oldest(w, c.trigger, c.dropped_oldest)) {
    c.fallback_used = shrink_messages_in_rounds(w, c.trigger);
  }
  c.after = w.prompt();
  c.total_before = c.before;
  c.total_after = c.after;
  c.messages = std::move(w.messages);
  write_log_line(kLogInfo, "[llm] context_compaction retry_mode=" + std::string(retry_mode ? "true" : "false") +
                               " trigger=" + std::to_string(c.trigger) + " budget=" + std::to_string(budget) +
                               " before_est_tokens=" + std::to_string(c.before) +
                               " after_est_tokens=" + std::to_string(c.after) +
                               " dropped_oldest=" + std::to_string(c.dropped_oldest) +
                               " kept_messages=" + std::to_string(c.messages.size()));
  return c;
}

void fit_history_blocks_to_budget(ContextCompaction& c, const Json& tools, std::string_view system_prompt) {
  const u64 schema = estimate_text_tokens(tool_schema_text(tools));
  c.tool_schema = schema;
  c.total_before = saturating_add(c.before, schema);
  // The schema can start compaction by itself: with a trigger of 800, messages of 750 and a schema
  // of 100, the total of 850 triggers and the messages must fit in 700. A schema that fills the
  // whole trigger does not start it, as no room would remain.
  c.autocompact_triggered = c.autocompact_triggered || (c.total_before >= c.trigger && c.trigger > schema);
  u64 target = 0;
  if (c.autocompact_triggered && c.trigger > schema) {
    target = c.trigger - schema;
  } else {
    // Without that room, or without a trigger, the messages are measured against the full budget.
    // A target of 0 means the schema alone uses it up, and shrinking is skipped.
    target = c.budget > schema ? c.budget - schema : 0;
  }
  if (target != 0 && c.after > target) {
    // Rebuilds the estimates from the messages as they now stand. Unlike the first pass, nothing
    // is dropped here.
    Working w(std::move(c.messages), system_prompt);
    w.cut_question_to_half_budget(c.budget);
    shrink_older_messages_in_proportion(w, target, protected_tail_length(w.messages));
    if (const u64 s = w.prompt(); s > target) {
      // History blocks give way before the rounds begin, because the rounds spare them. The
      // question is skipped even if it shares a message with such a block.
      const ShrinkRatio ratio{target, s};
      for (std::size_t i = 0; i < w.messages.size(); ++i) {
        if (!w.spared(i) && has_history_block_text(w.messages[i])) w.replace(i, shrink_message(w.messages[i], ratio));
      }
    }
    c.after = w.prompt();
    if (c.after > target) {
      c.fallback_used = shrink_messages_in_rounds(w, target);
      c.after = w.prompt();
    }
    c.messages = std::move(w.messages);
  }
  c.total_after = saturating_add(c.after, schema);
  // Judged against the full budget, independently of the status: a prompt can miss its target and
  // still be within the budget.
  c.total_prompt_over_budget = c.total_after > c.budget;
  if (!c.autocompact_triggered) {
    c.autocompact_status = "none";
  } else if (c.after != 0 && c.after <= target && c.after < c.before) {
    c.autocompact_status = c.fallback_used ? "fallback" : "success";
  } else {
    c.autocompact_status = "failed";
  }
}

void set_context_pack_renderer(ContextPackRenderer renderer) { exchange_renderer(std::move(renderer)); }

std::string render_context_pack(std::string_view text, std::size_t max_chars) {
  // Holds its own copy for the length of the call, so exchanging the slot meanwhile does not
  // destroy the function being run.
  const ContextPackRenderer renderer = renderer_slot().get();
  if (!renderer) return truncate_chars(text, max_chars);
  return renderer(text, max_chars);
}

ScopedContextPackRenderer::ScopedContextPackRenderer(ContextPackRenderer renderer)
    : previous_(exchange_renderer(std::move(renderer))) {}

// Nested scopes must end in reverse order; if an outer one ended first, the inner one would later
// reinstate the outer's renderer.
ScopedContextPackRenderer::~ScopedContextPackRenderer() { exchange_renderer(std::move(previous_)); }

}  // namespace halvet
