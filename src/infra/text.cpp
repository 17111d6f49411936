// Placeholder until the text helpers land.
#include "infra/text.h"
namespace halvet {
std::string sanitize_utf8(std::string_view text) { return std::string(text); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
}  // namespace halvet
