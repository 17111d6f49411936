/*
 * Renders the model configuration as one line for the log, without full keys or full URLs.
 * llm_config_summary visits the roles in a fixed order and append_role writes each one, passing
 * the base URL through base_url_host_label and the key through mask_api_key. Both helpers answer
 * with a word such as "unknown", "invalid" or "empty" for input they cannot show, so a bad setting
 * does not stop the summary.
 */
#include "infra/llm/llm_summary.h"

#include <cstdint>
#include <optional>

#include "infra/text.h"

namespace halvet {
namespace {

// At the minimum of 32 characters, 4 are shown at each end and 24 stay hidden; a shorter key shows
// none.
constexpr std::size_t kMaskMinChars = 32;
constexpr std::size_t kMaskShownChars = 4;
constexpr std::string_view kMask = "*****";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Default ports of the schemes that have one; nothing for the others.
std::optional<std::uint32_t> default_port(std::string_view scheme) {
  // is_special_scheme also relies on this list, so adding a scheme here changes how its slashes,
  // backslashes and host case are treated.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Characters a host may never hold.
bool is_forbidden_host_char(unsigned char c) {
  // The parameter must be unsigned: with a signed char, the bytes of a non-ASCII host would be
  // negative and be refused here as control characters.
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%': case '"':
      return true;
    default:
      return false;
  }
}

// The suffix after the last `count` characters' start.
std::string_view last_chars(std::string_view text, std::size_t count) {
  // Works in characters, then converts to bytes: for 40 characters and a count of 4, the byte
  // length of the first 36 is skipped, so the cut does not split a UTF-8 sequence.
  const std::size_t total = scalar_count(text);
  if (total <= count) return text;
  const std::size_t skip = first_chars(text, total - count).size();
  return text.substr(skip);
}

void append_role(std::string& out, std::string_view name, const LlmRoleConfig& role) {
  out += name;
  out += "(provider=";
  out += llm_provider_name(role.provider);
  out += ",model=";
  out += role.model;
  out += ",base_url=";
  out += base_url_host_label(role.base_url);
  out += ",route=";
  out += llm_route_name(role.route);
  out += ",api_key_mask=";
  out += mask_api_key(role.api_key);
  out += ')';
}

}  // namespace

// Parses by hand in order: scheme, slashes, authority, host, port. For https, the authority
// "u:p@Host:8443" gives "host:8443", and with port 443 just "host".
std::string base_url_host_label(std::string_view base_url) {
  const std::string_view text = trim(base_url);
  if (text.empty()) return "unknown";

  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return "invalid";
  const char first = text.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return "invalid";
  for (const char c : text.substr(0, colon)) {
    if (!is_scheme_char(c)) return "invalid";
  }
  const std::string scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const bool special = is_special_scheme(scheme);

  // Special schemes accept any run of slashes before the authority; others need "//".
  if (scheme == "file") {
    // The host of a file URL sits between "//" and the next slash, and is often empty.
    if (rest.size() < 2 || (rest[0] != '/' && rest[0] != '\\') || (rest[1] != '/' && rest[1] != '\\')) {
      return "invalid";
    }
    rest.remove_prefix(2);
  } else if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return "invalid";
    rest.remove_prefix(2);
  }
  const std::string_view terminators = special ? std::string_view("/?#\\") : std::string_view("/?#");
  std::string_view authority = rest.substr(0, rest.find_first_of(terminators));
  // Drops the user name and password so they do not reach the log. The last "@" is taken because a
  // password may hold one itself.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 address has colons of its own, so the port is looked for after the closing bracket.
  // The brackets stay part of the host.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "invalid";
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "invalid";
      has_port = true;
      port_text = after.substr(1);
    }
    for (const char c : host.substr(1, host.size() - 2)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return "invalid";
    }
  } else {
    // Splits at the first colon; a second one ends up in the port text and fails the digit test.
    const std::size_t port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
    for (const char c : host) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) return "invalid";
    }
  }
  // Also the result for a file URL with an empty host.
  if (host.empty() || host == "[]") return "invalid";

  std::optional<std::uint32_t> port;
  // A colon with nothing after it counts as no port.
  if (has_port && !port_text.empty()) {
    std::uint32_t value = 0;
    for (const char c : port_text) {
      if (c < '0' || c > '9') return "invalid";
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked at each digit, so a long number is refused before it can overflow.
      if (value > 65535) return "invalid";
    }
    port = value;
  }

  std::string label = special ? ascii_lower(host) : std::string(host);
  // A scheme without a default port compares against an empty optional, so its port is always
  // shown.
  if (port && port != default_port(scheme)) {
    label += ':';
    label += std::to_string(*port);
  }
  return label;
}

// The fixed run of stars does not tell the key's length: a 40-character key from "abcd" to "wxyz"
// becomes "abcd*****wxyz".
std::string mask_api_key(std::string_view key) {
  const std::string_view trimmed = trim(key);
  if (trimmed.empty()) return "empty";
  if (scalar_count(trimmed) < kMaskMinChars) return std::string(kMask);
  std::string masked(first_chars(trimmed, kMaskShownChars));
  masked += kMask;
  masked += last_chars(trimmed, kMaskShownChars);
  return masked;
}

std::string llm_config_summary(const LlmConfig& config) {
  std::string out = "llm_config_loaded auth_env=";
  out += current_llm_service_values().auth_env;
  for (const LlmRole role : kAllLlmRoles) {
    // The space goes before each role, which parts the first one from auth_env and leaves none at
    // the end.
    out += ' ';
    append_role(out, llm_role_name(role), config.role(role));
  }
  return out;
}

}  // namespace halvet
