#pragma once
// The records of a turn waiting for the user: the pending question (`chat:ask`), the user's
// answer to it, the pending approval (`chat:approval_required`) and one entry of the
// running-request listing. Writers keep the declared key order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "infra/json.h"
#include "tools/approval/tool_mutation.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {

struct PendingAsk {
  std::string request_id;
  std::string tool_call_id;
  std::string question;
  std::optional<std::vector<AskOption>> options;  // written as null when none
  std::optional<std::string> kind;                // left out when none

  OrderedJson to_json() const;
  bool operator==(const PendingAsk&) const = default;
};

struct PendingApproval {
  std::string request_id;
  std::string tool_call_id;
  // Random per pending approval: an answer names it, so it can only settle the approval
  // the user was shown.
  std::string approval_id;
  std::string tool_name;
  std::string question;
  Json proposal = Json::object();
  std::optional<ApprovalRememberOption> remember_option;  // left out when none

  OrderedJson to_json() const;
  bool operator==(const PendingApproval&) const = default;
};

struct RunningRequestInfo {
  std::string request_id;
  std::string session_id;
  std::uint64_t started_at = 0;
  std::optional<PendingAsk> pending_ask;            // left out when none
  std::optional<PendingApproval> pending_approval;  // left out when none

  OrderedJson to_json() const;
  bool operator==(const RunningRequestInfo&) const = default;
};

// {key, scope, family (left out when none)}.
OrderedJson remember_option_json(const ApprovalRememberOption& option);

// The user's answer to a question: tag `kind` beside the payload's `value`.
struct AskSelected {
  std::string value;
  bool operator==(const AskSelected&) const = default;
};
struct AskSelectedMany {
  std::vector<std::string> value;
  bool operator==(const AskSelectedMany&) const = default;
};
struct AskFreeText {
  std::string value;
  bool operator==(const AskFreeText&) const = default;
};
struct AskDismissed {
  bool operator==(const AskDismissed&) const = default;
};

struct AskResult {
  std::variant<AskSelected, AskSelectedMany, AskFreeText, AskDismissed> answer;

  // Object form {"kind": tag, "value": ...} or array form [tag, value].
  static Result<AskResult> from_json(const Json& value);
  bool operator==(const AskResult&) const = default;
};

// A question a turn puts to the user: what `chat:ask` announces and the ask wait files.
struct AskWaitRequest {
  std::string request_id;
  std::string tool_call_id;
  std::string question;
  std::optional<std::vector<AskOption>> options;
  std::optional<std::string> kind;
};

// The answer as the tools' ask seam carries it: a text, a list of texts, or cancelled.
AskAnswer ask_answer_of(const AskResult& result);

}  // namespace halvet
