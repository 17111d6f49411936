// The user-turn intake before the first step: scanning a pasted log for local paths, the
// attachment blocks of a message with 20 attachments, and registering the handles of one
// large tool result into a session whose tool-output table is full.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/setup/attachment_blocks.h"
#include "chat/setup/path_mentions.h"
#include "runtime/session/path_handles.h"

namespace {

using namespace halvet;

// 64 KiB of log lines holding 1,000 slash-started tokens, none of which exists.
std::string pasted_log() {
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i) {
    if (i < 1000) {
      text += "2026-12-18 10:00:00 WARN worker-" + std::to_string(i % 7) + " could not open /var/halvet-bench/missing/" +
              "run_" + std::to_string(i) + "/output part.log (retrying)\n";
    } else {
      text += "2026-12-18 10:00:00 INFO heartbeat ok, queue depth " + std::to_string(i) + "\n";
    }
  }
  return text;
}

void BM_DetectLocalPathMentionsInPastedLog(benchmark::State& state) {
  const std::string text = pasted_log();
  for (auto _ : state) benchmark::DoNotOptimize(detect_local_path_mentions(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DetectLocalPathMentionsInPastedLog)->Unit(benchmark::kMillisecond);

void BM_BuildAttachmentBlocksTwenty(benchmark::State& state) {
  std::vector<ChatAttachmentInput> attachments;
  for (int i = 0; i < 20; ++i) {
    const std::string name = i % 4 == 0 ? "chart " + std::to_string(i) + ".png" : "Report " + std::to_string(i) + ".docx";
    attachments.push_back({.name = name, .path = "/nonexistent/halvet-bench/" + name});
  }
  for (auto _ : state) {
    LiveSessionRuntime runtime;
    std::vector<ChatMessageInput> messages = {{.role = "user", .content = "Compare these.", .attachments = attachments}};
    build_attachment_blocks(runtime, messages);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_BuildAttachmentBlocksTwenty)->Unit(benchmark::kMicrosecond);

void BM_RegisterThreeHundredIntoFullTable(benchmark::State& state) {
  PathHandleTable full;
  for (int i = 0; i < 256; ++i) {
    const std::string name = "@tool:old_" + std::to_string(i);
    full.path_handles[name] = PathHandleEntry{"/o", PathHandleKind::tool_output, true, false, false};
    full.path_handle_metadata[name].registered_at_ms = 1000 + i;
  }
  std::vector<std::pair<std::string, PathHandleEntry>> batch;
  for (int i = 0; i < 300; ++i) {
    batch.emplace_back("@tool:new_" + std::to_string(i), PathHandleEntry{"/n", PathHandleKind::tool_output, true, false, false});
  }
  for (auto _ : state) {
    PathHandleTable table = full;  // the copy is part of what is timed
    register_path_handles(table, batch);
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_RegisterThreeHundredIntoFullTable)->Unit(benchmark::kMicrosecond);

}  // namespace
