/*
 * Turns an MCP server install request into the question and JSON proposal shown for approval, and
 * makes redacted copies of install arguments for display. A streamable HTTP server is described by
 * its shortened URL and header names. A stdio server is first resolved to the command line that
 * would be started, and that one resolved form feeds the classifier, the risk level and the text.
 * Loader variables take part twice: they raise the risk to high and their values stay readable.
 * Nothing here keeps state between calls.
 */
#include "tools/approval/tool_mcp_policy.h"

#include <algorithm>
#include <vector>

#include "infra/curl_url.h"
#include "infra/text.h"
#include "tools/results/summary_values.h"
#include "tools/exec/tool_exec_policy.h"

namespace halvet {
namespace {

// Copies only the keys, so header values never enter the proposal, and sorts them so that the
// order doesn't depend on the map type.
template <class Map>
Json mcp_sorted_names(const Map& map) {
  std::vector<std::string> names;
  for (const auto& [name, value] : map) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

constexpr std::string_view kMcpRedactedValue = kRedactedText;

// Variables that change what a program loads or how an interpreter starts: their values
// are code, so the question always shows them whole and counts them as high risk.
bool is_loader_variable(std::string_view name) {
  // Trimming and upper-casing make the match ignore case and outer spaces: " ld_preload" becomes
  // "LD_PRELOAD" and matches "LD_".
  const std::string upper = ascii_upper(trim(name));
  for (std::string_view prefix : {"LD_", "DYLD_", "PYTHON", "PERL5", "RUBY", "NODE_", "GCONV_", "JAVA_TOOL_OPTIONS",
                                  "_JAVA_OPTIONS", "BASH_ENV", "GIT_"}) {
    if (upper.starts_with(prefix)) return true;
  }
  // These are compared whole because as prefixes they would catch unrelated names: "ENV" would
  // also match "ENVIRONMENT".
  return upper == "PATH" || upper == "ENV" || upper == "SHELLOPTS" || upper == "PS4";
}

// Looks for the words anywhere in the name, in any case, so "my_api_key" matches through "KEY".
// "MONKEY" matches too; a false match only hides a value that could have been shown.
bool is_secret_looking_variable(std::string_view name) {
  const std::string upper = ascii_upper(name);
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

// Each variable with its value; a secret's value only as its length.
Json mcp_env_shown(const std::map<std::string, std::string>& env) {
  Json out = Json::object();
  for (const auto& [name, value] : env) {
    // The loader test comes first and wins over a secret-looking word, since hiding such a value
    // would hide code. Otherwise "API_TOKEN" with the value "abcd" is shown as "[set, 4
    // characters]".
    out[name] = !is_loader_variable(name) && is_secret_looking_variable(name)
                    ? Json(concat("[set, ", char_count(value), " characters]"))
                    : Json(value);
  }
  return out;
}

// The stdio server as it will be started: the stored transport when the request is valid
// (trimmed arguments, npx's own line), else the request as written.
McpTransportConfig::Stdio stdio_as_started(const McpInstallRequest& request,
                                           const McpInstallTransport::Stdio& stdio) {
  // Validation runs here only to obtain the normalized form. Its failure is not reported, so an
  // invalid request still gets a proposal, built from the fields below.
  if (auto config = validate_mcp_install(request); config && config->stdio()) return *config->stdio();
  McpTransportConfig::Stdio out;
  out.launcher = stdio.launcher;
  out.command = stdio.launcher == McpLauncher::Npx ? "npx" : stdio.command.value_or("");
  // The assignment comes before the insert, so the package precedes its own arguments: package
  // "foo" with argument "--x" gives npx -y foo --x. A missing package leaves an empty argument in
  // its place.
  if (stdio.launcher == McpLauncher::Npx) out.args = {"-y", stdio.package.value_or("")};
  out.args.insert(out.args.end(), stdio.args.begin(), stdio.args.end());
  out.env = stdio.env;
  out.cwd = stdio.cwd;
  return out;
}

}  // namespace

std::string url_without_query(std::string_view text) {
  CurlUrlPtr url = parse_curl_url(text);
  if (!url) return std::string(text);
  for (CURLUPart part : {CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    // A null value makes libcurl remove the part from the handle, so the URL is later reassembled
    // without it and no text has to be cut by hand.
    curl_url_set(url.get(), part, nullptr, 0);
  }
  if (auto host = curl_url_part(url.get(), CURLUPART_HOST)) {
    const std::string lower = ascii_lower(*host);
    if (lower != *host) curl_url_set(url.get(), CURLUPART_HOST, lower.c_str(), 0);
  }
  // The flag leaves out a port that is the scheme's default: 443 disappears from an https URL,
  // while 8443 stays.
  auto out = curl_url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  return out ? std::move(*out) : std::string(text);
}

std::pair<std::string, Json> mcp_server_install_proposal(const McpInstallRequest& request) {
  const std::string& name = request.name;
  std::string summary;
  Json details;
  // Final for HTTP servers; only the stdio branch replaces it.
  std::string risk = "medium";
  if (const auto* http = std::get_if<McpInstallTransport::StreamableHttp>(&request.transport.value)) {
    const std::string url = url_without_query(http->url);
    summary = "Register streamable HTTP MCP server '" + name + "' at " + url;
    // The token is reduced to whether one is set and the headers to their names, so the details
    // can be shown and stored without either secret.
    details = Json{{"authentication",
                    {{"credential_provider", http->credential_provider ? Json("lumetra_access_key") : Json(nullptr)},
                     {"has_bearer_token", http->bearer_token.has_value()},
                     {"header_names", mcp_sorted_names(http->headers)}}},
                   {"transport", "streamable_http"},
                   {"url", url}};
  } else {
    // Throws if the variant holds anything but stdio at this point, so a further transport kind
    // needs its own branch before this one.
    const auto& stdio = std::get<McpInstallTransport::Stdio>(request.transport.value);
    // Everything below except the launcher and package fields reads this resolved form, not the
    // raw request. Mixing the two could show one command and classify another.
    const McpTransportConfig::Stdio started = stdio_as_started(request, stdio);
    const std::string line = summary::format_command_line(started.command, started.args);
    // The same line through exec is judged by exec's classification; a loader variable
    // makes any line run other code.
    ExecClassifierInput line_input;
    line_input.command = started.command;
    line_input.args = started.args;
    line_input.cwd_path = started.cwd.value_or("");
    // The classifier gets variable names only, so a risk that comes from a variable is settled
    // separately by the loader test.
    for (const auto& [key, value] : started.env) line_input.env_keys.push_back(key);
    const ExecRiskAssessment assessment = classify_exec_command(line_input);
    const bool loader = std::ranges::any_of(started.env, [](const auto& e) { return is_loader_variable(e.first); });
    // The condition covers both tests before the choice is made: a loader variable or a shell
    // trampoline gives "high", even where the classifier's own level is lower. In every other case
    // that level is taken as it is.
    risk = loader || assessment.risk_class == ExecRiskClass::shell_trampoline ? "high" : assessment.risk_level;
    details = Json{{"args", started.args},
                   {"command", started.command},
                   {"command_line", line},
                   {"cwd", started.cwd ? Json(*started.cwd) : Json(nullptr)},
                   {"env", mcp_env_shown(started.env)},
                   {"launcher", stdio.launcher == McpLauncher::Npx ? "npx" : "command"},
                   {"operation_class", assessment.operation_class},
                   {"risk_reason", loader ? std::string("The environment sets a variable that changes what the "
                                                        "program loads or runs.")
                                          : assessment.risk_reason},
                   {"transport", "stdio"}};
    // Present for npx only, so a reader of the proposal can't rely on the key for a plain command.
    if (stdio.launcher == McpLauncher::Npx) details["package"] = stdio.package.value_or("unknown");
    summary = concat("Install MCP server '", name, "' by running ", line,
                     started.cwd ? concat(" in ", *started.cwd) : std::string(),
                     ". Approving starts this command now, with your permissions.");
  }
  Json proposal{{"action", "install"},
                {"risk_level", risk},
                {"rollback", "Delete or disable the MCP server later to reverse this change."},
                {"runtime_scope", "mcp_registry"},
                {"server", name},
                {"summary", std::move(summary)},
                {"transport_details", std::move(details)},
                {"validation", Json::array({"Validate the MCP server configuration and probe exposed tool schemas",
                                "Expose the new MCP tools on the next chat turn after installation succeeds"})}};
  return {"Allow Halvet to install MCP server '" + name + "'?", std::move(proposal)};
}

// Changes the object in place and keeps its keys, so it stays visible which entries were set. A
// nested object or array is replaced as a whole by the one text.
void redact_object_values(Json& value) {
  if (!value.is_object()) return;
  for (auto& [key, entry] : value.items()) entry = kMcpRedactedValue;
}

Json redact_mcp_install_arguments(const Json& arguments) {
  if (!arguments.is_object()) return arguments;
  const Json* action = json_member(arguments, "action");
  // A missing or non-string action counts as not an install, and the arguments come back
  // unchanged.
  if (!action || !action->is_string() || trim(action->get_ref<const std::string&>()) != "install") return arguments;
  Json copy = arguments;
  if (auto it = copy.find("url"); it != copy.end() && it->is_string()) *it = url_without_query(it->get<std::string>());
  // Replaced whatever its type, so a null token also shows as redacted; the url above is touched
  // only when it is a string.
  if (auto it = copy.find("bearer_token"); it != copy.end()) *it = kMcpRedactedValue;
  if (auto it = copy.find("headers"); it != copy.end()) redact_object_values(*it);
  if (auto it = copy.find("env"); it != copy.end()) redact_object_values(*it);
  return copy;
}

}  // namespace halvet
