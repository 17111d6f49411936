/*
 * Writes the records of a turn that waits for the user as ordered JSON and reads the user's answer
 * back from JSON. An answer passes through AskResult::from_json, which first turns the tag into a
 * small number and then lets that number choose the payload's type. ask_answer_of afterwards maps
 * the parsed answer to the form the tools receive. The code keeps no state, and bad input comes
 * back as an error text rather than an exception of its own.
 */
#include "chat/requests/pending_interactions.h"

#include <array>

#include "infra/json_records.h"

namespace halvet {

OrderedJson remember_option_json(const ApprovalRememberOption& option) {
  OrderedJson out = OrderedJson::object();
  out["key"] = option.key;
  out["scope"] = option.scope;
  if (option.family) out["family"] = *option.family;
  return out;
}

OrderedJson PendingAsk::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["request_id"] = request_id;
  out["tool_call_id"] = tool_call_id;
  out["question"] = question;
  // An absent list is written as null and an empty one as [], so a reader can tell the two apart
  // and finds the key in both cases.
  if (options) {
    OrderedJson list = OrderedJson::array();
    for (const AskOption& o : *options) {
      OrderedJson item = OrderedJson::object();
      item["id"] = o.id;
      item["label"] = o.label;
      list.push_back(std::move(item));
    }
    out["options"] = std::move(list);
  } else {
    out["options"] = nullptr;
  }
  if (kind) out["kind"] = *kind;
  return out;
}

OrderedJson PendingApproval::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["request_id"] = request_id;
  out["tool_call_id"] = tool_call_id;
  out["approval_id"] = approval_id;
  out["tool_name"] = tool_name;
  out["question"] = question;
  out["proposal"] = to_ordered_json(proposal);
  if (remember_option) out["remember_option"] = remember_option_json(*remember_option);
  return out;
}

OrderedJson RunningRequestInfo::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["request_id"] = request_id;
  out["session_id"] = session_id;
  out["started_at"] = started_at;
  if (pending_ask) out["pending_ask"] = pending_ask->to_json();
  if (pending_approval) out["pending_approval"] = pending_approval->to_json();
  return out;
}

namespace {

// A tag's position here is the number the functions below pass around: 0 selected, 1
// selected_many, 2 free_text, 3 cancelled. kAskPayloadNames uses the same numbers and has no entry
// for 3, so the two tables must be reordered together.
constexpr std::array<std::string_view, 4> kAskResultTags{"selected", "selected_many", "free_text", "cancelled"};
constexpr std::array<std::string_view, 3> kAskPayloadNames{"struct variant AskResult::Selected with 1 element",
                                                            "struct variant AskResult::SelectedMany with 1 element",
                                                            "struct variant AskResult::FreeText with 1 element"};

// Expects tag 0, 1 or 2; the caller must deal with 3 first, since a tag other than 0 and 1 ends up
// as free text here.
Result<AskResult> ask_result_with_value(int tag, const Json& v) {
  if (tag == 1) {
    auto list = read_json<std::vector<std::string>>(v);
    if (!list) return fail(std::move(list.error()));
    return AskResult{AskSelectedMany{std::move(*list)}};
  }
  auto text = read_json<std::string>(v);
  if (!text) return fail(std::move(text.error()));
  if (tag == 0) return AskResult{AskSelected{std::move(*text)}};
  return AskResult{AskFreeText{std::move(*text)}};
}

// Gives the tag's index, or -1 with `error` filled. The match is exact, so "free_text" gives 2 and
// "Free_Text" is an unknown variant.
int ask_result_tag(const Json& tag, std::string& error) {
  if (!tag.is_string()) {
    error = json_invalid_type(tag, "variant identifier");
    return -1;
  }
  const std::string& text = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kAskResultTags.size(); ++i) {
    if (kAskResultTags[i] == text) return static_cast<int>(i);
  }
  error = json_unknown_variant(text, kAskResultTags);
  return -1;
}

}  // namespace

Result<AskResult> AskResult::from_json(const Json& value) {
  std::string error;
  if (value.is_array()) {
    if (value.empty()) return fail(json_invalid_length(0, "internally tagged enum AskResult with a tag"));
    const int tag = ask_result_tag(value[0], error);
    if (tag < 0) return fail(std::move(error));
    // A dismissal has no payload and returns before the length checks, which also keeps 3 from
    // indexing kAskPayloadNames.
    if (tag == 3) return AskResult{AskDismissed{}};
    // Counts what follows the tag: ["selected"] gives 0 and the error names the variant,
    // ["selected", "a", "b"] gives 2 and is refused too.
    const std::size_t rest = value.size() - 1;
    if (rest == 0) return fail(json_invalid_length(0, kAskPayloadNames[static_cast<std::size_t>(tag)]));
    if (rest > 1) return fail(json_invalid_length(rest, "1 element in sequence"));
    return ask_result_with_value(tag, value[1]);
  }
  if (!value.is_object()) return fail(json_invalid_type(value, "internally tagged enum AskResult"));
  JsonObjectReader in(value, "internally tagged enum AskResult");
  const Json* kind = in.find("kind");
  if (!in.ok()) return fail(in.error());
  if (kind == nullptr) return fail(json_missing_field("kind"));
  const int tag = ask_result_tag(*kind, error);
  if (tag < 0) return fail(std::move(error));
  if (tag == 3) return AskResult{AskDismissed{}};
  // Read as raw JSON because the type depends on the tag; the reader's verdict is collected by
  // finish() before the payload is used.
  Json payload;
  in.required("value", payload);
  if (Status s = in.finish(); !s) return fail(std::move(s.error()));
  return ask_result_with_value(tag, payload);
}

// An answer that matches none of the three value types becomes cancelled, so a new alternative in
// the variant needs its own line here.
AskAnswer ask_answer_of(const AskResult& result) {
  if (const auto* s = std::get_if<AskSelected>(&result.answer)) return s->value;
  if (const auto* m = std::get_if<AskSelectedMany>(&result.answer)) return m->value;
  if (const auto* f = std::get_if<AskFreeText>(&result.answer)) return f->value;
  return AskCancelled{};
}

}  // namespace halvet
