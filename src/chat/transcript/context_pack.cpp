/*
 * Renders the tail of a conversation as tagged text of six lanes: whole, cut by a character
 * budget, or minimal. build_ucmf_context_pack reads an existing pack back into lanes, fills gaps
 * and calls render_budgeted_pack, which measures each lane, lets allocate_pack_lanes divide what
 * the template leaves of the budget, and cuts the lanes to their allowances. Lane arrays share one
 * order: mission recap, task state, phase state, evidence, dialogue, tools. The index alone links
 * a need, a weight, a floor and a tag, so a change of order has to be made in all of them.
 */
#include "chat/transcript/context_pack.h"

#include <algorithm>
#include <cstddef>

#include "chat/transcript/block_text.h"
#include "chat/transcript/pack_lanes.h"
#include "chat/transcript/tool_envelope_lines.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"
#include "infra/tool_result/result_digest.h"

namespace halvet {
namespace {

constexpr std::size_t kLaneCount = 6;

// Lengths are counted in characters, not bytes, so that they agree with the character cuts made
// later.
std::uint64_t char_len(std::string_view text) { return scalar_count(text); }

bool has_bullet(std::string_view line) { return line.starts_with("- "); }

// Lines cut at "\n" (a "\r" before it dropped), trimmed, without empty and "none" lines.
std::vector<std::string> pack_lane_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) {
    line = trim(line);
    if (!line.empty() && line != "none") out.emplace_back(line);
  }
  return out;
}

// ⌊q × weight / sum⌋ with the 64-bit overflow rule of the fill.
std::uint64_t lane_share(std::uint64_t q, std::uint64_t weight, std::uint64_t sum) {
  // sum is at least 1, because each active lane adds at least 1 to it. With 100 characters left
  // and weight 3 of 7 the share is 300 / 7 = 42.
  const unsigned __int128 product = static_cast<unsigned __int128>(q) * weight;
  if (product > UINT64_MAX) return UINT64_MAX / sum;
  return static_cast<std::uint64_t>(product / sum);
}

const std::vector<std::string> kNoGuardrails;

}  // namespace

// Fills the lanes in passes until q is spent or every need is met. q shrinks within a pass while
// sum stays fixed, so earlier lanes get more: two lanes of need 100 with equal weights, no floor
// and q = 100 get 50 and 25 in the first pass and end at 66 and 34. Each pass hands out at least
// one character, by shares or by the fallback at its end, so the loop terminates.
LaneAllocation allocate_pack_lanes(const LaneWeights& need, const LaneWeights& weight, const LaneWeights& floor,
                                   std::uint64_t q) {
  LaneAllocation result;
  LaneWeights& alloc = result.chars;
  std::array<bool, kLaneCount> active{};
  for (std::size_t i = 0; i < kLaneCount; ++i) active[i] = need[i] > 0;
  auto any_active = [&] { return std::ranges::any_of(active, [](bool a) { return a; }); };
  while (q > 0 && any_active()) {
    ++result.passes;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kLaneCount; ++i)
      if (active[i]) sum = saturating_add(sum, std::max<std::uint64_t>(weight[i], 1));
    const std::array<bool, kLaneCount> pass = active;
    bool granted = false;
    for (std::size_t i = 0; i < kLaneCount && q > 0; ++i) {
      if (!pass[i]) continue;
      // The subtraction need[i] - alloc[i] below is unsigned, so a filled lane has to leave before
      // it.
      if (alloc[i] >= need[i]) {
        active[i] = false;
        continue;
      }
      const std::uint64_t share = lane_share(q, std::max<std::uint64_t>(weight[i], 1), sum);
      // The floor lifts a share that rounded down to 0, and the remaining need caps the grant. A
      // floor above q would grant more than is left; render_budgeted_pack passes only 0 or 1, and
      // q is at least 1 here.
      const std::uint64_t grant = std::min(std::max(share, floor[i]), need[i] - alloc[i]);
      if (grant == 0) continue;
      alloc[i] += grant;
      granted = true;
      if (alloc[i] >= need[i]) active[i] = false;
      q = saturating_sub(q, grant);  // a grant of all that is left ends the fill
    }
    if (granted || q == 0 || !any_active()) continue;
    // No lane received anything: one character to the heaviest active lane (the later on
    // a tie).
    std::size_t pick = kLaneCount;
    // The check above guarantees an active lane, so pick ends as a valid index.
    for (std::size_t i = 0; i < kLaneCount; ++i)
      if (active[i] && (pick == kLaneCount || weight[i] >= weight[pick])) pick = i;
    alloc[pick] += 1;
    q -= 1;
    if (alloc[pick] >= need[pick]) active[pick] = false;
  }
  return result;
}

const std::vector<std::string>& short_pack_guardrails() {
  static const std::vector<std::string> lines = {
      "Guardrail: evidence cards are UI-only; ground claims in original tool outputs.",
      "Guardrail: counts may be total vs page/subset-scoped; finish paging and verify max dates before "
      "absence/time-trend claims.",
  };
  return lines;
}

std::string render_pack_template(std::string_view mission_recap, std::string_view task_state,
                                 std::string_view phase_state, std::string_view evidence,
                                 std::string_view dialogue, std::string_view tools,
                                 const std::vector<std::string>& guardrails) {
  const std::string_view texts[kLaneCount] = {mission_recap, task_state, phase_state, evidence, dialogue, tools};
  std::string out = "<history_tail>\n";
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    out.append("<").append(kPackLaneTags[i]).append(">\n");
    out.append(texts[i]);
    out.append("\n</").append(kPackLaneTags[i]).append(">\n");
  }
  for (const std::string& line : guardrails) out.append(line).append("\n");
  out += "</history_tail>";
  return out;
}

// Rendering empty texts counts the tags, the newlines and the guardrails by the same code that
// writes them, so a change to the template needs no second edit here.
std::uint64_t pack_template_overhead(const std::vector<std::string>& guardrails) {
  return char_len(render_pack_template("", "", "", "", "", "", guardrails));
}

// Applies no budget and writes lanes.guardrails as given, where render_budgeted_pack puts the
// short lines in their place.
std::string render_full_pack(const ContextPackLanes& lanes) {
  std::string dialogue = lanes.recent_dialogue.empty() ? "none" : join_texts(lanes.recent_dialogue, "\n");
  std::string tools;
  for (const std::string& line : lanes.tool_envelopes) {
    if (!tools.empty()) tools += '\n';
    if (!has_bullet(line)) tools += "- ";
    tools += line;
  }
  if (lanes.tool_envelopes.empty()) tools = "none";
  return render_pack_template(lanes.mission_recap, lanes.task_state, lanes.phase_state, lanes.evidence_cards,
                              dialogue, tools, lanes.guardrails);
}

std::string render_budgeted_pack(const ContextPackLanes& lanes, const LaneWeights& weights, std::uint64_t budget) {
  // Both choices are vectors with static lifetime, so the reference binds without a copy. The
  // given guardrails decide only whether the short ones appear.
  const std::vector<std::string>& guardrails = lanes.guardrails.empty() ? kNoGuardrails : short_pack_guardrails();
  const std::uint64_t overhead = pack_template_overhead(guardrails);
  // Compacted before it is measured, so that the need counts the text that is really written, a
  // "none" included.
  const std::string evidence = compact_evidence_lane(lanes.evidence_cards);

  LaneWeights need{};
  need[0] = char_len(lanes.mission_recap);
  need[1] = char_len(lanes.task_state);
  need[2] = char_len(lanes.phase_state);
  need[3] = char_len(evidence);
  for (std::size_t i = 0; i < lanes.recent_dialogue.size(); ++i)
    need[4] = saturating_add(need[4], char_len(lanes.recent_dialogue[i]) + (i > 0 ? 1 : 0));
  for (std::size_t i = 0; i < lanes.tool_envelopes.size(); ++i) {
    const std::string& line = lanes.tool_envelopes[i];
    // Has to match the cost in join_lane_lines: 2 for an added bullet and 1 for the newline before
    // each later line. "abc" and "- de" need 3 + 2 + 4 + 1 = 10.
    need[5] = saturating_add(need[5], char_len(line) + (has_bullet(line) ? 0 : 2) + (i > 0 ? 1 : 0));
  }
  LaneWeights weight{};
  for (std::size_t i = 0; i < kLaneCount; ++i) weight[i] = i < 3 ? std::max<std::uint64_t>(weights[i], 1) : weights[i];
  const bool has_dialogue = !lanes.recent_dialogue.empty();
  const bool has_tools = !lanes.tool_envelopes.empty();
  // The first three lanes get at least one character per pass while they have need; dialogue has
  // that floor only when no tool lines hold it.
  const LaneWeights floor = {1, 1, 1, 0, has_dialogue && !has_tools ? 1u : 0u,
                                                       has_tools ? 1u : 0u};

  LaneWeights alloc{};
  // When the template alone reaches the budget, all allowances stay 0: the first three lanes are
  // cut to 0 characters, the others read "none", and tags and guardrails are still written in
  // full.
  if (overhead < budget && std::ranges::any_of(need, [](std::uint64_t n) { return n > 0; }))
    alloc = allocate_pack_lanes(need, weight, floor, budget - overhead).chars;

  return render_pack_template(take_chars(lanes.mission_recap, alloc[0]), take_chars(lanes.task_state, alloc[1]),
                              take_chars(lanes.phase_state, alloc[2]),
                              alloc[3] > 0 ? take_chars(evidence, alloc[3]) : "none",
                              alloc[4] > 0 ? join_lane_lines(lanes.recent_dialogue, alloc[4], false) : "none",
                              alloc[5] > 0 ? join_lane_lines(lanes.tool_envelopes, alloc[5], true) : "none",
                              guardrails);
}

std::string render_minimal_pack(const ContextPackLanes& lanes) {
  struct RecapPrefix {
    std::string_view prefix;
    std::size_t limit;
  };
  // The output follows this table, not the order of the recap, and takes the first line found for
  // each prefix. The colon keeps "progress:" from matching a "progress_revision:" line.
  static constexpr RecapPrefix kPrefixes[] = {{"objective:", 120}, {"latest_intent:", 120},    {"constraints:", 70},
                                              {"progress:", 80},   {"progress_revision:", 80}, {"source:", 120}};
  const std::string_view recap = trim(lanes.mission_recap);
  std::string mission;
  if (recap.empty()) {
    mission = "none";
  } else {
    std::vector<std::string_view> lines;
    for (std::string_view line : text_lines(recap)) lines.push_back(trim(line));
    // Without an objective line the other labelled lines are not picked out either, and the start
    // of the whole recap is used instead.
    if (std::ranges::any_of(lines, [](std::string_view l) { return l.starts_with("objective:"); })) {
      std::vector<std::string> taken;
      for (const RecapPrefix& p : kPrefixes) {
        auto it = std::ranges::find_if(lines, [&](std::string_view l) { return l.starts_with(p.prefix); });
        if (it != lines.end()) taken.push_back(take_chars(*it, p.limit));
      }
      mission = join_texts(taken, "\n");
    }
    if (mission.empty()) mission = take_chars(recap, 360);
  }
  return render_pack_template(mission, trim(lanes.task_state), trim(lanes.phase_state), "none", "none", "none",
                              kNoGuardrails);
}

// Takes whole lines from the front and stops at the first that does not fit, even if a later one
// would. With an allowance of 10, "abcd", "efgh" and "ij" cost 4, 5 and 3: the third would reach
// 12, so two lines are kept.
std::string join_lane_lines(const std::vector<std::string>& lines, std::uint64_t allowance, bool bullets) {
  if (lines.empty() || allowance == 0) return "none";
  std::vector<std::string> taken;
  std::uint64_t total = 0;
  for (const std::string& line : lines) {
    std::string rendered = bullets && !has_bullet(line) ? "- " + line : line;
    const std::uint64_t cost = char_len(rendered) + (taken.empty() ? 0 : 1);
    if (saturating_add(total, cost) > allowance) {
      // A first line that is too long is cut for dialogue, but a tool line is dropped whole: "abc"
      // as a bullet costs 5, so an allowance of 4 gives "none".
      if (!bullets && taken.empty()) taken.push_back(take_chars(line, allowance));
      break;
    }
    taken.push_back(std::move(rendered));
    total += cost;
  }
  return taken.empty() ? "none" : join_texts(taken, "\n");
}

std::string compact_evidence_lane(std::string_view evidence) {
  auto found = card_count_pattern().find(evidence);
  if (found && *found) {
    // The digits stay text, so a long count cannot overflow. Without a match the lane is kept,
    // only trimmed.
    if (auto digits = (*found)->group(1))
      return "frontend_only: " + std::string(*digits) + " cards captured; UI-only, not grounding corpus.";
  }
  const std::string_view trimmed = trim(evidence);
  return trimmed.empty() ? "none" : std::string(trimmed);
}

// The closing tag is searched for behind the opening one, so an earlier stray one is ignored. A
// missing tag gives nullopt, but an empty lane gives an empty string, which the value_or defaults
// in build_ucmf_context_pack do not replace.
std::optional<std::string> extract_pack_lane(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t body = start + open.size();
  const std::size_t end = text.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim(text.substr(body, end - body)));
}

bool text_holds_context_pack(std::string_view text) {
  return contains_text(text, "<history_tail>") || contains_text(text, "<ucmf_context_pack>");
}

std::string build_ucmf_context_pack(std::string_view text, std::uint64_t budget) {
  if (!text_holds_context_pack(text)) return truncate_chars(text, budget);
  ContextPackLanes lanes;
  lanes.task_state = extract_pack_lane(text, "lane_task_state").value_or("N/A");
  lanes.phase_state = extract_pack_lane(text, "lane_phase_state").value_or("active_phase=unknown");
  lanes.evidence_cards = extract_pack_lane(text, "lane_evidence_cards").value_or("none");
  lanes.recent_dialogue = pack_lane_lines(extract_pack_lane(text, "lane_recent_dialogue").value_or("none"));
  lanes.tool_envelopes =
      select_tool_envelope_lines(pack_lane_lines(extract_pack_lane(text, "lane_tool_envelopes").value_or("none")));
  // Has to come before the recap, since fallback_mission_recap is given the dialogue lines.
  if (lanes.recent_dialogue.empty() && lanes.tool_envelopes.empty())
    lanes.recent_dialogue.push_back("user: " + lanes.task_state);
  auto recap = extract_pack_lane(text, "lane_mission_recap");
  lanes.mission_recap = recap && !recap->empty() ? std::move(*recap)
                                                 : fallback_mission_recap(lanes.task_state, lanes.phase_state,
                                                                          lanes.tool_envelopes, lanes.recent_dialogue,
                                                                          std::nullopt);
  constexpr std::string_view kToolsClose = "</lane_tool_envelopes>";
  // Guardrails have no tag of their own: they are the lines between the end of the tool lane and
  // the closing tag of the pack. Without a closing tag there are none.
  if (const std::size_t tools_end = text.find(kToolsClose); tools_end != std::string_view::npos) {
    const std::size_t from = tools_end + kToolsClose.size();
    std::size_t until = text.find("</history_tail>", from);
    if (until == std::string_view::npos) until = text.find("</ucmf_context_pack>", from);
    if (until != std::string_view::npos) lanes.guardrails = pack_lane_lines(text.substr(from, until - from));
  }
  // Weights follow the lane lengths, so longer lanes get larger shares. Evidence is weighed before
  // compaction, while its need counts the compacted text.
  const LaneWeights weights = {std::max<std::uint64_t>(char_len(lanes.mission_recap), 1),
                               std::max<std::uint64_t>(char_len(lanes.task_state), 1),
                               std::max<std::uint64_t>(char_len(lanes.phase_state), 1),
                               char_len(lanes.evidence_cards),
                               char_len(join_texts(lanes.recent_dialogue, "\n")),
                               char_len(join_texts(lanes.tool_envelopes, "\n"))};
  return render_budgeted_pack(lanes, weights, budget);
}

bool messages_contain_context_pack(const std::vector<LlmContentPart>& parts) {
  for (const LlmContentPart& part : parts) {
    // A context part is judged by its label alone; its text is not searched.
    if (const auto* context = part.get<LlmContextPart>()) {
      if (context->label == "session_tool_ledger_v1" || context->label == "session_continuity_v1" ||
          context->label == "progress_v1")
        return true;
    } else if (const auto* text = part.get<LlmTextPart>()) {
      if (text_holds_context_pack(text->text) || contains_internal_block(text->text)) return true;
    }
  }
  return false;
}

}  // namespace halvet
