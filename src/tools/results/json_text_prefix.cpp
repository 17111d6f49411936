#include "tools/results/json_text_prefix.h"

#include <string_view>

#include "infra/text.h"

namespace halvet {

namespace {

// A preview of `value` whose texts and keys take at most `budget` characters in all.
Json preview_of(const Json& value, std::size_t& budget) {
  const auto spend = [&budget](std::size_t n) { budget -= std::min(budget, n); };
  switch (value.type()) {
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      // A cut text leaves a little of the allowance to the members and elements after it.
      const std::size_t allowance = budget - std::min<std::size_t>(budget / 4, 4096);
      const std::string_view kept = first_chars(text, allowance);
      if (kept.size() == text.size()) {
        spend(scalar_count(kept) + 2);
        return value;
      }
      spend(allowance + kTruncationMarker.size() + 2);
      return Json(std::string(kept) + std::string(kTruncationMarker));
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& element : value) {
        if (budget == 0) {
          out.push_back(std::string(kTruncationMarker));
          break;
        }
        spend(1);
        out.push_back(preview_of(element, budget));
      }
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (budget == 0) {
          out["..."] = "[truncated]";
          break;
        }
        spend(scalar_count(it.key()) + 4);
        out[it.key()] = preview_of(it.value(), budget);
      }
      return out;
    }
    default:
      spend(8);
      return value;
  }
}

}  // namespace

std::string bounded_json_text(const Json& value, std::size_t max_bytes) {
  JsonTextPrefix whole = compact_json_prefix(value, max_bytes);
  if (whole.total_bytes <= max_bytes) return std::move(whole.prefix);
  std::string().swap(whole.prefix);
  // Escapes and multi-byte characters make a text longer than its characters: the
  // allowance halves until the preview fits.
  for (std::size_t budget = max_bytes / 2; budget > 0; budget /= 2) {
    std::size_t left = budget;
    std::string text = to_json_text(preview_of(value, left));
    if (text.size() <= max_bytes) return text;
  }
  return "null";
}

}  // namespace halvet
