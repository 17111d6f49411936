/*
 * Carries out one mcp tool call, from the route's optional fields to the JSON answer. The route
 * fills a context, the arguments are parsed, and the action text picks one handler. Each changing
 * handler runs in a fixed order: working location, argument checks, approval, then the registry
 * work, with cancellation checked again after a probe and before its outcome is stored. A denial
 * comes back as an ordinary result object, while other refusals and errors come back as failure
 * text. Handlers share no state of their own; what they know of the registry is a copy read from
 * the state file, so it can be out of date after a wait or a probe.
 */
#include "tools/mcp/mcp_tool.h"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/curl_url.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/tool_result/tool_error.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_install.h"
#include "mcp/mcp_servers/mcp_probe.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_search_credential.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "runtime/service_env.h"
#include "runtime/session/live_session.h"
#include "tools/mcp/mcp_server_view.h"
#include "tools/approval/tool_mcp_policy.h"
#include "tools/approval/tool_mutation.h"
#include "tools/mcp/mcp_tool_args.h"
#include "tools/tool_session.h"

namespace halvet {
namespace {

constexpr std::string_view kUnknownAction =
    "Unknown mcp action. Use 'list_servers', 'install', 'refresh', 'enable', 'disable', or 'delete'";
constexpr std::string_view kInstallMessage =
    "Installed MCP server configuration. Its tools will be available on the next chat turn.";
constexpr std::string_view kRefreshAllMessage =
    "Refreshed MCP server tool snapshots. Any tool availability changes will appear on the next chat turn.";
constexpr std::string_view kAvailabilityMessage =
    "Updated MCP server availability. The tool registry will reflect this on the next chat turn.";
constexpr std::string_view kDeleteMessage =
    "Deleted the MCP server. The updated tool registry will be reflected on the next chat turn.";

std::string not_found(std::string_view name) { return "MCP_SERVER_NOT_FOUND: '" + std::string(name) + "'"; }

// The prefix is the one list_sidebar_mcp_servers uses, so an unresolved path reads the same
// whichever action met it.
Result<std::filesystem::path> manager_state_path() {
  auto path = mcp_state_path();
  if (!path) return fail("Failed to initialize MCP server manager: " + path.error());
  return path;
}

Json views_json(const std::vector<McpServerView>& views) {
  Json out = Json::array();
  for (const McpServerView& view : views) out.push_back(mcp_server_view_json(view));
  return out;
}

// Runs first in every changing action, before its arguments are checked; list_servers skips it.
// The label names the action for the location step, and success means both that the location is
// ready and that the request was not cancelled meanwhile.
Status working_location(const McpToolContext& c, std::string_view label, std::stop_token stop) {
  if (Status ready = ensure_session_working_location(c.sessions, c.session_id, c.request_id, c.tool_call_id, label);
      !ready)
    return ready;
  return check_request_cancelled(stop);
}

// Approved (nothing), rejected or refused (the result object) or the wait's error.
Result<std::optional<Json>> approve(const McpToolContext& c, std::string_view action, std::string title, Json body,
                                    std::stop_token stop, bool refuse_unattended = false) {
  ToolApprovalRequest request;
  // The key joins call and action: tool call "call_7" with action "install" gives
  // "call_7::mcp::install". A call without an id has an empty first part.
  request.approval_key = c.tool_call_id + "::mcp::" + std::string(action);
  request.question = std::move(title);
  // Copied rather than moved, because a denial puts the same body into its result below.
  request.proposal = body;
  request.app = c.app;
  request.chat_manager = c.chat_manager;
  request.request_id = c.request_id;
  request.tool_name = "mcp";
  request.refuse_unattended = refuse_unattended;
  Result<ApprovalVerdict> answer = request_tool_approval(request, stop);
  if (!answer) return fail(std::move(answer.error()));
  // Checked before the verdict is looked at, so a cancelled request ends as cancelled even when
  // the answer was an approval.
  if (Status live = check_request_cancelled(stop); !live) return fail(std::move(live.error()));
  if (*answer != ApprovalVerdict::approved)
    return std::optional<Json>(approval_denied_result(*answer, action, std::move(body)));
  // The empty optional means go on. Callers must test the Result first and the optional second,
  // since a denial is a successful Result that holds a value.
  return std::optional<Json>();
}

// A name limits the purge to one server, and no name is passed after a refresh of all of them.
// Without a session table there is nothing to purge.
void purge_sessions(const McpToolContext& c, std::optional<std::string_view> name) {
  if (c.sessions) purge_mcp_server_from_sessions(*c.sessions, name);
}

// The view of one changed server, its sessions purged, the result completed.
Json finish_server(const McpToolContext& c, McpServerSummary summary, std::string_view action,
                   std::string_view message) {
  // The summary is moved into the view here, so the purge below takes the name from the view.
  McpServerView view = summarize_mcp_server_tools(std::move(summary));
  purge_sessions(c, view.name);
  return add_activation_fields(Json{{"server", mcp_server_view_json(view)}}, action, message);
}

// Returns a copy, so the entry stays valid apart from the store it was read from. The match is
// exact, with no folding of case.
std::optional<McpServerEntry> find_entry(const McpServersStateStore& store, const std::string& name) {
  if (const McpServerEntry* found = find_mcp_server_entry(store.servers, name)) return *found;
  return std::nullopt;
}

// ---- actions ----------------------------------------------------------------------------

Result<Json> list_servers() {
  auto views = list_sidebar_mcp_servers();
  if (!views) return fail(std::move(views.error()));
  return Json{{"action", "list_servers"}, {"servers", views_json(*views)}, {"success", true}};
}

// Refreshes one server when a name is given and all stored servers when it is absent. Both ways
// probe first and write afterwards, and both hand failed probes to the registry instead of
// stopping on them.
Result<Json> refresh(const McpToolArgs& args, const McpToolContext& c, std::stop_token stop) {
  if (Status ready = working_location(c, "Refresh MCP server tool snapshot", stop); !ready) return fail(ready.error());
  std::optional<std::string> name;
  if (args.name) {
    auto normal = normalize_mcp_server_name(*args.name);
    if (!normal) return fail(std::move(normal.error()));
    name = std::move(*normal);
  }
  // Built from the normalized name, so the user is asked about the same name that is looked up
  // later. An absent name selects the wording for all servers.
  McpMutationProposal proposal = mcp_mutation_proposal("refresh", name);
  auto approval = approve(c, "refresh", std::move(proposal.title), std::move(proposal.body), stop);
  if (!approval) return fail(std::move(approval.error()));
  // A denial is returned as the tool's result, not as a failure, and leaves before the registry is
  // read.
  if (*approval) return std::move(**approval);

  auto path = manager_state_path();
  if (!path) return fail(std::move(path.error()));
  if (name) {
    auto valid = validate_server_name(*name);
    if (!valid) return fail(std::move(valid.error()));
    auto store = with_state_lock(*path);
    if (!store) return fail(std::move(store.error()));
    // Looked up after the approval, so a server deleted during the wait is reported as not found
    // and is not probed.
    auto entry = find_entry(*store, *valid);
    if (!entry) return fail(not_found(*valid));
    // The outcome is not tested here: success or error, it goes to store_refresh_result together
    // with the transport it was obtained from.
    McpProbeOutcome outcome = probe_server_tools(entry->name, entry->transport, c.app, stop);
    if (Status live = check_request_cancelled(stop); !live) return fail(live.error());
    auto stored = store_refresh_result(*path, entry->name, entry->transport, outcome);
    if (!stored) return fail(std::move(stored.error()));
    request_mcp_schema_index_refresh();
    const std::string message = "Refreshed MCP server '" + *valid +
                                "' tool snapshot. Any tool availability changes will appear on the next chat turn.";
    return finish_server(c, std::move(*stored), "refresh", message);
  }

  auto store = with_state_lock(*path);
  if (!store) return fail(std::move(store.error()));
  // One server after another, enabled or not, in the registry's order.
  std::vector<ServerProbeResult> results;
  // Outcomes are only collected in this loop. If the request is cancelled during the third of
  // three probes, the first two outcomes are dropped as well and the stored snapshots stay as they
  // were. A failed probe does not end the loop.
  for (const auto& [server, entry] : store->servers) {
    McpProbeOutcome outcome = probe_server_tools(server, entry.transport, c.app, stop);
    if (Status live = check_request_cancelled(stop); !live) return fail(live.error());
    results.push_back({server, entry.transport, std::move(outcome)});
  }
  // One call writes the whole batch and returns the summaries the answer is built from. With no
  // servers stored, the batch is empty.
  auto summaries = apply_refresh_results(*path, results);
  if (!summaries) return fail(std::move(summaries.error()));
  request_mcp_schema_index_refresh();
  std::vector<McpServerView> views = mcp_server_sidebar_view(std::move(*summaries));
  purge_sessions(c, std::nullopt);
  return add_activation_fields(Json{{"servers", views_json(views)}}, "refresh", kRefreshAllMessage);
}

// Handles both enable and disable, with `action` already limited to those two by run_mcp_tool.
// Disabling is a single registry operation, while enabling a disabled server probes it first.
Result<Json> set_availability(const McpToolArgs& args, const McpToolContext& c, const std::string& action,
                              std::stop_token stop) {
  if (Status ready = working_location(c, "Update MCP server availability", stop); !ready) return fail(ready.error());
  if (!args.name) return fail("mcp." + action + " requires 'name'");
  auto name = normalize_mcp_server_name(*args.name);
  if (!name) return fail(std::move(name.error()));
  McpMutationProposal proposal = mcp_mutation_proposal(action, *name);
  auto approval = approve(c, action, std::move(proposal.title), std::move(proposal.body), stop);
  if (!approval) return fail(std::move(approval.error()));
  if (*approval) return std::move(**approval);

  auto path = manager_state_path();
  if (!path) return fail(std::move(path.error()));
  auto valid = validate_server_name(*name);
  if (!valid) return fail(std::move(valid.error()));

  // No lookup or probe is needed on this path; an unknown name is left to disable_mcp_server.
  if (action == "disable") {
    auto summary = disable_mcp_server(*path, *valid);
    if (!summary) return fail(std::move(summary.error()));
    request_mcp_schema_index_refresh();
    return finish_server(c, std::move(*summary), action, kAvailabilityMessage);
  }

  auto store = with_state_lock(*path);
  if (!store) return fail(std::move(store.error()));
  auto entry = find_entry(*store, *valid);
  if (!entry) return fail(not_found(*valid));
  if (entry->enabled) {
    // Nothing to probe or write: the current view, read again.
    auto again = with_state_lock(*path);
    if (!again) return fail(std::move(again.error()));
    // The server may have been deleted between the two reads, so it can be missing here although
    // it was found a moment ago.
    auto current = find_entry(*again, *valid);
    if (!current) return fail(not_found(*valid));
    // Nothing was stored, so no index refresh is requested, but finish_server still purges the
    // sessions and gives the usual success answer.
    return finish_server(c, mcp_server_summary(std::move(*current)), action, kAvailabilityMessage);
  }
  McpProbeOutcome outcome = probe_server_tools(entry->name, entry->transport, c.app, stop);
  if (Status live = check_request_cancelled(stop); !live) return fail(live.error());
  // As in refresh, a failed probe is passed on with its transport; store_enable_result decides
  // what becomes of the entry.
  auto stored = store_enable_result(*path, entry->name, entry->transport, outcome);
  if (!stored) return fail(std::move(stored.error()));
  request_mcp_schema_index_refresh();
  return finish_server(c, std::move(*stored), action, kAvailabilityMessage);
}

Result<Json> remove(const McpToolArgs& args, const McpToolContext& c, std::stop_token stop) {
  if (Status ready = working_location(c, "Delete MCP server", stop); !ready) return fail(ready.error());
  auto present = require_delete_name(args.name);
  if (!present) return fail(std::move(present.error()));
  auto name = normalize_mcp_server_name(*present);
  if (!name) return fail(std::move(name.error()));
  McpMutationProposal proposal = mcp_mutation_proposal("delete", *name);
  auto approval = approve(c, "delete", std::move(proposal.title), std::move(proposal.body), stop);
  if (!approval) return fail(std::move(approval.error()));
  if (*approval) return std::move(**approval);

  // Needs neither a path nor a probe, so an approved deletion does not depend on the server being
  // reachable.
  if (Status deleted = delete_mcp_server(*name); !deleted) return fail(deleted.error());
  purge_sessions(c, *name);
  // Read after the deletion, so the answer lists the servers that remain. It carries the whole
  // list because the deleted server has no view to show.
  auto views = list_sidebar_mcp_servers();
  if (!views) return fail(std::move(views.error()));
  return add_activation_fields(Json{{"deleted_name", *name}, {"servers", views_json(*views)}}, "delete",
                               kDeleteMessage);
}

// Ignores ASCII case, so a stored "Docs" blocks a new "docs". The later check in install compares
// exactly.
bool summary_name_exists(const std::vector<McpServerSummary>& summaries, std::string_view name) {
  for (const McpServerSummary& summary : summaries)
    if (ascii_iequals(summary.name, name)) return true;
  return false;
}

// Checks everything it can before asking the user, then repeats the name checks after the approval
// because the registry may have changed during the wait. The entry is built and stored only once
// the probe has succeeded.
Result<Json> install(const Json& raw, const McpToolArgs& args, const McpToolContext& c, std::stop_token stop) {
  if (Status ready = working_location(c, "Install MCP server", stop); !ready) return fail(ready.error());
  // Takes the raw JSON as well as the parsed arguments, because the retired fields have no member
  // in McpToolArgs.
  auto request = parse_chat_install_request(raw, args);
  if (!request) return fail(std::move(request.error()));
  // The stored search-service key goes as bearer token to a server naming the credential
  // provider; a URL the model chose may only be one of the service's own.
  if (const auto* http = std::get_if<McpInstallTransport::StreamableHttp>(&request->transport.value);
      http && http->credential_provider && !is_service_connect_origin(http->url)) {
    return fail(tool_error_json_with_hint("MCP_CHAT_INSTALL_ARGS_INVALID",
                                          "credential_provider is only allowed for Lumetra service URLs.",
                                          "Remove credential_provider, or use a bearer_token issued for this server."));
  }
  {
    auto path = manager_state_path();
    if (!path) return fail(std::move(path.error()));
    // Checked before the approval, so the user is not asked about an install that would be refused
    // anyway. The model gets a hint towards enable instead.
    if (summary_name_exists(list_mcp_server_summaries(*path), request->name)) {
      return fail(tool_error_json_with_hint(
          "MCP_CHAT_CONFIG_EDIT_UNSUPPORTED",
          "MCP server '" + request->name + "' already exists. Chat v1 does not support MCP config edits.",
          "Use mcp action='enable' if the server is disabled, or use sidebar/integrations to change its "
          "configuration."));
    }
  }
  auto [title, body] = mcp_server_install_proposal(*request);
  // Nobody answers the approval of an unattended scheduled run, so the model's choice of
  // command or URL is never run there, whatever the task allows.
  auto approval = approve(c, "install", std::move(title), std::move(body), stop, true);
  if (!approval) return fail(std::move(approval.error()));
  if (*approval) return std::move(**approval);

  auto path = manager_state_path();
  if (!path) return fail(std::move(path.error()));
  // The name must be taken before the next step, which moves the whole request away.
  auto requested = validate_server_name(request->name);
  if (!requested) return fail(std::move(requested.error()));
  auto transport = validate_mcp_install(std::move(*request));
  if (!transport) return fail(std::move(transport.error()));

  // The server is stored under the name the user approved, whatever it calls itself.
  const std::string name = std::move(*requested);
  if (const auto* http = transport->http()) {
    // Only success matters here: the returned value is not used, and a missing credential ends the
    // install before the server is contacted. Stdio transports skip this.
    auto bearer = require_mcp_auth(http->bearer_token, http->credential_provider.has_value());
    if (!bearer) return fail(std::move(bearer.error()));
  }

  auto store = with_state_lock(*path);
  if (!store) return fail(std::move(store.error()));
  // Checked again on a fresh read, since another install may have taken the name during the
  // approval wait, and ahead of the probe, so a taken name starts nothing.
  if (store->servers.contains(name)) return fail("MCP_SERVER_ALREADY_EXISTS: '" + name + "'");
  // Unlike refresh and enable, a failed probe ends the action here, so a server whose tools could
  // not be listed is not stored.
  auto snapshots = probe_server_tools(name, *transport, c.app, stop);
  if (!snapshots) return fail(std::move(snapshots.error()));
  if (Status live = check_request_cancelled(stop); !live) return fail(live.error());

  McpServerEntry entry;
  entry.name = name;
  entry.source = default_server_source();
  entry.enabled = true;
  // Moved only now, because the authentication check and the probe above still needed the
  // transport.
  entry.transport = std::move(*transport);
  entry.tool_snapshots = std::move(*snapshots);
  entry.last_checked_at = rfc3339_utc_offset(now());
  entry.installed_at = rfc3339_utc_offset(now());
  // Copied from installed_at rather than read from the clock again, so a new entry has the two
  // times exactly equal.
  entry.updated_at = entry.installed_at;
  // Must be made before the next line moves the entry away.
  McpServerSummary summary = mcp_server_summary(entry);
  auto installed = install_mcp_server(*path, name, std::move(entry), std::move(summary));
  if (!installed) return fail(std::move(installed.error()));
  request_mcp_schema_index_refresh();
  return finish_server(c, std::move(*installed), "install", kInstallMessage);
}

std::optional<std::string> url_origin(std::string_view text) {
  CurlUrlPtr url = parse_curl_url(text);
  if (!url) return std::nullopt;
  auto scheme = curl_url_part(url.get(), CURLUPART_SCHEME);
  auto host = curl_url_part(url.get(), CURLUPART_HOST);
  auto port = curl_url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + *port;
}

}  // namespace

Json add_activation_fields(Json value, std::string_view action, std::string_view message) {
  // Members can only be set by key on an object, so this test has to come first.
  if (!value.is_object()) return value;
  value["success"] = true;
  value["action"] = std::string(action);
  value["activation_timing"] = "next_turn";
  value["message"] = std::string(message);
  return value;
}

bool is_service_connect_origin(std::string_view url) {
  const auto origin = url_origin(url);
  // Must come before the loop: two empty optionals compare equal, so an unparsable URL would
  // otherwise match a connect domain that does not parse either.
  if (!origin) return false;
  for (AuthEnv env : kAllAuthEnvs) {
    // Whole origins are compared, so a host that merely starts with the domain, or the right host
    // on another port, does not match.
    if (url_origin(service_environment(env).connect_domain) == origin) return true;
  }
  return false;
}

// Actions are matched exactly, without trimming or case folding, so " refresh" counts as unknown.
// Only install receives the raw arguments too.
Result<Json> run_mcp_tool(const Json& arguments, const McpToolContext& context, std::stop_token stop) {
  auto args = McpToolArgs::from_json(arguments);
  if (!args) return fail("MCP_ARGS_SCHEMA_ERROR: " + args.error());
  const std::string& action = args->action;
  if (action == "list_servers") return list_servers();
  if (action == "install") return install(arguments, *args, context, stop);
  if (action == "refresh") return refresh(*args, context, stop);
  if (action == "enable" || action == "disable") return set_availability(*args, context, action, stop);
  if (action == "delete") return remove(*args, context, stop);
  return fail(std::string(kUnknownAction));
}

ToolOutcome run_mcp_route(const ToolHandlerCall& call, std::stop_token stop) {
  McpToolContext context;
  context.app = call.app;
  context.chat_manager = call.chat_manager;
  context.sessions = call.sessions;
  // Absent ids become empty strings here, and absent arguments become an empty object below, which
  // then fails in parsing for lack of the required action.
  context.session_id = call.session_id.value_or(std::string());
  context.request_id = call.request_id.value_or(std::string());
  context.tool_call_id = call.tool_call_id.value_or(std::string());
  return run_mcp_tool(call.arguments.value_or(Json::object()), context, stop);
}

}  // namespace halvet
