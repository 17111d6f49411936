// The report tool: a fast report of 50 sessions whose assistant text is 100 KB of Markdown
// each (transcripts read, rendered, the template filled and the page written), and collect
// over a 10,000-entry sessions index up to its first question (the ask answers at once
// with a dismissal, so the call ends there).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/time.h"
#include "runtime/session/live_session.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "support/scoped_env.h"
#include "tools/approval/tool_mutation.h"
#include "tools/report/report_collect.h"
#include "tools/report/report_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// Times two parts of the report tool on one shared home: rendering a fast report from stored
// chats, and collecting sessions up to the first question. The home gets an index of 10,000
// sessions, but chats are written only for the newest 50, and the report's spec lists just those.
// Rendering goes through the tool's entry point, so it needs a live session and a hook that ties
// the request to it. Collecting is called directly, with a callback in place of the user.
constexpr int kReportSessions = 50;
constexpr int kIndexEntries = 10000;

// About 100 KB of varied Markdown: headings, lists, a table, code and emphasis.
std::string markdown_body() {
  std::string out;
  // The size is tested before each section, so the text ends on a whole section and is at least
  // 102,400 bytes long. The counter changes the heading, link, table and code, so no two sections
  // are alike.
  for (int i = 0; out.size() < 100 * 1024; ++i) {
    out += "## Section " + std::to_string(i) + "\n\nSome **bold** and _italic_ text with `code` and a "
           "[link](https://example.com/" + std::to_string(i) + ").\n\n- item one\n- [x] done\n- ~~old~~ new\n\n"
           "| a | b |\n|---|---|\n| " + std::to_string(i) + " | x |\n\n```\nint x = " + std::to_string(i) + ";\n```\n\n";
  }
  return out;
}

struct ReportFixture {
  fs::path home;
  // Held by pointer because the override can be made only after the constructor has worked out the
  // home path.
  std::unique_ptr<ScopedEnv> home_env;
  SessionTable table;
  nlohmann::json spec;
  LlmToolCall call;

  ReportFixture() {
    home = fs::temp_directory_path() / ("halvet-bench-report-" + std::to_string(::getpid()));
    // This must come before the index is written, since that call takes no path and has to find
    // the home by itself.
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    const fs::path root = home / "Documents" / "Halvet" / "sessions";
    const std::string body = markdown_body();
    nlohmann::json sessions = nlohmann::json::array();
    std::vector<SessionIndexEntry> index;
    // Entries run from newest to oldest, one minute apart: n = 60 is an hour back and n = 9,999 a
    // little under seven days.
    for (int n = 0; n < kIndexEntries; ++n) {
      SessionIndexEntry e;
      e.id = "session-" + std::to_string(n);
      e.title = "Session " + std::to_string(n);
      // One a minute back from now, so a monthly report's current month holds them.
      e.created_at = now_epoch_ms_clamped() - static_cast<std::uint64_t>(n) * 60'000ULL;
      e.updated_at = e.created_at;
      index.push_back(e);
      // The entry is already in the index at this point. The rest of the loop, a chat file and a
      // row in the spec, is only for the first 50.
      if (n >= kReportSessions) continue;
      StoredChatSession chat;
      chat.id = e.id;
      chat.title = e.title;
      chat.created_at = e.created_at;
      chat.updated_at = e.updated_at;
      chat.messages = {Json{{"role", "user"}, {"content", "report"}}, Json{{"role", "assistant"}, {"content", body}}};
      fs::create_directories(root / e.id);
      (void)write_stored_chat_session(root / e.id / kStoredChatFileName, chat);
      // The row repeats the id that names the chat's folder, so the spec and the files on disk
      // refer to the same session.
      sessions.push_back({{"id", e.id}, {"title", e.title}, {"created_at_ms", e.created_at},
                          {"created_at_display", "x"}});
    }
    (void)write_sessions_index(index);
    spec = {{"report_type", "bench"}, {"report_label", "Bench"}, {"mode", "fast"}, {"sessions", sessions}};
    fs::create_directories(home / "work");
    // The key "s1" has to match the id the hook below returns.
    table.sessions.emplace("s1", build_live_session_runtime("s1", "s1", home / "work", "S1"));
    ApprovalHooks hooks;
    // Answers "s1" for any request id and ignores the manager pointer, so no chat manager has to
    // exist.
    hooks.running_request_session = [](ChatManager*, std::string_view) -> Result<std::optional<std::string>> {
      return std::optional<std::string>("s1");
    };
    set_approval_hooks(std::move(hooks));
    call.id = "call-1";
    call.name = "report";
  }
  ~ReportFixture() {
    // The hooks are global, so they are replaced with empty ones when the fixture goes.
    set_approval_hooks({});
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

ReportFixture& report_fixture() {
  static ReportFixture f;
  return f;
}

void BM_ReportRenderFast50Sessions(benchmark::State& state) {
  ReportFixture& f = report_fixture();
  f.call.arguments = {{"action", "render_fast"}, {"spec", f.spec}};
  // The context stores plain pointers into the fixture, which is static and so outlives the loop.
  ReportToolContext context;
  context.sessions = &f.table;
  context.request_id = "r1";
  context.tool_call = &f.call;
  for (auto _ : state) {
    Result<Json> result = run_report_tool(context);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ReportRenderFast50Sessions)->Unit(benchmark::kMillisecond);

void BM_ReportCollectUpToTheFirstQuestion(benchmark::State& state) {
  report_fixture();  // the sessions index
  ReportAskContext ask;
  ask.request_id = "r1";
  std::uint64_t asked = 0;
  // The callback captures the counter by reference, so the counter must outlive the ask context.
  // Cancelling at once ends the call without waiting for anybody.
  ask.wait = [&asked](const AskRequest&, std::stop_token) -> Result<AskAnswer> {
    ++asked;
    return AskAnswer{AskCancelled{}};
  };
  const Json args = {{"report_type", "monthly"}};
  for (auto _ : state) {
    Result<Json> result = collect_report_sessions(ask, std::nullopt, "call-1", args, {});
    benchmark::DoNotOptimize(result);
  }
  // Exactly one question per iteration is expected. Fewer would mean that collect returned early,
  // and more that it went on after the dismissal. The comparison sits after the loop and costs no
  // measured time.
  if (asked != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("collect did not reach its question");
}
BENCHMARK(BM_ReportCollectUpToTheFirstQuestion)->Unit(benchmark::kMillisecond);

}  // namespace
