#include "skills/error_code.h"

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/text.h"

namespace halvet {

namespace {

bool is_code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The code in a string member, none for another type.
std::optional<std::string> code_in_member(const Json* member) {
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return error_code_from_text(member->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> error_code_from_text(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // The piece runs to the first white space or ":". Every character of a code is one of
  // A-Z, 0-9 and "_", so the piece is a code exactly when the run of such characters from
  // the start reaches the end, a ":" or a white-space character.
  std::size_t end = 0;
  while (end < trimmed.size() && is_code_char(trimmed[end])) ++end;
  if (end < trimmed.size() && trimmed[end] != ':') {
    const std::string_view rest = trimmed.substr(end);
    if (trim_start(rest).size() == rest.size()) return std::nullopt;
  }
  const std::string_view piece = trimmed.substr(0, end);
  if (piece.empty() || piece.find('_') == std::string_view::npos) return std::nullopt;
  return std::string(piece);
}

std::optional<std::string> error_code_of(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (Result<Json> parsed = parse_json_strict(trimmed); parsed && parsed->is_object()) {
    const Json* code = json_member(*parsed, "error_code");
    if (code == nullptr) code = json_member(*parsed, "code");
    if (std::optional<std::string> found = code_in_member(code)) return found;
    if (std::optional<std::string> found = code_in_member(json_member(*parsed, "error"))) return found;
  }
  return error_code_from_text(trimmed);
}

}  // namespace halvet
