#pragma once
// The choice between the full and the minimal system prompt of a step, from eight turn
// signals and the context pressure.
#include <cstdint>
#include <string_view>
#include <vector>

namespace halvet {

enum class ContextPressure : std::uint8_t { relaxed = 0, tight = 1, critical = 2 };

// "relaxed", "tight" or "critical".
std::string_view context_pressure_name(ContextPressure pressure);

struct ContextModeSignals {
  bool first_turn = false;
  bool early_session = false;
  bool complex_planning = false;
  bool verification_risk_high = false;
  bool deep_read_pressure_high = false;
  bool tool_heavy = false;
  bool memory_heavy = false;
  bool working_context_rich = false;
  ContextPressure context_pressure = ContextPressure::relaxed;
  bool operator==(const ContextModeSignals&) const = default;
};

struct ContextModeDecision {
  std::vector<std::string_view> reasons;  // never empty
  bool minimal = false;
  std::uint8_t full_score = 0;
  std::uint8_t minimal_score = 0;
};

// "full" or "minimal".
inline std::string_view context_mode_name(bool minimal) { return minimal ? "minimal" : "full"; }

// Relaxed pressure always gives full and critical always minimal (scores 255/0 and 0/255);
// under tight pressure the weighted signals decide, a tie going to full.
ContextModeDecision choose_context_mode(const ContextModeSignals& signals);

}  // namespace halvet
