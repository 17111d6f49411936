// The risk policy on every proposed local action: classifying typical exec commands, the
// grant key of a repeatable command, inspecting a 64 KiB script and a 1 GiB one (which must
// cost the same: only the first 64 KiB are read), and redacting a 200 KB proposal for the
// reviewer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/json.h"
#include "tools/approval/tool_auto_review_policy.h"
#include "tools/exec/tool_exec_policy.h"
#include "tools/exec/tool_script_inspection.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

// Times the checks a proposed local action goes through: command classification, grant keys,
// script inspection and redaction. The inputs are made before the timed loops, and none of the
// commands in them is ever run. Classification and script inspection share one temporary folder,
// created on first use and deleted at normal exit, while the other two work on values in memory.
// The script benchmarks differ only in file size, so their times can be compared directly.
struct RiskBenchFolder {
  RiskBenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "halvet-risk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    fs::create_directories(path / "docs");
    std::ofstream(path / "docs" / "a.txt") << "a";
  }
  ~RiskBenchFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const RiskBenchFolder& risk_bench_folder() {
  // One static instance means that the commands and both scripts see the same path, and that the
  // folder outlives each benchmark using it.
  static const RiskBenchFolder folder;
  return folder;
}

std::vector<ExecClassifierInput> typical_commands() {
  const std::string ws = risk_bench_folder().path.string();
  const std::vector<std::vector<std::string>> lines = {
      {"ls"}, {"ls", "-la", "docs"}, {"cat", "docs/a.txt"}, {"head", "-n", "20", "docs/a.txt"},
      {"rg", "TODO", "docs"}, {"wc", "-l", "docs/a.txt"}, {"git", "status"}, {"git", "log", "--oneline", "-n", "5"},
      {"python3", "--version"}, {"which", "node"}, {"date"}, {"uname", "-a"}, {"tar", "-tf", "pack.tar"},
      {"npm", "test"}, {"make", "-j4"}, {"curl", "-s", "https://example.com/data.json"}, {"rm", "-rf", "build"},
      {"bash", "-c", "echo hi"}, {"pip", "install", "requests"}, {"gh", "issue", "list", "--limit", "10"}};
  std::vector<ExecClassifierInput> inputs;
  for (const auto& line : lines) {
    ExecClassifierInput in;
    // The first word becomes the command and the rest its arguments: {"ls", "-la", "docs"} gives
    // "ls" with two arguments, and {"ls"} gives none. A line must therefore have at least one
    // word.
    in.command = line.front();
    in.args.assign(line.begin() + 1, line.end());
    // The working folder, the workspace root and the only session root are the same, so relative
    // paths such as docs/a.txt, which exists, fall inside the workspace.
    in.cwd_path = ws;
    in.workspace_root = ws;
    in.session_roots = {ws};
    inputs.push_back(std::move(in));
  }
  return inputs;
}

void BM_ClassifyTypicalCommand(benchmark::State& state) {
  const std::vector<ExecClassifierInput> inputs = typical_commands();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_exec_command(inputs[i]));
    // Each iteration classifies one command and moves on, starting over after the 20th. The
    // reported time is thus an average over the mix, not the cost of any single command.
    i = (i + 1) % inputs.size();
  }
}
BENCHMARK(BM_ClassifyTypicalCommand);

void BM_RepeatableCommandGrantKey(benchmark::State& state) {
  ExecClassifierInput in;
  in.command = "gh";
  in.args = {"issue", "list", "--limit", "10", "--state", "open", "--repo", "owner/name"};
  in.cwd_path = "/home/user/work";
  in.workspace_root = "/home/user/work";
  // The facts are worked out once, ahead of the loop, so only the making of the key is timed.
  const ExecCommandFacts facts = build_exec_command_facts(in);
  for (auto _ : state) benchmark::DoNotOptimize(repeatable_command_grant_key(facts));
}
BENCHMARK(BM_RepeatableCommandGrantKey);

// A Python file of about `bytes` bytes, of typical lines with some risk markers.
fs::path python_script(const std::string& name, std::uintmax_t total_size) {
  const fs::path path = risk_bench_folder().path / name;
  std::ofstream out(path);
  const std::string block =
      "import os, json\n"
      "from pathlib import Path\n"
      "cmd = \"rm -rf build\"\n"
      "def step(value):\n"
      "    \"\"\"Doc line.\"\"\"\n"
      "    data = json.loads(value)\n"
      "    with open(\"out.txt\", \"w\") as handle:\n"
      "        handle.write(str(data))\n"
      "    subprocess.run(cmd, shell=True)\n"
      "    token = os.environ.get(\"HOME\")\n";
  std::uintmax_t written = 0;
  // Stops before a block would cross 65,536 bytes, so the text always ends on a complete block and
  // stays within 64 KiB.
  while (written + block.size() <= 64 * 1024) {
    out << block;
    written += block.size();
  }
  // Closing flushes the buffered text, which must be on disk before the file is extended or
  // inspected.
  out.close();
  // A total size of 0 leaves the text as it is. With 1 << 30 the file grows to 1 GiB and the added
  // part reads as zero bytes. The test also means that the file is never cut shorter than its
  // text.
  if (total_size > written) fs::resize_file(path, total_size);  // sparse beyond the text
  return path;
}

void BM_InspectScript64KiB(benchmark::State& state) {
  const fs::path path = python_script("small.py", 0);
  for (auto _ : state) benchmark::DoNotOptimize(inspect_script(path));
}
BENCHMARK(BM_InspectScript64KiB)->Unit(benchmark::kMillisecond);

void BM_InspectScript1GiB(benchmark::State& state) {
  // The same name and size on each call, so a repeated run of this function rewrites the file
  // instead of adding another.
  const fs::path path = python_script("huge.py", std::uintmax_t{1} << 30);
  for (auto _ : state) benchmark::DoNotOptimize(inspect_script(path));
}
BENCHMARK(BM_InspectScript1GiB)->Unit(benchmark::kMillisecond);

void BM_RedactReviewProposal200KB(benchmark::State& state) {
  Json proposal = Json::object();
  Json args = Json::array();
  for (int i = 0; i < 2000; ++i) {
    // Every tenth argument is a "--token" flag, 200 in all, each followed by a plain argument:
    // index 0 is the flag and index 1 starts with "argument-1". The 60 added letters give the
    // other arguments a realistic length.
    args.push_back(i % 10 == 0 ? "--token" : "argument-" + std::to_string(i) + std::string(60, 'a'));
  }
  proposal["args"] = args;
  proposal["script_inspection"] = {{"review_excerpt_redacted", std::string(2400, 'e')},
                                   {"risk_markers", Json::array()}};
  // The 300 markers carry 160 bytes of evidence each, which is 48,000 bytes of nested text for the
  // redaction to walk through.
  for (int i = 0; i < 300; ++i) {
    proposal["script_inspection"]["risk_markers"].push_back(
        Json{{"category", "file_mutation"}, {"evidence", std::string(160, 'v')}, {"line", i}});
  }
  // One header carries a credential and the other is ordinary, so both kinds of key are present.
  proposal["headers"] = {{"Authorization", "Bearer x"}, {"Accept", "application/json"}};
  benchmark::DoNotOptimize(proposal.dump().size());
  // Reports the serialized size next to the time, so a change to the input above is visible in the
  // results.
  state.counters["bytes"] = static_cast<double>(proposal.dump().size());
  for (auto _ : state) benchmark::DoNotOptimize(redact_review_value(proposal));
}
BENCHMARK(BM_RedactReviewProposal200KB)->Unit(benchmark::kMillisecond);

}  // namespace
