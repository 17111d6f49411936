// Readers of the chat request and its parts, with the reader error templates of
// infra/json.h. Tagged unions carry their tag in `kind`, beside the payload's fields, or as
// the first element of an array holding the fields in declaration order.
#include <array>
#include <span>

#include "chat/requests/chat_request_inputs.h"
#include "infra/json_records.h"
#include "infra/text.h"

namespace halvet {
namespace {

// The tag of a tagged union in object form, checked against `names`; -1 with `error` set.
int read_object_tag(JsonObjectReader& in, std::span<const std::string_view> names, std::string& error) {
  // The lookup can itself leave the reader failed, so the reader's own error is taken before a
  // null result is read as a missing tag.
  const Json* tag = in.find("kind");
  if (!in.ok()) {
    error = in.error();
    return -1;
  }
  if (tag == nullptr) {
    error = json_missing_field("kind");
    return -1;
  }
  return [&]() -> int {
    if (!tag->is_string()) {
      error = json_invalid_type(*tag, "variant identifier");
      return -1;
    }
    // Names are compared exactly, with no trimming or case folding, and the result is the position
    // in `names`.
    const std::string& text = tag->get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return static_cast<int>(i);
    }
    error = json_unknown_variant(text, names);
    return -1;
  }();
}

// The tag of a tagged union in array form (its first element).
int read_array_tag(const Json& array, std::span<const std::string_view> names, std::string_view what,
                   std::string& error) {
  // This check comes first because the tag is taken from element 0 below, which an empty array
  // does not have.
  if (array.empty()) {
    error = json_invalid_length(0, std::string(what) + " with a tag");
    return -1;
  }
  const Json& tag = array[0];
  if (!tag.is_string()) {
    error = json_invalid_type(tag, "variant identifier");
    return -1;
  }
  const std::string& text = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  error = json_unknown_variant(text, names);
  return -1;
}

// An optional text element of an array form: null and a missing element are none.
Status read_optional_text_element(const Json& array, std::size_t index, std::optional<std::string>& out) {
  // `out` is left as it was here, so it ends up as none only because the callers pass fields
  // nothing has filled yet.
  if (index >= array.size() || array[index].is_null()) return ok();
  if (!array[index].is_string()) return fail(json_invalid_type(array[index], "a string"));
  out = array[index].get<std::string>();
  return ok();
}

// Null is refused here, unlike in the optional reader. The caller must know that the element
// exists before passing it, as no length is checked.
Status read_text_element(const Json& element, std::string& out) {
  if (!element.is_string()) return fail(json_invalid_type(element, "a string"));
  out = element.get<std::string>();
  return ok();
}

// `mode` accepts {"update": {}} besides {"update": null} and "update".
Result<SkillFlowMode> read_skill_flow_mode(const Json& value) {
  // The size test comes first so that begin() points at a real member. {"update": {}} is cut down
  // to the string "update" and read like the plain form; an object with two members, or with a
  // non-empty payload, goes on unchanged to the general reader below.
  if (value.is_object() && value.size() == 1 && value.begin()->is_object() && value.begin()->empty()) {
    return read_json<SkillFlowMode>(Json(value.begin().key()));
  }
  return read_json<SkillFlowMode>(value);
}

// The tag readers return a position in these tables. With one name in each, a result that is not
// negative can only be 0, so the callers test for a negative result and ignore the index.
constexpr std::array<std::string_view, 1> kScheduledRunTag{"scheduled_run"};
constexpr std::array<std::string_view, 1> kSkillFlowTag{"skill_flow"};

}  // namespace

Result<ChatAttachmentInput> ChatAttachmentInput::from_json(const Json& value) {
  ChatAttachmentInput a;
  JsonObjectReader in(value, "struct ChatAttachmentInput");
  // No check is needed between the reads: the reader carries an error along, and finish returns it
  // in place of the value. Note the camel-case key `mimeType` among the otherwise snake-case keys.
  in.required("name", a.name).required("path", a.path).optional("mimeType", a.mime_type).optional("size", a.size);
  return in.finish(std::move(a));
}

Result<ChatMessageInput> ChatMessageInput::from_json(const Json& value) {
  ChatMessageInput m;
  JsonObjectReader in(value, "struct ChatMessageInput");
  in.required("role", m.role).required("content", m.content).optional_not_null("attachments", m.attachments);
  return in.finish(std::move(m));
}

Result<ChatFlowExpectation> ChatFlowExpectation::from_json(const Json& value) {
  static constexpr std::array<std::string_view, 1> kModes{"repair_package"};
  ChatFlowExpectation e;
  JsonObjectReader in(value, "struct ChatFlowExpectation");
  // The mode is checked but not stored: kModes allows a single name, so a successful read already
  // tells the caller which one it was.
  if (const Json* mode = in.find("mode")) {
    auto index = json_detail::read_variant_name(*mode, kModes);
    if (!index) in.fail_with(std::move(index.error()));
  } else if (in.ok()) {
    // A null lookup also happens when the reader has failed, so the missing field is reported only
    // while the reader is still ok. Otherwise the earlier error would be replaced.
    in.fail_with(json_missing_field("mode"));
  }
  in.optional("source", e.source)
      .optional_not_null("has_package_path", e.has_package_path)
      .optional_not_null("has_original_package_path", e.has_original_package_path)
      .optional_not_null("has_repaired_package_path", e.has_repaired_package_path);
  return in.finish(std::move(e));
}

Result<ChatExecutionContext> read_chat_execution_context(const Json& value) {
  constexpr std::string_view kWhat = "internally tagged enum ChatExecutionContext";
  ScheduledRunExecutionContext ctx;
  std::string error;
  // Both forms fill the same context. In the array form the fields are found by position, in the
  // object form by key.
  if (value.is_array()) {
    if (read_array_tag(value, kScheduledRunTag, kWhat, error) < 0) return fail(std::move(error));
    // The tag is not counted: ["scheduled_run", "t1", "r1"] has three elements and two fields. The
    // error texts give this smaller number.
    const std::size_t fields = value.size() - 1;
    // Both length checks must stay ahead of the element reads, because indexing a const array past
    // its end is not checked.
    if (fields < 2) return fail(json_invalid_length(fields, "struct ScheduledRunExecutionContext with 2 elements"));
    if (fields > 2) return fail(json_invalid_length(fields, "2 elements in sequence"));
    if (Status s = read_text_element(value[1], ctx.task_id); !s) return fail(std::move(s.error()));
    if (Status s = read_text_element(value[2], ctx.run_id); !s) return fail(std::move(s.error()));
    return ChatExecutionContext{std::move(ctx)};
  }
  if (!value.is_object()) return fail(json_invalid_type(value, kWhat));
  JsonObjectReader in(value, "struct ScheduledRunExecutionContext");
  // The tag is settled before the fields, so an object of the wrong kind is reported as such and
  // not as one lacking `task_id`.
  if (read_object_tag(in, kScheduledRunTag, error) < 0) return fail(std::move(error));
  in.required("task_id", ctx.task_id).required("run_id", ctx.run_id);
  if (Status s = in.finish(); !s) return fail(std::move(s.error()));
  return ChatExecutionContext{std::move(ctx)};
}

Result<SkillPackageIssue> SkillPackageIssue::from_json(const Json& value) {
  SkillPackageIssue issue;
  if (value.is_array()) {
    constexpr std::string_view kShort = "struct SkillPackageIssue with 6 elements";
    const std::size_t n = value.size();
    // An array that is too long fails before its elements are looked at, while one that is too
    // short fails only when the reading reaches a required element that is absent.
    if (n > 6) return fail(json_invalid_length(n, "6 elements in sequence"));
    if (n < 1) return fail(json_invalid_length(n, kShort));
    if (Status s = read_text_element(value[0], issue.kind); !s) return fail(std::move(s.error()));
    if (Status s = read_optional_text_element(value, 1, issue.repair_kind); !s) return fail(std::move(s.error()));
    // Elements are checked in order, so [5] fails on the type of the first element, and ["k"] gets
    // past the absent optional second element and fails here with length 1.
    if (n < 3) return fail(json_invalid_length(n, kShort));
    if (Status s = read_text_element(value[2], issue.failing_path); !s) return fail(std::move(s.error()));
    if (Status s = read_optional_text_element(value, 3, issue.suggested_path); !s) return fail(std::move(s.error()));
    if (n < 5) return fail(json_invalid_length(n, kShort));
    if (Status s = read_text_element(value[4], issue.hint); !s) return fail(std::move(s.error()));
    // The last element may be left out, so arrays of five and of six elements are both accepted.
    if (Status s = read_optional_text_element(value, 5, issue.reason); !s) return fail(std::move(s.error()));
    return issue;
  }
  if (!value.is_object()) return fail(json_invalid_type(value, "struct SkillPackageIssue"));
  JsonObjectReader in(value, "struct SkillPackageIssue");
  // Types first, in table order; then the required keys in the order kind, failing_path, hint.
  in.optional("kind", issue.kind)
      .optional("repair_kind", issue.repair_kind)
      .optional("failing_path", issue.failing_path)
      .optional("suggested_path", issue.suggested_path)
      .optional("hint", issue.hint)
      .optional("reason", issue.reason);
  // The required keys were read as optional above, so their presence is checked here on the raw
  // object. Null counts as a wrong type, not as missing. The ok test keeps the first error:
  // {"kind": "k", "hint": null} reports the missing `failing_path` and does not get as far as
  // `hint`.
  for (std::string_view key : {"kind", "failing_path", "hint"}) {
    const Json* member = json_member(value, key);
    if (in.ok() && (member == nullptr || member->is_null())) {
      if (member == nullptr) in.fail_with(json_missing_field(key));
      else in.fail_with(json_invalid_type(*member, "a string"));
    }
  }
  return in.finish(std::move(issue));
}

Result<ChatFlowContext> read_chat_flow_context(const Json& value) {
  constexpr std::string_view kWhat = "internally tagged enum ChatFlowContext";
  SkillFlowContext ctx;
  std::string error;
  if (value.is_array()) {
    if (read_array_tag(value, kSkillFlowTag, kWhat, error) < 0) return fail(std::move(error));
    const std::size_t fields = value.size() - 1;
    // Only the mode is mandatory. Fields after it may be cut off at any point and then stay none.
    if (fields == 0) return fail(json_invalid_length(0, "struct SkillFlowContext with 10 elements"));
    if (fields > 10) return fail(json_invalid_length(fields, "10 elements in sequence"));
    auto mode = read_skill_flow_mode(value[1]);
    if (!mode) return fail(std::move(mode.error()));
    ctx.mode = *mode;
    // The order of these pointers is the wire order: `package_name` is element 2 and
    // `repair_summary` is element 8. Moving an entry changes which element fills which field.
    std::optional<std::string>* texts[] = {&ctx.package_name,  &ctx.package_ref,           &ctx.package_path,
                                           &ctx.original_package_path, &ctx.repaired_package_path,
                                           &ctx.error_message, &ctx.repair_summary};
    std::size_t index = 2;
    for (auto* text : texts) {
      if (Status s = read_optional_text_element(value, index++, *text); !s) return fail(std::move(s.error()));
    }
    // After the seven texts `index` is 9, the place of the package issue. The source follows at
    // 10, the last element of a full array of eleven.
    if (index < value.size() && !value[index].is_null()) {
      auto issue = SkillPackageIssue::from_json(value[index]);
      if (!issue) return fail(std::move(issue.error()));
      ctx.package_issue = std::move(*issue);
    }
    if (Status s = read_optional_text_element(value, index + 1, ctx.source); !s) return fail(std::move(s.error()));
    return ChatFlowContext{std::move(ctx)};
  }
  if (!value.is_object()) return fail(json_invalid_type(value, kWhat));
  JsonObjectReader in(value, "struct SkillFlowContext");
  if (read_object_tag(in, kSkillFlowTag, error) < 0) return fail(std::move(error));
  if (const Json* mode = in.find("mode")) {
    auto read = read_skill_flow_mode(*mode);
    // A bad mode is put into the reader instead of being returned at once, so that finish below
    // reports it.
    if (read) ctx.mode = *read;
    else in.fail_with(std::move(read.error()));
  } else if (in.ok()) {
    in.fail_with(json_missing_field("mode"));
  }
  in.optional("package_name", ctx.package_name)
      .optional("package_ref", ctx.package_ref)
      .optional("package_path", ctx.package_path)
      .optional("original_package_path", ctx.original_package_path)
      .optional("repaired_package_path", ctx.repaired_package_path)
      .optional("error_message", ctx.error_message)
      .optional("repair_summary", ctx.repair_summary)
      .optional("package_issue", ctx.package_issue)
      .optional("source", ctx.source);
  if (Status s = in.finish(); !s) return fail(std::move(s.error()));
  return ChatFlowContext{std::move(ctx)};
}

Result<ChatRequest> ChatRequest::from_json(const Json& value) {
  ChatRequest r;
  JsonObjectReader in(value, "struct ChatRequest");
  // `messages` is the one required key; a request holding nothing else can be read.
  in.optional("request_id", r.request_id)
      .optional("session_id", r.session_id)
      .optional("ui_language", r.ui_language)
      .required("messages", r.messages)
      .optional_not_null("permission_mode", r.permission_mode);
  // Null is treated like an absent key. The ok test comes last, after the lookup that may fail the
  // reader, so a context is not parsed, nor its error reported, once something earlier has gone
  // wrong.
  if (const Json* v = in.find("execution_context"); v && !v->is_null() && in.ok()) {
    auto ctx = read_chat_execution_context(*v);
    if (ctx) r.execution_context = std::move(*ctx);
    else in.fail_with(std::move(ctx.error()));
  }
  // This follows the same rule as the execution context: a failure there means that the flow
  // context is not parsed.
  if (const Json* v = in.find("flow_context"); v && !v->is_null() && in.ok()) {
    auto ctx = read_chat_flow_context(*v);
    if (ctx) r.flow_context = std::move(*ctx);
    else in.fail_with(std::move(ctx.error()));
  }
  in.optional("flow_expectation", r.flow_expectation).optional("model_id", r.model_id).optional("max_steps", r.max_steps);
  return in.finish(std::move(r));
}

std::optional<std::string> latest_user_message_text(const std::vector<ChatMessageInput>& messages) {
  // The walk goes from the newest message back. Roles are trimmed and lowercased before the
  // comparison, so " User " counts as a user message.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (ascii_lower(trim(it->role)) != "user") continue;
    const std::string_view content = trim(it->content);
    // The newest user message decides even when it is blank: the result is then none, and older
    // user messages are not tried.
    if (content.empty()) return std::nullopt;
    // Trimming comes before the cut, so leading blanks do not use up the limit of 1600.
    return truncate_chars(content, 1600);
  }
  return std::nullopt;
}

}  // namespace halvet
