// Reading an embeddings reply of 16 vectors of 3072 dimensions, as the OpenAI-compatible
// and the Gemini dialect write it: the reply text parsed and its vectors taken out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/side_calls/embeddings.h"

namespace {

// Times two embeddings parsers on reply texts built once, before the timed loop. Both builders
// draw from a generator seeded with 7, so the two dialects carry the same numbers in the same
// order and differ only in the JSON around them. read_reply parses and extracts again on each
// pass, and the two benchmarks hand it a builder's text and the matching parser.
constexpr std::size_t kVectors = 16;
constexpr std::size_t kDimensions = 3072;

nlohmann::json random_vector(std::mt19937& random) {
  std::uniform_real_distribution<double> value(-0.1, 0.1);
  nlohmann::json out = nlohmann::json::array();
  // The float is stored as a double, so the dump writes its widened digits: 0.1f would appear as
  // 0.10000000149011612, which makes the text longer.
  for (std::size_t i = 0; i < kDimensions; ++i) out.push_back(static_cast<float>(value(random)));
  return out;
}

std::string openai_reply() {
  std::mt19937 random(7);
  nlohmann::json data = nlohmann::json::array();
  for (std::size_t i = 0; i < kVectors; ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", random_vector(random)}});
  return nlohmann::json{{"object", "list"}, {"data", data}, {"model", "embed-1"}}.dump();
}

std::string gemini_reply() {
  std::mt19937 random(7);
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i < kVectors; ++i) items.push_back({{"values", random_vector(random)}});
  return nlohmann::json{{"embeddings", items}}.dump();
}

template <class Read>
void read_reply(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) {
    auto parsed = halvet::parse_json_lenient(text);
    // The dereference relies on text being valid JSON, which holds because both callers pass the
    // output of dump.
    auto vectors = read(*parsed, kVectors);
    // A short result counts as a failure too, so a parser that dropped vectors could not pass for
    // a fast one.
    if (!vectors || vectors->size() != kVectors) state.SkipWithError("reply not read");
    benchmark::DoNotOptimize(vectors);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ReadOpenAiEmbeddings16x3072(benchmark::State& state) {
  read_reply(state, openai_reply(), halvet::parse_openai_embeddings);
}
BENCHMARK(BM_ReadOpenAiEmbeddings16x3072)->Unit(benchmark::kMillisecond);

void BM_ReadGeminiEmbeddings16x3072(benchmark::State& state) {
  read_reply(state, gemini_reply(), halvet::parse_gemini_embeddings);
}
BENCHMARK(BM_ReadGeminiEmbeddings16x3072)->Unit(benchmark::kMillisecond);

}  // namespace
