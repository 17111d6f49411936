/*
 * Assembles the continuity snapshot of a session from its turn context index, its live mission and
 * the caller's inputs. render_progress_pack first works out the character budgets, then takes the
 * previous request's recovery entries, then the breadcrumbs and key references, and last the
 * mission and the lists passed in. Recovery must come before the breadcrumbs, because its result
 * decides which requests the breadcrumbs leave out. Both budgeted parts are filled by trial: a
 * candidate document is written out in full, measured, and kept only when it fits.
 */
#include "chat/progress_pack/progress_pack.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "chat/progress_pack/ledger_lines.h"
#include "chat/progress_pack/ledger_text.h"
#include "chat/progress_pack/receipt_lines.h"
#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet {
namespace {

using RefSet = std::unordered_set<std::string>;

// Letter case matters here, unlike in tool_ledger_line, which lowers the name first.
bool is_read_step(const ToolContinuityRecord& record) { return trim(record.tool_name) == "tool_result_read"; }

std::uint64_t pack_clamp(std::uint64_t x, std::uint64_t lo, std::uint64_t hi) { return std::min(std::max(x, lo), hi); }

void append_text_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, items[i]);
  }
  out.push_back(']');
}

// Counts characters, not bytes, so Chinese text is not charged three times; a text of exactly the
// budget still fits.
bool fits_budget(const std::string& text, std::size_t budget) { return scalar_count(text) <= budget; }

void insert_trimmed(RefSet& set, std::string_view text) {
  // Refs are compared as trimmed text, so both sides of a lookup must be trimmed; blank ones stay
  // out and cannot match anything.
  const std::string_view trimmed = trim(text);
  if (!trimmed.empty()) set.emplace(trimmed);
}

// The detail parts of a recovery entry after its head and input.
void append_recovery_details(std::string& entry, const ToolContinuityRecord& record) {
  auto add = [&entry](const std::string& part) {
    entry.push_back(' ');
    entry.append(part);
  };
  std::string name(trim(record.tool_name));
  const std::string lower = ascii_lower(name.empty() ? "tool" : name);
  const std::vector<std::string> refs = collect_result_refs(record.result_digest);
  const std::optional<std::string> ref = refs.empty() ? std::nullopt : std::optional<std::string>(refs.front());
  if (is_document_search_record(record)) {
    // The older file member is consulted only when the digest yields no reference, so an entry
    // names at most one place to find the results.
    if (ref) {
      add("path_ref=" + truncate_chars(*ref, 120));
    } else if (const Json* files = json_member(record.result_digest, "result_files"); files && files->is_object()) {
      if (const Json* legacy = json_member(*files, "results_ndjson")) {
        if (std::optional<std::string> text = summary::text_value(*legacy)) {
          add("legacy_path=" + truncate_chars(*text, 140));
        }
      }
    }
    // Returns here so that a search record does not also pick up details by its tool name below.
    return;
  }
  if (lower == "exec") {
    if (auto id = first_digest_string(record, {"process_id"})) add("process_id=" + truncate_chars(*id, 48));
    if (auto status = first_digest_string(record, {"status"})) add("process_status=" + truncate_chars(*status, 24));
    if (const Json* open = json_member(record.result_digest, "stdin_open"); open && open->is_boolean()) {
      add(std::string("stdin_open=") + std::string(bool_text(open->get<bool>())));
    }
  } else if (lower == "files" || lower == "fetch" || lower == "web_fetch" ||
             (starts_with(lower, "mcp_") && contains_text(lower, "__"))) {
    // An "mcp_" name qualifies only with a "__" in it, as in "mcp_docs__search".
    if (ref) add("path_ref=" + truncate_chars(*ref, 120));
  } else if (lower == "images") {
    if (auto remaining = summary::count_at(record.result_digest, "remaining_count")) {
      add("remaining_count=" + std::to_string(*remaining));
    }
    if (auto id = first_digest_string(record, {"continuation_state_id"})) {
      add("continuation_state_id=" + truncate_chars(*id, 48));
    }
  }
}

// The outer id says which request was found; the section's own id is set only once an entry has
// been kept. The two differ when everything was filtered out or nothing fitted.
struct PreviousRecovery {
  std::optional<std::string> request_id;  // the previous request, when one was found
  RecentToolRecoverySection section;
};

PreviousRecovery recent_tool_recovery(const TurnContextIndex& index, const ProgressPackInputs& inputs,
                                      std::size_t budget) {
  PreviousRecovery out;
  const std::string_view current = trim(inputs.current_request_id);
  // Walks back from the end to the last record that belongs to another request, which relies on
  // the records being stored oldest first. Read steps and records without an id cannot name the
  // request.
  for (auto it = index.records.rbegin(); it != index.records.rend(); ++it) {
    if (is_read_step(*it)) continue;
    const std::string_view id = trim(it->request_id);
    if (id.empty() || id == current) continue;
    out.request_id = std::string(id);
    break;
  }
  if (!out.request_id) return out;
  std::vector<ToolContinuityRecord> candidates = records_of_request(index.records, *out.request_id);
  RefSet visible;
  for (const std::string& ref : inputs.visible_refs) insert_trimmed(visible, ref);
  if (!visible.empty()) {
    // Steps whose results the model can still see need no recovery, so they go before the budget
    // is spent.
    std::erase_if(candidates, [&visible](const ToolContinuityRecord& r) { return record_touches_refs(r, visible); });
  }
  std::vector<std::string> entries;
  // Adds entries from the newest to the oldest, each in front, so the result reads oldest first.
  // The first that does not fit ends the loop: if steps 5 and 4 fit and 3 does not, the result is
  // 4, 5 and step 2 is not tried. The entries kept are thus an unbroken run up to the latest
  // candidate.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    std::vector<std::string> trial;
    trial.reserve(entries.size() + 1);
    trial.push_back(recovery_entry_text(*it));
    trial.insert(trial.end(), entries.begin(), entries.end());
    // Measures the whole section, so brackets, commas, the id and the escapes inside strings count
    // against the budget too.
    if (!fits_budget(recovery_section_text(out.request_id, trial), budget)) break;
    entries = std::move(trial);
  }
  if (!entries.empty()) {
    out.section.request_id = out.request_id;
    out.section.entries = std::move(entries);
  }
  return out;
}

// The index without the excluded requests' records, and without the index-level refs that
// only those requests brought in.
TurnContextIndex history_view(const TurnContextIndex& index, const RefSet& excluded_requests) {
  // Works on a copy because the caller still needs the full index for the key references.
  TurnContextIndex history = index;
  if (excluded_requests.empty()) return history;
  RefSet excluded_refs;
  std::vector<ToolContinuityRecord> kept;
  for (ToolContinuityRecord& record : history.records) {
    if (excluded_requests.contains(std::string(trim(record.request_id)))) {
      for (const std::string& ref : record.key_refs) insert_trimmed(excluded_refs, ref);
    } else {
      kept.push_back(std::move(record));
    }
  }
  history.records = std::move(kept);
  if (!excluded_refs.empty()) {
    // A ref is dropped only if an excluded record has it and no remaining record does. If A is
    // shared by both sides and B belongs to the excluded request alone, A stays and B goes. Refs
    // found in no record stay as well.
    RefSet kept_refs;
    for (const ToolContinuityRecord& record : history.records) {
      for (const std::string& ref : record.key_refs) insert_trimmed(kept_refs, ref);
    }
    history.key_refs = prune_excluded_refs(history.key_refs, excluded_refs, kept_refs);
  }
  return history;
}

std::vector<std::string> task_breadcrumbs(const TurnContextIndex& history, const std::string& emphasis,
                                          std::size_t budget) {
  if (history.records.empty() && history.key_refs.empty()) return {};
  const RefSet read_back = read_back_refs(history.records);
  std::vector<std::string> local_files;
  for (const ToolContinuityRecord& record : history.records) {
    // A read step only looks at an earlier result, so its refs do not count as files the task
    // worked on.
    if (is_read_step(record)) continue;
    for (const std::string& ref : record.key_refs) {
      const std::string_view trimmed = trim(ref);
      if (trimmed.empty()) continue;
      std::string one_line(trimmed);
      // Flattened and cut like a ledger line, so that a ref takes one line at most.
      std::replace(one_line.begin(), one_line.end(), '\n', ' ');
      push_recent_unique(local_files, truncate_chars(one_line, kLedgerTextMaxChars), kTurnContextMaxKeyRefs);
    }
  }
  const bool task_continuity = emphasis == "task_continuity";
  // Task continuity draws on the index-level refs as well. Under the other emphasis they serve
  // only as a fallback when the records gave no files.
  if (task_continuity || local_files.empty()) {
    for (const std::string& ref : history.key_refs) {
      const std::string_view trimmed = trim(ref);
      // Skips what the model has already read back; this filter applies to the index-level refs
      // only, not to those taken from the records above.
      if (trimmed.empty() || read_back.contains(std::string(trimmed))) continue;
      push_recent_unique(local_files, std::string(trimmed), kTurnContextMaxKeyRefs);
    }
  }
  std::vector<std::string> trajectory;
  for (const ToolContinuityRecord& record : history.records) {
    if (std::optional<std::string> line = tool_ledger_line(record)) trajectory.push_back(std::move(*line));
  }
  std::vector<ProgressSection> sections;
  // The order sets the priority: the first section takes what it can of the budget and the second
  // gets the remainder. Task continuity puts the files first, recovery the trajectory.
  if (task_continuity) {
    sections = {{"Key local files:", std::move(local_files)}, {"Recent tool trajectory:", std::move(trajectory)}};
  } else {
    sections = {{"Recent tool trajectory:", std::move(trajectory)}, {"Key local files:", std::move(local_files)}};
  }

  std::vector<ProgressSection> kept;
  for (const ProgressSection& section : sections) {
    if (section.items.empty()) continue;
    std::vector<std::string> chosen;
    for (auto it = section.items.rbegin(); it != section.items.rend(); ++it) {
      // The trial includes the sections already finished, so the budget covers the whole document
      // and not each section separately.
      std::vector<ProgressSection> trial = kept;
      ProgressSection candidate{section.title, {*it}};
      candidate.items.insert(candidate.items.end(), chosen.begin(), chosen.end());
      trial.push_back(std::move(candidate));
      // An item that does not fit is skipped, but older and shorter ones are still tried, unlike
      // in the recovery loop, so gaps are possible here. Insertion at the front restores the
      // original order.
      if (fits_budget(progress_document_text(emphasis, trial), budget)) chosen.insert(chosen.begin(), *it);
    }
    // A section without items is dropped, so its title does not use up room for the next one.
    if (!chosen.empty()) kept.push_back({section.title, std::move(chosen)});
  }
  std::vector<std::string> items;
  // Only the items leave this method, in section order; the titles were there for the measuring.
  for (ProgressSection& section : kept) {
    for (std::string& item : section.items) items.push_back(std::move(item));
  }
  return items;
}

std::vector<std::string> snapshot_key_refs(const TurnContextIndex& index, const std::vector<std::string>& visible_refs) {
  RefSet visible;
  for (const std::string& ref : visible_refs) insert_trimmed(visible, ref);
  const RefSet read_back = read_back_refs(index.records);
  RefSet local;
  // Index-level refs go in first and the files of the records after them, so the files of the
  // latest steps come last.
  std::vector<std::string> candidates = index.key_refs;
  for (const ToolContinuityRecord& record : index.records) {
    if (is_read_step(record)) continue;
    for (std::string& file : record_key_local_files(record)) {
      // Must run before the move on the next line, which leaves `file` without its text.
      insert_trimmed(local, file);
      candidates.push_back(std::move(file));
    }
  }
  std::vector<std::string> refs;
  for (const std::string& candidate : candidates) {
    const std::string trimmed(trim(candidate));
    if (trimmed.empty() || visible.contains(trimmed)) continue;
    // A ref that was read back is dropped unless a step other than a read also lists it as a local
    // file; such a file stays useful as a working file.
    if (read_back.contains(trimmed) && !local.contains(trimmed)) continue;
    push_recent_unique(refs, trimmed, kTurnContextMaxKeyRefs);
  }
  return refs;
}

void fill_mission(SessionContinuitySnapshot& snapshot, const LiveSessionRuntime& session,
                  const std::optional<MissionSnapshot>& recap) {
  const std::optional<SessionMission>& mission = session.mission;
  if (recap) {
    MissionSnapshot m = *recap;
    // Status and focus come from the live mission, overwriting those of the recap. Without a live
    // mission they become empty and are left out when serialised.
    m.status = mission ? mission->progress.status : std::string();
    m.current_focus = mission ? mission->progress.current_focus : std::string();
    snapshot.mission = std::move(m);
  }
  if (!mission) return;
  const MissionProgress& progress = mission->progress;
  // The next action goes ahead of the pending items, so the list starts with what is to be done
  // first. This runs without a recap too, since the progress does not depend on it.
  if (!trim(progress.next_action).empty()) snapshot.next_actions.push_back(progress.next_action);
  for (const std::string& item : progress.pending_items) {
    if (!trim(item).empty()) snapshot.next_actions.push_back(item);
  }
  for (const std::string& item : progress.blockers) {
    if (!trim(item).empty()) snapshot.blockers.push_back(item);
  }
  SettledSnapshot settled;
  for (const std::string& item : progress.completed_items) {
    if (std::string_view t = trim(item); !t.empty()) settled.confirmed_decisions.emplace_back(t);
  }
  for (const std::string& item : mission->constraints) {
    if (std::string_view t = trim(item); !t.empty()) settled.durable_constraints.emplace_back(t);
  }
  // Set only when at least one list has content, because the mere presence of this member makes
  // the snapshot count as non-empty.
  if (!settled.confirmed_decisions.empty() || !settled.durable_constraints.empty()) snapshot.settled = std::move(settled);
}

}  // namespace

ProgressPackBudgets progress_pack_budgets(std::uint64_t input_token_budget, std::uint64_t tool_recovery_floor_chars,
                                          std::uint64_t continuity_floor_chars) {
  const std::uint64_t w = input_token_budget;
  // Caps the product at the largest value, since an overflow would wrap and turn a huge input
  // budget into a small one.
  const std::uint64_t scaled = w > std::numeric_limits<std::uint64_t>::max() / 12
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : w * 12;
  // Takes 1% of the input budget, held between 700 and 6000, times 4. 128000 gives 1280 and so
  // 5120 characters; 0 gives 2800. The caller's floor can raise this, but the cap is applied last
  // and wins over the floor.
  const std::uint64_t recovery =
      std::min<std::uint64_t>(kToolRecoveryBudgetCap, std::max(tool_recovery_floor_chars, 4 * pack_clamp(w / 100, 700, 6000)));
  // The same shape with 1.2%: 128000 * 12 / 1000 is 1536, times 4 is 6144 characters. Multiplying
  // before dividing keeps the fraction that integer division would lose.
  const std::uint64_t continuity = std::min<std::uint64_t>(
      kContinuityBudgetCap, std::max(continuity_floor_chars, 4 * pack_clamp(scaled / 1000, 700, 7000)));
  return {static_cast<std::size_t>(recovery), static_cast<std::size_t>(continuity)};
}

std::optional<SessionContinuitySnapshot> render_progress_pack(const LiveSessionRuntime& session,
                                                              const ProgressPackInputs& inputs) {
  const ProgressPackBudgets budgets =
      progress_pack_budgets(inputs.input_token_budget, inputs.tool_recovery_floor_chars, inputs.continuity_floor_chars);
  SessionContinuitySnapshot snapshot;
  snapshot.emphasis = inputs.tool_recovery_emphasis ? "tool_recovery" : "task_continuity";

  // Without an index the pack is still built from the mission and the caller's lists; just the
  // recovery, breadcrumbs and key references stay empty.
  const std::optional<TurnContextIndex> index =
      inputs.load_index ? load_turn_context_index(session) : std::optional<TurnContextIndex>();
  if (index) {
    PreviousRecovery previous;
    if (inputs.include_recent_tool_recovery) {
      previous = recent_tool_recovery(*index, inputs, budgets.tool_recovery);
      snapshot.recent_tool_recovery = previous.section;
    }
    RefSet excluded;
    const std::string current(trim(inputs.current_request_id));
    // The current request is kept out of the breadcrumbs, which tell about earlier work.
    if (!current.empty()) excluded.insert(current);
    // Under recovery emphasis the previous request is left out as well, but only when its entries
    // made it into the snapshot; otherwise its steps would appear nowhere.
    if (inputs.tool_recovery_emphasis && !snapshot.recent_tool_recovery.entries.empty() &&
        snapshot.recent_tool_recovery.request_id) {
      const std::string previous_id(trim(*snapshot.recent_tool_recovery.request_id));
      if (!previous_id.empty() && previous_id != current) excluded.insert(previous_id);
    }
    const TurnContextIndex history = history_view(*index, excluded);
    snapshot.task_breadcrumbs = task_breadcrumbs(history, snapshot.emphasis, budgets.continuity);
    // Uses the full index, not the history view, so files touched by the current request remain
    // among the key references.
    snapshot.key_refs = snapshot_key_refs(*index, inputs.visible_refs);
  }
  fill_mission(snapshot, session, inputs.mission_recap);
  snapshot.resources = inputs.skill_resource_states;
  snapshot.recovery_artifacts = inputs.recovery_artifact_entries;

  // Mode and emphasis have a value in every snapshot and so are not looked at. An empty result
  // tells the caller that there is nothing to send.
  const bool empty = snapshot.recent_tool_recovery.entries.empty() && snapshot.task_breadcrumbs.empty() &&
                     snapshot.key_refs.empty() && !snapshot.mission && snapshot.resources.empty() &&
                     snapshot.recovery_artifacts.empty() && !snapshot.settled;
  if (empty) return std::nullopt;
  return snapshot;
}

std::unordered_set<std::string> read_back_refs(const std::vector<ToolContinuityRecord>& records) {
  RefSet refs;
  for (const ToolContinuityRecord& record : records) {
    if (!is_read_step(record)) continue;
    // Collects the refs of the read step and its local files, since either may name what was read.
    for (const std::string& ref : record.key_refs) insert_trimmed(refs, ref);
    for (const std::string& file : record_key_local_files(record)) insert_trimmed(refs, file);
  }
  return refs;
}

std::vector<ToolContinuityRecord> records_of_request(const std::vector<ToolContinuityRecord>& records,
                                                     std::string_view request_id) {
  std::vector<ToolContinuityRecord> out;
  for (const ToolContinuityRecord& record : records) {
    // Copies the records and keeps their order, on which the newest-first walk in
    // recent_tool_recovery depends. The id is compared exactly, without trimming.
    if (record.request_id == request_id && !is_read_step(record)) out.push_back(record);
  }
  return out;
}

std::vector<std::string> prune_excluded_refs(const std::vector<std::string>& refs, const RefSet& excluded,
                                             const RefSet& kept) {
  if (excluded.empty()) return refs;
  std::vector<std::string> out;
  for (const std::string& ref : refs) {
    const std::string trimmed(trim(ref));
    if (!trimmed.empty() && excluded.contains(trimmed) && !kept.contains(trimmed)) continue;
    // Keeps the ref as stored; trimming serves only the lookup.
    out.push_back(ref);
  }
  return out;
}

std::string recovery_entry_text(const ToolContinuityRecord& record) {
  std::string head;
  if (std::optional<std::string> line = tool_ledger_line(record)) {
    head = std::move(*line);
  } else {
    // Steps such as `ask` have no ledger line, but a recovery entry still needs a head, here
    // "step=4 ask".
    const std::string_view name = trim(record.tool_name);
    head = "step=" + std::to_string(record.step) + " " + std::string(name.empty() ? "tool" : name);
  }
  std::string entry = "- " + head + " input=";
  const Json compact = compact_json_value(record.input, 0, CompactLimits{});
  // Null input shows as "-". The values were already shortened one by one; this second cut bounds
  // the whole. A completed step may read: - step=4 files cat "a.txt"
  // input={"action":"cat","path":"a.txt"}.
  entry += compact.is_null() ? std::string("-") : truncate_chars(to_json_text(compact), CompactLimits{}.text_chars);
  append_recovery_details(entry, record);
  return entry;
}

std::string recovery_section_text(const std::optional<std::string>& request_id,
                                  const std::vector<std::string>& entries) {
  // Assembled by hand because it is used to measure a trial; it has the members of
  // recovery_section_json, so a change there has to be matched here for the budget to hold.
  std::string out = "{";
  if (request_id) {
    out += "\"request_id\":";
    append_json_string(out, *request_id);
    out.push_back(',');
  }
  out += "\"entries\":";
  append_text_array(out, entries);
  out.push_back('}');
  return out;
}

std::string progress_document_text(std::string_view emphasis, const std::vector<ProgressSection>& sections) {
  // Serves to measure the breadcrumbs. The snapshot carries only the chosen items, so the fixed
  // text and the titles use up part of the budget without being sent.
  std::string out = "{\"mode\":\"progress_v1\",\"emphasis\":";
  append_json_string(out, emphasis);
  out += ",\"sections\":[";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"title\":";
    append_json_string(out, sections[i].title);
    out += ",\"items\":";
    append_text_array(out, sections[i].items);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

}  // namespace halvet
