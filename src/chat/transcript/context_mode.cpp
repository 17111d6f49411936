/*
 * Picks the full or the minimal prompt and records why. choose_context_mode settles relaxed and
 * critical pressure at once; only tight pressure weighs the signals against each other.
 * full_mode_reasons serves both the relaxed and the tight path, so the two list their reasons in
 * the same order. The reasons are views of string literals, which outlive the decision that holds
 * them.
 */
#include "chat/transcript/context_mode.h"

namespace halvet {
namespace {

// The reasons for full: one per set signal that favours it, else "default_full".
std::vector<std::string_view> full_mode_reasons(const ContextModeSignals& s) {
  std::vector<std::string_view> reasons;
  if (s.first_turn) reasons.push_back("first_turn");
  if (s.early_session) reasons.push_back("early_session");
  if (s.complex_planning) reasons.push_back("complex_planning");
  if (s.verification_risk_high) reasons.push_back("verification_risk_high");
  if (s.deep_read_pressure_high) reasons.push_back("deep_read_pressure_high");
  if (s.working_context_rich) reasons.push_back("working_context_rich");
  // The list is empty here only under relaxed pressure: under tight pressure full needs a score of
  // at least 3, hence a set signal.
  if (reasons.empty()) reasons.push_back("default_full");
  return reasons;
}

}  // namespace

std::string_view context_pressure_name(ContextPressure pressure) {
  switch (pressure) {
    case ContextPressure::tight:
      return "tight";
    case ContextPressure::critical:
      return "critical";
    case ContextPressure::relaxed:
      break;
  }
  return "relaxed";
}

ContextModeDecision choose_context_mode(const ContextModeSignals& s) {
  ContextModeDecision decision;
  switch (s.context_pressure) {
    case ContextPressure::relaxed:
      decision.reasons = full_mode_reasons(s);
      decision.full_score = 255;
      return decision;
    case ContextPressure::critical:
      decision.reasons.push_back("context_pressure_critical");
      if (s.memory_heavy) decision.reasons.push_back("memory_heavy");
      if (s.tool_heavy) decision.reasons.push_back("tool_heavy");
      decision.minimal = true;
      decision.minimal_score = 255;
      return decision;
    case ContextPressure::tight:
      break;
  }
  // Each bool counts as 0 or 1, so the sum is at most 18 and the cast loses nothing.
  decision.full_score = static_cast<std::uint8_t>(4 * s.first_turn + 5 * s.early_session + 3 * s.complex_planning +
                                                  3 * s.verification_risk_high + 2 * s.deep_read_pressure_high +
                                                  s.working_context_rich);
  // The constant 3 makes minimal win when no signal is set (3 against 0). first_turn with
  // complex_planning ties both heavy signals at 7, which stays full.
  decision.minimal_score = static_cast<std::uint8_t>(2 * s.tool_heavy + 2 * s.memory_heavy + 3);
  decision.minimal = decision.minimal_score > decision.full_score;
  if (decision.minimal) {
    decision.reasons.push_back("context_pressure_tight");
    if (s.tool_heavy) decision.reasons.push_back("tool_heavy");
    if (s.memory_heavy) decision.reasons.push_back("memory_heavy");
  } else {
    decision.reasons = full_mode_reasons(s);
  }
  return decision;
}

}  // namespace halvet
