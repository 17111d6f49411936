#include "chat/turn_services.h"

#include "infra/text.h"

namespace halvet {

bool is_system_skill_record(const SkillStoreRecord& record) {
  return record.origin == SkillOrigin::official && record.visibility &&
         ascii_iequals(trim(*record.visibility), "system");
}

const SkillStoreRecord* SkillStoreView::find(std::string_view name) const {
  const auto found = skills.find(std::string(name));
  return found == skills.end() ? nullptr : &found->second;
}

std::shared_ptr<const TurnServices> default_turn_services() {
  static const std::shared_ptr<const TurnServices> defaults = std::make_shared<const TurnServices>();
  return defaults;
}

}  // namespace halvet
