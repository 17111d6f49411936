#pragma once
// The condensed view of a session's mission that a step carries: objective, constraints,
// a one-line progress summary and the latest user request, cut to fixed lengths.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/session/runtime_records.h"

namespace halvet {

struct MissionRecap {
  std::string objective;                 // trimmed, at most 1200 characters (+ "...")
  std::vector<std::string> constraints;  // each trimmed, at most 240 characters (+ "..."), blanks dropped
  std::string progress;                  // "status=...; focus=...; completed=...; pending=...; next=..."
  std::string latest_intent;             // trimmed, at most 600 characters (+ "...")
  std::uint32_t revision = 0;
  std::uint32_t progress_revision = 0;
  MissionSource source = MissionSource::first_user;
};

// "first_user", "user_pinned" or "user_reset".
std::string_view mission_source_name(MissionSource source);

MissionRecap format_mission_progress_recap(const SessionMission& mission, std::string latest_user_text);

}  // namespace halvet
