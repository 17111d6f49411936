#include "mcp/mcp_servers/mcp_install.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "infra/json_records.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::string_view kInvalidServerName = "INVALID_MCP_SERVER_NAME: use lowercase letters, numbers, '-' or '_'";

bool server_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// ^[a-z0-9][a-z0-9_-]{1,63}$
bool matches_server_name_pattern(std::string_view name) {
  if (name.size() < 2 || name.size() > 64) return false;
  const char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  for (char c : name.substr(1)) {
    if (!server_name_char(c)) return false;
  }
  return true;
}

// RFC 9110 tchar.
bool header_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_install_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!header_token_char(c)) return false;
  }
  return true;
}

bool header_value_has_control(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte <= 0x1F && byte != '\t') || byte == 0x7F) return true;
  }
  return false;
}

bool install_url_special_scheme(std::string_view scheme) {
  for (std::string_view special : {"http", "https", "ws", "wss", "ftp"}) {
    if (scheme == special) return true;
  }
  return false;
}

struct McpCurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Whether the trimmed text parses as an absolute URL, with the URL Standard's wording for
// the usual failures. Any scheme is accepted; the hosts and ports of the special schemes
// are checked by libcurl's parser, whose reasons are mapped to the Standard's.
Status check_absolute_url(std::string_view text) {
  // The Standard drops tabs and line breaks anywhere before parsing.
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::size_t colon = 0;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (input.empty() || !is_alpha(input.front())) return fail("relative URL without a base");
  while (colon < input.size() && (is_alpha(input[colon]) || (input[colon] >= '0' && input[colon] <= '9') ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return fail("relative URL without a base");
  const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
  if (scheme == "file" || !install_url_special_scheme(scheme)) return ok();

  std::unique_ptr<CURLU, McpCurlUrlFree> url(curl_url());
  if (!url) return fail("out of memory");
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  switch (rc) {
    case CURLUE_OK:
      return ok();
    case CURLUE_BAD_PORT_NUMBER:
      return fail("invalid port number");
    case CURLUE_NO_HOST:
      return fail("empty host");
    case CURLUE_BAD_IPV6:
      return fail("invalid IPv6 address");
    case CURLUE_BAD_HOSTNAME:
      return fail("invalid domain character");
    default:
      return fail(curl_url_strerror(rc));
  }
}

Result<McpTransportConfig> validate_stdio_install(McpInstallTransport::Stdio request) {
  McpTransportConfig::Stdio out;
  out.launcher = request.launcher;
  if (request.launcher == McpLauncher::Npx) {
    const std::string package = std::string(trim(request.package.value_or("")));
    if (package.empty()) return fail("MCP_NPX_PACKAGE_REQUIRED");
    out.command = "npx";
    out.args = {"-y", package};
  } else {
    out.command = std::string(trim(request.command.value_or("")));
    if (out.command.empty()) return fail("MCP_COMMAND_REQUIRED");
  }
  for (const std::string& arg : request.args) {
    const std::string_view trimmed = trim(arg);
    if (!trimmed.empty()) out.args.emplace_back(trimmed);
  }
  for (auto& [name, value] : request.env) {
    const std::string_view key = trim(name);
    if (key.empty()) return fail("MCP_ENV_KEY_REQUIRED");
    out.env[std::string(key)] = std::move(value);
  }
  out.cwd = normalize_optional_text(std::move(request.cwd));
  return McpTransportConfig{std::move(out)};
}

Result<McpTransportConfig> validate_http_install(McpInstallTransport::StreamableHttp request) {
  McpTransportConfig::StreamableHttp out;
  out.url = std::string(trim(request.url));
  if (Status parsed = check_absolute_url(out.url); !parsed) return fail("INVALID_MCP_URL: " + parsed.error());
  out.bearer_token = normalize_optional_text(std::move(request.bearer_token));
  out.credential_provider = request.credential_provider;
  if (out.bearer_token && out.credential_provider) {
    return fail("MCP_AUTH_CONFLICT: use bearer_token or credential_provider, not both");
  }
  const bool other_auth = out.bearer_token.has_value() || out.credential_provider.has_value();
  for (const auto& [name, value] : request.headers) {
    const std::string key = ascii_lower(trim(name));
    const std::string_view normalized_value = trim(value);
    if (key.empty()) return fail("MCP_HEADER_NAME_REQUIRED");
    if (normalized_value.empty()) return fail("MCP_HEADER_VALUE_REQUIRED: " + name);
    if (key == "accept" || key == "content-type" || key == "mcp-session-id" || key == "mcp-protocol-version") {
      return fail("MCP_HEADER_RESERVED: " + name);
    }
    if (key == "authorization" && other_auth) {
      return fail("MCP_AUTH_CONFLICT: use one of bearer_token, credential_provider, or Authorization header");
    }
    if (!valid_install_header_name(key)) return fail("INVALID_MCP_HEADER_NAME '" + name + "': invalid HTTP header name");
    if (header_value_has_control(normalized_value)) {
      return fail("INVALID_MCP_HEADER_VALUE '" + name + "': failed to parse header value");
    }
    out.headers[key] = std::string(normalized_value);
  }
  return McpTransportConfig{std::move(out)};
}

}  // namespace

Result<McpInstallRequest> McpInstallRequest::from_json(const Json& value) {
  JsonVariantOptions options;
  options.tag_key = "transport";
  JsonVariantReader in(value, "struct McpInstallRequest", options);
  McpInstallRequest request;
  switch (in.select({"streamable_http", "stdio"})) {
    case 0: {
      McpInstallTransport::StreamableHttp http;
      in.required("name", request.name)
          .required("url", http.url)
          .optional("bearer_token", http.bearer_token)
          .optional("credential_provider", http.credential_provider)
          .later_value_wins()
          .optional_not_null("headers", http.headers);
      request.transport.value = std::move(http);
      return in.finish(std::move(request));
    }
    case 1: {
      McpInstallTransport::Stdio stdio;
      in.required("name", request.name)
          .required("launcher", stdio.launcher)
          .optional("package", stdio.package)
          .optional("command", stdio.command)
          .optional_not_null("args", stdio.args)
          .later_value_wins()
          .optional_not_null("env", stdio.env)
          .optional("cwd", stdio.cwd);
      request.transport.value = std::move(stdio);
      return in.finish(std::move(request));
    }
    default:
      return fail(in.error());
  }
}

Result<std::string> validate_server_name(std::string_view name) {
  std::string normalized = ascii_lower(trim(name));
  if (!matches_server_name_pattern(normalized)) return fail(std::string(kInvalidServerName));
  return normalized;
}

Result<McpTransportConfig> validate_mcp_install(McpInstallRequest request) {
  if (auto* stdio = std::get_if<McpInstallTransport::Stdio>(&request.transport.value)) {
    return validate_stdio_install(std::move(*stdio));
  }
  return validate_http_install(std::get<McpInstallTransport::StreamableHttp>(std::move(request.transport.value)));
}

std::optional<std::string> normalize_optional_text(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> slugify_server_name(std::string_view text) {
  std::string slug;
  bool pending_separator = false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      if (pending_separator && !slug.empty()) slug.push_back('-');
      pending_separator = false;
      slug.push_back(letter ? static_cast<char>(c | 0x20) : c);
    } else {
      // Every byte of a non-ASCII character is a separator too; runs collapse to one "-".
      pending_separator = true;
    }
  }
  for (std::string_view suffix : {"-mcp-server", "-mcp", "-server"}) {
    if (ends_with(slug, suffix)) {
      slug.resize(slug.size() - suffix.size());
      break;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (!matches_server_name_pattern(slug)) return std::nullopt;
  return slug;
}

}  // namespace halvet
