#pragma once
// The answer to the router's confirmation question, as the ask wait returns it.
#include <string>
#include <vector>

namespace halvet {

enum class RouterAskAnswerKind { selected, selected_many, free_text };

struct RouterAskAnswer {
  RouterAskAnswerKind kind = RouterAskAnswerKind::free_text;
  std::string value;                // selected: the option id; free_text: the text
  std::vector<std::string> values;  // selected_many
};

struct RouterAskOption {
  std::string id;
  std::string label;
};

// What the confirmation asks, registered and announced as every ask is.
struct RouterAskRequest {
  std::string request_id;
  std::string tool_call_id;
  std::string question;
  std::vector<RouterAskOption> options;
  std::string kind;
};

}  // namespace halvet
