#pragma once
// The services of neighbours that the turn's operations call but that live above the chat
// folder or are not built yet. ChatManager holds one TurnHooks; start-up replaces a slot
// with its owner's implementation. Every default says plainly that the service is missing
// and never reports as done what was not done.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// Which skill root a skill was found in.
enum class SkillOrigin { user, official, hub };

// What the turn needs to know of one skill found in the skill roots.
struct SkillStoreRecord {
  std::string name;
  SkillOrigin origin = SkillOrigin::official;
  std::optional<std::string> visibility;  // the front matter metadata's, as written
  bool disabled = false;
  std::optional<std::string> author;  // from SKILL.md front matter, else the manifest
  bool operator==(const SkillStoreRecord&) const = default;
};

// An official skill whose visibility, trimmed, is "system" in any ASCII case. User and hub
// skills never are.
bool is_system_skill_record(const SkillStoreRecord& record);

// One scan of the skill roots; names are looked up exactly.
struct SkillStoreView {
  std::map<std::string, SkillStoreRecord> skills;
  const SkillStoreRecord* find(std::string_view name) const;
};

inline constexpr std::string_view kSkillsArgsNormalisationMissing =
    "INVALID_SKILLS_ARGS: skills argument normalisation is not available";

struct TurnHooks {
  // Scans the skill roots once; none when no store can be built. Default: no store, so no
  // skill is unloaded, "skill.used" reports "source" "unknown" and no create is forked.
  std::function<std::optional<SkillStoreView>()> open_skill_store = [] { return std::optional<SkillStoreView>{}; };
  // Normalises the arguments of a `skills` call. Default: fails with
  // kSkillsArgsNormalisationMissing, and the caller keeps the arguments as they were.
  std::function<Result<Json>(const Json& args)> normalize_skills_args = [](const Json&) -> Result<Json> {
    return fail(std::string(kSkillsArgsNormalisationMissing));
  };
  // Queues a telemetry event (name, session id, properties). Default: dropped, as when
  // telemetry is not initialised; start-up passes the telemetry seam.
  std::function<void(std::string_view event, std::optional<std::string> session, Json properties)> track_event =
      [](std::string_view, std::optional<std::string>, Json) {};
};

}  // namespace halvet
