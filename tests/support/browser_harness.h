#pragma once
// Runs a browser script of frontend/tests/browser/ (playwright-core driving the system's
// Chromium) with Node, for tests that load the program's real pages.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvet::testing {

// Why browser tests cannot run here (no Chromium, no Node, no playwright-core), or nothing.
std::optional<std::string> browser_unavailable();

struct BrowserRun {
  bool ok = false;           // the script exited 0 and printed one JSON line
  nlohmann::json result;     // that line
  std::string diagnostics;   // exit status, standard error and output, for failure messages
};

// Runs frontend/tests/browser/<script> with `input` as its JSON argument.
BrowserRun run_browser_script(const std::string& script, const nlohmann::json& input);

}  // namespace halvet::testing
