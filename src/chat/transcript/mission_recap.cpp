/*
 * Condenses a stored mission and the latest user text into one record: the long texts are trimmed
 * and cut, the revisions and the source are taken over as they are. The progress line opens with
 * the status, which goes in uncut, and gains a part for each of focus, completed, pending and next
 * action that is present.
 */
#include "chat/transcript/mission_recap.h"

#include <cstddef>
#include <string_view>

#include "infra/text.h"

namespace halvet {
namespace {

// The first three items, each trimmed and cut to 240 characters; blank items stay as
// empty texts between the separators.
std::string first_three_items(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    if (i > 0) out += " | ";
    out += truncate_chars(trim(items[i]), 240);
  }
  return out;
}

}  // namespace

std::string_view mission_source_name(MissionSource source) {
  // The enumerator's value is the index, so the name table must keep the enum's order and have an
  // entry for each value.
  return JsonEnumNames<MissionSource>::names[static_cast<std::size_t>(source)];
}

MissionRecap format_mission_progress_recap(const SessionMission& mission, std::string latest_user_text) {
  MissionRecap recap;
  recap.objective = truncate_chars(trim(mission.objective_raw), 1200);
  for (const std::string& constraint : mission.constraints) {
    std::string cut = truncate_chars(trim(constraint), 240);
    if (!trim(cut).empty()) recap.constraints.push_back(std::move(cut));
  }
  const MissionProgress& progress = mission.progress;
  recap.progress = "status=" + progress.status;
  if (!trim(progress.current_focus).empty())
    recap.progress += "; focus=" + truncate_chars(trim(progress.current_focus), 240);
  // The test is on the list, not on its texts: "a", a blank, "c" and "d" give "completed=a |  |
  // c".
  if (!progress.completed_items.empty()) recap.progress += "; completed=" + first_three_items(progress.completed_items);
  if (!progress.pending_items.empty()) recap.progress += "; pending=" + first_three_items(progress.pending_items);
  if (!trim(progress.next_action).empty())
    recap.progress += "; next=" + truncate_chars(trim(progress.next_action), 240);
  recap.latest_intent = truncate_chars(trim(latest_user_text), 600);
  recap.revision = mission.revision;
  recap.progress_revision = mission.progress_revision;
  recap.source = mission.source;
  return recap;
}

}  // namespace halvet
