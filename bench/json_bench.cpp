// Strict JSON parsing throughput on a document shaped like the program's stored records:
// sessions holding messages with nested content blocks, tool calls, numbers and text with
// escapes and non-ASCII characters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "infra/json.h"

namespace {

// Adds whole sessions until their separately measured sizes reach the target. The result is
// somewhat larger than asked, since the last session may overshoot and every session is indented
// deeper inside the document. All values derive from the counter, so each run yields the same
// text.
std::string make_document(std::size_t target_bytes) {
  using nlohmann::json;
  // The line breaks, quotes and backslash make the writer emit escapes, while the non-ASCII
  // characters go out as raw UTF-8, so a parser meets both forms.
  const char* texts[] = {
      "Summarise the attached quarterly report and list the three largest cost changes.",
      "Here is the summary:\n\n1. Travel \u2013 up 12 %\n2. Licences \u2013 down 4 %\n3. \"Cloud\" \\ hosting",
      "Caf\u00e9 na\u00efve r\u00e9sum\u00e9 \u65e5\u672c\u8a9e \U0001F600 \u00fcber",
      "ok",
  };
  json doc = {{"version", 3}, {"workspace", "/home/user/Documents/Halvet"}, {"sessions", json::array()}};
  std::uint64_t counter = 0;
  std::size_t size = 0;
  while (size < target_bytes) {
    json session = {{"id", "session-" + std::to_string(counter)},
                    {"title", texts[counter % 4]},
                    {"created_at", 1767225600000ULL + counter * 7919},
                    {"pinned", counter % 3 == 0},
                    {"model", nullptr},
                    {"cost", {{"input_tokens", 1200 + counter}, {"output_tokens", 340}, {"usd", 0.0123 * counter}}},
                    {"messages", json::array()}};
    // Roles alternate from user, and the odd messages 1, 3 and 5 also carry a tool call. Texts
    // rotate with session and message: session 1, message 2 takes texts[3], "ok".
    for (int m = 0; m < 6; ++m) {
      json content = json::array();
      content.push_back({{"kind", "text"}, {"text", texts[(counter + m) % 4]}});
      if (m % 2 == 1) {
        // A brace list becomes an object only if each element is a pair led by a string, so the
        // range {1, 200} turns into an array.
        content.push_back({{"kind", "tool_use"},
                           {"name", "read_file"},
                           {"input", {{"path", "reports/q" + std::to_string(m) + ".xlsx"}, {"range", {1, 200}}}},
                           {"scores", {0.25, -1.5e-3, 42, 7.0}}});
      }
      session["messages"].push_back({{"role", m % 2 ? "assistant" : "user"},
                                     {"seq", counter * 10 + m},
                                     {"content", content},
                                     {"metadata", {{"latency_ms", 812.5}, {"retries", 0}, {"tags", {"a", "b"}}}}});
    }
    // Must be measured before the move on the next line, which takes the session's content away.
    size += session.dump(2).size();
    doc["sessions"].push_back(std::move(session));
    ++counter;
  }
  return doc.dump(2);
}

// Built on the first call and then shared, so the benchmarks work on identical bytes. Callers
// fetch it ahead of their timed loop to keep the building out of the figures.
const std::string& document() {
  static const std::string text = make_document(1 << 20);
  return text;
}

void BM_JsonStrictParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto parsed = halvet::parse_json_strict(text);
    // Without this check a rejected document would be reported as a very fast parse.
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonStrictParse)->Unit(benchmark::kMillisecond);

// The library's own DOM parser on the same text, for comparison.
void BM_JsonLibraryParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // Throws on malformed text, so there is no result to check here.
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonLibraryParse)->Unit(benchmark::kMillisecond);

void BM_JsonCompactWrite(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(document());
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string out = halvet::to_json_text(value);
    // Counted from the text produced, because its length need not equal that of the indented
    // source.
    bytes += static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_JsonCompactWrite)->Unit(benchmark::kMillisecond);

}  // namespace
