/*
 * Turns the JSON arguments of an mcp call into checked values and words the proposals shown for
 * approval. Parsing is in two stages: from_json reads the fields and requires only the action, and
 * the functions below it check what a particular action needs. For an install,
 * parse_chat_install_request cleans the texts and builds the request for one transport, refusing
 * fields that contradict the choice. Nothing here reads or changes the registry.
 */
#include "tools/mcp/mcp_tool_args.h"

#include <array>

#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"

namespace halvet {
namespace {

constexpr std::string_view kInstallArgsInvalid = "MCP_CHAT_INSTALL_ARGS_INVALID";

std::string install_args_invalid(std::string_view reason, std::string_view hint) {
  return tool_error_json_with_hint(kInstallArgsInvalid, reason, hint);
}

// Absent, empty and whitespace-only count as the same, so a field sent as "" is treated as not
// sent.
bool blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

// Keys and values trimmed, blank keys dropped; of two keys equal after trimming the later
// one in byte order wins (the map is walked in that order).
std::map<std::string, std::string> trimmed_map(const std::optional<std::map<std::string, std::string>>& map) {
  std::map<std::string, std::string> out;
  if (!map) return out;
  for (const auto& [key, value] : *map) {
    const std::string_view k = trim(key);
    // Keys "A" and "A " both become "A", and the value of "A " stays because it sorts later. A
    // blank value is kept as an empty string; only blank keys are dropped.
    if (!k.empty()) out[std::string(k)] = std::string(trim(value));
  }
  return out;
}

// Blank arguments are dropped and the rest keep their order: "-y", " ", "x " becomes "-y", "x". An
// intentionally empty argument therefore cannot be passed.
std::vector<std::string> trimmed_args(const std::optional<std::vector<std::string>>& args) {
  std::vector<std::string> out;
  if (!args) return out;
  for (const std::string& arg : *args) {
    const std::string_view t = trim(arg);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Counts only what would survive trimming, so a list of blank arguments or an env with only blank
// keys is tolerated in an HTTP install. An env key with an empty value does count.
bool has_stdio_fields(const McpToolArgs& args) {
  if (!blank(args.launcher) || !blank(args.package) || !blank(args.command) || !blank(args.cwd)) return true;
  if (args.args) {
    for (const std::string& arg : *args.args)
      if (!trim(arg).empty()) return true;
  }
  if (args.env) {
    for (const auto& [key, value] : *args.env)
      if (!trim(key).empty()) return true;
  }
  return false;
}

// Each field is listed in snake case and camel case, because the lookup in the raw object compares
// keys exactly.
constexpr std::array<std::string_view, 8> kRetiredPythonFields = {
    "runtime_binding", "runtimeBinding", "workspace_path", "workspacePath",
    "python_packages", "pythonPackages", "python_version", "pythonVersion",
};

}  // namespace

Result<McpToolArgs> McpToolArgs::from_json(const Json& value) {
  McpToolArgs a;
  JsonObjectReader in(value, "struct McpToolArgs", kPositional);
  // Only the action is required at this stage. A missing name or transport is reported later by
  // the action that needs it, with a message naming that action.
  in.required("action", a.action)
      .optional("name", a.name)
      .optional("transport", a.transport)
      .optional("launcher", a.launcher)
      .optional("package", a.package)
      .optional("command", a.command)
      .optional("args", a.args)
      .optional("cwd", a.cwd)
      .optional("url", a.url)
      .optional("bearer_token", a.bearer_token)
      .optional("credential_provider", a.credential_provider)
      .later_value_wins()
      .optional("headers", a.headers)
      .later_value_wins()
      .optional("env", a.env);
  return in.finish(std::move(a));
}

// Replaces the validator's own error with a structured one that tells the model how to choose a
// name. Handlers call it before building a proposal, so the text shown to the user holds an
// accepted name.
Result<std::string> normalize_mcp_server_name(std::string_view name) {
  auto valid = validate_server_name(name);
  if (valid) return std::move(*valid);
  return fail(tool_error_json_with_hint("INVALID_MCP_SERVER_NAME",
                                        "Use lowercase letters, numbers, '-' or '_' for MCP server names.",
                                        "Choose a short kebab-case or snake_case server name."));
}

// Blank means no provider, which is a success with an empty optional. Other texts must equal the
// one known value after trimming, including its case.
Result<std::optional<McpCredentialProvider>> parse_install_credential_provider(
    const std::optional<std::string>& provider) {
  if (blank(provider)) return std::optional<McpCredentialProvider>();
  if (trim(*provider) == "lumetra_access_key") return std::optional(McpCredentialProvider::LumetraAccessKey);
  return fail(install_args_invalid("credential_provider must be 'lumetra_access_key' when provided.",
                                   "Remove credential_provider or use 'lumetra_access_key' for MCP installs."));
}

Result<McpInstallRequest> parse_chat_install_request(const Json& raw, const McpToolArgs& args) {
  // Comes before the name and transport checks, so a request in the retired form gets the specific
  // explanation first. Presence of the key is enough, even when its value is null.
  if (raw.is_object()) {
    for (std::string_view key : kRetiredPythonFields) {
      if (raw.contains(key)) {
        return fail(tool_error_json_with_hint(
            "MCP_CHAT_MANAGED_PYTHON_UNSUPPORTED",
            "Chat-side MCP install no longer supports Halvet-managed Python runtime fields.",
            "Remove runtime_binding/python_packages/python_version from the request, or use the runtime/python tools "
            "for session-scoped Python work."));
      }
    }
  }
  if (!args.name) return fail("mcp.install requires 'name'");
  auto name = normalize_mcp_server_name(*args.name);
  if (!name) return fail(std::move(name.error()));
  if (!args.transport) return fail("mcp.install requires 'transport'");

  McpInstallRequest request;
  request.name = std::move(*name);
  // Trimmed before comparing, so " stdio " is accepted, but case still matters.
  const std::string_view transport = trim(*args.transport);
  if (transport == "streamable_http") {
    // Refused rather than ignored, so the model learns that it mixed two transports instead of
    // getting a server without the command it asked for.
    if (has_stdio_fields(args)) {
      return fail(install_args_invalid(
          "transport=streamable_http only accepts url, bearer_token, credential_provider, and headers.",
          "Remove stdio-only fields such as launcher, package, command, args, cwd, or env."));
    }
    auto provider = parse_install_credential_provider(args.credential_provider);
    if (!provider) return fail(std::move(provider.error()));
    if (blank(args.url)) return fail("mcp.install transport=streamable_http requires 'url'");
    McpInstallTransport::StreamableHttp http;
    http.url = std::string(trim(*args.url));
    http.bearer_token = normalize_optional_text(args.bearer_token);
    // May be an empty optional. Whether the URL may use the provider is decided by the caller, not
    // here.
    http.credential_provider = *provider;
    http.headers = trimmed_map(args.headers);
    request.transport.value = std::move(http);
    return request;
  }
  if (transport != "stdio") {
    return fail(install_args_invalid("mcp.install requires transport='stdio' or transport='streamable_http'.",
                                     "Choose one of the supported chat install transports."));
  }
  // Only an absent launcher gets this message; a blank one falls through to the list of allowed
  // launchers below.
  if (!args.launcher) return fail("mcp.install transport=stdio requires 'launcher'");
  const std::string_view launcher = trim(*args.launcher);
  // Only stdio members are filled from here on; url, bearer_token, credential_provider and headers
  // do not reach a stdio request.
  McpInstallTransport::Stdio stdio;
  // Each launcher refuses the other's field, so a request cannot name both a package and a
  // command. Its own field may still be absent at this point.
  if (launcher == "npx") {
    if (!blank(args.command)) {
      return fail(install_args_invalid("transport=stdio launcher=npx does not accept 'command'.",
                                       "Use 'package' for npx installs, or switch launcher to 'command'."));
    }
    stdio.launcher = McpLauncher::Npx;
    stdio.package = normalize_optional_text(args.package);
  } else if (launcher == "command") {
    if (!blank(args.package)) {
      return fail(install_args_invalid("transport=stdio launcher=command does not accept 'package'.",
                                       "Use 'command' for command launcher installs, or switch launcher to 'npx'."));
    }
    stdio.launcher = McpLauncher::Command;
    stdio.command = normalize_optional_text(args.command);
  } else {
    return fail(install_args_invalid("transport=stdio requires launcher='npx' or launcher='command'.",
                                     "Choose 'npx' for package-based installs or 'command' for an explicit command path."));
  }
  stdio.args = trimmed_args(args.args);
  stdio.env = trimmed_map(args.env);
  stdio.cwd = normalize_optional_text(args.cwd);
  request.transport.value = std::move(stdio);
  return request;
}

// Chooses the title and the texts of the body by action. An absent name is expected only for
// refresh, which then speaks of all installed servers.
McpMutationProposal mcp_mutation_proposal(std::string_view action, const std::optional<std::string>& name) {
  const std::string n = name.value_or("unknown");
  // The medium risk set here stays for refresh, delete and unknown actions; enable and disable
  // lower it because each undoes the other.
  std::string summary, title, rollback, risk = "medium";
  if (action == "enable") {
    summary = "Enable MCP server '" + n + "'.";
    title = "Allow Halvet to enable MCP server '" + n + "'?";
    rollback = "Disable the server again later if needed.";
    risk = "low";
  } else if (action == "disable") {
    summary = "Disable MCP server '" + n + "'.";
    title = "Allow Halvet to disable MCP server '" + n + "'?";
    rollback = "Enable the server again later to restore its tools.";
    risk = "low";
  } else if (action == "refresh") {
    if (name) {
      summary = "Refresh MCP server '" + n + "' tool snapshot.";
      title = "Allow Halvet to refresh MCP server '" + n + "' tool snapshot?";
    } else {
      summary = "Refresh installed MCP server tool snapshots.";
      title = "Allow Halvet to refresh installed MCP server tool snapshots?";
    }
    rollback = "Refresh only updates cached tool metadata; it does not edit saved MCP server configs.";
  } else if (action == "delete") {
    summary = "Delete MCP server '" + n + "'.";
    title = "Allow Halvet to delete MCP server '" + n + "'?";
    rollback = "Reinstall the MCP server later if you need to restore it.";
  } else {
    // Reached only by an action without wording of its own, so a newly added action still gets a
    // usable question.
    summary = "Mutate MCP server '" + n + "'.";
    title = "Allow Halvet to mutate MCP server '" + n + "'?";
    rollback = "Apply the opposite MCP action later if you need to revert it.";
  }
  Json body = {{"summary", std::move(summary)},
               {"action", std::string(action)},
               {"server", name ? Json(*name) : Json(nullptr)},
               {"runtime_scope", "mcp_registry"},
               {"risk_level", std::move(risk)},
               {"validation", Json::array({"Update the managed MCP server registry",
                                           "Expose any MCP tool availability changes on the next chat turn"})},
               {"rollback", std::move(rollback)}};
  return {std::move(title), std::move(body)};
}

// Tests presence only and returns the text as it came. An empty or badly formed name is left to
// normalize_mcp_server_name, which the caller runs next.
Result<std::string> require_delete_name(const std::optional<std::string>& name) {
  if (!name) return fail("mcp.delete requires 'name'");
  return *name;
}

}  // namespace halvet
