#pragma once
// The document scope of a turn: what kind of task the request is, the keys it names and
// the intents it shows. Fields only; the scope decision fills it.
#include <string>
#include <vector>

namespace halvet {

struct TurnRouting {
  std::string task_kind;
  std::vector<std::string> patent_numbers;
  std::vector<std::string> paper_ids;
  std::vector<std::string> urls;
  bool explicit_expand = false;
  bool patent_stats_intent = false;
  bool patent_paper_intent = false;
  bool public_web_intent = false;
  bool explicit_web_search = false;
  bool follow_up_reference_intent = false;
  std::vector<std::string> key_resolver_warnings;
  bool operator==(const TurnRouting&) const = default;
};

}  // namespace halvet
