/*
 * Hands every caller the same immutable, default-constructed services, built on first use.
 */
#include "chat/turn_services.h"

namespace halvet {

std::shared_ptr<const TurnServices> default_turn_services() {
  static const std::shared_ptr<const TurnServices> defaults = std::make_shared<const TurnServices>();
  return defaults;
}

}  // namespace halvet
