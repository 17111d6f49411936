/*
 * Extracts structured entries from log text. log_events() takes the tagged lines from
 * lines_with(), parses what follows the tag as JSON and keeps the fields of entries whose event
 * name matches.
 */
#include "support/log_events.h"

#include <gtest/gtest.h>

namespace halvet::testing {
namespace {

constexpr std::string_view kEventTag = "[event] ";
constexpr std::string_view kCutMark = "...[truncated]";

}  // namespace

// A last line without a line break still counts, and a trailing break adds no empty line: "a\nb\n"
// holds just "a" and "b".
std::vector<std::string> lines_with(std::string_view text, std::string_view needle) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<nlohmann::json> log_events(std::string_view log, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : lines_with(log, kEventTag)) {
    const std::string_view entry = std::string_view(line).substr(line.find(kEventTag) + kEventTag.size());
    // With exceptions off, bad JSON comes back as a discarded value, so one cut entry does not end
    // the loop.
    nlohmann::json event = nlohmann::json::parse(entry, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
      if (!entry.ends_with(kCutMark)) ADD_FAILURE() << "log event that is not a JSON object: " << line;
      continue;
    }
    if (event.contains("event") && event["event"] == name) out.push_back(event["fields"]);
  }
  return out;
}

}  // namespace halvet::testing
