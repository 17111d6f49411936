#pragma once
// The model-facing texts of the side-call tests, read from the fixtures folder beside them.
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace halvet::testing {

inline std::string side_call_fixture(const std::string& name) {
  return slurp(std::filesystem::path(HALVET_SOURCE_DIR) / "tests" / "infra" / "llm" / "side_calls" / "fixtures" / name);
}

}  // namespace halvet::testing
