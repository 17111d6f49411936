#include "mcp/mcp_servers/mcp_probe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "infra/text.h"
#include "mcp/mcp_servers/mcp_search_credential.h"
#include "mcp/mcp_stream_http/mcp_http_operations.h"
#include "runtime/session/mcp_session_records.h"

namespace halvet {
namespace {

using ProbeClock = std::chrono::steady_clock;

bool is_alias_separator(char c) { return c == '-' || c == '_'; }

}  // namespace

Result<std::vector<ProbedTool>> probe_http_server(const McpTransportConfig::StreamableHttp& transport,
                                                  std::stop_token stop) {
  auto token = require_mcp_auth(transport.bearer_token, transport.credential_provider.has_value());
  if (!token) return fail(std::move(token.error()));
  auto listed = probe_streamable_http_server(transport, std::move(*token), std::move(stop));
  if (!listed) return fail(std::move(listed.error()));
  std::vector<ProbedTool> tools;
  tools.reserve(listed->size());
  for (McpHttpProbedTool& tool : *listed)
    tools.push_back(ProbedTool{std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)});
  return tools;
}

HookSlot<McpHttpProbe>& mcp_http_probe_slot() {
  static auto* slot = [] {
    auto* s = new HookSlot<McpHttpProbe>;
    s->set([](std::string_view, const McpTransportConfig::StreamableHttp& transport, std::stop_token stop) {
      return probe_http_server(transport, std::move(stop));
    });
    return s;
  }();
  return *slot;
}

std::string sanitize_alias_part(std::string_view text, std::string_view fallback) {
  std::string out;
  bool after_separator = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    char mapped = '_';
    if (c >= 'A' && c <= 'Z') mapped = static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') mapped = static_cast<char>(c);
    if (is_alias_separator(mapped)) {
      if (after_separator) continue;
      after_separator = true;
    } else {
      after_separator = false;
    }
    out.push_back(mapped);
  }
  const std::size_t first = out.find_first_not_of("-_");
  if (first == std::string::npos) return std::string(fallback);
  const std::size_t last = out.find_last_not_of("-_");
  return out.substr(first, last - first + 1);
}

std::string make_tool_alias(std::string_view server, std::string_view tool, std::set<std::string>& used) {
  const std::string candidate = "mcp_" + sanitize_alias_part(server, "server") + "__" + sanitize_alias_part(tool, "tool");
  if (used.insert(candidate).second) return candidate;
  for (std::size_t counter = 2;; ++counter) {
    std::string numbered = candidate + "__" + std::to_string(counter);
    if (used.insert(numbered).second) return numbered;
  }
}

std::string snapshot_description(std::string_view name, const std::optional<std::string>& description) {
  if (description) {
    const std::string_view trimmed = trim(*description);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(name);
}

std::vector<McpToolSnapshot> build_tool_snapshots(std::string_view server, const std::vector<ProbedTool>& tools) {
  std::set<std::string> used;
  std::vector<McpToolSnapshot> out;
  out.reserve(tools.size());
  for (const ProbedTool& tool : tools) {
    McpToolSnapshot snapshot;
    snapshot.original_name = tool.name;
    snapshot.alias_name = make_tool_alias(server, tool.name, used);
    snapshot.description = snapshot_description(tool.name, tool.description);
    snapshot.input_schema = tool.input_schema;
    snapshot.role = classify_tool_role(tool.name, snapshot.description, *snapshot.input_schema);
    out.push_back(std::move(snapshot));
  }
  return out;
}

std::vector<ProbedTool> probed_tools_from_client(const std::vector<McpListedTool>& tools) {
  std::vector<ProbedTool> out;
  out.reserve(tools.size());
  for (const McpListedTool& tool : tools) {
    ProbedTool probed;
    probed.name = tool.name;
    const std::string_view trimmed = tool.description ? trim(*tool.description) : std::string_view();
    if (!trimmed.empty()) probed.description = std::string(trimmed);
    else if (tool.title) probed.description = *tool.title;
    else probed.description = tool.name;
    probed.input_schema = tool.input_schema.is_object() ? tool.input_schema : Json::object();
    out.push_back(std::move(probed));
  }
  return out;
}

Result<std::vector<ProbedTool>> probe_stdio_server(std::string_view server, const McpTransportConfig::Stdio& transport,
                                                   const shell::App* app, std::stop_token stop,
                                                   const McpStdioLimits& limits) {
  auto connection = launch_stdio_server(server, transport, app, "probe", std::nullopt, limits);
  if (!connection) return fail(connection.error());
  if (Status opened = open_stdio_client(*connection, stop); !opened) return fail(opened.error());
  auto listed = connection->client->list_all_tools(limits.page, stop);
  if (!listed) {
    connection->client->kill();
    if (listed.error().kind == McpStdioErrorKind::cancelled) return fail(listed.error().message);
    return fail(stdio_failure(*connection, "MCP stdio tools/list failed: " + listed.error().message));
  }
  connection->client->close(limits.close_grace);
  return probed_tools_from_client(*listed);
}

Result<std::vector<ProbedTool>> probe_mcp_server(std::string_view server, const McpTransportConfig& transport,
                                                 const shell::App* app, std::stop_token stop,
                                                 const McpStdioLimits& limits) {
  if (const auto* stdio = std::get_if<McpTransportConfig::Stdio>(&transport.value)) {
    return probe_stdio_server(server, *stdio, app, stop, limits);
  }
  const McpHttpProbe http = mcp_http_probe_slot().get();
  if (!http) return fail("MCP streamable HTTP transport unavailable");
  return http(server, std::get<McpTransportConfig::StreamableHttp>(transport.value), stop);
}

Result<std::vector<McpToolSnapshot>> probe_server_tools(std::string_view server, const McpTransportConfig& transport,
                                                       const shell::App* app, std::stop_token stop,
                                                       const McpStdioLimits& limits) {
  auto tools = probe_mcp_server(server, transport, app, stop, limits);
  if (!tools) return fail(tools.error());
  if (tools->empty()) return fail("MCP_SERVER_HAS_NO_TOOLS: '" + std::string(server) + "' did not expose any tools");
  return build_tool_snapshots(server, *tools);
}

std::vector<ServerProbeResult> refresh_all_server_probes(
    const std::vector<std::pair<std::string, McpTransportConfig>>& servers, const shell::App* app,
    std::size_t concurrency, std::chrono::milliseconds per_probe,
    const std::function<void(const ServerProbeResult&)>& on_result, std::stop_token stop) {
  struct Finished {
    std::size_t index;
    Result<std::vector<ProbedTool>> tools;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<Finished> finished;
  };
  struct Running {
    std::size_t index;
    ProbeClock::time_point deadline;
    std::stop_source stop;
  };
  auto shared = std::make_shared<Shared>();
  std::list<Running> running;
  std::vector<std::jthread> threads;  // joined on return; a dropped probe ends within a second
  std::vector<ServerProbeResult> results;
  std::size_t next = 0;
  if (concurrency == 0) concurrency = 1;

  auto deliver = [&](std::size_t index, Result<std::vector<McpToolSnapshot>> outcome) {
    ServerProbeResult result{servers[index].first, servers[index].second, std::move(outcome)};
    if (on_result) on_result(result);
    results.push_back(std::move(result));
  };

  while ((next < servers.size() || !running.empty()) && !stop.stop_requested()) {
    while (running.size() < concurrency && next < servers.size()) {
      const std::size_t index = next++;
      Running& slot = running.emplace_back(Running{index, ProbeClock::now() + per_probe, std::stop_source{}});
      threads.emplace_back([shared, index, app, &servers, token = slot.stop.get_token()] {
        auto tools = probe_mcp_server(servers[index].first, servers[index].second, app, token);
        std::lock_guard lock(shared->mutex);
        shared->finished.push_back(Finished{index, std::move(tools)});
        shared->cv.notify_all();
      });
    }
    ProbeClock::time_point earliest = ProbeClock::time_point::max();
    for (const Running& r : running) earliest = std::min(earliest, r.deadline);
    std::deque<Finished> done;
    {
      std::unique_lock lock(shared->mutex);
      shared->cv.wait_until(lock, stop, earliest, [&] { return !shared->finished.empty(); });
      done.swap(shared->finished);
    }
    // Finished probes count before deadlines are looked at.
    for (Finished& f : done) {
      auto it = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.index == f.index; });
      if (it == running.end()) continue;  // already reported as timed out
      running.erase(it);
      if (f.tools) deliver(f.index, build_tool_snapshots(servers[f.index].first, *f.tools));
      else deliver(f.index, fail(std::move(f.tools.error())));
    }
    const ProbeClock::time_point now = ProbeClock::now();
    for (auto it = running.begin(); it != running.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      it->stop.request_stop();
      deliver(it->index, fail("MCP_PROBE_TIMEOUT: '" + servers[it->index].first + "'"));
      it = running.erase(it);
    }
  }
  for (Running& r : running) r.stop.request_stop();
  return results;
}

}  // namespace halvet
