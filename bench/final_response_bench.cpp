// The final answer's image, notice and empty-answer passes on a 200 KB answer with 50
// images and 100 produced files, the whole shaping of that answer, each hostile input of
// the answer patterns, and the follow-ups' scheduling on a 2,000-message conversation.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/answer/answer_images.h"
#include "chat/answer/answer_notices.h"
#include "chat/evidence/answer_patterns.h"
#include "chat/answer/final_response.h"
#include "chat/answer/post_turn_followups.h"
#include "infra/llm/messages.h"
#include "infra/text.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// Answers log their pattern warnings and follow-ups their status lines: the run gets a
// private HOME, removed at exit.
fs::path final_response_bench_home() {
  static const fs::path home = [] {
    const fs::path p = fs::temp_directory_path() / ("halvet-bench-final-home-" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("halvet-bench-final-home-" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  static const ScopedEnv home_env("HOME", home.string());
  return home;
}

struct AnswerFixture {
  LiveSessionRuntime session;
  std::string answer;
  std::vector<std::string> produced;
};

// A session with 20 image assets and 10 tool handles; an answer of about 200 KB of prose
// and tables holding 50 images (assets by reference and by bare id, tool handles, plain
// paths), a ranking table and a cited_count denial; 100 produced files, 60 of them images.
const AnswerFixture& answer_fixture() {
  static const AnswerFixture fixture = [] {
    AnswerFixture f;
    const fs::path folder = final_response_bench_home() / "session";
    fs::create_directories(folder / "out");
    f.session.folder = folder;
    for (int i = 0; i < 20; ++i) {
      SessionImageAsset asset;
      asset.image_ref = "@image:img" + std::to_string(i);
      asset.original_source = (folder / ("pasted" + std::to_string(i) + ".png")).string();
      f.session.image_assets[asset.image_ref] = asset;
    }
    for (int i = 0; i < 10; ++i) {
      const fs::path file = folder / "out" / ("chart " + std::to_string(i) + ".png");
      std::ofstream(file) << "png";
      f.session.path_handles["@tool:c" + std::to_string(i)] =
          PathHandleEntry{file, PathHandleKind::tool_output, true, false, false};
    }
    const std::string paragraph =
        "The comparison below weighs each candidate by cost, risk and delivery time; the recommended option scores "
        "best on the weighted criteria, while the others trail on risk. ";
    int image = 0;
    while (f.answer.size() < 200 * 1024) {
      for (int i = 0; i < 8; ++i) f.answer += paragraph;
      f.answer += "\n\n| option | score | note |\n|---|---|---|\n| A | 3 | slow |\n| B | 5 | best |\n\n";
      if (image < 50) {
        switch (image % 5) {
          case 0: f.answer += "![asset](@image:img" + std::to_string(image % 20) + ")\n\n"; break;
          case 1: f.answer += "![bare](img" + std::to_string(image % 20) + ")\n\n"; break;
          case 2: f.answer += "![tool](@tool:c" + std::to_string(image % 10) + " \"Chart\")\n\n"; break;
          case 3: f.answer += "![path](out/figure" + std::to_string(image) + ".png)\n\n"; break;
          default: f.answer += "![missing](@tool:none" + std::to_string(image) + ")\n\n"; break;
        }
        ++image;
      }
    }
    f.answer += "Note: the field cited_count is not returned by this search.\n";
    for (int i = 0; i < 100; ++i) {
      const std::string ext = i % 5 < 3 ? ".png" : (i % 5 == 3 ? ".csv" : ".json");
      f.produced.push_back((folder / "out" / ("result_" + std::to_string(i) + ext)).string());
    }
    return f;
  }();
  return fixture;
}

void BM_AnswerImageNoticeAndEmptyPasses(benchmark::State& state) {
  const AnswerFixture& f = answer_fixture();
  const CitedCountDiagnostics observation{.non_null_cited_count_rows = 10, .cited_count_available = true};
  for (auto _ : state) {
    std::string text = correct_cited_count_claims(f.answer, observation);
    text = append_unsourced_decision_notice(std::move(text), "en");
    text = rewrite_answer_image_links(std::move(text), f.session);
    text = append_generated_images_section(std::move(text), f.produced, &f.session, "en");
    benchmark::DoNotOptimize(trim(text).empty());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.answer.size()));
}
BENCHMARK(BM_AnswerImageNoticeAndEmptyPasses)->Unit(benchmark::kMillisecond);

void BM_ShapeFinalResponse200KB(benchmark::State& state) {
  const AnswerFixture& f = answer_fixture();
  FinalResponseInput input;
  input.request_id = "r-1";
  input.session_id = "s-1";
  input.step = 2;
  input.answer = f.answer;
  input.output_paths = &f.produced;
  input.reply_language = "en";
  input.session = &f.session;
  input.cited_count_diagnostics = CitedCountDiagnostics{.non_null_cited_count_rows = 10, .cited_count_available = true};
  for (auto _ : state) {
    auto shaped = shape_final_response(input);
    if (!shaped) state.SkipWithError("empty answer");
    benchmark::DoNotOptimize(shaped);
  }
}
BENCHMARK(BM_ShapeFinalResponse200KB)->Unit(benchmark::kMillisecond);

// Each hostile input of the patterns; without the match limit these ran for seconds.
void BM_HostileImageLink(benchmark::State& state) {
  final_response_bench_home();
  std::string text = "![b](abc) ![a](";
  for (int i = 0; i < 30; ++i) text += "<a>";
  text += "\n)";  // a ")" later in the text, so the pattern has to try every split
  const LiveSessionRuntime session;
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_answer_image_links(text, session));
}
BENCHMARK(BM_HostileImageLink)->Unit(benchmark::kMillisecond);

void BM_HostileSourcesHeading(benchmark::State& state) {
  final_response_bench_home();
  const std::string line = "#" + std::string(16000, ' ') + "sources x";
  for (auto _ : state) {
    bool limit_hit = false;
    benchmark::DoNotOptimize(is_sources_heading_line(line, limit_hit));
  }
}
BENCHMARK(BM_HostileSourcesHeading)->Unit(benchmark::kMillisecond);

void BM_HostileSourcesHeadingThroughNotice(benchmark::State& state) {
  final_response_bench_home();
  const std::string text = "We recommend B by score.\n| a |\n| b |\n#" + std::string(16000, ' ') + "sources x";
  for (auto _ : state) benchmark::DoNotOptimize(append_unsourced_decision_notice(text, "en"));
}
BENCHMARK(BM_HostileSourcesHeadingThroughNotice)->Unit(benchmark::kMillisecond);

// Scheduling on the turn's thread: the summarisable filter, the estimate, the table lock
// and, the span being due, its copy and the detached task; the mission update without a
// mission. The tasks' side calls go to a closed loopback port and fail at once.
void BM_ScheduleFollowups2000Messages(benchmark::State& state) {
  final_response_bench_home();
  std::vector<LlmMessage> messages;
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 2) {
      messages.push_back(make_llm_message(
          "assistant", {LlmContentPart::tool_use("c" + std::to_string(i), "files", Json{{"path", "a.md"}})}));
      messages.push_back(make_llm_message(
          "user", {LlmContentPart::tool_result("c" + std::to_string(i), Json{{"content", std::string(400, 'r')}})}));
      ++i;
    } else {
      messages.push_back(make_text_message(i % 2 ? "assistant" : "user", std::string(700, 'm')));
    }
  }
  auto table = std::make_shared<SessionTable>();
  LiveSessionRuntime session;
  session.session_id = "s1";
  table->sessions.emplace("s1", session);
  PostTurnShared shared;
  shared.sessions = table;
  auto client = std::make_shared<http::Options>();
  client->connect_timeout = std::chrono::milliseconds(200);
  shared.client = client;
  LlmConfig config;
  config.memory = LlmRoleConfig{LlmProvider::openai, "m", "http://127.0.0.1:9/v1", "k", LlmRoute::custom_endpoint};
  config.chat = config.memory;
  for (auto _ : state) {
    schedule_mission_progress_update(shared, "s1", std::string_view("go"), "answer", config, std::nullopt, "r-1");
    schedule_evicted_history_summary(shared, "s1", messages, config, "en", "r-1");
  }
}
BENCHMARK(BM_ScheduleFollowups2000Messages)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
